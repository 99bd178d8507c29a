#include "connectors/youtrack/youtrack.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testing.h"
#include "connectors/client.h"
#include "fake_http_server.h"
#include "fakes/youtrack.h"

namespace keplo::connectors::youtrack {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeYouTrack;
using fakes::YouTrackComment;
using fakes::YouTrackIssue;
using nlohmann::json;

Error ytInvalid(std::string msg) { return Error{Kind::kInvalid, 0, std::move(msg), Duration{0}}; }

TEST(YouTrackBase, Table) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"yt.example.com", "https://yt.example.com"},
      {" https://yt.example.com/youtrack/ ", "https://yt.example.com/youtrack"},
      {"https://yt.example.com/api/", "https://yt.example.com"},
      {"https://yt.example.com/youtrack/api", "https://yt.example.com/youtrack"},
      {"https://yt.example.com/api/api", "https://yt.example.com/api"},  // once only
      {"https://yt.example.com/apis", "https://yt.example.com/apis"},
      {"http://localhost:8080", "http://localhost:8080"},
  };
  for (const auto& [typed, want] : cases) {
    Outcome<std::string> got = Base(typed);
    ASSERT_TRUE(got) << typed << ": " << got.error();
    EXPECT_EQ(*got, want) << typed;
  }
  for (std::string_view blank : {"", "  \t"}) {
    Outcome<std::string> got = Base(blank);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ytInvalid("enter the YouTrack address"));
  }
  for (std::string_view bad : {"http://yt.example.com", "https://me@yt.example.com"}) {
    Outcome<std::string> got = Base(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Kind, Kind::kInvalid) << bad;
  }
}

TEST(YouTrackParseRef, Table) {
  Provider p;
  const std::pair<std::string, std::optional<Ref>> cases[] = {
      {"demo_1-17", Ref{"DEMO_1-17", ""}},
      {" Demo-5 ", Ref{"DEMO-5", ""}},
      {"https://YT.example.com/youtrack/issue/demo-5/some-title", Ref{"DEMO-5", "yt.example.com"}},
      {"https://yt.example.com:8443/issue/DEMO-5/", Ref{"DEMO-5", "yt.example.com:8443"}},
      {"https://yt.example.com/issue/DEMO-5", Ref{"DEMO-5", "yt.example.com"}},
      {"https://yt.example.com/issue/DEMO-5/a/b", std::nullopt},
      {"https://acme.atlassian.net/issue/DEMO-5", std::nullopt},
      {"https://linear.app/issue/DEMO-5", std::nullopt},
      {"https://yt.example.com/issues/DEMO-5", std::nullopt},
      {"https://yt.example.com/issue/DEMO-1234567890", std::nullopt},
      {"DEMO-1234567890", std::nullopt},
      {"1DEMO-5", std::nullopt},
      {"ftp://yt.example.com/issue/DEMO-5", std::nullopt},
      {std::string(50, 'a') + "-1", Ref{std::string(50, 'A') + "-1", ""}},
      {std::string(51, 'a') + "-1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(p.ParseRef(text), want) << text;
}

TEST(YouTrackFieldValues, Table) {
  const std::pair<std::string_view, std::vector<FieldValue>> cases[] = {
      {"null", {}},
      {"[]", {}},
      {R"([{"name":"Bug","$type":"EnumBundleElement"},{"login":"ann","fullName":"Ann"}])",
       {{"Bug", "", "", std::nullopt}, {"", "ann", "Ann", std::nullopt}}},
      {R"({"name":"Open","isResolved":false})", {{"Open", "", "", false}}},
      {R"({"name":"Fixed","isResolved":true})", {{"Fixed", "", "", true}}},
      {R"({"name":5})", {}},  // one object that does not decode
      {R"([{"name":"a"},{"name":5,"login":"x"},"text",{"name":"c"}])",
       {{"a", "", "", std::nullopt}, {"", "x", "", std::nullopt}, {}, {"c", "", "", std::nullopt}}},
      {R"("Sprint 3")", {{"Sprint 3", "", "", std::nullopt}}},
      {"1500000", {{"1.5e+06", "", "", std::nullopt}}},
      {"123456", {{"123456", "", "", std::nullopt}}},
      {"2.5", {{"2.5", "", "", std::nullopt}}},
      {"0.00001", {{"1e-05", "", "", std::nullopt}}},
      {"true", {{"true", "", "", std::nullopt}}},
  };
  for (const auto& [raw, want] : cases) {
    json v = json::parse(raw);
    EXPECT_EQ(fieldValues(&v), want) << raw;
  }
  EXPECT_TRUE(fieldValues(nullptr).empty());
}

TEST(YouTrackStatus, Table) {
  auto state = [](json value, std::string name = "State", bool onProject = false) {
    return FakeYouTrack::Field(name, std::move(value), onProject);
  };
  struct Case {
    const char* name;
    json issue;
    StatusPair want;
  };
  const Case cases[] = {
      {"resolved time wins", {{"resolved", 1}, {"customFields", {state({{"name", "Open"}})}}}, {"Open", "done"}},
      {"isResolved value", {{"customFields", {state({{"name", "Fixed"}, {"isResolved", true}})}}}, {"Fixed", "done"}},
      {"Phase field with isResolved",
       {{"customFields", {state("x", "Type"), state({{"name", "In Review"}, {"isResolved", false}}, "Phase")}}},
       {"In Review", "inProgress"}},
      {"Phase without isResolved is no status", {{"customFields", {state({{"name", "In Review"}}, "Phase")}}},
       {"", "todo"}},
      {"Stage on the project field", {{"customFields", {state({{"name", "Doing"}}, "stage", true)}}},
       {"Doing", "inProgress"}},
      {"Status in work", {{"customFields", {state({{"name", "In Work"}}, "Status")}}}, {"In Work", "inProgress"}},
      {"Code review", {{"customFields", {state({{"name", "Code review"}})}}}, {"Code review", "inProgress"}},
      {"Submitted", {{"customFields", {state({{"name", "Submitted"}})}}}, {"Submitted", "todo"}},
      {"no fields", json::object(), {"", "todo"}},
      {"resolved null", {{"resolved", nullptr}, {"customFields", {state({{"name", "Open"}})}}}, {"Open", "todo"}},
  };
  for (const Case& c : cases) EXPECT_EQ(statusOf(c.issue), c.want) << c.name;

  for (std::string_view yes : {"In Progress", "progressing", "Review", "in work", "DOING"}) {
    EXPECT_TRUE(inProgress(yes)) << yes;
  }
  for (std::string_view no : {"Open", "in works", "Doing it", "Working", ""}) EXPECT_FALSE(inProgress(no)) << no;
}

TEST(YouTrackResolve, Table) {
  const std::string B = "https://yt.example.com/youtrack";
  const std::tuple<std::string, std::string_view, std::string> cases[] = {
      {B, "", ""},
      {B, "api/files/1-2?sign=x", B + "/api/files/1-2?sign=x"},
      {B + "/", "/youtrack/api/files/1-2", B + "/api/files/1-2"},
      {B, "/api/files/1-2", "https://yt.example.com/api/files/1-2"},
      {B, "https://yt.example.com/youtrack/api/files/1", B + "/api/files/1"},
      {B, "https://evil.example/api/files/1", ""},
      {B, "//evil.example/x", ""},
      {B, "http://yt.example.com/youtrack/api/files/1", ""},
  };
  for (const auto& [base, target, want] : cases) EXPECT_EQ(resolve(base, target), want) << target;
}

class YouTrackProvider : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    yt_ = std::make_unique<FakeYouTrack>(server_, "/youtrack");
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Sleep = [](const Context&, Duration) { return keplo::Error(); };
    client_->Clock = std::make_shared<FakeClock>(Time::Date(2024, 6, 1));
  }

  Conn conn(std::string token = "perm:yt-token") {
    Conn c;
    c.ID = "yt1";
    c.BaseURL = yt_->address();
    c.APIBase = yt_->address();
    c.Secret = Secret{"bearer", std::move(token), "", Time()};
    c.HTTP = client_;
    return c;
  }

  YouTrackIssue issue(int n) {
    YouTrackIssue i;
    i.idReadable = "DEMO-" + std::to_string(n);
    i.summary = "issue " + std::to_string(n);
    i.assignee = "ann";
    i.customFields = json::array({FakeYouTrack::Field("Type", {{"name", "Bug"}}),
                                  FakeYouTrack::Field("Priority", {{"name", "Major"}}),
                                  FakeYouTrack::Field("State", {{"name", "Open"}, {"isResolved", false}})});
    return i;
  }

  Provider p_;
  std::unique_ptr<FakeYouTrack> yt_;
  std::shared_ptr<Client> client_;
};

TEST_F(YouTrackProvider, TestReadsTheCurrentUser) {
  Outcome<Account> a = p_.Test(Context(), conn());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (Account{"1-1", "Ann Dev", "ann", "127.0.0.1:" + std::to_string(server_.port()), "", "", ""}));
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.target, "/youtrack/api/users/me?fields=id,login,fullName,email");
  EXPECT_EQ(req.header("Authorization"), "Bearer perm:yt-token");
  EXPECT_EQ(req.header("Accept"), "application/json");

  yt_->SetUser("1-2", "bob", "");
  a = p_.Test(Context(), conn());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "bob");
  yt_->SetUser("1-3", "", "Nobody");
  a = p_.Test(Context(), conn());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (Error{Kind::kWrongSite, 0, "the answer has no login", Duration{0}}));
  a = p_.Test(Context(), conn("wrong"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Kind, Kind::kAuth);
  Conn c = conn();
  c.BaseURL.clear();
  a = p_.Test(Context(), c);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), ytInvalid("no YouTrack address"));
}

TEST_F(YouTrackProvider, ListsPageWithSkipCursors) {
  for (int n = 1; n <= 50; n++) yt_->AddIssue(issue(n));
  YouTrackIssue done = issue(51);
  done.resolved = 1709647629000;
  yt_->AddIssue(done);
  Outcome<Page<TicketSummary>> first = p_.MyIssues(Context(), conn(), "");
  ASSERT_TRUE(first) << first.error();
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.path(), "/youtrack/api/issues");
  EXPECT_EQ(req.params().Get("query"), "for: me #Unresolved sort by: updated desc");
  EXPECT_EQ(req.params().Get("$top"), "50");
  EXPECT_EQ(req.params().Get("$skip"), "0");
  EXPECT_EQ(req.params().Get("fields"),
            "idReadable,summary,created,updated,resolved,project(shortName),"
            "customFields(name,projectCustomField(field(name)),value(name,login,fullName,isResolved))");
  ASSERT_EQ(first->Items.size(), 50u);
  EXPECT_EQ(first->Items[0], (TicketSummary{"DEMO-1", yt_->address() + "/issue/DEMO-1", "issue 1", "Bug", "Open",
                                            "todo", "Major", Time::FromUnixMilli(1709647629123), "DEMO", ""}));
  EXPECT_EQ(first->Next, "skip:50");
  Outcome<Page<TicketSummary>> second = p_.MyIssues(Context(), conn(), first->Next);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(server_.Requests().back().params().Get("$skip"), "50");
  EXPECT_TRUE(second->Items.empty());
  EXPECT_TRUE(second->Next.empty());

  // A search sends the trimmed query; the scope falls back to the key.
  YouTrackIssue loose = issue(52);
  loose.project.clear();
  loose.customFields = json::array({FakeYouTrack::Field("Sprints", json::array({{{"name", "S1"}}, {{"name", "S2"}}}))});
  yt_->AddIssue(loose);
  Outcome<Page<TicketSummary>> found = p_.Search(Context(), conn(), SavedQuery{"", "  project: DEMO  "}, "skip:51");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(server_.Requests().back().params().Get("query"), "project: DEMO");
  ASSERT_EQ(found->Items.size(), 1u);
  EXPECT_EQ(found->Items[0].Scope, "DEMO");
  EXPECT_EQ(found->Items[0].Sprint, "S1");
  EXPECT_EQ(found->Items[0].StatusCategory, "todo");

  server_.ClearRequests();
  for (std::string_view bad : {"50", "skip:", "skip:-1", "skip:x", "skip:1 ", "https://yt.example.com/x"}) {
    Outcome<Page<TicketSummary>> r = p_.MyIssues(Context(), conn(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), ytInvalid("foreign cursor")) << bad;
  }
  Outcome<Page<TicketSummary>> r = p_.Search(Context(), conn(), SavedQuery{"", " \n"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ytInvalid("empty query"));
  EXPECT_EQ(server_.RequestCount(), 0u);

  server_.Script("GET", "/youtrack/api/issues", {FakeResponse::Json(200, R"({"idReadable":"DEMO-1"})")});
  r = p_.MyIssues(Context(), conn(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kServer, 200, "the answer is not the JSON expected", Duration{0}}));
}

TEST_F(YouTrackProvider, GetReadsTheWholeIssue) {
  YouTrackIssue i = issue(7);
  i.description = "Steps:\n\n1. open";
  i.tags = {"ui", "regression"};
  i.customFields.push_back(FakeYouTrack::Field("Assignee", {{"login", "ann"}, {"fullName", "Ann Dev"}}));
  i.customFields.push_back(FakeYouTrack::Field("Sprint", json::array({{{"name", "Sprint 9"}}})));
  i.customFields.push_back(FakeYouTrack::Field("Estimation", 1500000));
  i.attachments = json::array(
      {{{"id", "8-1"}, {"name", "log.txt"}, {"size", 12}, {"mimeType", "text/plain"}, {"url", "/youtrack/api/files/8-1?sign=s"}},
       {{"id", "8-2"}, {"name", "far.png"}, {"size", 3}, {"mimeType", "image/png"}, {"url", "https://evil.example/x"}},
       {{"id", "8-3"}, {"name", "none"}, {"url", ""}}});
  i.links = json::array(
      {{{"direction", "inward"},
        {"linkType", {{"name", "Subtask"}, {"sourceToTarget", "parent for"}, {"targetToSource", "subtask of"}}},
        {"issues", {{{"idReadable", "DEMO-1"}, {"summary", "parent"}, {"resolved", nullptr}}}}},
       {{"direction", "OUTWARD"},
        {"linkType", {{"name", "Depend"}, {"sourceToTarget", "depends on"}, {"targetToSource", "is required for"}}},
        {"issues", {{{"idReadable", "DEMO-2"}, {"summary", "a"}, {"resolved", 1}}, {{"idReadable", "DEMO-3"}}}}},
       {{"direction", "INWARD"}, {"linkType", {{"name", "Relates"}}}, {"issues", {{{"idReadable", "DEMO-4"}}}}},
       {{"direction", "BOTH"}, {"issues", {{{"idReadable", "DEMO-5"}}}}}});
  for (int n = 1; n <= 250; n++) {
    YouTrackComment c{"4-" + std::to_string(n), "comment " + std::to_string(n), n == 1 ? "" : "bob",
                      1709647629000 + n, n % 25 == 0};
    i.comments.push_back(c);
  }
  yt_->AddIssue(i);
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{" demo-7", "x"}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Provider, "youtrack");
  EXPECT_EQ(t->Key, "DEMO-7");
  EXPECT_EQ(t->URL, yt_->address() + "/issue/DEMO-7");
  EXPECT_EQ(t->Title, "issue 7");
  EXPECT_EQ(t->Type, "Bug");
  EXPECT_EQ(t->Priority, "Major");
  EXPECT_EQ(t->Sprint, "Sprint 9");
  EXPECT_EQ(t->Status, "Open");
  EXPECT_EQ(t->StatusCategory, "todo");
  EXPECT_EQ(t->BodyMd, "Steps:\n\n1. open");
  EXPECT_EQ(t->Reporter, (Person{"rob", "User rob"}));
  EXPECT_EQ(t->Assignee, (Person{"ann", "Ann Dev"}));
  EXPECT_EQ(t->Labels.items(), (std::vector<std::string>{"ui", "regression"}));
  EXPECT_EQ(t->Scope, "DEMO");
  EXPECT_EQ(t->Created, Time::FromUnixMilli(1709283600000));
  EXPECT_EQ(t->Acceptance, "");
  EXPECT_EQ(t->Parent, std::nullopt);
  EXPECT_TRUE(t->Subtasks.empty());
  EXPECT_EQ(t->Attachments.items(),
            (std::vector<Attachment>{{"8-1", "log.txt", "text/plain", 12, yt_->address() + "/api/files/8-1?sign=s"}}));
  EXPECT_EQ(t->Links.items(), (std::vector<Link>{{"DEMO-1", "parent", "", "subtask of"},
                                                 {"DEMO-2", "a", "Resolved", "depends on"},
                                                 {"DEMO-3", "", "", "depends on"},
                                                 {"DEMO-4", "", "", "Relates"}}));
  // 250 comments, ten of them deleted: three pages, 240 kept in order.
  ASSERT_EQ(t->Comments.size(), 240u);
  EXPECT_EQ(t->Comments[0], (connectors::Comment{"4-1", Person{}, "", Time::FromUnixMilli(1709647629001), "comment 1"}));
  EXPECT_EQ(t->Comments[1].Author, (Person{"bob", "User bob"}));
  EXPECT_EQ(t->Comments[239].ID, "4-249");
  EXPECT_EQ(t->FetchedAt, Time::Date(2024, 6, 1));
  EXPECT_EQ(t->Hash, ContentHash(*t));
  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path(), "/youtrack/api/issues/DEMO-7");
  EXPECT_TRUE(seen[0].query().starts_with("fields=idReadable%2Csummary%2C")) << seen[0].query();
  EXPECT_TRUE(seen[0].params().Get("fields").ends_with(
      ",description,reporter(login,fullName),tags(name),attachments(id,name,size,mimeType,url),"
      "links(direction,linkType(name,sourceToTarget,targetToSource),issues(idReadable,summary,resolved))"));
  EXPECT_EQ(seen[1].target,
            "/youtrack/api/issues/DEMO-7/comments?%24skip=0&%24top=100&fields=id%2Ctext%2Ccreated%2Cdeleted%2Cauthor%28login%2CfullName%29");
  EXPECT_EQ(seen[3].params().Get("$skip"), "200");

  t = p_.Get(Context(), conn(), Ref{"DEMO-7", ""}, GetOptions{20});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Comments.size(), 20u);
  EXPECT_EQ(t->Comments[0].ID, "4-230");
  EXPECT_EQ(t->Comments[19].ID, "4-249");
}

TEST_F(YouTrackProvider, CommentPagingStopsAtFiveThousand) {
  YouTrackIssue i = issue(8);
  for (int n = 1; n <= 5100; n++) i.comments.push_back(YouTrackComment{"4-" + std::to_string(n), "c"});
  yt_->AddIssue(i);
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"DEMO-8", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Comments.size(), 5000u);
  EXPECT_EQ(server_.RequestCount(), 51u);
  EXPECT_EQ(server_.Requests().back().params().Get("$skip"), "4900");

  server_.Script("GET", "/youtrack/api/issues/DEMO-8/comments", {FakeResponse::Status(500)});
  t = p_.Get(Context(), conn(), Ref{"DEMO-8", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Kind, Kind::kServer);
  // An answer without idReadable keeps the checked key.
  server_.Script("GET", "/youtrack/api/issues/DEMO-8", {FakeResponse::Json(200, R"({"summary":"bare"})")});
  server_.Script("GET", "/youtrack/api/issues/DEMO-8/comments", {FakeResponse::Json(200, "[]")});
  t = p_.Get(Context(), conn(), Ref{"demo-8", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Key, "DEMO-8");
  EXPECT_EQ(t->Scope, "DEMO");
}

TEST_F(YouTrackProvider, DownloadsStayUnderTheAddress) {
  yt_->AddFile("8-1", "LOGDATA");
  ScopedTempDir dir;
  ASSERT_OK(dir);
  Attachment att{"8-1", "log.txt", "text/plain", 7, "api/files/8-1"};
  Outcome<> r = p_.DownloadAttachment(Context(), conn(), AttachmentRef{Ref{"DEMO-1", ""}, att}, dir.Join("log"), 100);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*ReadFile(dir.Join("log")), "LOGDATA");
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.target, "/youtrack/api/files/8-1");
  EXPECT_EQ(req.header("Authorization"), "Bearer perm:yt-token");

  server_.ClearRequests();
  for (std::string_view where : {"", "https://evil.example/youtrack/api/files/8-1", "//evil.example/x"}) {
    att.URL = std::string(where);
    r = p_.DownloadAttachment(Context(), conn(), AttachmentRef{Ref{"DEMO-1", ""}, att}, dir.Join("x"), 100);
    ASSERT_FALSE(r) << where;
    EXPECT_EQ(r.error(), ytInvalid("the attachment is not on this YouTrack")) << where;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(YouTrackProvider, CommentWritesAndTheirRefusals) {
  yt_->AddIssue(issue(9));
  const Ref ref{"demo-9", ""};
  ASSERT_TRUE(p_.Comment(Context(), conn(), ref, " Looks **good**\n"));
  FakeRequest post = server_.Requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/youtrack/api/issues/DEMO-9/comments?fields=id");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Authorization"), "Bearer perm:yt-token");
  EXPECT_EQ(json::parse(post.body), (json{{"text", " Looks **good**\n"}}));
  const std::string id = yt_->Issue("DEMO-9")->comments.at(0).id;

  ASSERT_TRUE(p_.EditComment(Context(), conn(), ref, " " + id + " ", "edited"));
  FakeRequest edit = server_.Requests().back();
  EXPECT_EQ(edit.method, "POST");
  EXPECT_EQ(edit.target, "/youtrack/api/issues/DEMO-9/comments/" + id + "?fields=id");
  EXPECT_EQ(json::parse(edit.body), (json{{"text", "edited"}}));
  EXPECT_EQ(yt_->Issue("DEMO-9")->comments.at(0).text, "edited");

  ASSERT_TRUE(p_.DeleteComment(Context(), conn(), ref, id));
  FakeRequest del = server_.Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/youtrack/api/issues/DEMO-9/comments/" + id);
  EXPECT_TRUE(del.body.empty());
  EXPECT_FALSE(del.hasHeader("Content-Type"));
  EXPECT_TRUE(yt_->Issue("DEMO-9")->comments.empty());

  server_.ClearRequests();
  const std::pair<Error, Outcome<>> cases[] = {
      {ytInvalid("empty comment"), p_.Comment(Context(), conn(), ref, " \n")},
      {ytInvalid("not a YouTrack issue id"), p_.Comment(Context(), conn(), Ref{"DEMO_9", ""}, "x")},
      {ytInvalid("not a YouTrack comment id"), p_.EditComment(Context(), conn(), ref, "4-1/x", "x")},
      {ytInvalid("not a YouTrack comment id"), p_.EditComment(Context(), conn(), ref, "4-1?x", "x")},
      {ytInvalid("not a YouTrack comment id"), p_.DeleteComment(Context(), conn(), ref, "4-1#x")},
      {ytInvalid("not a YouTrack comment id"), p_.DeleteComment(Context(), conn(), ref, "  ")},
      {ytInvalid("empty comment"), p_.EditComment(Context(), conn(), ref, "4-1", "\t")},
      {ytInvalid("not a YouTrack issue id"), p_.DeleteComment(Context(), conn(), Ref{"DEMO-", ""}, "4-1")},
  };
  for (const auto& [want, r] : cases) {
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error(), want);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  // An id with other characters is escaped as one segment.
  yt_->AddIssue(issue(10));
  Outcome<> r = p_.DeleteComment(Context(), conn(), Ref{"DEMO-10", ""}, "a b%");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, Kind::kNotFound);
  EXPECT_EQ(server_.Requests().back().target, "/youtrack/api/issues/DEMO-10/comments/a%20b%25");
}

TEST_F(YouTrackProvider, StatesTransitionsAndCommands) {
  yt_->SetBundles(json::array(
      {json::array({{{"name", "Fixed"}, {"isResolved", true}, {"ordinal", 3}},
                    {{"name", "Open"}, {"isResolved", false}, {"ordinal", 0}},
                    {{"name", "In Progress"}, {"ordinal", 1}},
                    {{"name", "Verified"}, {"ordinal", 3}},
                    {{"name", ""}, {"ordinal", 2}}}),
       json::array({{{"name", "Open"}, {"ordinal", 5}}, {{"name", "Backlog"}, {"ordinal", -1}}}),
       json::array({{{"name", "open"}, {"ordinal", 0}}})}));
  const Provider& asProvider = p_;
  const StateLister* lister = StatesOf(asProvider);
  ASSERT_NE(lister, nullptr);
  Outcome<std::vector<std::string>> s = lister->States(Context(), conn());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (std::vector<std::string>{"Open", "In Progress", "Fixed", "Verified", "Backlog", "open"}));
  EXPECT_EQ(server_.Requests().back().target,
            "/youtrack/api/admin/customFieldSettings/bundles/state?fields=values%28name%2CisResolved%2Cordinal%29&$top=100");

  yt_->AddIssue(issue(9));
  Outcome<std::vector<Transition>> tr = p_.Transitions(Context(), conn(), Ref{"demo-9", ""});
  ASSERT_TRUE(tr) << tr.error();
  ASSERT_EQ(tr->size(), 6u);
  EXPECT_EQ((*tr)[1], (Transition{"In Progress", "In Progress", "In Progress"}));

  ASSERT_TRUE(p_.SetStatus(Context(), conn(), Ref{"demo-9", ""}, " In Progress "));
  FakeRequest cmd = server_.Requests().back();
  EXPECT_EQ(cmd.method, "POST");
  EXPECT_EQ(cmd.target, "/youtrack/api/commands");
  EXPECT_EQ(json::parse(cmd.body), (json{{"query", "State In Progress"}, {"issues", {{{"idReadable", "DEMO-9"}}}}}));
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"DEMO-9", ""}, GetOptions{});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, "In Progress");
  EXPECT_EQ(t->StatusCategory, "inProgress");

  server_.ClearRequests();
  const std::string longest(100, 'x');
  ASSERT_TRUE(p_.SetStatus(Context(), conn(), Ref{"DEMO-9", ""}, longest));
  for (const std::string& bad : {longest + "x", std::string("In\nProgress"), std::string("Do\rne"), std::string(" ")}) {
    Outcome<> r = p_.SetStatus(Context(), conn(), Ref{"DEMO-9", ""}, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), ytInvalid("a YouTrack state name")) << bad;
  }
  Outcome<> r = p_.SetStatus(Context(), conn(), Ref{"DEMO-1234567890", ""}, "Open");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ytInvalid("not a YouTrack issue id"));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(yt_->Commands().size(), 2u);

  // Writes are sent once.
  server_.Script("POST", "/youtrack/api/commands", {FakeResponse::Status(502)});
  r = p_.SetStatus(Context(), conn(), Ref{"DEMO-9", ""}, "Open");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status, 502);
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(p_.Capabilities(), (Caps{true, true, true, true, true, true, true, true, true}));
  EXPECT_EQ(p_.ID(), "youtrack");
}

}  // namespace
}  // namespace keplo::connectors::youtrack
