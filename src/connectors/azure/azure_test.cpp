#include "connectors/azure/azure.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/testing.h"
#include "connectors/client.h"
#include "fake_http_server.h"
#include "fakes/azure.h"

namespace keplo::connectors::azure {
namespace {

using fakes::FakeAzure;
using fakes::FakeRequest;
using fakes::FakeResponse;
using nlohmann::json;

Error azInvalid(std::string msg) { return Error{Kind::kInvalid, 0, std::move(msg), Duration{0}}; }

TEST(AzureBase, Table) {
  const std::pair<std::string_view, std::string> ok[] = {
      {" myorg ", "https://dev.azure.com/myorg"},
      {"my.org", "https://my.org"},
      {"https://dev.azure.com/MyOrg/Project/_workitems", "https://dev.azure.com/MyOrg"},
      {"dev.azure.com/MyOrg", "https://dev.azure.com/MyOrg"},
      {"https://myorg.visualstudio.com/Project", "https://dev.azure.com/myorg"},
      {"https://tfs.example.com:8443/tfs/DefaultCollection/_git/repo", "https://tfs.example.com:8443/tfs/DefaultCollection"},
      {"https://tfs.example.com/", "https://tfs.example.com"},
      {"http://localhost:8080/Coll/Proj/_workitems/edit/1", "http://localhost:8080/Coll/Proj"},
  };
  for (const auto& [typed, want] : ok) {
    Outcome<std::string> got = Base(typed);
    ASSERT_TRUE(got) << typed << ": " << got.error();
    EXPECT_EQ(*got, want) << typed;
  }
  const std::pair<std::string_view, Error> bad[] = {
      {"  ", azInvalid("enter the Azure DevOps organization")},
      {"https://dev.azure.com", azInvalid("the address has no organization")},
      {"https://dev.azure.com/_apis/x", azInvalid("the address has no organization")},
      {"https://a.b.visualstudio.com", azInvalid("the address has no organization")},
  };
  for (const auto& [typed, want] : bad) {
    Outcome<std::string> got = Base(typed);
    ASSERT_FALSE(got) << typed;
    EXPECT_EQ(got.error(), want) << typed;
  }
  EXPECT_EQ(Base("http://tfs.example.com/x").error().Kind, Kind::kInvalid);
}

TEST(AzureOrgHost, Table) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"https://dev.azure.com/MyOrg", "dev.azure.com/myorg"},
      {"https://myorg.visualstudio.com", "dev.azure.com/myorg"},
      {"https://MyOrg.VisualStudio.com/DefaultCollection", "dev.azure.com/myorg"},
      {"https://dev.azure.com", "dev.azure.com"},
      {"https://TFS.example.com:8443/Tfs/DefaultCollection", "tfs.example.com:8443/tfs/defaultcollection"},
      {"https://tfs.example.com", "tfs.example.com"},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(OrgHost(addr), want) << addr;
  EXPECT_EQ(OrgHost(*Base("myorg")), OrgHost("https://MYORG.visualstudio.com"));
}

TEST(AzureParseRef, Table) {
  Provider p;
  const std::pair<std::string, std::optional<Ref>> cases[] = {
      {"#42", Ref{"AB#42", ""}},
      {" ab#042 ", Ref{"AB#42", ""}},
      {"AB#7", Ref{"AB#7", ""}},
      {"42", std::nullopt},
      {"AB#0", std::nullopt},
      {"AB#1234567890", std::nullopt},
      {"https://dev.azure.com/MyOrg/Proj/_workitems/edit/12", Ref{"AB#12", "dev.azure.com/myorg"}},
      {"https://dev.azure.com/MyOrg/Proj/_workitems/edit/12/", Ref{"AB#12", "dev.azure.com/myorg"}},
      {"https://dev.azure.com/A/B/Proj/_workitems/edit/12", std::nullopt},
      {"https://dev.azure.com/Proj/_workitems/edit/12", std::nullopt},
      {"https://myorg.visualstudio.com/DefaultCollection/Proj/_workitems/edit/5", Ref{"AB#5", "dev.azure.com/myorg"}},
      {"https://myorg.visualstudio.com/Proj/_workitems/edit/5", Ref{"AB#5", "dev.azure.com/myorg"}},
      {"https://tfs.example.com:8443/tfs/Coll/Proj/_workitems/edit/9", Ref{"AB#9", "tfs.example.com:8443/tfs/coll"}},
      {"https://dev.azure.com/MyOrg/_Proj/_workitems/edit/12", std::nullopt},
      {"https://dev.azure.com/MyOrg/Proj/_workitems/edit/0", std::nullopt},
      {"ftp://dev.azure.com/MyOrg/Proj/_workitems/edit/12", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(p.ParseRef(text), want) << text;

  const std::pair<std::string_view, int64_t> ids[] = {{"42", 42}, {"AB#042", 42}, {"ab12", 12}, {" #9 ", 9}};
  for (const auto& [key, want] : ids) {
    Outcome<int64_t> got = workItemID(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, want) << key;
  }
  for (std::string_view key : {"0", "AB#0", "AB-1", "1234567890", ""}) {
    EXPECT_EQ(workItemID(key).error(), azInvalid("not an Azure DevOps work item id")) << key;
  }
}

TEST(AzureWIQL, TableAndCategories) {
  const std::string prefix = "SELECT [System.Id] FROM WorkItems WHERE ";
  const std::pair<std::string, std::string> cases[] = {
      {"[System.State] = 'New'", prefix + "[System.State] = 'New'"},
      {"  WHERE  [System.State] = 'New' ", prefix + "[System.State] = 'New'"},
      {"whereabouts = 1", prefix + "whereabouts = 1"},
      {"\n Select [System.Id] From WorkItems \n", "Select [System.Id] From WorkItems"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(*WIQL(in), want) << in;
  EXPECT_EQ(WIQL(" \t").error(), azInvalid("empty query"));
  std::string longest = "select " + std::string(32000 - 7, 'x');
  EXPECT_TRUE(WIQL(longest));
  EXPECT_EQ(WIQL(longest + "x").error(), azInvalid("a WIQL query has at most 32 000 characters"));

  const std::pair<std::string_view, std::string_view> cats[] = {
      {"Active", "inProgress"}, {"In Review", "inProgress"}, {"Committed", "inProgress"}, {"Closed", "done"},
      {"CUT", "done"},          {"New", "todo"},             {"", "todo"},                 {"Removed", "done"},
  };
  for (const auto& [state, want] : cats) EXPECT_EQ(Category(state), want) << state;
  EXPECT_EQ(WebURL("https://dev.azure.com/o/", "My Project", 7), "https://dev.azure.com/o/My%20Project/_workitems/edit/7");
  EXPECT_EQ(mimeOf("Report.PDF"), "application/pdf");
  EXPECT_EQ(mimeOf("log"), "text/plain");
  EXPECT_EQ(mimeOf("README"), "application/octet-stream");
  EXPECT_EQ(mimeOf("a.b.log"), "text/plain");
}

json azItem(int64_t id, json fields, json relations = json::array()) {
  return json{{"id", id}, {"fields", std::move(fields)}, {"relations", std::move(relations)}};
}

class AzureProvider : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Sleep = [](const Context& ctx, Duration) { return ctx.Err(); };
    fake_ = std::make_unique<FakeAzure>(server_);
    conn_.BaseURL = fake_->root() + "/";
    conn_.Secret = Secret{"pat", "secret-pat", "", Time()};
    conn_.HTTP = client_;
  }

  void addListItems(int64_t n) {
    std::vector<int64_t> ids;
    for (int64_t i = 1; i <= n; i++) {
      ids.push_back(i);
      fake_->AddWorkItem(azItem(i, {{"System.Title", "Item " + std::to_string(i)},
                                    {"System.WorkItemType", "Bug"},
                                    {"System.State", "Active"},
                                    {"System.TeamProject", "Proj"},
                                    {"System.IterationPath", i == 1 ? "Proj" : "Proj\\Sprint 3"},
                                    {"Microsoft.VSTS.Common.Priority", 2}}));
    }
    fake_->SetQueryIDs(ids);
  }

  std::vector<FakeRequest> calls(std::string_view needle) {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : server_.Requests()) {
      if (r.target.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<Client> client_;
  std::unique_ptr<FakeAzure> fake_;
  Provider p_;
  Conn conn_;
};

TEST_F(AzureProvider, TestChecksUserAndWorkItemAccess) {
  fake_->SetConnectionData(json{{"authenticatedUser",
                                 {{"id", "u-1"},
                                  {"providerDisplayName", ""},
                                  {"properties", {{"Account", {{"$type", "System.String"}, {"$value", "ann@x"}}}}}}}});
  Outcome<Account> acc = p_.Test(Context(), conn_);
  ASSERT_TRUE(acc) << acc.error();
  EXPECT_EQ(acc->ID, "u-1");
  EXPECT_EQ(acc->Name, "ann@x");
  EXPECT_EQ(acc->Login, "ann@x");
  EXPECT_EQ(acc->Site, OrgHost(fake_->root()));
  auto wiql = calls("/_apis/wit/wiql");
  ASSERT_EQ(wiql.size(), 1u);
  EXPECT_EQ(wiql[0].query(), "$top=1&api-version=7.1");
  EXPECT_EQ(wiql[0].header("Authorization"), "Basic " + Base64Encode(":secret-pat", Base64::kStd));

  fake_->SetConnectionData(json{{"authenticatedUser", {{"id", ""}}}});
  EXPECT_EQ(p_.Test(Context(), conn_).error(), (Error{Kind::kWrongSite, 0, "the answer has no user", {}}));
  conn_.BaseURL = "";
  EXPECT_EQ(p_.Test(Context(), conn_).error(), azInvalid("no Azure DevOps organization"));
}

TEST_F(AzureProvider, ListsPageThroughSkipCursors) {
  addListItems(51);
  Outcome<Page<TicketSummary>> first = p_.MyIssues(Context(), conn_, "");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->Items.size(), 50u);
  EXPECT_EQ(first->Next, "skip:50");
  EXPECT_EQ(first->Items[0].Key, "AB#1");
  EXPECT_EQ(first->Items[0].Sprint, "");
  EXPECT_EQ(first->Items[1].Sprint, "Sprint 3");
  EXPECT_EQ(first->Items[0].Priority, "2");
  EXPECT_EQ(first->Items[0].StatusCategory, "inProgress");
  EXPECT_EQ(first->Items[0].URL, fake_->root() + "/Proj/_workitems/edit/1");
  EXPECT_EQ(calls("/_apis/wit/wiql")[0].query(), "$top=51&api-version=7.1");
  Outcome<Page<TicketSummary>> second = p_.MyIssues(Context(), conn_, first->Next);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_EQ(second->Items[0].Key, "AB#51");
  EXPECT_EQ(second->Next, "");
  EXPECT_EQ(calls("/_apis/wit/wiql")[1].query(), "$top=101&api-version=7.1");
  json batch = json::parse(calls("workitemsbatch")[0].body);
  EXPECT_EQ(batch["fields"].size(), 8u);
  EXPECT_EQ(batch["errorPolicy"], "omit");

  fake_->SetQueryIDs({});
  addListItems(50);
  Outcome<Page<TicketSummary>> exact = p_.Search(Context(), conn_, SavedQuery{"", "[System.State] = 'Active'"}, "");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->Items.size(), 50u);
  EXPECT_EQ(exact->Next, "");
  for (std::string_view bad : {"skip:-1", "skip:", "50", "skip:x"}) {
    EXPECT_EQ(p_.MyIssues(Context(), conn_, bad).error(), azInvalid("foreign cursor")) << bad;
  }
}

TEST_F(AzureProvider, GetReadsTheWholeWorkItem) {
  const std::string root = fake_->root();
  fake_->AddWorkItem(json{
      {"id", 7},
      {"fields",
       {{"System.Title", "Crash"},
        {"System.WorkItemType", "Bug"},
        {"System.State", "Resolved"},
        {"System.TeamProject", "My Proj"},
        {"System.IterationPath", "My Proj\\Sprint 9"},
        {"System.Tags", " ui;; backend ;"},
        {"System.AssignedTo", {{"displayName", "Ann"}, {"uniqueName", "ann@x"}, {"id", "g1"}}},
        {"System.CreatedBy", "rob@x"},
        {"System.CreatedDate", "2025-01-01T10:00:00.123Z"},
        {"System.ChangedDate", "not a time"},
        {"System.Description", "<p>It <b>crashes</b></p>"},
        {"Microsoft.VSTS.TCM.ReproSteps", "  1. open  "},
        {"Microsoft.VSTS.Common.AcceptanceCriteria", "<ul><li>works</li></ul>"},
        {"Microsoft.VSTS.Common.Priority", 1}}},
      {"multilineFieldsFormat", {{"Microsoft.VSTS.TCM.ReproSteps", "Markdown"}}},
      {"relations",
       json::array({
           {{"rel", "System.LinkTypes.Hierarchy-Reverse"}, {"url", root + "/_apis/wit/workItems/1"}},
           {{"rel", "System.LinkTypes.Hierarchy-Reverse"}, {"url", root + "/_apis/wit/workItems/2"}},
           {{"rel", "System.LinkTypes.Hierarchy-Forward"}, {"url", root + "/_apis/wit/workItems/8"}},
           {{"rel", "System.LinkTypes.Related"}, {"url", root + "/_apis/wit/workItems/3"}},
           {{"rel", "System.LinkTypes.Dependency-Forward"},
            {"url", root + "/_apis/wit/workItems/4"},
            {"attributes", {{"name", "Successor"}}}},
           {{"rel", "System.LinkTypes.Related"}, {"url", root + "/_apis/wit/workItems/99"}},
           {{"rel", "Hyperlink"}, {"url", "https://example.com/x"}},
           {{"rel", "AttachedFile"},
            {"url", root + "/_apis/wit/attachments/abc-1?fileName=log.txt"},
            {"attributes", {{"name", "log.txt"}, {"resourceSize", 12}}}},
           {{"rel", "AttachedFile"}, {"url", "https://elsewhere.example.com/_apis/wit/attachments/zz"}},
           {{"rel", "AttachedFile"}, {"url", root + "/files/zz"}},
       })}});
  for (int64_t id : {1, 2, 3, 4, 8}) {
    fake_->AddWorkItem(azItem(id, {{"System.Title", "T" + std::to_string(id)}, {"System.State", "New"}}));
  }
  std::vector<json> pages;
  for (int page = 0; page < 2; page++) {
    json list = json::array();
    for (int i = 0; i < 5; i++) {
      int n = page * 5 + i;
      list.push_back({{"id", n + 1},
                      {"text", n % 2 ? "<p>html " + std::to_string(n) + "</p>" : " md " + std::to_string(n)},
                      {"format", n % 2 ? "html" : "markdown"},
                      {"isDeleted", n == 9},
                      {"createdBy", {{"displayName", "Ann"}, {"uniqueName", "ann@x"}}},
                      {"createdDate", Sprintf("2025-01-0%dT00:00:00Z", 9 - n / 2)}});
    }
    pages.push_back({{"comments", list}});
  }
  fake_->SetComments(7, pages, true);
  Outcome<Ticket> t = p_.Get(Context(), conn_, Ref{"7", ""}, GetOptions{3});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->Provider, "azure");
  EXPECT_EQ(t->Key, "AB#7");
  EXPECT_EQ(t->URL, root + "/My%20Proj/_workitems/edit/7");
  EXPECT_EQ(t->Labels.items(), (std::vector<std::string>{"ui", "backend"}));
  EXPECT_EQ(t->Assignee, (Person{"ann@x", "Ann"}));
  EXPECT_EQ(t->Reporter, (Person{"rob@x", "rob@x"}));
  EXPECT_EQ(t->Priority, "1");
  EXPECT_EQ(t->Sprint, "Sprint 9");
  EXPECT_EQ(t->StatusCategory, "inProgress");
  EXPECT_TRUE(t->Updated.IsZero());
  EXPECT_EQ(t->BodyMd, "It **crashes**\n\nRepro steps:\n\n1. open");
  EXPECT_EQ(t->Acceptance, "- works");
  EXPECT_EQ(t->Parent, (Link{"AB#1", "T1", "New", "parent"}));
  EXPECT_EQ(t->Subtasks.items(), (std::vector<Link>{{"AB#8", "T8", "New", "child"}}));
  EXPECT_EQ(t->Links.items(), (std::vector<Link>{{"AB#3", "T3", "New", "related"}, {"AB#4", "T4", "New", "successor"}}));
  ASSERT_EQ(t->Attachments.size(), 1u);
  EXPECT_EQ(t->Attachments.items()[0],
            (Attachment{"abc-1", "log.txt", "text/plain", 12, root + "/_apis/wit/attachments/abc-1?fileName=log.txt"}));
  // Ten comments (later ones older), one deleted; the newest three remain,
  // oldest first, the answer's order kept among equal times.
  ASSERT_EQ(t->Comments.size(), 3u);
  EXPECT_EQ(t->Comments.items()[0].ID, "4");
  EXPECT_EQ(t->Comments.items()[1].ID, "1");
  EXPECT_EQ(t->Comments.items()[2].ID, "2");
  EXPECT_EQ(t->Comments.items()[0].BodyMd, "html 3");
  EXPECT_EQ(t->Comments.items()[1].BodyMd, " md 0");
  EXPECT_EQ(t->Comments.items()[1].Author, (Person{"ann@x", "Ann"}));
  // Two pages: the repeated token stops the reading.
  auto commentCalls = calls("/comments?");
  ASSERT_EQ(commentCalls.size(), 2u);
  EXPECT_EQ(commentCalls[0].query(), "%24top=200&api-version=7.1-preview.4&order=asc");
  EXPECT_EQ(commentCalls[1].query(), "%24top=200&api-version=7.1-preview.4&continuationToken=t1&order=asc");
  EXPECT_EQ(calls("/workitems/7?")[0].query(), "$expand=all&api-version=7.1");

  // Repro steps alone; description alone.
  fake_->AddWorkItem(azItem(9, {{"System.TeamProject", "P"}, {"Microsoft.VSTS.TCM.ReproSteps", "<p>step</p>"}}));
  EXPECT_EQ(p_.Get(Context(), conn_, Ref{"AB#9", ""}, {})->BodyMd, "Repro steps:\n\nstep");
}

TEST_F(AzureProvider, RelatedItemsInOneBatchOfAtMost200) {
  const std::string root = fake_->root();
  json rels = json::array();
  // The same item twice keeps both places; items past the 200th are not looked up.
  rels.push_back({{"rel", "System.LinkTypes.Related"}, {"url", root + "/_apis/wit/workItems/1"}});
  for (int64_t id = 1; id <= 200; id++) {
    rels.push_back({{"rel", "System.LinkTypes.Related"}, {"url", root + "/_apis/wit/workItems/" + std::to_string(id)}});
    fake_->AddWorkItem(azItem(id, {{"System.Title", "T"}, {"System.State", "New"}}));
  }
  fake_->AddWorkItem(azItem(500, {{"System.Title", "Top"}}, rels));
  Outcome<Ticket> t = p_.Get(Context(), conn_, Ref{"AB#500", ""}, {});
  ASSERT_TRUE(t) << t.error();
  auto batches = calls("workitemsbatch");
  ASSERT_EQ(batches.size(), 1u);
  json ids = json::parse(batches[0].body)["ids"];
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[199], 199);
  ASSERT_EQ(t->Links.size(), 200u);
  EXPECT_EQ(t->Links.items()[0].Key, "AB#1");
  EXPECT_EQ(t->Links.items()[1].Key, "AB#1");
  EXPECT_EQ(t->Links.items()[199].Key, "AB#199");
  // Without a project no comments are read.
  EXPECT_TRUE(calls("/comments").empty());
}

TEST_F(AzureProvider, WritesAndStates) {
  fake_->AddWorkItem(azItem(5, {{"System.TeamProject", "My Proj"}, {"System.WorkItemType", "User Story"},
                                {"System.State", "Active"}}));
  fake_->SetStates("My Proj", "User Story", {"New", "Active", "", "Resolved", "Closed"});
  ASSERT_TRUE(p_.Comment(Context(), conn_, Ref{"AB#5", ""}, "**hi**"));
  FakeRequest post = server_.Requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/DefaultCollection/My%20Proj/_apis/wit/workItems/5/comments?format=markdown&api-version=7.2-preview.4");
  EXPECT_EQ(json::parse(post.body), (json{{"text", "**hi**"}}));
  ASSERT_TRUE(p_.EditComment(Context(), conn_, Ref{"AB#5", ""}, " 12 ", "new"));
  EXPECT_EQ(server_.Requests().back().target,
            "/DefaultCollection/My%20Proj/_apis/wit/workItems/5/comments/12?format=markdown&api-version=7.2-preview.4");
  ASSERT_TRUE(p_.DeleteComment(Context(), conn_, Ref{"AB#5", ""}, "12"));
  EXPECT_EQ(server_.Requests().back().method, "DELETE");
  EXPECT_FALSE(server_.Requests().back().hasHeader("Content-Type"));

  Outcome<std::vector<Transition>> tr = p_.Transitions(Context(), conn_, Ref{"AB#5", ""});
  ASSERT_TRUE(tr) << tr.error();
  EXPECT_EQ(*tr, (std::vector<Transition>{{"New", "New", "New"}, {"Resolved", "Resolved", "Resolved"},
                                          {"Closed", "Closed", "Closed"}}));

  const std::string name128(128, 'x');
  ASSERT_TRUE(p_.SetStatus(Context(), conn_, Ref{"AB#5", ""}, name128));
  FakeRequest patch = server_.Requests().back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.target, "/DefaultCollection/_apis/wit/workitems/5?api-version=7.1");
  EXPECT_EQ(patch.header("Content-Type"), "application/json-patch+json");
  EXPECT_EQ(patch.body, R"([{"op":"add","path":"/fields/System.State","value":")" + name128 + R"("}])");

  size_t before = server_.RequestCount();
  for (std::string bad : {std::string(129, 'x'), std::string("Done\nNow"), std::string("  ")}) {
    EXPECT_EQ(p_.SetStatus(Context(), conn_, Ref{"AB#5", ""}, bad).error(), azInvalid("an Azure DevOps state name"));
  }
  EXPECT_EQ(p_.Comment(Context(), conn_, Ref{"AB#5", ""}, " ").error(), azInvalid("empty comment"));
  EXPECT_EQ(p_.EditComment(Context(), conn_, Ref{"AB#5", ""}, "0", "x").error(),
            azInvalid("not an Azure DevOps comment id"));
  EXPECT_EQ(server_.RequestCount(), before);

  // States: distinct (project, type) pairs in order of first appearance.
  fake_->AddWorkItem(azItem(6, {{"System.TeamProject", "Other"}, {"System.WorkItemType", "Bug"}}));
  fake_->AddWorkItem(azItem(7, {{"System.TeamProject", "My Proj"}, {"System.WorkItemType", "User Story"}}));
  fake_->SetStates("Other", "Bug", {"Triage", "Active", "Done"});
  fake_->SetQueryIDs({5, 6, 7});
  Outcome<std::vector<std::string>> states = p_.States(Context(), conn_);
  ASSERT_TRUE(states) << states.error();
  EXPECT_EQ(*states, (std::vector<std::string>{"New", "Active", "Resolved", "Closed", "Triage", "Done"}));
  fake_->SetQueryIDs({});
  EXPECT_TRUE(p_.States(Context(), conn_)->empty());
}

TEST_F(AzureProvider, AttachmentsOnlyFromTheOrganization) {
  fake_->AddAttachment("abc-1", "LOGDATA");
  ScopedTempDir dir;
  ASSERT_OK(dir);
  Attachment att{"abc-1", "log.txt", "text/plain", 7, fake_->root() + "/_apis/wit/attachments/abc-1?fileName=log.txt"};
  ASSERT_TRUE(p_.DownloadAttachment(Context(), conn_, AttachmentRef{Ref{"AB#1", ""}, att}, dir.Join("a"), 100));
  EXPECT_EQ(*ReadFile(dir.Join("a")), "LOGDATA");
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.query(), "fileName=log.txt&api-version=7.1");
  EXPECT_EQ(req.header("Accept"), "application/octet-stream");
  att.URL = fake_->root() + "/_apis/wit/attachments/abc-1";
  ASSERT_TRUE(p_.DownloadAttachment(Context(), conn_, AttachmentRef{Ref{"AB#1", ""}, att}, dir.Join("b"), 100));
  EXPECT_EQ(server_.Requests().back().query(), "api-version=7.1");

  size_t before = server_.RequestCount();
  for (std::string foreign : {server_.localhost_url() + "/DefaultCollection/_apis/wit/attachments/abc-1",
                              fake_->root() + "/files/abc-1"}) {
    att.URL = foreign;
    EXPECT_EQ(p_.DownloadAttachment(Context(), conn_, AttachmentRef{Ref{"AB#1", ""}, att}, dir.Join("c"), 100).error(),
              azInvalid("the attachment is not in this organization"));
  }
  EXPECT_EQ(server_.RequestCount(), before);
}

}  // namespace
}  // namespace keplo::connectors::azure
