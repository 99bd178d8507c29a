#include "connectors/jira/jira.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/testing.h"
#include "connectors/client.h"
#include "connectors/markup/markup.h"
#include "fake_http_server.h"
#include "fakes/jira.h"

namespace keplo::connectors::jira {
namespace {

using fakes::FakeJira;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::JiraComment;
using fakes::JiraIssue;
using nlohmann::json;

Error jiraInvalid(std::string msg) { return Error{Kind::kInvalid, 0, std::move(msg), Duration{0}}; }

json jiraDoc(std::string text) {
  return json{{"type", "doc"},
              {"version", 1},
              {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", std::move(text)}}}}}}}};
}

TEST(JiraParseRef, Table) {
  Provider p;
  const std::pair<std::string_view, std::optional<Ref>> cases[] = {
      {" proj-12 ", Ref{"PROJ-12", ""}},
      {"AB_1-7", Ref{"AB_1-7", ""}},
      {"https://acme.atlassian.net/browse/abc-7", Ref{"ABC-7", "acme.atlassian.net"}},
      {"https://Acme.Atlassian.net:8443/browse/abc-7/", Ref{"ABC-7", "acme.atlassian.net:8443"}},
      {"https://acme.atlassian.net/jira/software/projects/ABC/boards/1?selectedIssue=abc-7",
       Ref{"ABC-7", "acme.atlassian.net"}},
      {"https://acme.atlassian.net/jira/software/projects/ABC/issues/ABC-9", Ref{"ABC-9", "acme.atlassian.net"}},
      {"http://jira.example.com/browse/x/browse/XY-3", Ref{"XY-3", "jira.example.com"}},
      {"https://acme.atlassian.net/browse/1ABC-2", std::nullopt},
      {"https://acme.atlassian.net/Browse/ABC-2", std::nullopt},
      {"https://acme.atlassian.net/browse", std::nullopt},
      {"https://github.com/o/r/issues/ABC-7", std::nullopt},
      {"https://gist.GitHub.com/browse/ABC-7", std::nullopt},
      {"https://linear.app/team/issue/ABC-7", std::nullopt},
      {"https://www.linear.app/browse/ABC-7?selectedIssue=ABC-7", std::nullopt},
      {"https://notgithub.com/browse/ABC-7", Ref{"ABC-7", "notgithub.com"}},
      {"ftp://acme.atlassian.net/browse/ABC-7", std::nullopt},
      {"1ABC-2", std::nullopt},
      {"A-2", std::nullopt},
      {"ABC-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(p.ParseRef(text), want) << text;
}

TEST(JiraTimes, ThreeLayoutsInUTC) {
  const std::pair<std::string_view, Time> cases[] = {
      {"2024-03-05T14:07:09.123+0100", Time::Date(2024, 3, 5, 13, 7, 9, 123'000'000)},
      {"2024-03-05T14:07:09-0130", Time::Date(2024, 3, 5, 15, 37, 9)},
      {"2024-03-05T14:07:09.5+01:00", Time::Date(2024, 3, 5, 13, 7, 9, 500'000'000)},
      {"2024-03-05T14:07:09Z", Time::Date(2024, 3, 5, 14, 7, 9)},
      {"2024-03-05T14:07:09.12+0100", Time::Date(2024, 3, 5, 13, 7, 9, 120'000'000)},
      {"2024-03-05T14:07:09.+0100", Time()},
      {"2024-03-05T14:07:09.123+01", Time()},
      {"2024-03-05T14:07:09.123Z0100", Time()},
      {"2024-03-05", Time()},
      {"abc", Time()},
      {"", Time()},
  };
  for (const auto& [text, want] : cases) {
    Time got = parseTime(text);
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got.Offset(), 0) << text;
  }
}

TEST(JiraSprint, LastEntryOfAList) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"([{"id":1,"name":"Sprint 1","state":"closed"},{"id":2,"name":"Sprint 2"}])", "Sprint 2"},
      {R"([{"name":"Only"}])", "Only"},
      {R"([])", ""},
      {R"(null)", ""},
      {R"({"name":"x"})", ""},
      {R"(["Sprint 1"])", ""},
      {R"([{"name":"a"},{"name":7}])", ""},
      {R"("com.atlassian.greenhopper.service.sprint.Sprint@1[name=S]")", ""},
  };
  for (const auto& [raw, want] : cases) {
    json v = json::parse(raw);
    EXPECT_EQ(sprintOf(&v), want) << raw;
  }
  EXPECT_EQ(sprintOf(nullptr), "");
}

TEST(JiraRichText, HTMLOnlyWhenTheADFWasLossy) {
  const json clean = jiraDoc("plain words");
  const json lossy = json{{"type", "doc"}, {"content", {{{"type", "mysteryNode"}, {"text", "?"}}}}};
  const json html = "<p><strong>From HTML</strong></p>";
  const json blank = " \n ";
  const json notText = 12;
  struct Case {
    const json* raw;
    const json* rendered;
    std::string want;
  };
  const std::string lossyMd = markup::ADFToMarkdown(lossy.dump()).markdown;
  ASSERT_TRUE(markup::ADFToMarkdown(lossy.dump()).lossy);
  const Case cases[] = {
      {&clean, &html, "plain words"},
      {&lossy, &html, "**From HTML**"},
      {&lossy, &blank, lossyMd},
      {&lossy, &notText, lossyMd},
      {&lossy, nullptr, lossyMd},
      {nullptr, &html, ""},  // a missing field is empty and not lossy
  };
  for (const Case& c : cases) {
    EXPECT_EQ(richText(c.raw, c.rendered), c.want) << (c.raw ? c.raw->dump() : "null") << " / "
                                                   << (c.rendered ? c.rendered->dump() : "none");
  }
}

TEST(JiraUniqueNames, TrimmedOnceEach) {
  EXPECT_EQ(uniqueNames({" To Do", "In Progress", "", "  ", "to do ", "Done", "IN PROGRESS", "Won't Do"}),
            (std::vector<std::string>{"To Do", "In Progress", "Done", "Won't Do"}));
}

class JiraProvider : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    ASSERT_OK(gatewayServer_.Start());
    jira_ = std::make_unique<FakeJira>(server_, &gatewayServer_);
    p_.Gateway = jira_->gatewayBase() + "/";
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Sleep = [](const Context&, Duration) { return keplo::Error(); };
    client_->Clock = std::make_shared<FakeClock>(Time::Date(2024, 6, 1));
  }
  void TearDown() override {
    gatewayServer_.Stop();
    FakeServerTest::TearDown();
  }

  // A connection that reaches the site directly (what Test records for a
  // classic token).
  Conn conn(std::string token = "jira-token") {
    Conn c;
    c.ID = "j1";
    c.BaseURL = jira_->siteURL() + "/";
    c.User = "ann@example.com";
    c.Secret = Secret{"basic", std::move(token), "", Time()};
    c.HTTP = client_;
    return c;
  }

  std::vector<FakeRequest> allRequests() {
    std::vector<FakeRequest> out = server_.Requests();
    for (FakeRequest& r : gatewayServer_.Requests()) out.push_back(r);
    return out;
  }

  fakes::FakeHttpServer gatewayServer_;
  Provider p_;
  std::unique_ptr<FakeJira> jira_;
  std::shared_ptr<Client> client_;
};

TEST_F(JiraProvider, TestFindsTheRouteAndTheWriteAccess) {
  const std::string site = "127.0.0.1:" + std::to_string(server_.port());
  const std::string route = jira_->gatewayRoute();
  const std::string direct = jira_->siteURL();
  struct Case {
    const char* name;
    int gatewayRefusal;
    int siteRefusal;
    std::optional<bool> add, move;
    Outcome<Account> want;
  };
  const Case cases[] = {
      {"gateway, both held: write not known there", 0, 0, true, true,
       Account{"acc-1", "Ann Dev", "ann@example.com", site, "c0ffee-11", route, ""}},
      {"gateway, one refused", 0, 0, true, false,
       Account{"acc-1", "Ann Dev", "ann@example.com", site, "c0ffee-11", route, "read"}},
      {"gateway, a key missing", 0, 0, true, std::nullopt,
       Account{"acc-1", "Ann Dev", "ann@example.com", site, "c0ffee-11", route, ""}},
      {"site, both held", 401, 0, true, true,
       Account{"acc-1", "Ann Dev", "ann@example.com", site, "c0ffee-11", direct, "write"}},
      {"site, none held", 404, 0, false, false,
       Account{"acc-1", "Ann Dev", "ann@example.com", site, "c0ffee-11", direct, "read"}},
      {"gateway scope, site auth: scope", 403, 401, true, true,
       Fail(Kind::kScope, "the token may not do this", 403)},
      {"gateway auth, site auth: the site's", 401, 401, true, true,
       Fail(Kind::kAuth, "the token was refused", 401)},
      {"gateway auth, site scope: the site's", 401, 403, true, true,
       Fail(Kind::kScope, "the token may not do this", 403)},
      {"gateway scope, site missing: the site's", 403, 404, true, true,
       Fail(Kind::kNotFound, "not found", 404)},
  };
  for (const Case& c : cases) {
    jira_->SetGatewayRefusal(c.gatewayRefusal);
    jira_->SetSiteRefusal(c.siteRefusal);
    jira_->SetPermissions(c.add, c.move);
    Outcome<Account> got = p_.Test(Context(), conn());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << ": " << (got ? "ok" : got.error().text());
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().Kind, c.want.error().Kind) << c.name;
      EXPECT_EQ(got.error().Status, c.want.error().Status) << c.name;
    }
  }

  // The tenant information goes without credentials; the rest with Basic
  // credentials of the e-mail and the token.
  server_.ClearRequests();
  gatewayServer_.ClearRequests();
  jira_->SetGatewayRefusal(0);
  ASSERT_TRUE(p_.Test(Context(), conn()));
  std::vector<FakeRequest> seen = allRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/_edge/tenant_info");
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[1].target, "/ex/jira/c0ffee-11/rest/api/3/myself");
  EXPECT_EQ(seen[1].header("Authorization"),
            "Basic " + Base64Encode("ann@example.com:jira-token", Base64::kStd));
  EXPECT_EQ(seen[2].target, "/ex/jira/c0ffee-11/rest/api/3/mypermissions?permissions=ADD_COMMENTS,TRANSITION_ISSUES");
}

TEST_F(JiraProvider, TestRefusals) {
  // Not a Jira Cloud site: 404 or a blank cloud id.
  jira_->SetTenantStatus(404);
  Outcome<Account> a = p_.Test(Context(), conn());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (Error{Kind::kWrongSite, 0, "not a Jira Cloud site", Duration{0}}));
  jira_->SetTenantStatus(200);
  server_.Script("GET", "/_edge/tenant_info", {FakeResponse::Json(200, R"({"cloudId":"  "})")});
  a = p_.Test(Context(), conn());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Kind, Kind::kWrongSite);
  EXPECT_EQ(gatewayServer_.RequestCount(), 0u);

  // A site that cannot be reached is offline, not a wrong site.
  fakes::FakeHttpServer gone;
  ASSERT_OK(gone.Start());
  Conn c = conn();
  c.BaseURL = gone.base_url();
  gone.Stop();
  a = p_.Test(Context(), c);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Kind, Kind::kOffline);

  // A rate-limited gateway stops the test before the site is asked.
  server_.ClearRequests();
  gatewayServer_.Script("GET", "/ex/jira/{}/rest/api/3/myself",
                        std::vector<FakeResponse>(5, FakeResponse::Status(429).Header("Retry-After", "1")));
  a = p_.Test(Context(), conn());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Kind, Kind::kRateLimited);
  for (const FakeRequest& r : server_.Requests()) EXPECT_EQ(r.path(), "/_edge/tenant_info");

  for (std::string_view bad : {"", "not a url", "https://"}) {
    c = conn();
    c.BaseURL = std::string(bad);
    a = p_.Test(Context(), c);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error(), jiraInvalid("not a site URL")) << bad;
  }

  // An account without an e-mail keeps the connection's user as login.
  jira_->SetAccount("acc-9", "Nine", "");
  c = conn();
  c.User = "nine@example.com";
  jira_->SetCredentials("nine@example.com", "jira-token");
  a = p_.Test(Context(), c);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->Login, "nine@example.com");
  EXPECT_EQ(a->ID, "acc-9");
}

TEST_F(JiraProvider, SearchPagesWithTokens) {
  for (int n = 1; n <= 3; n++) {
    JiraIssue i;
    i.key = "PROJ-" + std::to_string(n);
    i.summary = "issue " + std::to_string(n);
    i.extraFields["customfield_10020"] = json::array({{{"name", "S1"}}, {{"name", "S" + std::to_string(n + 1)}}});
    jira_->AddIssue(i);
  }
  JiraIssue done;
  done.key = "PROJ-9";
  done.statusCategory = "done";
  jira_->AddIssue(done);
  jira_->SetSearchPageSize(2);
  Outcome<Page<TicketSummary>> first = p_.MyIssues(Context(), conn(), "");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(server_.Requests().back().target,
            "/rest/api/3/search/jql?fields=summary%2Cstatus%2Cissuetype%2Cpriority%2Cupdated%2Cproject%2Ccustomfield_10020"
            "&jql=assignee+%3D+currentUser%28%29+AND+statusCategory+%21%3D+Done+ORDER+BY+updated+DESC&maxResults=50");
  ASSERT_EQ(first->Items.size(), 2u);
  EXPECT_EQ(first->Items[0],
            (TicketSummary{"PROJ-1", jira_->siteURL() + "/browse/PROJ-1", "issue 1", "Task", "To Do", "todo", "Medium",
                           Time::Date(2024, 3, 5, 13, 7, 9, 123'000'000), "PROJ", "S2"}));
  EXPECT_EQ(first->Next, "tok-2");
  Outcome<Page<TicketSummary>> second = p_.MyIssues(Context(), conn(), first->Next);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(server_.Requests().back().params().Get("nextPageToken"), "tok-2");
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_EQ(second->Items[0].Key, "PROJ-3");
  EXPECT_TRUE(second->Next.empty());

  // isLast wins over a token; keys off the pattern are skipped; the scope
  // falls back to the key's prefix; unknown categories are empty.
  server_.Script("GET", "/rest/api/3/search/jql",
                 {FakeResponse::Json(200, R"({"issues":[{"key":"weird"},{"key":"AB-1","fields":{"status":
                     {"name":"Odd","statusCategory":{"key":"undefined"}},"customfield_10020":null}}],
                     "nextPageToken":"more","isLast":true})")});
  Outcome<Page<TicketSummary>> r = p_.Search(Context(), conn(), SavedQuery{"x", "project = AB"}, "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_.Requests().back().params().Get("jql"), "project = AB");
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].Scope, "AB");
  EXPECT_EQ(r->Items[0].Status, "Odd");
  EXPECT_EQ(r->Items[0].StatusCategory, "");
  EXPECT_TRUE(r->Next.empty());

  server_.ClearRequests();
  r = p_.Search(Context(), conn(), SavedQuery{"x", " \t"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), jiraInvalid("empty JQL"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(JiraProvider, GetReadsTheWholeIssue) {
  JiraIssue i;
  i.key = "PROJ-7";
  i.summary = "Crash on start";
  // A lossy description with a rendered form: the HTML wins.
  i.description = json{{"type", "doc"}, {"content", {{{"type", "mysteryNode"}}}}};
  i.renderedDescription = "<p>Rendered <em>text</em></p>";
  i.labels = {"bug", "ui"};
  i.assigneeID = "";
  i.extraFields = json{
      {"issuelinks",
       {{{"type", {{"name", "Blocks"}, {"inward", " "}, {"outward", "blocks"}}},
         {"inwardIssue", {{"key", "PROJ-2"}, {"fields", {{"summary", "other"}, {"status", {{"name", "Done"}}}}}}}},
        {{"type", {{"name", "Relates"}, {"inward", "relates to"}, {"outward", "relates out"}}},
         {"outwardIssue", {{"key", "PROJ-3"}, {"fields", {{"summary", "third"}}}}}},
        {{"type", {{"name", "Dangling"}}}}}},
      {"parent", {{"key", "PROJ-1"}, {"fields", {{"summary", "epic"}, {"status", {{"name", "Open"}}}}}}},
      {"subtasks", {{{"key", "PROJ-8"}, {"fields", {{"summary", "sub"}}}}}},
      {"attachment",
       {{{"id", "10100"}, {"filename", "log.txt"}, {"mimeType", "text/plain"}, {"size", 42}},
        {{"id", ""}, {"filename", "ghost"}}}},
      {"customfield_10020", {{{"name", "Sprint 4"}}, {{"name", "Sprint 5"}}}},
      {"customfield_10035", jiraDoc("Given a user")},
      {"customfield_99999", jiraDoc("never asked")}};
  for (int n = 1; n <= 120; n++) {
    JiraComment c{std::to_string(n), jiraDoc("comment " + std::to_string(n)), "", n == 1 ? "" : "acc-1", "Ann Dev",
                  "2024-03-05T14:07:09.000+0000"};
    i.comments.push_back(c);
  }
  jira_->AddIssue(i);
  Conn c = conn();
  c.AcceptanceField = "customfield_10035";
  Outcome<Ticket> t = p_.Get(Context(), c, Ref{" proj-7 ", "elsewhere"}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Provider, "jira");
  EXPECT_EQ(t->Key, "PROJ-7");
  EXPECT_EQ(t->URL, jira_->siteURL() + "/browse/PROJ-7");
  EXPECT_EQ(t->Title, "Crash on start");
  EXPECT_EQ(t->Type, "Task");
  EXPECT_EQ(t->Status, "To Do");
  EXPECT_EQ(t->StatusCategory, "todo");
  EXPECT_EQ(t->Priority, "Medium");
  EXPECT_EQ(t->Labels.items(), (std::vector<std::string>{"bug", "ui"}));
  EXPECT_EQ(t->Assignee, std::nullopt);
  EXPECT_EQ(t->Reporter, (Person{"acc-2", "Rob Reporter"}));
  EXPECT_EQ(t->BodyMd, "Rendered *text*");
  EXPECT_EQ(t->Acceptance, "Given a user");
  EXPECT_EQ(t->Links.items(), (std::vector<Link>{{"PROJ-2", "other", "Done", "Blocks"},
                                                 {"PROJ-3", "third", "", "relates out"}}));
  EXPECT_EQ(t->Parent, (Link{"PROJ-1", "epic", "Open", "parent"}));
  EXPECT_EQ(t->Subtasks.items(), (std::vector<Link>{{"PROJ-8", "sub", "", "subtask"}}));
  EXPECT_EQ(t->Sprint, "Sprint 5");
  EXPECT_EQ(t->Attachments.items(),
            (std::vector<Attachment>{{"10100", "log.txt", "text/plain", 42,
                                      jira_->siteURL() + "/rest/api/3/attachment/content/10100"}}));
  EXPECT_EQ(t->Created, Time::Date(2024, 3, 1, 9));
  EXPECT_EQ(t->Updated, Time::Date(2024, 3, 5, 13, 7, 9, 123'000'000));
  EXPECT_EQ(t->Scope, "PROJ");
  EXPECT_EQ(t->FetchedAt, Time::Date(2024, 6, 1));
  EXPECT_EQ(t->Hash, ContentHash(*t));
  ASSERT_EQ(t->Comments.size(), 120u);
  EXPECT_EQ(t->Comments[0], (connectors::Comment{"1", Person{}, "", Time::Date(2024, 3, 5, 14, 7, 9), "comment 1"}));
  EXPECT_EQ(t->Comments[119].Author, (Person{"acc-1", "Ann Dev"}));

  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);  // the issue, then two comment pages
  EXPECT_EQ(seen[0].params().Get("fields"),
            "summary,description,status,issuetype,priority,labels,assignee,reporter,issuelinks,parent,subtasks,"
            "attachment,customfield_10020,created,updated,customfield_10035");
  EXPECT_EQ(seen[0].params().Get("expand"), "renderedFields");
  EXPECT_EQ(seen[1].target, "/rest/api/3/issue/PROJ-7/comment?expand=renderedBody&maxResults=100&orderBy=created&startAt=0");
  EXPECT_EQ(seen[2].params().Get("startAt"), "100");

  // MaxComments keeps the newest; an acceptance field off the pattern is
  // neither asked for nor filled.
  c.AcceptanceField = "Acceptance Criteria";
  server_.ClearRequests();
  t = p_.Get(Context(), c, Ref{"PROJ-7", ""}, GetOptions{10});
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->Comments.size(), 10u);
  EXPECT_EQ(t->Comments[0].ID, "111");
  EXPECT_EQ(t->Comments[9].ID, "120");
  EXPECT_EQ(t->Acceptance, "");
  EXPECT_EQ(server_.Requests()[0].params().Get("fields").find("Acceptance"), std::string::npos);
  EXPECT_TRUE(server_.Requests()[0].params().Get("fields").ends_with(",updated"));
}

TEST_F(JiraProvider, GetThroughTheGatewayAndItsFailures) {
  JiraIssue i;
  i.key = "PROJ-7";
  i.extraFields["attachment"] = json::array({{{"id", "55"}, {"filename", "a.png"}, {"size", 3}}});
  jira_->AddIssue(i);
  jira_->AddAttachment("55", "PNG");
  Conn c = conn();
  c.APIBase = jira_->gatewayRoute() + "/";
  client_->HTTP = std::make_shared<HttpClient>(HttpClient{gatewayServer_.Transport(), nullptr, 30 * kSecond});
  Outcome<Ticket> t = p_.Get(Context(), c, Ref{"PROJ-7", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->Attachments.size(), 1u);
  EXPECT_EQ(t->Attachments[0].URL, jira_->gatewayRoute() + "/rest/api/3/attachment/content/55");
  EXPECT_EQ(t->URL, jira_->siteURL() + "/browse/PROJ-7");  // links stay on the site

  ScopedTempDir dir;
  ASSERT_OK(dir);
  ASSERT_TRUE(p_.DownloadAttachment(Context(), c, AttachmentRef{Ref{"PROJ-7", ""}, t->Attachments[0]},
                                    dir.Join("a.png"), 100));
  EXPECT_EQ(*ReadFile(dir.Join("a.png")), "PNG");
  FakeRequest get = gatewayServer_.Requests().back();
  EXPECT_EQ(get.header("Accept"), "*/*");
  EXPECT_TRUE(get.header("Authorization").starts_with("Basic "));

  // An attachment elsewhere is refused before any request.
  gatewayServer_.ClearRequests();
  server_.ClearRequests();
  Attachment foreign = t->Attachments[0];
  foreign.URL = "https://evil.example/rest/api/3/attachment/content/55";
  Outcome<> d = p_.DownloadAttachment(Context(), c, AttachmentRef{Ref{"PROJ-7", ""}, foreign}, dir.Join("x"), 100);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), jiraInvalid("the attachment is not on this Jira site"));
  EXPECT_EQ(gatewayServer_.RequestCount() + server_.RequestCount(), 0u);

  // A comment page that fails fails the Get; an answer of the wrong shape
  // is not the JSON expected.
  gatewayServer_.Script("GET", "/ex/jira/{}/rest/api/3/issue/PROJ-7/comment", {FakeResponse::Status(403)});
  t = p_.Get(Context(), c, Ref{"PROJ-7", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Kind, Kind::kScope);
  gatewayServer_.Script("GET", "/ex/jira/{}/rest/api/3/issue/PROJ-7",
                        {FakeResponse::Json(200, R"({"key":"PROJ-7","fields":{"summary":5}})")});
  t = p_.Get(Context(), c, Ref{"PROJ-7", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), (Error{Kind::kServer, 200, "the answer is not the JSON expected", Duration{0}}));
  gatewayServer_.Script("GET", "/ex/jira/{}/rest/api/3/issue/PROJ-7",
                        {FakeResponse::Json(200, R"({"key":"PROJ-7","renderedFields":[1]})")});
  t = p_.Get(Context(), c, Ref{"PROJ-7", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Kind, Kind::kServer);
}

TEST_F(JiraProvider, CommentPagingStopsAtTotalOrEmptyPagesOrFifty) {
  JiraIssue i;
  i.key = "PROJ-7";
  for (int n = 1; n <= 5; n++) i.comments.push_back(JiraComment{std::to_string(n), jiraDoc("c")});
  jira_->AddIssue(i);
  jira_->SetCommentPageSize(2);
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"PROJ-7", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Comments.size(), 5u);
  EXPECT_EQ(server_.RequestCount(), 4u);  // the issue and pages at 0, 2, 4

  // A total that is never reached: fifty pages at most.
  server_.ClearRequests();
  std::vector<FakeResponse> pages;
  for (int n = 0; n < 50; n++) {  // a fifty-first request would reach the fake's own pages
    json list = json::array({{{"id", std::to_string(n + 1)}, {"body", nullptr}}});
    pages.push_back(FakeResponse::Json(200, json{{"startAt", n}, {"total", 1000000}, {"comments", list}}.dump()));
  }
  server_.Script("GET", "/rest/api/3/issue/PROJ-7/comment", pages);
  t = p_.Get(Context(), conn(), Ref{"PROJ-7", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Comments.size(), 50u);
  EXPECT_EQ(server_.RequestCount(), 51u);
  EXPECT_EQ(server_.Requests().back().params().Get("startAt"), "49");

  // An empty page ends the paging even below the total.
  server_.ClearRequests();
  server_.Script("GET", "/rest/api/3/issue/PROJ-7/comment",
                 {FakeResponse::Json(200, R"({"startAt":0,"total":9,"comments":[]})")});
  t = p_.Get(Context(), conn(), Ref{"PROJ-7", ""}, GetOptions{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->Comments.empty());
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(JiraProvider, WritesSendTheirExactBodies) {
  JiraIssue i;
  i.key = "PROJ-7";
  jira_->AddIssue(i);
  const Ref ref{"proj-7", ""};
  const std::string md = "Looks **good**\n\n- one\n- two";
  ASSERT_TRUE(p_.Comment(Context(), conn(), ref, md));
  FakeRequest post = server_.Requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/rest/api/3/issue/PROJ-7/comment");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Accept"), "application/json");
  EXPECT_EQ(json::parse(post.body), (json{{"body", json::parse(markup::MarkdownToADF(md))}}));
  const std::string id = jira_->Issue("PROJ-7")->comments.at(0).id;

  ASSERT_TRUE(p_.EditComment(Context(), conn(), ref, " " + id + " ", "edited"));
  FakeRequest put = server_.Requests().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/rest/api/3/issue/PROJ-7/comment/" + id);
  EXPECT_EQ(json::parse(put.body), (json{{"body", json::parse(markup::MarkdownToADF("edited"))}}));
  EXPECT_EQ(jira_->Issue("PROJ-7")->comments.at(0).body, json::parse(markup::MarkdownToADF("edited")));

  ASSERT_TRUE(p_.DeleteComment(Context(), conn(), ref, id));
  FakeRequest del = server_.Requests().back();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/rest/api/3/issue/PROJ-7/comment/" + id);
  EXPECT_TRUE(del.body.empty());
  EXPECT_FALSE(del.hasHeader("Content-Type"));
  EXPECT_TRUE(jira_->Issue("PROJ-7")->comments.empty());

  Outcome<std::vector<Transition>> tr = p_.Transitions(Context(), conn(), ref);
  ASSERT_TRUE(tr) << tr.error();
  EXPECT_EQ(*tr, (std::vector<Transition>{{"11", "Start", "In Progress"}, {"31", "Finish", "Done"}}));
  ASSERT_TRUE(p_.SetStatus(Context(), conn(), ref, " 31 "));
  FakeRequest move = server_.Requests().back();
  EXPECT_EQ(move.target, "/rest/api/3/issue/PROJ-7/transitions");
  EXPECT_EQ(json::parse(move.body), (json{{"transition", {{"id", "31"}}}}));
  EXPECT_EQ(jira_->Issue("PROJ-7")->status, "Done");

  // Writes are sent once, never repeated.
  server_.ClearRequests();
  server_.Script("POST", "/rest/api/3/issue/PROJ-7/comment", {FakeResponse::Status(503)});
  Outcome<> r = p_.Comment(Context(), conn(), ref, "again");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, Kind::kServer);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(JiraProvider, RefusalsBeforeAnyRequest) {
  const Ref ref{"PROJ-7", ""};
  const Ref bad{"1PROJ-7", ""};
  const std::pair<Error, Outcome<>> cases[] = {
      {jiraInvalid("not a Jira issue key"), p_.Comment(Context(), conn(), bad, "x")},
      {jiraInvalid("not a Jira issue key"), p_.Comment(Context(), conn(), bad, " ")},
      {jiraInvalid("empty comment"), p_.Comment(Context(), conn(), ref, " \n")},
      {jiraInvalid("not a Jira comment id"), p_.EditComment(Context(), conn(), ref, "12a", "x")},
      {jiraInvalid("not a Jira comment id"), p_.EditComment(Context(), conn(), ref, " ", " ")},
      {jiraInvalid("not a Jira comment id"), p_.DeleteComment(Context(), conn(), ref, "-1")},
      {jiraInvalid("not a Jira comment id"), p_.DeleteComment(Context(), conn(), ref, "1/../2")},
      {jiraInvalid("empty comment"), p_.EditComment(Context(), conn(), ref, "12", "\t")},
      {jiraInvalid("not a Jira issue key"), p_.DeleteComment(Context(), conn(), Ref{"A-1", ""}, "12")},
      {jiraInvalid("no transition"), p_.SetStatus(Context(), conn(), ref, "  ")},
      {jiraInvalid("not a Jira issue key"), p_.SetStatus(Context(), conn(), Ref{"PROJ-", ""}, "1")},
  };
  for (const auto& [want, r] : cases) {
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error(), want);
  }
  Outcome<Ticket> t = p_.Get(Context(), conn(), Ref{"PROJ/7", ""}, GetOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), jiraInvalid("not a Jira issue key"));
  Outcome<int64_t> id = p_.IssueID(Context(), conn(), "PROJ-7?x=1");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), jiraInvalid("not a Jira issue key"));
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(p_.Capabilities(), (Caps{true, true, true, true, true, true, true, true, true}));
  EXPECT_EQ(p_.ID(), "jira");
}

TEST_F(JiraProvider, StatesAndIssueIDs) {
  jira_->SetStatuses({"To Do", " In Progress ", "to do", "", "Done"});
  const Provider& asProvider = p_;
  const StateLister* lister = StatesOf(asProvider);
  ASSERT_NE(lister, nullptr);
  Outcome<std::vector<std::string>> s = lister->States(Context(), conn());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (std::vector<std::string>{"To Do", "In Progress", "Done"}));
  EXPECT_EQ(server_.Requests().back().target, "/rest/api/3/status");

  JiraIssue i;
  i.key = "PROJ-7";
  i.id = "10042";
  jira_->AddIssue(i);
  Outcome<int64_t> id = p_.IssueID(Context(), conn(), "proj-7");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 10042);
  EXPECT_EQ(server_.Requests().back().target, "/rest/api/3/issue/PROJ-7?fields=summary");
  for (std::string_view answer : {R"({"key":"PROJ-7"})", R"({"id":"0"})", R"({"id":"-3"})", R"({"id":"12x"})",
                                  R"({"id":"99999999999999999999"})", R"([1])"}) {
    server_.Script("GET", "/rest/api/3/issue/PROJ-7", {FakeResponse::Json(200, std::string(answer))});
    id = p_.IssueID(Context(), conn(), "PROJ-7");
    ASSERT_FALSE(id) << answer;
    EXPECT_EQ(id.error(), (Error{Kind::kServer, 0, "Jira answered no issue id", Duration{0}})) << answer;
  }
}

}  // namespace
}  // namespace keplo::connectors::jira
