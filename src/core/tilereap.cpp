// The tile layer's process housekeeping on this system: the reap job at start
// ends the orphaned processes an earlier run on this data folder left behind,
// and after an agent tile exits its agent's process group and every process
// still tagged with the tile's id are ended. Also the assembly both
// applications share.
#include "agents/reap.h"
#include "appdirs/appdirs.h"
#include "base/env.h"
#include "base/paths.h"
#include "core/files/service.h"
#include "core/health/service.h"
#include "core/usage/hub.h"
#include "core/services.h"
#include "core/sessionsport.h"
#include "discovery/layout.h"
#include "mempressure/mempressure.h"

namespace keplo::core {

namespace {

// Approves a process whose environment names the data folder root: its
// KEPLO_HOME, or without one the default folder of its home.
agents::ScopeFunc ownedBy(std::string_view root) {
  return [root = path::Clean(root)](const agents::EnvList& env) {
    Result<std::string> folder = appdirs::RootPath(
        [&env](std::string_view name) { return LookupEnv(env, name).value_or(std::string()); });
    return folder && path::Clean(*folder) == root;
  };
}

class systemTiles final : public ports::Tiles {
 public:
  explicit systemTiles(ports::HubAccess hub) : hub_(std::move(hub)) {}

  // Followed by the hub itself.
  void noteTileStatus(const contract::SessionView&) override {}

  // Only processes whose environment names this data folder: another
  // instance's agents and terminals (another data folder) are none of ours.
  void reapOrphansAtStart(const Context& ctx) override {
    agents::TileLiveFunc live = hub_.tileLive ? hub_.tileLive : [](std::string_view) { return false; };
    (void)agents::ReapStaleScoped(ctx, live, ownedBy(hub_.root), hub_.logf);
  }

  void reapTile(const Context& ctx, std::string_view tile_id, int64_t pid) override {
    if (pid > 0) agents::EndGroup(static_cast<int>(pid));
    (void)agents::ReapTile(ctx, tile_id, hub_.logf);
  }

 private:
  const ports::HubAccess hub_;
};

}  // namespace

Factory<ports::Tiles> SystemTiles() {
  return [](const ports::HubAccess& hub) { return std::make_shared<systemTiles>(hub); };
}

void UseSystemServices(Services& s) {
  s.sessions = RealSessionService();
  s.discovery = RealDiscovery();
  // A working folder's repository root becomes its project, unless the root
  // lies in a temporary or tool folder (then only an existing project counts).
  s.autoProject = [](const std::string& home) -> ports::ProjectRule {
    store::ProjectRule rule = discovery::AutoProject(home);
    return [rule](std::string_view cwd) {
      auto [root, allowed] = rule(cwd);
      return allowed ? root : std::string();
    };
  };
  s.skippedDir = [](std::string_view dir, std::string_view home) { return discovery::SkippedDir(dir, home); };
  s.processScanner = SystemProcessScanner();
  s.tiles = SystemTiles();
  s.memoryPressure = [](std::function<void(std::string_view level)> on_level) {
    return mempressure::Watch([on_level = std::move(on_level)](mempressure::Level l) {
      on_level(mempressure::LevelName(l));
    });
  };
  s.health = health::RealHealthService();
  s.files = [](const GitDeps& d) { return files::NewHubFiles(d.gitPath, d.env); };
  s.usage = usage::RealUsageService();
}

}  // namespace keplo::core
