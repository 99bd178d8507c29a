// The agent adapter contract's caches and helpers that the hub builds and
// calls, and the adapters of the agents whose packages are not built yet.
// (The contract itself, the registry, KnownSession, the capability
// interfaces, FullPreviewText, SafeID, SetReapLogger and the shared errors
// are in agents/; the Claude Code adapter in agents/claude.)
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/hookinstall/installer.h"
#include "base/log.h"
#include "core/ports/unbuilt.h"

namespace keplo::core::ports {

// A setting command recognised in a typed text.
struct SettingAction {
  std::string Code, Command, Value, Label;
};

class AgentCaches {
 public:
  virtual ~AgentCaches() = default;
  // The model and command caches keep their files in dir ("cache" in the
  // data folder); onChange is told the agent id of a changed model list.
  virtual void configure(const std::string& dir, const LogFunc& log,
                         std::function<void(std::string_view agent)> onChange) = 0;
  // Whether a Claude Code transcript belongs to a headless (SDK) run.
  virtual bool HeadlessTranscript(std::string_view transcript_path) = 0;
  // The setting action a typed text stands for, if it is one.
  virtual std::optional<SettingAction> ActionOfText(const agents::Adapter& a, std::string_view text,
                                                    const std::vector<std::string>& commands) = 0;
  // Whether the agent's prompt box is on the screen.
  virtual bool PromptShown(const agents::Adapter& a, const std::vector<std::string>& rows) = 0;
};

// Builds the adapter of an agent whose package is not linked ("codex",
// "copilot", "cursor", "agy", "grok"): empty, with the hub's hook-installer
// options. Null when the agent is not available in this build.
using AdapterFactory =
    std::function<agents::AdapterPtr(std::string_view id, const agents::hookinstall::Options& hook_options)>;

// The stand-in: no cache folder, nothing is headless, no setting actions,
// and the prompt box is never recognised.
class UnbuiltAgentCaches final : public AgentCaches {
 public:
  explicit UnbuiltAgentCaches(LogFunc debug = {}) : note_("agent caches", std::move(debug)) {}
  void configure(const std::string&, const LogFunc&, std::function<void(std::string_view)>) override {
    note_.skip("configure");
  }
  bool HeadlessTranscript(std::string_view) override {
    note_.skip("HeadlessTranscript");
    return false;
  }
  std::optional<SettingAction> ActionOfText(const agents::Adapter&, std::string_view,
                                            const std::vector<std::string>&) override {
    note_.skip("ActionOfText");
    return std::nullopt;
  }
  bool PromptShown(const agents::Adapter&, const std::vector<std::string>&) override {
    note_.skip("PromptShown");
    return false;
  }

 private:
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
