#include "connectors/github/github.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "connectors/client.h"
#include "fake_http_server.h"
#include "fakes/github.h"

namespace keplo::connectors::github {
namespace {

using fakes::FakeGitHub;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::GitHubComment;
using fakes::GitHubIssue;

TEST(GitHubBases, Table) {
  const BasePair cloud{"https://api.github.com", "https://github.com"};
  const std::pair<std::string_view, BasePair> cases[] = {
      {"", cloud},
      {"  ", cloud},
      {"github.com", cloud},
      {"https://GitHub.com/", cloud},
      {"www.github.com", cloud},
      {"https://API.GITHUB.COM", cloud},
      {"ghe.example.com", {"https://ghe.example.com/api/v3", "https://ghe.example.com"}},
      {"https://ghe.example.com/api/v3", {"https://ghe.example.com/api/v3", "https://ghe.example.com"}},
      {"https://ghe.example.com/api/v3/", {"https://ghe.example.com/api/v3", "https://ghe.example.com"}},
      {"https://Ghe.Example.com:8443/git/", {"https://Ghe.Example.com:8443/git/api/v3", "https://Ghe.Example.com:8443/git"}},
      {"http://127.0.0.1:9000", {"http://127.0.0.1:9000/api/v3", "http://127.0.0.1:9000"}},
  };
  for (const auto& [typed, want] : cases) {
    Outcome<BasePair> got = Bases(typed);
    ASSERT_TRUE(got) << typed << ": " << got.error();
    EXPECT_EQ(*got, want) << typed;
  }
  Outcome<BasePair> bad = Bases("http://ghe.example.com");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Msg, "use https");
  EXPECT_EQ(webBase("https://api.github.com/"), "https://github.com");
  EXPECT_EQ(webBase("https://ghe.example.com/api/v3"), "https://ghe.example.com");
  EXPECT_EQ(webBase("https://ghe.example.com/API/V3"), "https://ghe.example.com/API/V3");
}

TEST(GitHubParseRef, Table) {
  Provider p;
  const std::pair<std::string_view, std::optional<Ref>> cases[] = {
      {"octo/app#12", Ref{"octo/app#12", ""}},
      {"  octo/my.repo_x-1#3 ", Ref{"octo/my.repo_x-1#3", ""}},
      {"https://github.com/octo/app/issues/12", Ref{"octo/app#12", "github.com"}},
      {"https://www.github.com/octo/app/pull/5/", Ref{"octo/app!5", "github.com"}},
      {"http://GHE.example.com:8080/octo/app/issues/7", Ref{"octo/app#7", "ghe.example.com:8080"}},
      {"https://example.atlassian.net/octo/app/issues/1", std::nullopt},
      {"https://linear.app/octo/app/issues/1", std::nullopt},
      {"https://ghe.example.com/browse/app/issues/1", std::nullopt},
      {"https://github.com/octo/app/issues", std::nullopt},
      {"https://github.com/octo/app/issues/1/comments", std::nullopt},
      {"ftp://github.com/octo/app/issues/1", std::nullopt},
      {"-octo/app#1", std::nullopt},
      {"octo/app", std::nullopt},
      {"PROJ-12", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(p.ParseRef(text), want) << text;
}

TEST(GitHubKeys, SplitKey) {
  auto k = splitKey("octo/team/app#42");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->owner, "octo");
  EXPECT_EQ(k->repo, "team/app");
  EXPECT_EQ(k->number, 42);
  EXPECT_FALSE(k->pull);
  k = splitKey("o/r#x!7");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->repo, "r#x");
  EXPECT_TRUE(k->pull);
  for (std::string_view bad : {"o/r#0", "o/r#-1", "/r#1", "o/#1", "or#1", "o/r#", "o/r# 1", "o/r"}) {
    EXPECT_FALSE(splitKey(bad)) << bad;
  }
}

TEST(GitHubWriteAccess, FromClassicScopes) {
  EXPECT_EQ(writeAccess(Header{}), "");
  EXPECT_EQ(writeAccess(Header{{"X-OAuth-Scopes", "read:org, public_repo, gist"}}), "write");
  EXPECT_EQ(writeAccess(Header{{"X-OAuth-Scopes", "read:org"}, {"X-OAuth-Scopes", " repo "}}), "write");
  EXPECT_EQ(writeAccess(Header{{"X-OAuth-Scopes", "read:org, repo:status"}}), "read");
  EXPECT_EQ(writeAccess(Header{{"X-OAuth-Scopes", ""}}), "read");
}

class GitHubProvider : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    gh_ = std::make_unique<FakeGitHub>(server_, "/api/v3");
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Sleep = [](const Context&, Duration) { return keplo::Error(); };
    client_->Clock = std::make_shared<FakeClock>(Time::Date(2024, 6, 1));
  }

  Conn conn(std::string token = "ghp_test") {
    Conn c;
    c.ID = "gh1";
    c.BaseURL = gh_->apiBase() + "/";
    c.Secret = Secret{"bearer", std::move(token), "", Time()};
    c.HTTP = client_;
    return c;
  }

  GitHubIssue issue(int64_t n, std::string title, std::string updated = "2024-01-05T10:00:00Z") {
    GitHubIssue i;
    i.number = n;
    i.title = std::move(title);
    i.assignee = "octo";
    i.updated = std::move(updated);
    return i;
  }

  Provider p_;
  std::unique_ptr<FakeGitHub> gh_;
  std::shared_ptr<Client> client_;
};

TEST_F(GitHubProvider, TestLearnsTheAccountAndWriteAccess) {
  Outcome<Account> a = p_.Test(Context(), conn());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (Account{"42", "Octo Cat", "octo", "127.0.0.1:" + std::to_string(server_.port()), "", "", "write"}));
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.target, "/api/v3/user");
  EXPECT_EQ(req.header("Authorization"), "Bearer ghp_test");
  EXPECT_EQ(req.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(req.header("X-GitHub-Api-Version"), "2022-11-28");

  gh_->SetScopes(std::nullopt);
  gh_->SetUser(7, "solo", "");
  a = p_.Test(Context(), conn());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "solo");
  EXPECT_EQ(a->Write, "");

  Outcome<Account> refused = p_.Test(Context(), conn("wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Error{Kind::kAuth, 401, "the token was refused", Duration{0}}));
}

TEST_F(GitHubProvider, TestWithoutALogin) {
  server_.Script("GET", "/api/v3/user", {FakeResponse::Json(200, R"({"id":1,"login":""})"),
                                         FakeResponse::Json(200, R"({"id":"one","login":"x"})")});
  Outcome<Account> a = p_.Test(Context(), conn());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (Error{Kind::kServer, 0, "the answer has no login", Duration{0}}));
  a = p_.Test(Context(), conn());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (Error{Kind::kServer, 200, "the answer is not the JSON expected", Duration{0}}));
}

TEST_F(GitHubProvider, MyIssuesPagesDropPullRequestsAndUseTheETagCache) {
  gh_->SetListPageSize(2);
  gh_->AddIssue(issue(1, "oldest", "2024-01-01T00:00:00Z"));
  GitHubIssue pr = issue(2, "a pull request", "2024-01-03T00:00:00Z");
  pr.pull = GitHubIssue::Pull::kPresent;
  gh_->AddIssue(pr);
  GitHubIssue nullPR = issue(3, "pull_request null", "2024-01-02T00:00:00Z");
  nullPR.pull = GitHubIssue::Pull::kNull;
  nullPR.milestone = "v1";
  gh_->AddIssue(nullPR);
  gh_->AddIssue(issue(4, "newest", "2024-01-04T00:00:00Z"));

  Outcome<Page<TicketSummary>> first = p_.MyIssues(Context(), conn(), "");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(server_.Requests()[0].target,
            "/api/v3/issues?filter=assigned&state=open&sort=updated&direction=desc&per_page=50");
  // Newest first; the pull request (number 2) is left out, so the page is short.
  ASSERT_EQ(first->Items.size(), 1u);
  EXPECT_EQ(first->Items[0], (TicketSummary{"octo/app#4", server_.base_url() + "/web/octo/app/issues/4",
                                            "newest", "Issue", "open", "todo", "", Time::Date(2024, 1, 4), "octo/app",
                                            ""}));
  ASSERT_FALSE(first->Next.empty());
  Outcome<Page<TicketSummary>> second = p_.MyIssues(Context(), conn(), first->Next);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->Items.size(), 2u);
  EXPECT_EQ(second->Items[0].Key, "octo/app#3");
  EXPECT_EQ(second->Items[0].Sprint, "v1");
  EXPECT_EQ(second->Items[1].Key, "octo/app#1");
  EXPECT_TRUE(second->Next.empty());

  // The same first page again: a conditional request, answered 304, decoded from the cache.
  server_.ClearRequests();
  Outcome<Page<TicketSummary>> again = p_.MyIssues(Context(), conn(), "");
  ASSERT_TRUE(again);
  ASSERT_FALSE(server_.Requests()[0].header("If-None-Match").empty());
  EXPECT_EQ(again->Items, first->Items);
  EXPECT_EQ(again->Next, first->Next);
}

TEST_F(GitHubProvider, CursorsAndNextLinksStayOnTheAPIOrigin) {
  Outcome<Page<TicketSummary>> r = p_.MyIssues(Context(), conn(), "https://evil.example/api/v3/issues?page=2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kInvalid, 0, "foreign cursor", Duration{0}}));
  EXPECT_EQ(server_.RequestCount(), 0u);
  // localhost is another origin than 127.0.0.1, though it reaches the same server.
  r = p_.MyIssues(Context(), conn(), server_.localhost_url() + "/api/v3/issues?page=2");
  ASSERT_FALSE(r);

  server_.Script("GET", "/api/v3/issues", {FakeResponse::Json(200, "[]").Header(
                                               "Link", "<" + server_.localhost_url() + "/api/v3/issues?page=2>; rel=\"next\"")});
  r = p_.MyIssues(Context(), conn(), "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Next.empty());
}

TEST_F(GitHubProvider, SearchSendsTheQueryWithIsIssue) {
  GitHubIssue ui = issue(5, "Button misaligned");
  ui.labels = {"ui"};
  ui.assignee.reset();
  gh_->AddIssue(ui);
  GitHubIssue other = issue(6, "Other");
  gh_->AddIssue(other);
  Outcome<Page<TicketSummary>> r = p_.Search(Context(), conn(), SavedQuery{"UI", "  label:ui "}, "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_.Requests()[0].target, "/api/v3/search/issues?q=label%3Aui+is%3Aissue&per_page=50");
  ASSERT_EQ(r->Items.size(), 1u);
  // Search rows carry only repository_url; the repository comes from it.
  EXPECT_EQ(r->Items[0].Key, "octo/app#5");
  EXPECT_EQ(r->Items[0].Scope, "octo/app");

  server_.Script("GET", "/api/v3/search/issues", {FakeResponse::Json(200, "[]")});
  r = p_.Search(Context(), conn(), SavedQuery{"", "x"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kServer, 200, "the answer is not the JSON expected", Duration{0}}));
}

TEST_F(GitHubProvider, GetReadsTheIssueAndAllCommentPages) {
  GitHubIssue i = issue(9, "Crash");
  i.body = "Steps:\n1. run";
  i.labels = {"bug", "p1"};
  i.milestone = "Sprint 4";
  for (int n = 1; n <= 7; n++) {
    i.comments.push_back(GitHubComment{n, "comment " + std::to_string(n), n % 2 ? "octo" : "hubot", "OWNER",
                                       "2024-01-0" + std::to_string(n) + "T00:00:00Z"});
  }
  gh_->AddIssue(i);
  gh_->SetCommentPageSize(3);
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"octo/app#9", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Provider, "github");
  EXPECT_EQ(t->Key, "octo/app#9");
  EXPECT_EQ(t->Title, "Crash");
  EXPECT_EQ(t->Type, "Issue");
  EXPECT_EQ(t->Status, "open");
  EXPECT_EQ(t->StatusCategory, "todo");
  EXPECT_EQ(t->Labels.items(), (std::vector<std::string>{"bug", "p1"}));
  EXPECT_EQ(t->Assignee, (Person{"octo", "octo"}));
  EXPECT_EQ(t->Reporter, (Person{"hubot", "hubot"}));
  EXPECT_EQ(t->BodyMd, "Steps:\n1. run");
  EXPECT_EQ(t->Sprint, "Sprint 4");
  EXPECT_EQ(t->Scope, "octo/app");
  EXPECT_EQ(t->Created, Time::Date(2024, 1, 1, 10));
  EXPECT_EQ(t->FetchedAt, Time::Date(2024, 6, 1));
  EXPECT_EQ(t->Hash, ContentHash(*t));
  ASSERT_EQ(t->Comments.size(), 7u);
  EXPECT_EQ(t->Comments[0], (connectors::Comment{"1", Person{"octo", "octo"}, "OWNER", Time::Date(2024, 1, 1),
                                                 "comment 1"}));
  EXPECT_EQ(t->Comments[6].ID, "7");
  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 4u);  // the issue and three comment pages
  EXPECT_EQ(seen[1].target, "/api/v3/repos/octo/app/issues/9/comments?per_page=100");
  EXPECT_EQ(TicketJSON(*t).find("\"attachments\":[]") != std::string::npos, true);

  // MaxComments keeps the newest, oldest of them first.
  t = p_.Get(Context(), conn(), Ref{"octo/app#9", ""}, GetOptions{3});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Comments.size(), 3u);
  EXPECT_EQ(t->Comments[0].ID, "5");
  EXPECT_EQ(t->Comments[2].ID, "7");
}

TEST_F(GitHubProvider, GetStopsAtFiftyCommentPages) {
  GitHubIssue i = issue(3, "chatty");
  for (int n = 1; n <= 60; n++) i.comments.push_back(GitHubComment{n, "c", "octo"});
  gh_->AddIssue(i);
  gh_->SetCommentPageSize(1);
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"octo/app#3", ""}, GetOptions{});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Comments.size(), 50u);
  EXPECT_EQ(server_.RequestCount(), 51u);
}

TEST_F(GitHubProvider, PullRequestsAreNoTickets) {
  GitHubIssue pr = issue(2, "pr");
  pr.pull = GitHubIssue::Pull::kPresent;
  gh_->AddIssue(pr);
  GitHubIssue nullPR = issue(3, "issue");
  nullPR.pull = GitHubIssue::Pull::kNull;
  gh_->AddIssue(nullPR);
  const Error isPR{Kind::kInvalid, 0, "is a pull request", Duration{0}};
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"octo/app!2", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), isPR);
  EXPECT_EQ(server_.RequestCount(), 0u);
  t = p_.Get(Context(), conn(), Ref{"octo/app#2", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), isPR);
  t = p_.Get(Context(), conn(), Ref{"octo/app#3", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Title, "issue");
  for (auto err : {p_.Comment(Context(), conn(), Ref{"octo/app!2", ""}, "x"),
                   p_.SetStatus(Context(), conn(), Ref{"octo/app!2", ""}, "closed")}) {
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Msg, "not a GitHub issue key");
  }
  EXPECT_FALSE(p_.Transitions(Context(), conn(), Ref{"octo/app!2", ""}));
}

TEST_F(GitHubProvider, MalformedAnswersFailTheWholeGet) {
  const std::pair<const char*, std::string> cases[] = {
      {"a malformed time", R"({"number":1,"title":"t","created_at":"yesterday"})"},
      {"a title as a number", R"({"number":1,"title":5})"},
      {"labels of the wrong shape", R"({"number":1,"labels":["bug"]})"},
      {"not JSON", "<html>"},
  };
  for (const auto& [name, body] : cases) {
    server_.Script("GET", "/api/v3/repos/octo/app/issues/1", {FakeResponse::Json(200, body)});
    Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"octo/app#1", ""}, GetOptions{});
    ASSERT_FALSE(t) << name;
    EXPECT_EQ(t.error(), (Error{Kind::kServer, 200, "the answer is not the JSON expected", Duration{0}})) << name;
  }
  // null members are zero values, unknown members are ignored.
  server_.Script("GET", "/api/v3/repos/octo/app/issues/1",
                 {FakeResponse::Json(200, R"({"number":1,"title":"t","created_at":null,"assignee":null,"x":{"y":1}})")});
  server_.Script("GET", "/api/v3/repos/octo/app/issues/1/comments", {FakeResponse::Json(200, "[]")});
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"octo/app#1", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->Created.IsZero());
  EXPECT_FALSE(t->Assignee);
  // A comment page that fails fails the whole Get.
  GitHubIssue i = issue(4, "t");
  i.comments.push_back(GitHubComment{1, "c", "octo"});
  gh_->AddIssue(i);
  server_.Script("GET", "/api/v3/repos/octo/app/issues/4/comments", {FakeResponse::Json(200, R"({"id":1})")});
  t = p_.Get(Context(), conn(), Ref{"octo/app#4", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Msg, "the answer is not the JSON expected");
}

TEST_F(GitHubProvider, CommentsRoundTripThroughGet) {
  gh_->AddIssue(issue(8, "t"));
  const Ref ref{"octo/app#8", ""};
  ASSERT_TRUE(p_.Comment(Context(), conn(), ref, "  Looks **good** \n"));
  FakeRequest post = server_.Requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/v3/repos/octo/app/issues/8/comments");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Authorization"), "Bearer ghp_test");
  EXPECT_EQ(nlohmann::json::parse(post.body), (nlohmann::json{{"body", "  Looks **good** \n"}}));

  Outcome<Ticket> t = p_.Get(Context(), conn(), ref, GetOptions{});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Comments.size(), 1u);
  const std::string id = t->Comments[0].ID;
  EXPECT_EQ(t->Comments[0].Author.ID, "octo");

  ASSERT_TRUE(p_.EditComment(Context(), conn(), ref, " " + id + " ", "edited"));
  FakeRequest patch = server_.Requests().back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.target, "/api/v3/repos/octo/app/issues/comments/" + id);
  EXPECT_EQ(nlohmann::json::parse(patch.body), (nlohmann::json{{"body", "edited"}}));
  EXPECT_EQ(gh_->Issue("octo", "app", 8)->comments[0].body, "edited");

  ASSERT_TRUE(p_.DeleteComment(Context(), conn(), ref, id));
  FakeRequest del = server_.Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_TRUE(del.body.empty());
  EXPECT_FALSE(del.hasHeader("Content-Type"));
  EXPECT_TRUE(gh_->Issue("octo", "app", 8)->comments.empty());
}

TEST_F(GitHubProvider, RefusalsBeforeAnyRequest) {
  const Ref ref{"octo/app#8", ""};
  const std::pair<const char*, Outcome<>> cases[] = {
      {"empty comment", p_.Comment(Context(), conn(), ref, " \n\t")},
      {"empty comment", p_.EditComment(Context(), conn(), ref, "5", "  ")},
      {"not a GitHub comment id", p_.EditComment(Context(), conn(), ref, "abc", "x")},
      {"not a GitHub comment id", p_.DeleteComment(Context(), conn(), ref, "0")},
      {"not a GitHub issue key", p_.Comment(Context(), conn(), Ref{"octo#8", ""}, "x")},
      {"a GitHub issue is open or closed", p_.SetStatus(Context(), conn(), ref, "Closed")},
      {"a GitHub issue is open or closed", p_.SetStatus(Context(), conn(), ref, "reopen")},
  };
  for (const auto& [msg, r] : cases) {
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error(), (Error{Kind::kInvalid, 0, msg, Duration{0}}));
  }
  Outcome<> d = p_.DownloadAttachment(Context(), conn(), AttachmentRef{ref, Attachment{}}, "/tmp/x", 10);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), (Error{Kind::kUnsupported, 0, "GitHub issues have no attachments to download", Duration{0}}));
  Outcome<std::vector<Transition>> tr = p_.Transitions(Context(), conn(), ref);
  ASSERT_TRUE(tr);
  EXPECT_EQ(*tr, (std::vector<Transition>{{"open", "Reopen", "Open"}, {"closed", "Close", "Closed"}}));
  EXPECT_EQ(server_.RequestCount(), 0u);
  Caps c = p_.Capabilities();
  EXPECT_FALSE(c.Attachments);
  EXPECT_TRUE(c.Search && c.MyIssues && c.Comments && c.Transitions && c.Labels && c.WriteComment && c.SetStatus &&
              c.EditOwnComments);
  EXPECT_EQ(p_.ID(), "github");
}

TEST_F(GitHubProvider, OwnerAndRepositoryAreEachOnePathSegment) {
  server_.Script("*", "/api/v3/**", std::vector<FakeResponse>(3, FakeResponse::Status(204)));
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"octo/team/app#1", "/api/v3/repos/octo/team%2Fapp/issues/1/comments"},
      {"octo/r;x,y?#2", "/api/v3/repos/octo/r%3Bx%2Cy%3F/issues/2/comments"},
      {"o$&+:=@/a b#3", "/api/v3/repos/o$&+:=@/a%20b/issues/3/comments"},
  };
  for (const auto& [key, target] : cases) {
    Outcome<> r = p_.Comment(Context(), conn(), Ref{std::string(key), ""}, "hi");
    ASSERT_TRUE(r) << key << ": " << r.error();
    FakeRequest req = server_.Requests().back();
    EXPECT_EQ(req.target, target) << key;
    EXPECT_EQ(req.header("Authorization"), "Bearer ghp_test");
    EXPECT_EQ(req.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(req.header("X-GitHub-Api-Version"), "2022-11-28");
  }
}

TEST_F(GitHubProvider, SetStatusClosesAndReopens) {
  gh_->AddIssue(issue(8, "t"));
  const Ref ref{"octo/app#8", ""};
  Outcome<> closed = p_.SetStatus(Context(), conn(), ref, "closed");
  ASSERT_TRUE(closed) << closed.error();
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.target, "/api/v3/repos/octo/app/issues/8");
  EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"state", "closed"}, {"state_reason", "completed"}}));
  Outcome<Ticket> t = p_.Get(Context(), conn(), ref, GetOptions{});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status, "closed");
  EXPECT_EQ(t->StatusCategory, "done");
  ASSERT_TRUE(p_.SetStatus(Context(), conn(), ref, "open"));
  EXPECT_EQ(nlohmann::json::parse(server_.Requests().back().body),
            (nlohmann::json{{"state", "open"}, {"state_reason", "reopened"}}));
  EXPECT_EQ(gh_->Issue("octo", "app", 8)->state, "open");
}

TEST_F(GitHubProvider, WritesAreNeverRepeated) {
  gh_->AddIssue(issue(8, "t"));
  server_.Script("POST", "/api/v3/repos/octo/app/issues/8/comments", {FakeResponse::Status(503)});
  Outcome<> r = p_.Comment(Context(), conn(), Ref{"octo/app#8", ""}, "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status, 503);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(GitHubProvider, AConnWithoutAClientUsesADefaultOne) {
  gh_->AddIssue(issue(8, "t"));
  Conn c = conn();
  c.HTTP = nullptr;
  Outcome<Ticket> t = p_.Get(Context(), c, Ref{"octo/app#8", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Title, "t");
}

}  // namespace
}  // namespace keplo::connectors::github
