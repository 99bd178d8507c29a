// The hub's side of the shared MCP servers and of the memory watch: their
// neighbours in this hub.
#include <algorithm>

#include "agents/claude/discover.h"
#include "agents/claude/plans.h"
#include "agents/claude/subagents.h"
#include "agents/claude/tailcache.h"
#include "base/text.h"
#include "core/core.h"
#include "core/helpers.h"

namespace keplo::core {

mcpshare::Neighbours Core::mcpShareNeighbours() {
  return mcpshare::Neighbours{
      .log = opts_.Log,
      .baseEnv = [this] { return env(); },
      .pool = {},
      .memoryEnv = [this] { return memoryEnv(); },
      .sharedOn = [this] { return settingService_->settings(ctx_).sharedMcp; },
      .dataDir = root_,
      .denied = [this](std::string_view fenrow, std::string_view agent) { return mcpDeniedFor(fenrow, agent); },
      .lookPath = [](const std::vector<std::string>& e, std::string_view name) { return lookPath(e, name); },
      .wait = {},
  };
}

memorywatch::Neighbours Core::memoryWatchNeighbours() {
  memorywatch::Neighbours n;
  n.log = opts_.Log;
  n.dataDir = root_;
  n.mcpStats = [this] { return mcpShareService_->statsText(); };
  // The caches this build keeps; each refills on its next use.
  n.trims.audit = [this] { return static_cast<int>(sessionDetail_->resetAudit()); };
  n.trims.memory = [this] { return static_cast<int>(sessionMemory_->cache().Reset()); };
  n.trims.transcriptWindows = [] { return agents::claude::ReleaseTailEvents(); };
  n.trims.dirs = [] { return agents::claude::ReleaseDirListings(); };
  n.trims.languageServers = [this] { return langServerService_->onMemoryPressure("warn"); };
  n.trims.mcpShared = [this] { return mcpShareService_->onMemoryPressure("warn"); };
  n.trims.folds = [] { return agents::claude::DropFolds(); };
  n.trims.plans = [] { return agents::claude::ReleasePlanScans(); };
  n.trims.usageWindow = [this] { return static_cast<int>(usage_->ReleaseWindow()); };
  n.emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); };
  n.setBackground = [this](bool on) {
    sessions_->SetBackground(on);
    procs_->SetBackground(on);
  };
  if (opts_.Desktop) n.paintCheck = [this](std::string_view reason) { window_->check(reason); };
  return n;
}

}  // namespace keplo::core
