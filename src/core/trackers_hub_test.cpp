// Tracker connections through the hub's page calls, against a loopback
// GitHub reached through the GitHubAPI option: connect (token in the memory
// vault, the view emitted), list, a saved query run, a pasted link resolved,
// and disconnect.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/secrets.h"
#include "core/hubtest.h"
#include "fake_http_server.h"
#include "fakes/github.h"

namespace keplo::core {
namespace {

using trackersJson = nlohmann::json;

class TrackersHubTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    ASSERT_OK(server_.Start());
    gh_.SetToken("ghp_hubsecret");
    gh_.SetUser(7, "octo", "Octo Cat");
    gh_.SetScopes("repo");
    gh_.AddIssue(::keplo::fakes::GitHubIssue{.number = 1, .title = "Fix it", .assignee = "octo"});
    Options o = Base();
    auto co = std::make_shared<ConnectorOptions>();
    co->Secrets = secrets_;
    co->GitHubAPI = gh_.apiBase();
    co->GitHubWeb = server_.base_url() + "/web";
    o.Connectors = co;
    Start(std::move(o));
  }
  trackersJson CallJson(std::string_view method, const trackersJson& params) {
    const std::string r = Call(method, params.dump());
    EXPECT_FALSE(r.starts_with("error")) << method << ": " << r;
    return r.starts_with("error") ? trackersJson() : trackersJson::parse(r);
  }

  ::keplo::fakes::FakeHttpServer server_;
  ::keplo::fakes::FakeGitHub gh_{server_};
  std::shared_ptr<connectors::MemorySecrets> secrets_ = std::make_shared<connectors::MemorySecrets>();
};

TEST_F(TrackersHubTest, ConnectListQueryResolveDisconnect) {
  trackersJson bad = CallJson("TestConnection", trackersJson::array({{{"provider", "github"}, {"token", "a b"}}}));
  EXPECT_EQ(bad["problem"], "invalid");
  EXPECT_EQ(bad["text"], "That does not look like a token.");

  trackersJson saved =
      CallJson("SaveConnection", trackersJson::array({{{"provider", "github"}, {"token", "ghp_hubsecret"}}}));
  ASSERT_TRUE(saved["connection"].is_object()) << saved.dump();
  const std::string id = saved["connection"]["id"];
  EXPECT_EQ(saved["connection"]["name"], "GitHub");
  EXPECT_EQ(saved["connection"]["status"], "connected");
  EXPECT_EQ(secrets_->Get(id)->Token, "ghp_hubsecret");
  bool emitted = false;
  for (const auto& [name, payload] : em_->Events()) {
    if (name == "connection:update" && payload.find(id) != std::string::npos) emitted = true;
  }
  EXPECT_TRUE(emitted);

  trackersJson list = CallJson("ListConnections", trackersJson::array());
  ASSERT_EQ(list["connections"].size(), 1u);
  EXPECT_EQ(list["githubSignIn"], false);

  trackersJson issues = CallJson("ListIssues", trackersJson::array({id, "", false}));
  ASSERT_EQ(issues["items"].size(), 1u) << issues.dump();
  EXPECT_EQ(issues["items"][0]["key"], "octo/app#1");
  EXPECT_EQ(issues["stale"], false);

  trackersJson q = CallJson("SaveSavedQuery", trackersJson::array({{{"connectionId", id}, {"name", "Open"}, {"query", "is:open"}}}));
  EXPECT_EQ(q["syntax"], "github");
  trackersJson run = CallJson("RunSavedQuery", trackersJson::array({q["id"], "", true}));
  EXPECT_EQ(run["stale"], false) << run.dump();
  trackersJson queries = CallJson("ListSavedQueries", trackersJson::array({id}));
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0]["lastRefreshAt"].is_string());

  trackersJson match = CallJson("ResolveTicket", trackersJson::array({"octo/app#1"}));
  ASSERT_EQ(match["connections"].size(), 1u) << match.dump();
  EXPECT_EQ(match["connections"][0], id);
  EXPECT_EQ(match["sure"], true);

  EXPECT_EQ(Call("DisconnectConnection", trackersJson::array({id}).dump()), "null");
  EXPECT_FALSE(secrets_->Has(id));
  EXPECT_EQ(em_->Names().back(), "connection:remove");
  EXPECT_EQ(CallJson("ListConnections", trackersJson::array())["connections"].size(), 0u);
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("ghp_hubsecret"), std::string::npos) << line;
}

}  // namespace
}  // namespace keplo::core
