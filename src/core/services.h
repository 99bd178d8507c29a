// The assembly seam of the hub: one factory per service of another
// subsystem, called by New at its fixed place in the start-up order. The
// program's assembly fills the factories of the services that exist; an
// empty factory gives the service's Null implementation (core/ports), so the
// hub runs, starts and stops in order before every subsystem exists. The
// launch features and the context economy are the exceptions: empty gives
// the hub's own.
//
// Thread-safety: the factories are called on New's thread only.
#pragma once

#include <functional>
#include <memory>

#include "core/ports/accounts.h"
#include "core/ports/agents.h"
#include "core/ports/features.h"
#include "core/ports/fenrows.h"
#include "core/ports/hub.h"
#include "core/ports/hub_parts.h"
#include "core/ports/launch.h"
#include "core/ports/prompts.h"
#include "core/ports/sessions.h"
#include "core/ports/settings.h"
#include "core/ports/tasks.h"
#include "core/ports/terminals.h"

namespace keplo::core {

template <class T, class Deps = ports::HubAccess>
using Factory = std::function<std::shared_ptr<T>(const Deps&)>;

// What the diff service, the file service and the worktree git layer are
// built with.
struct GitDeps {
  std::string gitPath;  // empty: git is not on the agents' PATH
  std::string tmp;
  std::vector<std::string> env;
};

struct Services {
  // Built in this order by New (see Core for the whole order).
  Factory<ports::Opaque> databaseAgents;  // database agents' state
  Factory<ports::FlowFeatures> flows;     // workflow engine
  Factory<ports::TaskFeatures> tasks;     // task engine, scheduler, sleep, restore
  Factory<ports::HubParts> hubParts;      // activity log, menu-bar state, watchdog, jobs
  Factory<ports::Opaque> connections;     // tracker connections
  Factory<ports::DatabaseFeatures> databases;
  ports::AdapterFactory adapters;         // agents without a package in this build
  Factory<ports::AgentCaches> agentCaches;
  Factory<ports::Opaque, GitDeps> diffs;  // the diff engine
  Factory<ports::HealthService, ports::HealthDeps> health;
  Factory<ports::Worktrees, ports::WorktreesDeps> worktrees;
  Factory<ports::SyncFeatures> sync;      // backup and sync, remote, team
  // Isolation, background work, turn modes. Empty: the hub's own isolation
  // (fenrow worktrees, the worktree note, the isolated-worktree registry),
  // the rest doing nothing.
  Factory<ports::LaunchFeatures> launch;
  // The context economy and turn outcomes. Empty: the hub's own context
  // economy (core/contexteconomy), the outcomes not built.
  Factory<ports::ContextFeatures> context;
  Factory<ports::AccountFeatures> accounts;
  Factory<ports::SessionService, ports::SessionServiceDeps> sessions;
  Factory<ports::Discovery, ports::DiscoveryDeps> discovery;
  Factory<ports::ProcessScanner, ports::ProcessScannerDeps> processScanner;
  Factory<ports::History> history;
  Factory<ports::UsageService, ports::UsageDeps> usage;
  Factory<ports::FileService, GitDeps> files;
  Factory<ports::EditorFeatures> editor;  // files' indexes, language servers
  Factory<ports::SettingsFeatures> settings;  // settings, notifications, resource watch
  Factory<ports::Tiles> tiles;
  Factory<ports::PromptFeatures> prompts;
  Factory<ports::ReviewFeatures> reviews;
  Factory<ports::MakerFeatures> maker;

  // Discovery's automatic project rule for a home folder, and its test of
  // folders that automatic projects skip. Empty: no rule, nothing skipped.
  std::function<ports::ProjectRule(const std::string& home)> autoProject;
  std::function<bool(std::string_view dir, std::string_view home)> skippedDir;
  // Starts the watch of the system's memory pressure with a level callback;
  // its stop function, or empty when it did not start.
  std::function<std::function<void()>(std::function<void(std::string_view level)> on_level)> memoryPressure;
};

// The process scanner over this system's process table (the assembly's
// choice for processScanner).
Factory<ports::ProcessScanner, ports::ProcessScannerDeps> SystemProcessScanner();

// Discovery of the sessions in the agents' own stores (the assembly's choice
// for discovery).
Factory<ports::Discovery, ports::DiscoveryDeps> RealDiscovery();

// The tile layer's jobs on this system's processes: the reap of an earlier
// run's leftovers at start and of what an exited agent tile left behind.
Factory<ports::Tiles> SystemTiles();

// Fills the services both applications (window and development server) run
// with: the session state service, discovery, the process scanner and the
// tile reaper.
void UseSystemServices(Services& s);

}  // namespace keplo::core
