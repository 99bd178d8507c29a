// Session launch, isolation and live control: the isolated-worktree state,
// the background-work killer and queue, the per-session observers of turn
// modes, the rule that keeps a session in its own worktree in its own
// project, and the steps a launch hands to neighbouring subsystems (fenrow
// worktrees, attachments, the delivery of the first prompt).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/records.h"
#include "base/context.h"
#include "base/error.h"
#include "core/contract/sessions.h"
#include "core/ports/sessions.h"
#include "core/ports/unbuilt.h"
#include "store/isolatedworktrees.h"
#include "store/projects.h"

namespace keplo::core {
struct tile;
}

namespace keplo::core::ports {

class LaunchFeatures {
 public:
  virtual ~LaunchFeatures() = default;
  // Loads the isolated-worktree records.
  virtual void loadIsolated(const Context& ctx) = 0;
  // The start-gated job "orphans" (priority 4): counts the orphaned isolated
  // worktrees under the data folder and logs them.
  virtual void scanOrphans(const Context& ctx) = 0;
  // Wraps the automatic project rule so that a session in its own worktree
  // keeps its own project.
  virtual ProjectRule ownWorktreeRule(ProjectRule rule) = 0;
  // An agent id → its billing mode text (handed to the usage service).
  virtual std::string cachedBilling(std::string_view agent) = 0;
  // Per-session observers called by the bus.
  virtual void observeBackgroundQueue(const contract::SessionView& v) = 0;
  virtual void forgetBackgroundQueue(std::string_view session_id) = 0;
  // The isolated-worktree row whose folder holds folder, when there is one.
  virtual std::optional<store::Isolated> isoByPath(std::string_view folder) = 0;

  // ---- What a launch asks of the subsystems around it.

  // The project to launch in: its path replaced by the fenrow's own git
  // worktree when the fenrow works in one.
  virtual Result<store::Project> fenrowWorktree(const Context& ctx, std::string_view fenrow_id,
                                                const agents::Adapter& a,
                                                const std::optional<std::string>& isolation, store::Project p) = 0;
  // The note telling an agent which linked worktree and branch it works in;
  // empty outside one.
  virtual std::string worktreeNote(std::string_view folder) = 0;
  // The launch's attachment of database access for agents (the fenrow's MCP
  // denials and the shared MCP servers are the fenrowmcp and mcpshare feature
  // services'). Returns the command to use next and never fails.
  virtual agents::Command dbAgentAttach(const agents::Adapter& a, std::string_view tile_id, agents::Command cmd,
                                        std::string_view fenrow_id, const agents::EnvList& env) = 0;
  // Undo of the attachments of a launch that did not start its tile.
  virtual void dbAgentEndLaunch(std::string_view tile_id) = 0;
  // The tile of a launch started with this process.
  virtual void dbAgentTileStarted(std::string_view tile_id, int64_t pid) = 0;

  // ---- The steps of a launch's background task, in its order. Each waits
  // (under ctx, the hub's context) for the agent's screen before it acts.

  virtual void lateControlsWhenReady(const Context& ctx, const std::shared_ptr<core::tile>& t,
                                     std::string_view session_id, const std::vector<agents::LateControl>& controls) = 0;
  virtual void ultracodeWhenReady(const Context& ctx, const std::shared_ptr<core::tile>& t,
                                  std::string_view session_id) = 0;
  // Types the first prompt once the start screen is ready.
  virtual void pasteWhenReady(const Context& ctx, const std::shared_ptr<core::tile>& t, std::string_view text) = 0;
  // Confirms that the agent took its first prompt (pressing Enter once more
  // when it did not), also when the prompt went on the command line.
  virtual void confirmFirstPrompt(const Context& ctx, const std::shared_ptr<core::tile>& t, std::string_view text) = 0;
};

// The stand-in while the launch's neighbours are not built: the project and
// the command go through unchanged, no note, no attachment, and the steps
// after the start are skipped.
class UnbuiltLaunchFeatures : public LaunchFeatures {
 public:
  explicit UnbuiltLaunchFeatures(LogFunc debug = {}) : note_("launch", std::move(debug)) {}
  void loadIsolated(const Context&) override { note_.skip("loadIsolated"); }
  void scanOrphans(const Context&) override { note_.skip("scanOrphans"); }
  ProjectRule ownWorktreeRule(ProjectRule rule) override {
    note_.skip("ownWorktreeRule");
    return rule;
  }
  std::string cachedBilling(std::string_view) override {
    note_.skip("cachedBilling");
    return {};
  }
  void observeBackgroundQueue(const contract::SessionView&) override { note_.skip("observeBackgroundQueue"); }
  void forgetBackgroundQueue(std::string_view) override { note_.skip("forgetBackgroundQueue"); }
  std::optional<store::Isolated> isoByPath(std::string_view) override {
    note_.skip("isoByPath");
    return std::nullopt;
  }
  Result<store::Project> fenrowWorktree(const Context&, std::string_view, const agents::Adapter&,
                                        const std::optional<std::string>&, store::Project p) override {
    note_.skip("fenrowWorktree");
    return p;
  }
  std::string worktreeNote(std::string_view) override {
    note_.skip("worktreeNote");
    return "";
  }
  agents::Command dbAgentAttach(const agents::Adapter&, std::string_view, agents::Command cmd, std::string_view,
                                const agents::EnvList&) override {
    note_.skip("dbAgentAttach");
    return cmd;
  }
  void dbAgentEndLaunch(std::string_view) override { note_.skip("dbAgentEndLaunch"); }
  void dbAgentTileStarted(std::string_view, int64_t) override { note_.skip("dbAgentTileStarted"); }
  void lateControlsWhenReady(const Context&, const std::shared_ptr<core::tile>&, std::string_view,
                             const std::vector<agents::LateControl>&) override {
    note_.skip("lateControlsWhenReady");
  }
  void ultracodeWhenReady(const Context&, const std::shared_ptr<core::tile>&, std::string_view) override {
    note_.skip("ultracodeWhenReady");
  }
  void pasteWhenReady(const Context&, const std::shared_ptr<core::tile>&, std::string_view) override {
    note_.skip("pasteWhenReady");
  }
  void confirmFirstPrompt(const Context&, const std::shared_ptr<core::tile>&, std::string_view) override {
    note_.skip("confirmFirstPrompt");
  }

 protected:
  const UnbuiltNote& note() const { return note_; }

 private:
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
