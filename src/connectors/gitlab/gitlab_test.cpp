#include "connectors/gitlab/gitlab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testing.h"
#include "connectors/client.h"
#include "fake_http_server.h"
#include "fakes/gitlab.h"

namespace keplo::connectors::gitlab {
namespace {

using fakes::FakeGitLab;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::GitLabIssue;
using fakes::GitLabNote;

const std::string kSecretA = "0123456789abcdef0123456789abcdef";
const std::string kSecretB = "fedcba9876543210fedcba9876543210";

Error invalid(std::string msg) { return Error{Kind::kInvalid, 0, std::move(msg), Duration{0}}; }

TEST(GitLabBases, Table) {
  const BasePair cloud{"https://gitlab.com/api/v4", "https://gitlab.com"};
  const std::pair<std::string_view, BasePair> cases[] = {
      {"", cloud},
      {" \t", cloud},
      {"gitlab.com", cloud},
      {"https://GitLab.com/", cloud},
      {"WWW.gitlab.COM/api/v4", cloud},
      {"git.example.com", {"https://git.example.com/api/v4", "https://git.example.com"}},
      {"https://git.example.com/api/v4/", {"https://git.example.com/api/v4", "https://git.example.com"}},
      {" https://example.com/gitlab/ ", {"https://example.com/gitlab/api/v4", "https://example.com/gitlab"}},
      {"https://example.com/gitlab/api/v4", {"https://example.com/gitlab/api/v4", "https://example.com/gitlab"}},
      {"http://localhost:8080", {"http://localhost:8080/api/v4", "http://localhost:8080"}},
  };
  for (const auto& [typed, want] : cases) {
    Outcome<BasePair> got = Bases(typed);
    ASSERT_TRUE(got) << typed << ": " << got.error();
    EXPECT_EQ(*got, want) << typed;
  }
  for (std::string_view bad : {"http://git.example.com", "https://user@git.example.com"}) {
    Outcome<BasePair> got = Bases(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Kind, Kind::kInvalid) << bad;
  }
  EXPECT_EQ(WebBase("https://example.com/gitlab/api/v4/"), "https://example.com/gitlab");
  EXPECT_EQ(WebBase("https://gitlab.com/api/v4"), "https://gitlab.com");
  EXPECT_EQ(WebBase("https://git.example.com"), "https://git.example.com");
}

TEST(GitLabStripContext, Table) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"https://example.com/gitlab", "gitlab/group/app", "group/app"},
      {"https://example.com/gitlab/", "gitlab/group/app#4", "group/app#4"},
      {"https://example.com/a/b", "a/b/group/app", "group/app"},
      {"https://example.com/gitlab", "Gitlab/group/app", "Gitlab/group/app"},  // letter case counts
      {"https://example.com/gitlab", "gitlabx/app", "gitlabx/app"},
      {"https://example.com/gitlab", "gitlab", "gitlab"},
      {"https://example.com", "gitlab/group/app", "gitlab/group/app"},
      {"https://example.com/", "group/app", "group/app"},
      {"%zz", "gitlab/group/app", "gitlab/group/app"},
  };
  for (const auto& [web, text, want] : cases) EXPECT_EQ(StripContext(web, text), want) << web << " " << text;
}

TEST(GitLabKeys, SplitKeyAndParseRef) {
  auto k = SplitKey(" group/sub/app#12 ");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->path, "group/sub/app");
  EXPECT_EQ(k->number, 12);
  EXPECT_FALSE(k->mergeRequest);
  k = SplitKey("group/app!3");
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->mergeRequest);
  for (std::string_view bad : {"app#1", "group/app#0", "group/app#1234567890", "group/app#", "group//app#1",
                               "-group/app#1", "group/app#1x", "group/app"}) {
    EXPECT_FALSE(SplitKey(bad)) << bad;
  }

  Provider p;
  const std::pair<std::string_view, std::optional<Ref>> cases[] = {
      {"group/app#7", Ref{"group/app#7", ""}},
      {" my.group/sub-g/app_1!42 ", Ref{"my.group/sub-g/app_1!42", ""}},
      {"https://gitlab.com/group/app/-/issues/7", Ref{"group/app#7", "gitlab.com"}},
      {"https://gitlab.com/group/app/-/issues/7/", Ref{"group/app#7", "gitlab.com"}},
      {"https://gitlab.com/group/sub/app/-/work_items/8", Ref{"group/sub/app#8", "gitlab.com"}},
      {"http://Git.Example.com:8443/gitlab/group/app/-/merge_requests/9", Ref{"gitlab/group/app!9",
                                                                             "git.example.com:8443"}},
      {"https://gitlab.com/app/-/issues/7", std::nullopt},  // one segment is no project path
      {"app#7", std::nullopt},
      {"group/app#1234567890", std::nullopt},  // ten digits
      {"https://gitlab.com/group/app/-/issues/1234567890", std::nullopt},
      {"https://gitlab.com/group/app/issues/7", std::nullopt},
      {"https://gitlab.com/group/app/-/issues/7/notes", std::nullopt},
      {"ftp://gitlab.com/group/app/-/issues/7", std::nullopt},
      {"PROJ-1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(p.ParseRef(text), want) << text;
}

TEST(GitLabSearch, SplitQuery) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"", {}},
      {"  a  b ", {"a", "b"}},
      {"label:x \"two words\" y", {"label:x", "two words", "y"}},
      {"a\u00a0b\u3000c\td", {"a", "b", "c", "d"}},  // Unicode spaces outside quotes
      {"\"a\u00a0b\"", {"a\u00a0b"}},
      {"say\"hi there\"now", {"sayhi therenow"}},
      {"\"unclosed  quote", {"unclosed  quote"}},
      {"\"\" x", {"x"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(splitQuery(text), want) << text;
}

TEST(GitLabSearch, SearchURL) {
  const std::string A = "https://git.example.com/api/v4";
  const std::pair<std::string_view, std::string> cases[] = {
      {R"(label:backend state:all "two words" project:group/app)",
       A + "/projects/group%2Fapp/issues?labels=backend&order_by=updated_at&per_page=50&search=two+words&sort=desc"
           "&state=all"},
      {"", A + "/issues?order_by=updated_at&per_page=50&scope=assigned_to_me&sort=desc&state=opened"},
      {"Label:a labels:b,c LABEL: milestone:\"v 1\" author:ann assignee:bob state:open scope:all",
       A + "/issues?assignee_username=bob&author_username=ann&labels=a%2Cb%2Cc&milestone=v+1&order_by=updated_at"
           "&per_page=50&scope=all&search=LABEL%3A&sort=desc&state=opened"},
      {"PROJECT:/a/b/ project: crash state:closed state:",
       A + "/projects/a%2Fb/issues?order_by=updated_at&per_page=50&search=project%3A+crash+state%3A&sort=desc"
           "&state=closed"},
      {"foo:bar ~x&y=z", A + "/issues?order_by=updated_at&per_page=50&scope=assigned_to_me&search=foo%3Abar+~x%26y%3Dz"
                             "&sort=desc&state=opened"},
  };
  for (const auto& [query, want] : cases) {
    Outcome<std::string> got = SearchURL(A, query);
    ASSERT_TRUE(got) << query << ": " << got.error();
    EXPECT_EQ(*got, want) << query;
  }
  for (std::string_view bad : {"state:Closed", "state:merged", "state:OPEN"}) {
    Outcome<std::string> got = SearchURL(A, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), invalid("state is opened, closed or all")) << bad;
  }
}

TEST(GitLabUploads, FromTheDescription) {
  const std::string P = "https://git.example.com/api/v4/projects/group%2Fapp";
  const std::string text = "![shot](/uploads/" + kSecretA + "/Screen%20Shot.PNG) and again /uploads/" + kSecretA +
                           "/other.txt\n" + "[log](/uploads/" + kSecretB + "/bad%zzname.log) " + "<a href=\"/uploads/" +
                           kSecretB + "/dir/report.tar.GZ\">r</a> /uploads/" + kSecretA.substr(1) + "/short.png" +
                           " /uploads/" + std::string(32, 'A') + "/upper.png";
  std::vector<Attachment> got = uploads(P, text);
  const std::vector<Attachment> want = {
      {kSecretA + "/Screen%20Shot.PNG", "Screen Shot.PNG", "image/png", 0,
       P + "/uploads/" + kSecretA + "/Screen%20Shot.PNG"},
      // The malformed escape is left out, so the secret's next link counts.
      {kSecretB + "/dir/report.tar.GZ", "report.tar.GZ", "application/gzip", 0,
       P + "/uploads/" + kSecretB + "/dir/report.tar.GZ"},
  };
  EXPECT_EQ(got, want);

  // Only the first 50 links are looked at, duplicates among them included.
  std::string many;
  for (int n = 0; n < 60; n++) {
    char secret[33];
    std::snprintf(secret, sizeof secret, "%032x", n < 10 ? 0 : n);
    many += " /uploads/" + std::string(secret) + "/f" + std::to_string(n) + ".bin";
  }
  got = uploads(P, many);
  ASSERT_EQ(got.size(), 41u);  // 50 looked at, the first ten sharing one secret
  EXPECT_EQ(got.front().Name, "f0.bin");
  EXPECT_EQ(got.back().Name, "f49.bin");
}

class GitLabProvider : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    gl_ = std::make_unique<FakeGitLab>(server_);
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Sleep = [](const Context&, Duration) { return keplo::Error(); };
    client_->Clock = std::make_shared<FakeClock>(Time::Date(2024, 6, 1));
  }

  Conn conn(std::string token = "glpat-test") {
    Conn c;
    c.ID = "gl1";
    c.BaseURL = gl_->apiBase() + "/";
    c.Secret = Secret{"bearer", std::move(token), "", Time()};
    c.HTTP = client_;
    return c;
  }

  GitLabIssue issue(int64_t iid, std::string title, std::string updated = "2024-01-05T10:00:00.000Z") {
    GitLabIssue i;
    i.iid = iid;
    i.title = std::move(title);
    i.assignees = {"dev"};
    i.updated = std::move(updated);
    return i;
  }

  Provider p_;
  std::unique_ptr<FakeGitLab> gl_;
  std::shared_ptr<Client> client_;
};

TEST_F(GitLabProvider, TestLearnsTheAccountAndTheTokensScopes) {
  const std::string site = "127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    std::vector<std::string> scopes;
    int status;
    std::string write;
  };
  const Case cases[] = {
      {{"read_user", "api"}, 200, "write"},
      {{"read_api", "read_user"}, 200, "read"},
      {{}, 200, ""},
      {{"api"}, 404, ""},  // an instance without the lookup
      {{"api"}, 403, ""},
  };
  for (const Case& c : cases) {
    gl_->SetScopes(c.scopes, c.status);
    Outcome<Account> a = p_.Test(Context(), conn());
    ASSERT_TRUE(a) << c.status << ": " << a.error();
    EXPECT_EQ(*a, (Account{"9", "Dev Eloper", "dev", site, "", "", c.write})) << c.status;
  }
  std::vector<FakeRequest> seen = server_.Requests();
  EXPECT_EQ(seen[0].target, "/api/v4/user");
  EXPECT_EQ(seen[1].target, "/api/v4/personal_access_tokens/self");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer glpat-test");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");

  gl_->SetUser(3, "solo", "");
  Outcome<Account> a = p_.Test(Context(), conn());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "solo");

  Outcome<Account> refused = p_.Test(Context(), conn("wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Error{Kind::kAuth, 401, "the token was refused", Duration{0}}));

  server_.Script("GET", "/api/v4/user", {FakeResponse::Json(200, R"({"id":1,"name":"x"})")});
  refused = p_.Test(Context(), conn());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Error{Kind::kWrongSite, 0, "the answer has no username", Duration{0}}));
}

TEST_F(GitLabProvider, MyIssuesPagesAndTheirMapping) {
  gl_->SetListPageSize(1);
  GitLabIssue oldest = issue(1, "oldest", "2024-01-01T00:00:00.000Z");
  oldest.references = false;  // the key comes from web_url
  oldest.state = "closed";
  GitLabIssue middle = issue(2, "middle", "2024-01-02T00:00:00Z");
  middle.milestone = "Sprint 9";
  middle.type = "test_case";
  GitLabIssue newest = issue(3, "newest", "2024-01-03T00:00:00.500+01:00");
  newest.project = "group/sub/lib";
  GitLabIssue other = issue(4, "not mine");
  other.assignees = {"someone"};
  for (const GitLabIssue& i : {oldest, middle, newest, other}) gl_->AddIssue(i);

  Outcome<Page<TicketSummary>> first = p_.MyIssues(Context(), conn(), "");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(server_.Requests()[0].target,
            "/api/v4/issues?scope=assigned_to_me&state=opened&order_by=updated_at&sort=desc&per_page=50");
  ASSERT_EQ(first->Items.size(), 1u);
  EXPECT_EQ(first->Items[0], (TicketSummary{"group/sub/lib#3", gl_->webBase() + "/group/sub/lib/-/issues/3", "newest",
                                            "Issue", "Open", "todo", "", Time::Date(2024, 1, 2, 23, 0, 0, 500'000'000),
                                            "group/sub/lib", ""}));
  ASSERT_FALSE(first->Next.empty());
  Outcome<Page<TicketSummary>> second = p_.MyIssues(Context(), conn(), first->Next);
  ASSERT_TRUE(second) << second.error();
  // The assigned list asks for open issues only: the closed one never comes.
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_EQ(second->Items[0].Key, "group/app#2");
  EXPECT_EQ(second->Items[0].Type, "Test case");
  EXPECT_EQ(second->Items[0].Sprint, "Sprint 9");
  EXPECT_TRUE(second->Next.empty());
  gl_->SetListPageSize(0);

  // A search for every state reaches the closed one, whose key comes from web_url.
  Outcome<Page<TicketSummary>> all = p_.Search(Context(), conn(), SavedQuery{"all", "state:all project:group/app"}, "");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(server_.Requests().back().path(), "/api/v4/projects/group%2Fapp/issues");
  ASSERT_EQ(all->Items.size(), 3u);
  EXPECT_EQ(all->Items[2].Key, "group/app#1");
  EXPECT_EQ(all->Items[2].Status, "Closed");
  EXPECT_EQ(all->Items[2].StatusCategory, "done");

  Outcome<Page<TicketSummary>> bad = p_.Search(Context(), conn(), SavedQuery{"", "state:Closed"}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), invalid("state is opened, closed or all"));
}

TEST_F(GitLabProvider, KeysFallBackToProjectIDAndNumber) {
  server_.Script("GET", "/api/v4/issues",
                 {FakeResponse::Json(200, R"([{"iid":5,"project_id":77,"web_url":"https://elsewhere/x/-/issues/5",
                                              "references":{"full":"no hash"},"unknown":[1,2]}])")});
  Outcome<Page<TicketSummary>> r = p_.MyIssues(Context(), conn(), "");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].Key, "77#5");
  EXPECT_EQ(r->Items[0].Scope, "77");
  EXPECT_EQ(r->Items[0].Type, "Issue");

  const std::pair<const char*, std::string> broken[] = {
      {"an object", R"({"message":"x"})"},
      {"a malformed time", R"([{"iid":1,"updated_at":"soon"}])"},
      {"a title of the wrong type", R"([{"iid":1,"title":["x"]}])"},
  };
  for (const auto& [name, body] : broken) {
    server_.Script("GET", "/api/v4/issues", {FakeResponse::Json(200, body)});
    r = p_.MyIssues(Context(), conn(), "");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), (Error{Kind::kServer, 200, "the answer is not the JSON expected", Duration{0}})) << name;
  }
}

TEST_F(GitLabProvider, CursorsAndNextLinksStayOnTheAPIOrigin) {
  Outcome<Page<TicketSummary>> r = p_.MyIssues(Context(), conn(), "https://evil.example/api/v4/issues?page=2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), invalid("foreign cursor"));
  r = p_.Search(Context(), conn(), SavedQuery{"", "x"}, server_.localhost_url() + "/api/v4/issues?page=2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), invalid("foreign cursor"));
  EXPECT_EQ(server_.RequestCount(), 0u);

  server_.Script("GET", "/api/v4/issues",
                 {FakeResponse::Json(200, "[]").Header(
                     "Link", "<" + server_.localhost_url() + "/api/v4/issues?page=2>; rel=\"next\"")});
  r = p_.MyIssues(Context(), conn(), "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->Next.empty());
}

TEST_F(GitLabProvider, GetReadsTheIssueNotesAndUploads) {
  GitLabIssue i = issue(5, "Crash on start");
  i.project = "group/sub/app";
  i.labels = {"bug", "backend"};
  i.assignees = {"ann", "bob"};
  i.assigneeObject = false;  // newer answers carry only the list
  i.author = "carol";
  i.milestone = "v2";
  i.type = "incident";
  i.description = "See ![x](/uploads/" + kSecretA + "/trace.LOG) and /uploads/" + kSecretB + "/a/b.png";
  for (int n = 1; n <= 7; n++) {
    bool system = n == 2 || n == 5;
    i.notes.push_back(GitLabNote{n, system ? "changed the label" : "note " + std::to_string(n), n % 2 ? "ann" : "dev",
                                 system, "2024-01-0" + std::to_string(n) + "T00:00:00.000Z"});
  }
  gl_->AddIssue(i);
  gl_->SetNotePageSize(3);
  const Ref ref{"group/sub/app#5", "gitlab.example"};
  Outcome<Ticket> t = p_.Get(Context(), conn(), ref, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Provider, "gitlab");
  EXPECT_EQ(t->Key, "group/sub/app#5");
  EXPECT_EQ(t->URL, gl_->webBase() + "/group/sub/app/-/issues/5");
  EXPECT_EQ(t->Type, "Incident");
  EXPECT_EQ(t->Status, "Open");
  EXPECT_EQ(t->Labels.items(), (std::vector<std::string>{"bug", "backend"}));
  EXPECT_EQ(t->Assignee, (Person{"ann", "User ann"}));
  EXPECT_EQ(t->Reporter, (Person{"carol", "User carol"}));
  EXPECT_EQ(t->BodyMd, i.description);
  EXPECT_EQ(t->Sprint, "v2");
  EXPECT_EQ(t->Scope, "group/sub/app");
  EXPECT_EQ(t->Created, Time::Date(2024, 1, 1, 10));
  EXPECT_EQ(t->Updated, Time::Date(2024, 1, 5, 10));
  EXPECT_EQ(t->FetchedAt, Time::Date(2024, 6, 1));
  EXPECT_EQ(t->Hash, ContentHash(*t));
  const std::string P = gl_->apiBase() + "/projects/group%2Fsub%2Fapp";
  EXPECT_EQ(t->Attachments.items(),
            (std::vector<Attachment>{
                {kSecretA + "/trace.LOG", "trace.LOG", "text/plain; charset=utf-8", 0, P + "/uploads/" + kSecretA + "/trace.LOG"},
                {kSecretB + "/a/b.png", "b.png", "image/png", 0, P + "/uploads/" + kSecretB + "/a/b.png"}}));
  // System notes are left out; the rest keep their order, across three pages.
  std::vector<std::string> ids;
  for (const connectors::Comment& c : t->Comments.items()) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "4", "6", "7"}));
  EXPECT_EQ(t->Comments[0], (connectors::Comment{"1", Person{"ann", "User ann"}, "", Time::Date(2024, 1, 1), "note 1"}));
  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/v4/projects/group%2Fsub%2Fapp/issues/5");
  EXPECT_EQ(seen[1].target, "/api/v4/projects/group%2Fsub%2Fapp/issues/5/notes?sort=asc&order_by=created_at&per_page=100");

  // MaxComments keeps the two newest user notes.
  t = p_.Get(Context(), conn(), ref, GetOptions{2});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Comments.size(), 2u);
  EXPECT_EQ(t->Comments[0].ID, "6");
  EXPECT_EQ(t->Comments[1].ID, "7");
  EXPECT_NE(TicketJSON(*t).find("\"links\":[]"), std::string::npos);
}

TEST_F(GitLabProvider, GetStopsAtFiftyNotePagesAndFailsWhole) {
  GitLabIssue i = issue(3, "chatty");
  for (int n = 1; n <= 55; n++) i.notes.push_back(GitLabNote{n, "n", "dev"});
  gl_->AddIssue(i);
  gl_->SetNotePageSize(1);
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"group/app#3", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Comments.size(), 50u);
  EXPECT_EQ(server_.RequestCount(), 51u);

  // A notes page that is not an array, or that fails, fails the whole Get.
  server_.Script("GET", "/api/v4/projects/group%2Fapp/issues/3/notes", {FakeResponse::Json(200, R"({"id":1})")});
  t = p_.Get(Context(), conn(), Ref{"group/app#3", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), (Error{Kind::kServer, 200, "the answer is not the JSON expected", Duration{0}}));
  server_.Script("GET", "/api/v4/projects/group%2Fapp/issues/3/notes", {FakeResponse::Status(403)});
  t = p_.Get(Context(), conn(), Ref{"group/app#3", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), (Error{Kind::kScope, 403, "the token may not do this", Duration{0}}));
  t = p_.Get(Context(), conn(), Ref{"group/app#99", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Kind, Kind::kNotFound);
}

TEST_F(GitLabProvider, NotesRoundTripThroughGet) {
  gl_->AddIssue(issue(8, "t"));
  const Ref ref{"group/app#8", ""};
  ASSERT_TRUE(p_.Comment(Context(), conn(), ref, "  Looks **good** \n"));
  FakeRequest post = server_.Requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/v4/projects/group%2Fapp/issues/8/notes");
  EXPECT_EQ(post.header("Authorization"), "Bearer glpat-test");
  EXPECT_EQ(post.header("Accept"), "application/json");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(post.body), (nlohmann::json{{"body", "  Looks **good** \n"}}));

  Outcome<Ticket> t = p_.Get(Context(), conn(), ref, GetOptions{});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Comments.size(), 1u);
  const std::string id = t->Comments[0].ID;
  EXPECT_EQ(t->Comments[0].Author.ID, "dev");

  ASSERT_TRUE(p_.EditComment(Context(), conn(), ref, " " + id + "\n", "edited"));
  FakeRequest put = server_.Requests().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/api/v4/projects/group%2Fapp/issues/8/notes/" + id);
  EXPECT_EQ(nlohmann::json::parse(put.body), (nlohmann::json{{"body", "edited"}}));
  EXPECT_EQ(gl_->Issue("group/app", 8)->notes[0].body, "edited");

  ASSERT_TRUE(p_.DeleteComment(Context(), conn(), ref, id));
  FakeRequest del = server_.Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/api/v4/projects/group%2Fapp/issues/8/notes/" + id);
  EXPECT_TRUE(del.body.empty());
  EXPECT_FALSE(del.hasHeader("Content-Type"));
  EXPECT_TRUE(gl_->Issue("group/app", 8)->notes.empty());
}

TEST_F(GitLabProvider, SetStatusClosesAndReopens) {
  gl_->AddIssue(issue(8, "t"));
  const Ref ref{"group/app#8", ""};
  Outcome<std::vector<Transition>> tr = p_.Transitions(Context(), conn(), ref);
  ASSERT_TRUE(tr);
  EXPECT_EQ(*tr, (std::vector<Transition>{{"reopen", "Reopen", "Open"}, {"close", "Close", "Closed"}}));
  EXPECT_EQ(server_.RequestCount(), 0u);

  Outcome<> r = p_.SetStatus(Context(), conn(), ref, "close");
  ASSERT_TRUE(r) << r.error();
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/api/v4/projects/group%2Fapp/issues/8");
  EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"state_event", "close"}}));
  Outcome<Ticket> t = p_.Get(Context(), conn(), ref, GetOptions{});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, "Closed");
  EXPECT_EQ(t->StatusCategory, "done");
  EXPECT_TRUE(t->Comments.empty());  // the state change's system note is not a comment
  ASSERT_TRUE(p_.SetStatus(Context(), conn(), ref, "reopen"));
  EXPECT_EQ(gl_->Issue("group/app", 8)->state, "opened");
}

TEST_F(GitLabProvider, RefusalsBeforeAnyRequest) {
  const Ref ref{"group/app#8", ""};
  const Ref mr{"group/app!8", ""};
  const std::pair<Error, Outcome<>> cases[] = {
      {invalid("empty comment"), p_.Comment(Context(), conn(), ref, " \n\t")},
      {invalid("empty comment"), p_.EditComment(Context(), conn(), ref, "5", "  ")},
      {invalid("not a GitLab note id"), p_.EditComment(Context(), conn(), ref, "abc", "x")},
      {invalid("not a GitLab note id"), p_.DeleteComment(Context(), conn(), ref, "0")},
      {invalid("not a GitLab note id"), p_.DeleteComment(Context(), conn(), ref, "99999999999999999999")},
      {invalid("not a GitLab issue key"), p_.Comment(Context(), conn(), Ref{"app#8", ""}, "x")},
      {invalid("is a merge request"), p_.Comment(Context(), conn(), mr, "x")},
      {invalid("is a merge request"), p_.DeleteComment(Context(), conn(), mr, "1")},
      {invalid("is a merge request"), p_.SetStatus(Context(), conn(), mr, "close")},
      {invalid("a GitLab issue is closed or reopened"), p_.SetStatus(Context(), conn(), ref, "Close")},
      {invalid("a GitLab issue is closed or reopened"), p_.SetStatus(Context(), conn(), ref, "closed")},
  };
  for (const auto& [want, r] : cases) {
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error(), want);
  }
  Outcome<Ticket> t = p_.Get(Context(), conn(), mr, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), invalid("is a merge request"));
  Outcome<std::vector<Transition>> tr = p_.Transitions(Context(), conn(), mr);
  ASSERT_FALSE(tr);
  EXPECT_EQ(tr.error(), invalid("is a merge request"));
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(p_.Capabilities(), (Caps{true, true, true, true, true, true, true, true, true}));
  EXPECT_EQ(p_.ID(), "gitlab");
}

TEST_F(GitLabProvider, WritesAreNeverRepeated) {
  gl_->AddIssue(issue(8, "t"));
  server_.Script("PUT", "/api/v4/projects/group%2Fapp/issues/8", {FakeResponse::Status(503)});
  Outcome<> r = p_.SetStatus(Context(), conn(), Ref{"group/app#8", ""}, "close");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kServer, 503, "Service Unavailable", Duration{0}}));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(GitLabProvider, DownloadRebuildsTheUploadAddress) {
  gl_->AddIssue(issue(8, "t"));
  gl_->AddUpload("group/app", kSecretA, "shot%20one.png", "PNGDATA");
  ScopedTempDir dir;
  ASSERT_OK(dir);
  const std::string dest = dir.Join("att/shot.png");
  // The attachment's own URL points elsewhere; only its key and id are used.
  Attachment att{kSecretA + "/shot%20one.png", "shot one.png", "image/png", 0, "https://evil.example/steal"};
  Outcome<> r = p_.DownloadAttachment(Context(), conn(), AttachmentRef{Ref{"group/app#8", ""}, att}, dest, 100);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*ReadFile(dest), "PNGDATA");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.target, "/api/v4/projects/group%2Fapp/uploads/" + kSecretA + "/shot%20one.png");
  EXPECT_EQ(req.header("Authorization"), "Bearer glpat-test");

  // A merge-request key is fine here; the limit is the caller's.
  r = p_.DownloadAttachment(Context(), conn(), AttachmentRef{Ref{"group/app!2", ""}, att}, dir.Join("small"), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, Kind::kTooLarge);
  EXPECT_FALSE(Stat(dir.Join("small")));

  server_.ClearRequests();
  const std::pair<std::string, Error> refused[] = {
      {kSecretA + "/a/b.png", invalid("not a GitLab upload")},
      {kSecretA + "/", invalid("not a GitLab upload")},
      {kSecretA, invalid("not a GitLab upload")},
      {kSecretA.substr(1) + "/x.png", invalid("not a GitLab upload")},
      {kSecretA + "/..", invalid("not a GitLab upload")},
      {kSecretA + "/%2e%2E", invalid("not a GitLab upload")},
      {kSecretA + "/.", invalid("not a GitLab upload")},
      {kSecretA + "/bad%zz", invalid("not a GitLab upload")},
      {"../../../../user/keys/x.png", invalid("not a GitLab upload")},
  };
  for (const auto& [id, want] : refused) {
    att.ID = id;
    r = p_.DownloadAttachment(Context(), conn(), AttachmentRef{Ref{"group/app#8", ""}, att}, dir.Join("x"), 100);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), want) << id;
  }
  att.ID = kSecretA + "/x.png";
  r = p_.DownloadAttachment(Context(), conn(), AttachmentRef{Ref{"app#8", ""}, att}, dir.Join("x"), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), invalid("not a GitLab issue key"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(GitLabProvider, MergeRequestsForThePullRequestView) {
  gl_->AddMergeRequest(fakes::GitLabMergeRequest{"group/app", 4, "Add the thing", "merged", true});
  Outcome<MergeRequest> mr = GetMergeRequest(Context(), "group/app", 4, conn());
  ASSERT_TRUE(mr) << mr.error();
  EXPECT_EQ(*mr, (MergeRequest{"Add the thing", "merged", true, gl_->webBase() + "/group/app/-/merge_requests/4"}));
  EXPECT_EQ(server_.Requests().back().target, "/api/v4/projects/group%2Fapp/merge_requests/4");
  mr = GetMergeRequest(Context(), "group/app", 5, conn());
  ASSERT_FALSE(mr);
  EXPECT_EQ(mr.error().Kind, Kind::kNotFound);
  mr = GetMergeRequest(Context(), "group/app", 4, conn("expired"));
  ASSERT_FALSE(mr);
  EXPECT_EQ(mr.error().Kind, Kind::kAuth);
}

// An instance under a path: links carry the path in front of the project,
// StripContext takes it off, and every request goes below it.
TEST(GitLabUnderAPath, LinksAndRequests) {
  fakes::FakeHttpServer server;
  ASSERT_OK(server.Start());
  FakeGitLab gl(server, "/gitlab");
  GitLabIssue i;
  i.iid = 6;
  i.title = "under a path";
  gl.AddIssue(i);
  Outcome<BasePair> bases = Bases(gl.webBase() + "/api/v4/");
  ASSERT_TRUE(bases) << bases.error();
  EXPECT_EQ(bases->API, gl.apiBase());
  EXPECT_EQ(bases->Web, gl.webBase());

  Provider p;
  std::optional<Ref> ref = p.ParseRef(gl.webBase() + "/group/app/-/issues/6");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->Key, "gitlab/group/app#6");
  const std::string key = StripContext(bases->Web, ref->Key);
  EXPECT_EQ(key, "group/app#6");

  auto client = std::make_shared<Client>();
  client->HTTP = std::make_shared<HttpClient>(HttpClient{server.Transport(), nullptr, 30 * kSecond});
  Conn c;
  c.BaseURL = bases->API;
  c.Secret = Secret{"bearer", "glpat-test", "", Time()};
  c.HTTP = client;
  Outcome<Ticket> t = p.Get(Context(), c, Ref{key, ref->Host}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Title, "under a path");
  EXPECT_EQ(server.Requests()[0].target, "/gitlab/api/v4/projects/group%2Fapp/issues/6");
  Outcome<Account> a = p.Test(Context(), c);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->Site, "127.0.0.1:" + std::to_string(server.port()));
  server.Stop();
}

}  // namespace
}  // namespace keplo::connectors::gitlab
