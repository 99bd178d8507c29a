// The agents of template sessions as the hub assembles them: the real claude
// adapter finds a program on the agents' PATH.
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/capabilities.h"
#include "agents/claude/adapter.h"
#include "agents/fake_adapter.h"
#include "base/files.h"
#include "core/hubtest.h"

namespace keplo::core {
namespace {

class TemplateAgentsHubTest : public testing::HubFixture {};

TEST_F(TemplateAgentsHubTest, InstalledAndResolvedThroughTheHub) {
  ScopedTempDir bin("keplo-agents-bin-");
  ASSERT_OK(WriteFileAtomic(bin.Join("claude"), "#!/bin/sh\nexit 0\n", 0755));
  auto claude = std::make_shared<agents::claude::Adapter>();
  Options o = Base();
  o.Env = {"PATH=" + bin.path(), "HOME=" + dir_.path()};
  o.PathOnlyAgents = true;
  o.Registry["claude"] = claude;
  o.Registry["codex"] = std::make_shared<agents::testing::FakeAdapter>("codex");  // its program is nowhere
  Start(std::move(o));

  templateagents::Service& svc = core_->templateAgentService();
  EXPECT_EQ(svc.installedAgents(), (std::vector<std::string>{"claude"}));

  keplo::templates::TemplateSession builder;
  builder.role = "builder";
  builder.mode = "plan";
  builder.start = "auto";
  keplo::templates::TemplateSession reviewer = builder;
  reviewer.role = "reviewer";
  reviewer.optional = true;
  reviewer.mode.reset();
  auto r = svc.resolveSessionAgents({builder, reviewer}, "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->sessions[0].agent, "claude");
  EXPECT_EQ(r->skip, (std::vector<bool>{false, true}));
  const auto modes = agents::ControlsOf(*claude).Modes;
  bool plan = std::find(modes.begin(), modes.end(), "plan") != modes.end();
  EXPECT_EQ(r->sessions[0].mode.has_value(), plan);
}

}  // namespace
}  // namespace keplo::core
