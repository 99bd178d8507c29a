// The agents' health in the running hub: the real health service over the
// hub's own claude and codex adapters, the stand-in agent programs on a
// temporary PATH, the page call and the "agent-health:update" events.
#include <unistd.h>

#include <thread>

#include "core/health/service.h"
#include "agents/fake_adapter.h"
#include "core/hubtest.h"

namespace keplo::core {
namespace {

class AgentHealthHubTest : public testing::HubFixture {
 protected:
  // The "agent-health:update" events so far.
  std::vector<std::string> healthEvents() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : em_->Events()) {
      if (name == "agent-health:update") out.push_back(payload);
    }
    return out;
  }
};

TEST_F(AgentHealthHubTest, RunPublishesAndPageListsStandInAgents) {
  ASSERT_OK(MkdirAll(dir_.Join("bin"), 0755));
  ASSERT_EQ(::symlink(KEPLO_FAKE_CLAUDE, dir_.Join("bin/claude").c_str()), 0);
  ASSERT_EQ(::symlink(KEPLO_FAKE_CODEX, dir_.Join("bin/codex").c_str()), 0);
  Options o = Base();
  o.Env = {"PATH=" + dir_.Join("bin"), "HOME=" + dir_.path(), "KEPLO_AGENTS_PATH_ONLY=1"};
  o.services.health = health::RealHealthService();
  Start(std::move(o));

  // The hub's background check publishes every registered agent once; the
  // two stand-ins are installed, the others are not.
  const size_t agents = core_->reg().size();
  while (healthEvents().size() < agents) std::this_thread::yield();
  std::vector<std::string> events = healthEvents();
  ASSERT_EQ(events.size(), agents);
  auto record = [&events](std::string_view agent) {
    for (const std::string& e : events) {
      if (e.starts_with("{\"agent\":\"" + std::string(agent) + "\"")) return e;
    }
    return std::string();
  };
  EXPECT_TRUE(record("claude").starts_with("{\"agent\":\"claude\",\"installed\":true,\"binaryPath\":\"" +
                                           dir_.Join("bin/claude") + "\",\"version\":\"2.1.326\""))
      << record("claude");
  EXPECT_NE(record("claude").find("\"auth\":\"unknown\",\"signedIn\":null,"), std::string::npos);
  EXPECT_TRUE(record("codex").starts_with("{\"agent\":\"codex\",\"installed\":true")) << record("codex");
  for (const std::string& e : events) {
    if (e != record("claude") && e != record("codex")) {
      EXPECT_NE(e.find("\"installed\":false"), std::string::npos) << e;
    }
  }

  // The page's list shows the same records and sends nothing new.
  std::string list = Call("ListAgentHealth");
  for (const std::string& e : events) EXPECT_NE(list.find(e), std::string::npos) << e;
  EXPECT_EQ(healthEvents().size(), agents);
}

}  // namespace
}  // namespace keplo::core

namespace keplo::core {
namespace {

// An installer that fails with the text it is given.
class failingInstaller final : public agents::HookInstaller {
 public:
  explicit failingInstaller(std::string why) : why_(std::move(why)) {}
  Result<agents::InstallReport> Install(std::string_view) override { return Fail(Error::New(why_)); }
  Result<agents::HookStatus> Status() override { return agents::HookStatus{.State = "not_installed"}; }
  Error Uninstall() override { return {}; }

 private:
  std::string why_;
};

class installedAdapter final : public agents::testing::FakeAdapter {
 public:
  installedAdapter(std::string id, std::shared_ptr<agents::HookInstaller> inst)
      : FakeAdapter(std::move(id)), inst_(std::move(inst)) {}
  Result<std::string> LocateBinary(const agents::EnvList&) const override { return "/usr/bin/" + id_; }
  std::shared_ptr<agents::HookInstaller> Hooks() const override { return inst_; }

 private:
  std::shared_ptr<agents::HookInstaller> inst_;
};

class HookCallsHubTest : public testing::HubFixture {};

TEST_F(HookCallsHubTest, InstallCallsAndSignIn) {
  Options o = Base();
  o.Registry["claude"] = std::make_shared<installedAdapter>("claude", std::make_shared<failingInstaller>("disk full"));
  o.Registry["codex"] = std::make_shared<installedAdapter>("codex", std::make_shared<failingInstaller>("read-only"));
  o.Registry["cursor"] = std::make_shared<installedAdapter>("cursor", nullptr);
  o.services.health = health::RealHealthService();
  Start(std::move(o));

  EXPECT_EQ(Call("InstallHooks", R"(["nope"])"), R"(error: invalid_argument: unknown agent "nope")");
  EXPECT_EQ(Call("UninstallHooks", R"(["cursor"])"), "error: internal: cursor has no hook installer");
  EXPECT_EQ(Call("HooksInstallAll"),
            "error: internal: claude: internal: claude hooks: disk full; codex: internal: codex hooks: read-only; "
            "cursor: internal: cursor has no hook installer");

  // A hook event with a sign-in failure reaches the agent's record.
  agents::Event ev;
  ev.agent = "codex";
  ev.nativeEvent = "Stop";
  ev.authError = true;
  core_->handleHook(ev);
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    for (const auto& [name, payload] : em_->Events()) {
      if (name == "agent-health:update" && payload.starts_with("{\"agent\":\"codex\"") &&
          payload.find("\"auth\":\"forbidden\"") != std::string::npos) {
        seen = true;
      }
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace keplo::core
