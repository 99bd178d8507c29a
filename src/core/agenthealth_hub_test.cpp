// The agents' health in the running hub: the real health service over the
// hub's own claude and codex adapters, the stand-in agent programs on a
// temporary PATH, the page call and the "agent-health:update" events.
#include <unistd.h>

#include <thread>

#include "core/health/service.h"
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

  // The hub's background check publishes both agents once.
  while (healthEvents().size() < 2) std::this_thread::yield();
  std::vector<std::string> events = healthEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("{\"agent\":\"claude\",\"installed\":true,\"binaryPath\":\"" +
                                    dir_.Join("bin/claude") + "\",\"version\":\"2.1.326\""))
      << events[0];
  EXPECT_NE(events[0].find("\"auth\":\"unknown\",\"signedIn\":null,"), std::string::npos) << events[0];
  EXPECT_TRUE(events[1].starts_with("{\"agent\":\"codex\",\"installed\":true")) << events[1];

  // The page's list shows the same records and sends nothing new.
  EXPECT_EQ(Call("ListAgentHealth"), "[" + events[0] + "," + events[1] + "]");
  EXPECT_EQ(healthEvents().size(), 2u);
}

}  // namespace
}  // namespace keplo::core
