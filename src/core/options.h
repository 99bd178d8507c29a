// Options of the hub: what the host (the window application or the
// development server) gives it. Every field may be left empty or zero; the
// hub fills the defaults.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/log.h"
#include "base/time.h"
#include "connectors/secrets.h"
#include "core/trackers/service.h"
#include "core/ports/shell.h"
#include "core/services.h"
#include "ptyx/session.h"
#include "templates/body.h"

namespace keplo::core {

// The option records of other subsystems, defined by those subsystems: the
// hub only carries them to the features that read them.
struct UpdateOptions;     // the updater
struct AccountOptions;    // the maker's account service (sync, remote, team, sign-in)
struct LSPOptions;        // language servers
struct SchedulerOptions;  // the scheduler
struct DatabaseOptions;   // database consoles
struct AccountFolderOps;  // deleting and trashing extra agent-account folders

// Tracker connections: the token store and the connectors' settings
// (providers, HTTP client, public addresses, sign-in client ids; see
// trackers::Options for the defaults of empty fields).
struct ConnectorOptions : trackers::Options {
  // Where the connections' tokens are kept: the system keychain in the window
  // application, a MemorySecrets in the development server.
  std::shared_ptr<connectors::Secrets> Secrets;
};

// The debug log a host hands the hub: its log with "debug: " before each
// line when KEPLO_DEBUG (read through getenv) is set and not "0", else
// nothing.
LogFunc DebugLog(const GetenvFunc& getenv, LogFunc log);

struct Options {
  // The data folder. Empty: appdirs::RootWith over the environment. When
  // set, every agent and terminal the hub starts also gets
  // "KEPLO_HOME=<folder>".
  std::string Home;
  // The environment for agents and terminals. Empty: the login shell's.
  std::vector<std::string> Env;
  // Reader of the login-shell environment; takes precedence over Env.
  // Empty: appdirs::LoginShellEnvWithin.
  std::function<Result<std::vector<std::string>>(const Context& ctx)> LoginEnv;
  // Agents are looked up on the PATH only: "KEPLO_AGENTS_PATH_ONLY=1" in
  // their environment, no automatic project rule and no project clean-up at
  // start, the process scan counts only this process's descendants, no
  // Claude Code plan name is read.
  bool PathOnlyAgents = false;

  std::shared_ptr<core::Notifier> Notifier;  // native notifications
  std::shared_ptr<core::Desktop> Desktop;    // the window
  std::shared_ptr<const UpdateOptions> Updates;  // empty: updates "disabled"
  std::shared_ptr<core::Tray> Tray;  // the menu-bar item; set: usage lines at start
  std::shared_ptr<core::Opener> Opener;
  std::shared_ptr<FileDialogs> Dialogs;
  // The file paths on the system clipboard, as the window lists them. Empty
  // (no window): none.
  std::function<std::vector<std::string>()> ClipboardFiles;
  // The agent adapters by id. Empty: the built-in adapters, each given the
  // hub's hook-installer options. A given registry is used as it stands.
  std::map<std::string, agents::AdapterPtr, std::less<>> Registry;
  // Where the running executable lies. Empty: /proc/self/exe.
  std::function<Result<std::string>()> Executable;
  // Starts processes in pseudo-terminals. Empty: ptyx's spawner.
  std::shared_ptr<ptyx::Spawner> Spawner;

  bool NoIPC = false;          // no local socket server
  bool NoDiscovery = false;    // no discovery loop, orphan reaping, rate-limit refresh
  bool NoProcessScan = false;  // the process scanner is built, its loop not started
  std::vector<std::string> FontDirs;
  Duration TurnEndGrace{};     // the session service's; zero: its default
  bool WatchMemoryPressure = false;
  bool WatchWindow = false;
  bool PersistCaches = false;
  // The session-event coalescing gap; zero: 200 ms; negative: no merging.
  Duration UIEventGap{};
  // The application log, one call per line. Empty: the hub logs nothing.
  LogFunc Log;
  // Loads the featured templates (tests count or break the load); empty:
  // the set built into the executable.
  std::function<Result<std::vector<templates::Featured>>()> LoadFeaturedTemplates;
  // The debug log: the stand-ins of subsystems not built yet note here, once
  // per skipped call, what they leave out. Empty: nothing is noted (hosts
  // set it when KEPLO_DEBUG asks for it; see DebugLog).
  LogFunc Debug;
  // Where the context economy posts notices. Empty: the notification centre.
  std::shared_ptr<core::ContextNotifier> ContextNotifier;

  std::shared_ptr<const AccountOptions> Account;
  std::shared_ptr<const ConnectorOptions> Connectors;
  std::shared_ptr<const LSPOptions> LSP;
  std::shared_ptr<const SchedulerOptions> Scheduler;
  Duration TerminalSaveEvery{};  // zero: 10 s
  std::shared_ptr<const DatabaseOptions> Databases;
  std::shared_ptr<const AccountFolderOps> AccountFolders;

  // ---- Seams of this build (not host settings)

  // The services of the other subsystems, as the assembly builds them;
  // empty factories give their Unbuilt stand-ins.
  Services services;
  // The process environment as the hub reads it (KEPLO_HOME, HOME). Empty:
  // the process's.
  GetenvFunc Getenv;
  // The clock of the refresh worker, the coalescer and the drop logger.
  // Empty: the real clock.
  std::shared_ptr<const Clock> clock;
  // The clock of the window watch, the sleep watch, the heartbeat and the
  // attachment retention. Empty: the real clock.
  std::shared_ptr<const Clock> watchClock;
  // The clock of the tiles' output pumps (batch, held-output, screen-read
  // and drain timers). Empty: clock.
  std::shared_ptr<const Clock> tileClock;
};

}  // namespace keplo::core
