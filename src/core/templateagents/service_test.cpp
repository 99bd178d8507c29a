#include "core/templateagents/service.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/capabilities.h"
#include "agents/fake_adapter.h"
#include "core/contract/errors.h"

namespace keplo::core::templateagents {
namespace {

using keplo::templates::TemplateSession;

// An adapter found where the environment's PATH names a folder holding its id.
class TemplateAgentsLocated : public agents::testing::FakeAdapter {
 public:
  explicit TemplateAgentsLocated(std::string id) : FakeAdapter(id), id_(std::move(id)) {}
  Result<std::string> LocateBinary(const agents::EnvList& env) const override {
    for (const std::string& kv : env) {
      if (kv == "PATH=/bin/" + id_) return "/bin/" + id_;
    }
    return Fail(agents::ErrBinaryNotFound);
  }

 private:
  std::string id_;
};

// The same with launch controls offering the given modes.
class TemplateAgentsControlled : public TemplateAgentsLocated, public agents::Controller {
 public:
  TemplateAgentsControlled(std::string id, std::vector<std::string> modes)
      : TemplateAgentsLocated(std::move(id)), modes_(std::move(modes)) {}
  agents::ControlFacts Controls() const override { return {.Modes = modes_}; }

 private:
  std::vector<std::string> modes_;
};

struct TemplateAgentsHub {
  std::map<std::string, agents::AdapterPtr, std::less<>> adapters;
  std::vector<std::string> env;
  Service service{Neighbours{
      .env = [this] { return env; },
      .adapter = [this](std::string_view id) -> agents::AdapterPtr {
        auto it = adapters.find(id);
        return it == adapters.end() ? nullptr : it->second;
      }}};
};

TemplateSession TemplateAgentsSession(std::string agent, std::string role = "", bool optional = false,
                                      std::optional<std::string> mode = std::nullopt) {
  TemplateSession s;
  s.agent = std::move(agent);
  s.role = std::move(role);
  s.optional = optional;
  s.mode = std::move(mode);
  s.start = "auto";
  return s;
}

TEST(TemplateAgentsServiceTest, InstalledAgentsInFixedOrder) {
  TemplateAgentsHub hub;
  for (std::string id : {"grok", "codex", "claude", "cursor"}) hub.adapters[id] = std::make_shared<TemplateAgentsLocated>(id);
  hub.env = {"PATH=/bin/grok", "PATH=/bin/codex", "PATH=/bin/claude", "PATH=/bin/agy"};
  // cursor's program is missing; agy's program is there but it has no adapter.
  EXPECT_EQ(hub.service.installedAgents(), (std::vector<std::string>{"claude", "codex", "grok"}));
}

TEST(TemplateAgentsServiceTest, Resolution) {
  TemplateAgentsHub hub;
  hub.adapters["claude"] = std::make_shared<TemplateAgentsControlled>("claude", std::vector<std::string>{"default", "plan"});
  hub.adapters["codex"] = std::make_shared<TemplateAgentsControlled>("codex", std::vector<std::string>{"default"});
  hub.adapters["grok"] = std::make_shared<TemplateAgentsLocated>("grok");  // no launch controls
  hub.env = {"PATH=/bin/claude", "PATH=/bin/codex"};

  auto bad = hub.service.resolveSessionAgents({TemplateAgentsSession("claude")}, "gpt");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(contract::CodeOf(bad.error()), contract::code::kInvalidArgument);
  EXPECT_EQ(As<contract::ApiError>(bad.error())->detail, "agent \"gpt\"");

  auto own = hub.service.resolveSessionAgents({TemplateAgentsSession("codex", "", false, "plan")}, "");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->sessions[0].mode, "plan");  // its own agent: untouched

  auto none = hub.service.resolveSessionAgents({TemplateAgentsSession("codex"), TemplateAgentsSession("")}, "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(contract::CodeOf(none.error()), contract::code::kInvalidArgument);
  EXPECT_EQ(As<contract::ApiError>(none.error())->detail, "choose the agent for this template's sessions");

  std::vector<TemplateSession> in = {TemplateAgentsSession("", "", false, "plan"),
                                     TemplateAgentsSession("", "builder", false, "plan"),
                                     TemplateAgentsSession("", "reviewer", true),
                                     TemplateAgentsSession("", "tester", true)};
  std::vector<TemplateSession> before = in;
  auto kept = hub.service.resolveSessionAgents(in, "claude");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->sessions[0].agent, "claude");
  EXPECT_EQ(kept->sessions[0].mode, "plan");
  EXPECT_EQ(kept->sessions[1].agent, "claude");
  EXPECT_EQ(kept->sessions[2].agent, "codex");
  EXPECT_EQ(kept->sessions[3].agent, "");
  EXPECT_EQ(kept->skip, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(in[0].agent, before[0].agent);  // the caller's list is not changed

  auto dropped = hub.service.resolveSessionAgents({TemplateAgentsSession("", "", false, "plan")}, "codex");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(dropped->sessions[0].mode.has_value());
  auto no_controls = hub.service.resolveSessionAgents({TemplateAgentsSession("", "", false, "plan")}, "grok");
  ASSERT_TRUE(no_controls.has_value());
  EXPECT_FALSE(no_controls->sessions[0].mode.has_value());
  auto no_adapter = hub.service.resolveSessionAgents({TemplateAgentsSession("", "", false, "plan")}, "agy");
  ASSERT_TRUE(no_adapter.has_value());
  EXPECT_EQ(no_adapter->sessions[0].mode, "plan");
}

}  // namespace
}  // namespace keplo::core::templateagents
