// The Linear provider's operations against a fake Linear.
#include "connectors/linear/linear.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/testing.h"
#include "fake_http_server.h"
#include "fakes/linear.h"

namespace keplo::connectors::linear {
namespace {

using fakes::FakeLinear;
using fakes::FakeRequest;
using fakes::FakeResponse;
using nlohmann::json;

TEST(LinearParseRef, Table) {
  Provider p;
  const std::pair<std::string, std::optional<Ref>> cases[] = {
      {"abc-12", Ref{"ABC-12", ""}},
      {" Eng2-7 ", Ref{"ENG2-7", ""}},
      {"https://linear.app/acme/issue/eng-42/fix-the-thing", Ref{"ENG-42", "linear.app"}},
      {"https://LINEAR.app/acme/issue/ENG-42/", Ref{"ENG-42", "linear.app"}},
      {"https://linear.app/acme/issue/ENG-42", Ref{"ENG-42", "linear.app"}},
      {"https://linear.app/acme/issue/ENG-42/a/b", std::nullopt},
      {"http://linear.app/acme/issue/ENG-42", std::nullopt},
      {"https://linear.app:8443/acme/issue/ENG-42", std::nullopt},
      {"https://example.com/acme/issue/ENG-42", std::nullopt},
      {"ABCDEFGHIJ-1", Ref{"ABCDEFGHIJ-1", ""}},
      {"ABCDEFGHIJK-1", std::nullopt},
      {"1AB-2", std::nullopt},
      {"AB-", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(p.ParseRef(text), want) << text;
}

TEST(LinearUploads, NamesTypesAndHosts) {
  Provider p;
  const std::string u1 = "https://uploads.linear.app/a/b/Shot.PNG";
  std::vector<Attachment> got = p.uploads({
      "![First]( <" + u1 + "> \"title\" ) ![  ](https://uploads.linear.app/x/diagram.svg)",
      "![Second](" + u1 + ") ![](https://uploads.linear.app/x/file.bin) ![x](https://elsewhere.com/y.png)",
      "![](https://uploads.linear.app/dir/) ![](http://uploads.linear.app/plain.png)",
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Attachment{Sha256Hex(u1).substr(0, 12), "First", "image/png", 0, u1}));
  EXPECT_EQ(got[1].Name, "diagram.svg");
  EXPECT_EQ(got[1].Mime, "image/svg+xml");
  EXPECT_EQ(got[2].Name, "file.bin");
  EXPECT_EQ(got[2].Mime, "");
  EXPECT_EQ(got[3].Name, "dir");

  p.UploadsHost = "127.0.0.1:9";
  EXPECT_TRUE(p.isUpload("http://127.0.0.1:9/f.png"));
  EXPECT_FALSE(p.isUpload("http://127.0.0.1:10/f.png"));
  p.UploadsHost = "files.example.com";
  EXPECT_FALSE(p.isUpload("http://files.example.com/f.png"));
  EXPECT_TRUE(p.isUpload("https://FILES.example.com/f.png"));
}

json linearRef(const std::string& key, const std::string& state) {
  return json{{"identifier", key}, {"title", "T " + key}, {"state", {{"name", state}}}};
}

class LinearProvider : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Sleep = [](const Context& ctx, Duration) { return ctx.Err(); };
    fake_ = std::make_unique<FakeLinear>(server_);
    p_.UploadsHost = fake_->uploadsHost();
    conn_.ID = "c1";
    conn_.BaseURL = fake_->endpoint();
    conn_.Secret = Secret{"oauth", "tok", "r", Time()};
    conn_.HTTP = client_;
  }

  std::shared_ptr<Client> client_;
  std::unique_ptr<FakeLinear> fake_;
  Provider p_;
  Conn conn_;
};

TEST_F(LinearProvider, GetReadsTheWholeIssue) {
  const std::string shot = fake_->uploadURL("shot.png");
  json comments = json::array();
  for (int i = 29; i >= 0; i--) {  // newest first in the answer
    std::string body = "comment " + std::to_string(i);
    if (i == 25) body += " ![later alt](" + shot + ")";
    if (i == 3) body += " ![old](" + fake_->uploadURL("old.gif") + ")";
    comments.push_back({{"id", "cm" + std::to_string(i)},
                        {"body", body},
                        {"createdAt", Sprintf("2025-01-01T10:%02d:00Z", i)},
                        {"user", i == 29 ? json(nullptr) : json{{"id", "u" + std::to_string(i)}, {"name", "N"}}}});
  }
  fake_->Data(
      "Issue",
      json{{"issue",
            {{"identifier", "ENG-7"},
             {"title", "Fix it"},
             {"url", "https://linear.app/acme/issue/ENG-7/fix-it"},
             {"description", "See ![Screen](" + shot + ") and ![ext](https://example.com/a.png)"},
             {"priorityLabel", "High"},
             {"state", {{"name", "Review"}, {"type", "started"}}},
             {"labels", {{"nodes", json::array({{{"name", "bug"}}, {{"name", "ui"}}})}}},
             {"assignee", {{"id", "u1"}, {"name", "Ann"}}},
             {"creator", {{"id", "u2"}, {"name", ""}}},
             {"team", {{"key", "ENG"}}},
             {"parent", linearRef("ENG-1", "Todo")},
             {"children", {{"nodes", json::array({linearRef("ENG-8", "Done"), linearRef("ENG-9", "Todo")})}}},
             {"relations",
              {{"nodes", json::array({{{"type", "blocks"}, {"relatedIssue", linearRef("ENG-2", "Todo")}},
                                      {{"type", "duplicate"}, {"relatedIssue", linearRef("ENG-3", "Todo")}},
                                      {{"type", "related"}, {"relatedIssue", linearRef("ENG-4", "Todo")}}})}}},
             {"inverseRelations",
              {{"nodes", json::array({{{"type", "blocks"}, {"issue", linearRef("ENG-5", "Todo")}},
                                      {{"type", "similar"}, {"issue", linearRef("ENG-6", "Todo")}},
                                      {{"type", "related"}, {"issue", linearRef("ENG-10", "Todo")}}})}}},
             {"cycle", {{"name", ""}, {"number", 7}}},
             {"createdAt", "2025-01-01T09:00:00Z"},
             {"updatedAt", "2025-01-02T09:00:00Z"},
             {"comments", {{"nodes", comments}}}}}});
  Outcome<Ticket> t = p_.Get(Context(), conn_, Ref{"eng-7", ""}, GetOptions{10});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(LinearVariables(fake_->Calls("Issue")[0]), (json{{"id", "ENG-7"}}));
  EXPECT_EQ(t->Provider, "linear");
  EXPECT_EQ(t->Key, "ENG-7");
  EXPECT_EQ(t->StatusCategory, "inProgress");
  EXPECT_EQ(t->Labels.items(), (std::vector<std::string>{"bug", "ui"}));
  EXPECT_EQ(t->Assignee, (Person{"u1", "Ann"}));
  EXPECT_FALSE(t->Reporter);
  EXPECT_EQ(t->Scope, "ENG");
  EXPECT_EQ(t->Sprint, "Cycle 7");
  EXPECT_EQ(t->Parent, (Link{"ENG-1", "T ENG-1", "Todo", "parent"}));
  ASSERT_EQ(t->Subtasks.size(), 2u);
  EXPECT_EQ(t->Subtasks.items()[0].Type, "subtask");
  std::vector<std::string> types;
  for (const Link& l : t->Links.items()) types.push_back(l.Key + " " + l.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"ENG-2 blocks", "ENG-3 duplicates", "ENG-4 relates to",
                                             "ENG-5 is blocked by", "ENG-6 is similar to", "ENG-10 relates to"}));
  ASSERT_EQ(t->Comments.size(), 10u);
  EXPECT_EQ(t->Comments.items().front().ID, "cm20");
  EXPECT_EQ(t->Comments.items().back().ID, "cm29");
  EXPECT_EQ(t->Comments.items().back().Author, Person{});
  // The description's image and the kept comments' ones; the first alt text wins.
  ASSERT_EQ(t->Attachments.size(), 1u);
  EXPECT_EQ(t->Attachments.items()[0].Name, "Screen");
  EXPECT_EQ(t->Attachments.items()[0].Mime, "image/png");
  EXPECT_FALSE(t->Hash.empty());

  // A null issue, and a bad key before any request.
  fake_->Script("Issue", {FakeResponse::Json(200, R"({"data":{"issue":null}})")});
  EXPECT_EQ(p_.Get(Context(), conn_, Ref{"ENG-404", ""}, {}).error(), (Error{Kind::kNotFound, 0, "not found", {}}));
  size_t before = server_.RequestCount();
  EXPECT_EQ(p_.Get(Context(), conn_, Ref{" ENG-1", ""}, {}).error().Msg, "not a Linear issue key");
  EXPECT_EQ(server_.RequestCount(), before);
}

TEST_F(LinearProvider, ListsTestAndStates) {
  json row{{"identifier", "ENG-1"},
           {"title", "One"},
           {"url", "https://linear.app/acme/issue/ENG-1"},
           {"updatedAt", "2025-01-02T09:00:00Z"},
           {"priorityLabel", "Low"},
           {"state", {{"name", "Backlog"}, {"type", "backlog"}}},
           {"team", {{"key", "ENG"}}},
           {"cycle", {{"name", ""}, {"number", 0}}}};
  json row2 = row;
  row2["identifier"] = "ENG-2";
  row2["state"] = {{"name", "Gone"}, {"type", "canceled"}};
  row2["cycle"] = {{"name", "Sprint A"}, {"number", 3}};
  fake_->Data("Search", json{{"searchIssues",
                              {{"nodes", json::array({row, row2})},
                               {"pageInfo", {{"hasNextPage", true}, {"endCursor", "cur-2"}}}}}});
  Outcome<Page<TicketSummary>> pg = p_.Search(Context(), conn_, SavedQuery{"n", " login bug "}, "cur-1");
  ASSERT_TRUE(pg) << pg.error();
  EXPECT_EQ(LinearVariables(fake_->Calls("Search")[0]), (json{{"term", " login bug "}, {"cursor", "cur-1"}}));
  ASSERT_EQ(pg->Items.size(), 2u);
  EXPECT_EQ(pg->Next, "cur-2");
  EXPECT_EQ(pg->Items[0].StatusCategory, "todo");
  EXPECT_EQ(pg->Items[0].Sprint, "");
  EXPECT_EQ(pg->Items[1].StatusCategory, "done");
  EXPECT_EQ(pg->Items[1].Sprint, "Sprint A");
  EXPECT_EQ(pg->Items[0].Scope, "ENG");

  fake_->Data("viewer", json{{"viewer", {{"id", ""}}}});
  EXPECT_EQ(p_.Test(Context(), conn_).error().Msg, "the answer has no viewer");

  fake_->Data("workflowStates",
              json{{"workflowStates",
                    {{"nodes", json::array({{{"name", "Done"}, {"position", 3}},
                                            {{"name", "Todo"}, {"position", 1}},
                                            {{"name", "todo"}, {"position", 1.5}},
                                            {{"name", "  "}, {"position", 0}},
                                            {{"name", "Todo"}, {"position", 2}}})}}}});
  Outcome<std::vector<std::string>> states = p_.States(Context(), conn_);
  ASSERT_TRUE(states) << states.error();
  EXPECT_EQ(*states, (std::vector<std::string>{"Todo", "Done"}));

  fake_->Data("States", json{{"issue",
                              {{"team",
                                {{"states", {{"nodes", json::array({{{"id", "s3"}, {"name", "Done"}, {"position", 2}},
                                                                    {{"id", "s1"}, {"name", "Todo"}, {"position", 0}},
                                                                    {{"id", "s2"}, {"name", "Doing"}, {"position", 0}}})}}}}}}}});
  Outcome<std::vector<Transition>> tr = p_.Transitions(Context(), conn_, Ref{"ENG-1", ""});
  ASSERT_TRUE(tr) << tr.error();
  EXPECT_EQ(*tr, (std::vector<Transition>{{"s1", "Todo", "Todo"}, {"s2", "Doing", "Doing"}, {"s3", "Done", "Done"}}));
}

TEST_F(LinearProvider, Writes) {
  fake_->Data("IssueID", json{{"issue", {{"id", "uuid-7"}}}});
  fake_->Data("Comment", json{{"commentCreate", {{"success", true}}}});
  fake_->Data("EditComment", json{{"commentUpdate", {{"success", false}}}});
  fake_->Data("DeleteComment", json{{"commentDelete", {{"success", true}}}});
  fake_->Data("Move", json{{"issueUpdate", {{"success", true}}}});

  ASSERT_TRUE(p_.Comment(Context(), conn_, Ref{"eng-7", ""}, " hi **there** "));
  EXPECT_EQ(LinearVariables(fake_->Calls("Comment")[0]),
            (json{{"input", {{"issueId", "uuid-7"}, {"body", " hi **there** "}}}}));
  EXPECT_EQ(p_.EditComment(Context(), conn_, Ref{"ENG-7", ""}, " cm1 ", "new").error(),
            (Error{Kind::kServer, 0, "Linear did not change the comment", {}}));
  EXPECT_EQ(LinearVariables(fake_->Calls("EditComment")[0]), (json{{"id", "cm1"}, {"input", {{"body", "new"}}}}));
  ASSERT_TRUE(p_.DeleteComment(Context(), conn_, Ref{"ENG-7", ""}, "cm1"));
  ASSERT_TRUE(p_.SetStatus(Context(), conn_, Ref{"ENG-7", ""}, "Done"));
  EXPECT_EQ(LinearVariables(fake_->Calls("Move")[0]), (json{{"id", "ENG-7"}, {"input", {{"stateId", "Done"}}}}));

  // Input checks fail before any request; a missing issue stops before the mutation.
  size_t before = server_.RequestCount();
  EXPECT_EQ(p_.Comment(Context(), conn_, Ref{"ENG-7", ""}, " \n ").error().Msg, "empty comment");
  EXPECT_EQ(p_.EditComment(Context(), conn_, Ref{"ENG-7", ""}, " ", "x").error().Msg, "not a Linear comment id");
  EXPECT_EQ(p_.DeleteComment(Context(), conn_, Ref{"7", ""}, "c").error().Msg, "not a Linear issue key");
  EXPECT_EQ(p_.SetStatus(Context(), conn_, Ref{"ENG-7", ""}, "  ").error().Msg, "no state");
  EXPECT_EQ(server_.RequestCount(), before);
  fake_->Script("IssueID", {FakeResponse::Json(200, R"({"data":{"issue":null}})")});
  EXPECT_EQ(p_.Comment(Context(), conn_, Ref{"ENG-404", ""}, "x").error().Kind, Kind::kNotFound);
  EXPECT_EQ(fake_->Calls("Comment").size(), 1u);
}

TEST_F(LinearProvider, DownloadsOnlyFromTheUploadHost) {
  server_.Route("GET", "/uploads/**", [](const FakeRequest&) { return FakeResponse::Status(200, "PNGDATA"); });
  ScopedTempDir dir;
  ASSERT_OK(dir);
  const std::string dest = dir.path() + "/a/shot.png";
  AttachmentRef att{Ref{"ENG-1", ""}, Attachment{"id", "shot.png", "image/png", 0, fake_->uploadURL("shot.png")}};
  conn_.Secret = Secret{"apikey", "lin_api", "", Time()};
  ASSERT_TRUE(p_.DownloadAttachment(Context(), conn_, att, dest, 100));
  EXPECT_EQ(*ReadFile(dest), "PNGDATA");
  EXPECT_EQ(server_.Requests().back().header("Authorization"), "lin_api");

  size_t before = server_.RequestCount();
  att.Attachment.URL = server_.localhost_url() + "/uploads/shot.png";
  EXPECT_EQ(p_.DownloadAttachment(Context(), conn_, att, dest, 100).error(),
            (Error{Kind::kInvalid, 0, "not a file uploaded to Linear", {}}));
  EXPECT_EQ(server_.RequestCount(), before);
}

}  // namespace
}  // namespace keplo::connectors::linear
