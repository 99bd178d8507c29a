// The agent health service: one Health record per coding agent (installed
// and where, its version against the adapter's tested and minimum versions,
// the application's hook entries, sign-in, capabilities, live sessions),
// kept in memory and published to an Emitter as "agent-health:update"
// whenever a stored record's JSON encoding changes.
//
// Records are computed by probing the adapters: the executable lookup and
// the "--version" run (cached per file, version.h) use the agents'
// environment, which is the Env option when given, else the login shell's
// environment captured once (a failed capture is used as its fallback list
// and read again in the background, one re-read at a time).
//
// Every computation takes a sequence number after its executable and
// version probes; a computation never replaces the record stored by one that
// took a later number, so the records of one agent are published in order.
//
// Thread-safety: every method may be called from any thread. Three locks:
// the environment lock, the refresh lock (stored records, sequence numbers,
// publishing and the Emitter call) and the main lock (sign-in, live counts,
// approval tracking). The refresh lock may be held while the main lock is taken, never
// the reverse. No lock is held while an adapter or installer is probed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agenthealth/version.h"
#include "agents/agents.h"
#include "appdirs/appdirs.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace keplo::agents {
struct Event;
}

namespace keplo::agenthealth {

// The event every changed record is emitted under.
inline constexpr std::string_view kEventUpdate = "agent-health:update";

// The state of the application's entries in an agent's configuration;
// `hooks` may also be "rejected" or "awaiting_approval".
using HooksState = std::string;
inline constexpr std::string_view kHooksInstalled = "installed";
inline constexpr std::string_view kHooksNotInstalled = "not_installed";
inline constexpr std::string_view kHooksModified = "modified";
inline constexpr std::string_view kHooksRejected = "rejected";
inline constexpr std::string_view kHooksAwaitingApproval = "awaiting_approval";

// The sign-in state learned from hook events: "unknown", "ok", "forbidden".
using AuthState = std::string;
inline constexpr std::string_view kAuthUnknown = "unknown";
inline constexpr std::string_view kAuthOK = "ok";
inline constexpr std::string_view kAuthForbidden = "forbidden";

// What the adapter supports, as the page shows it.
struct Capabilities {
  bool pendingFromHooks = false;
  bool pendingFromPty = false;
  bool preassignSessionId = false;
  std::string usage = "none";  // "exact", "estimate" or "none"
  bool rateLimits = false;
};

// One agent's record.
struct Health {
  std::string agent;
  bool installed = false;
  std::optional<std::string> binaryPath;  // null when not installed
  std::optional<std::string> version;     // null when none was found
  std::string testedVersion;
  std::string minVersion;
  VersionStatus versionStatus = std::string(kVersionUnknown);
  HooksState hooks = std::string(kHooksNotInstalled);
  AuthState auth = std::string(kAuthUnknown);
  Capabilities capabilities;
  std::optional<HooksState> statusline;  // null when the adapter has no relay
  std::optional<HooksState> approvals;   // null when the adapter has no approval hook
  int64_t liveSessions = 0;
};

// The record's JSON with its keys in the fixed order agent, installed,
// binaryPath, version, testedVersion, minVersion, versionStatus, hooks,
// auth, capabilities, statusline, approvals, liveSessions. Records compare
// by this text.
std::string HealthJson(const Health& h);
// The page's form of the record: the same keys plus `signedIn` after `auth`
// (null when unknown), with '<', '>', '&', U+2028 and U+2029 escaped inside
// strings so the text is also safe to read as script.
std::string PageJson(const Health& h, std::optional<bool> signed_in);

// The service's failure, with the code the page is given ("not_found",
// "agent_not_installed", "internal", "app_translocated", "conflict"). Its
// text is "Code: Detail"; the cause, when given, is wrapped. Found through
// wraps with As<ErrorInfo>.
struct ErrorInfo {
  std::string Code;
  std::string Detail;
};
Error MakeError(std::string code, std::string detail, Error cause = {});

// Whether an executable path lies in a macOS App Translocation copy (a path
// holding "/AppTranslocation/"); never on Linux, kept for the hub's check.
bool Translocated(std::string_view path);
// Whether the path's last element, without its extension, is "keplo"
// (ASCII case ignored; "/" and "\" both separate).
bool IsKeploBinary(std::string_view path);
// Whether two paths are equal once each is cleaned lexically.
bool SamePath(std::string_view a, std::string_view b);
// Whether the newest "process-*.log" of Copilot's log folder, when it is not
// older than the hook file (hook_mtime, when known), holds the rejection of
// the application's hook file within its last 256 KiB.
bool CopilotRejected(std::string_view log_dir, std::optional<Time> hook_mtime);

// Where records go. Emit is called with the refresh lock held, so the
// events of one agent leave in the order they were stored; an Emitter must
// never call back into the Service synchronously.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(std::string_view name, const Health& h) = 0;
};

// A hook installer with the label its log lines use.
struct LabeledInstaller {
  std::string Label;
  std::shared_ptr<agents::HookInstaller> Inst;
};

struct Options {
  // When set, the agents' environment, asked anew for every computation.
  std::function<std::vector<std::string>(const Context&)> Env;
  // Captures the login shell's environment when Env is absent; on failure it
  // answers a fallback list with the error. Default: LoginShellEnvWithin.
  std::function<appdirs::LoginEnv(const Context&, Duration limit)> ReadEnv;
  // Whether the agent trusts its hooks in an account's configuration folder.
  std::function<bool(std::string_view agent, std::string_view root)> RootTrusted;
  // The application's own executable. Default: /proc/self/exe.
  std::function<Result<std::string>()> Executable;
  std::string Home;                                      // empty: the user's home
  std::function<std::string(std::string_view)> Getenv;  // default: the process environment
  Duration Interval{};                                   // <= 0: 60 s between full checks
  Duration ApprovalTimeout{};                            // <= 0: 20 s
  Duration VersionTimeout{};                             // <= 0: 5 s per "--version" run
  LogFunc Logf;                                          // lines begin "health: "
  std::function<std::vector<LabeledInstaller>()> AccountInstallers;
};

// Adapters by agent id.
using Registry = std::map<std::string, agents::AdapterPtr, std::less<>>;

class Service {
 public:
  // reg null: the adapters registered in package agents. em may be null
  // (records are kept, nothing is emitted); clock null: the real clock.
  // Nothing is probed.
  Service(const Registry* reg, Emitter* em, std::shared_ptr<const Clock> clock, Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Repairs hook entries, checks every agent, then checks all again one
  // Interval after each check ended; returns when ctx ends.
  void Run(const Context& ctx);
  // Every registered agent's record in the fixed order (claude, codex,
  // copilot, cursor, agy, grok), computed in parallel and published.
  std::vector<Health> List(const Context& ctx);
  // One agent's record computed on the caller's thread and published;
  // "not_found" "unknown agent %q" for an agent the registry lacks.
  Result<Health> Get(const Context& ctx, std::string_view agent);
  // The stored record, without probing.
  std::optional<Health> Last(std::string_view agent) const;
  // Live sessions per agent (absent counts 0); republishes changed agents.
  void SetLiveSessions(const std::map<std::string, int>& by_agent);
  // Forgets the captured environment; the next computation captures again.
  void ResetEnv();
  // Whether the agent's hooks are "installed": the stored record's state,
  // else the state read now from its installer. Unknown agents: false.
  bool HooksInstalled(std::string_view agent);

  // The main hook entries of one agent installed for (or removed from) the
  // running executable; the agent's fresh record, or an ErrorInfo error
  // ("not_found", "agent_not_installed", "internal", "app_translocated",
  // "conflict"). Install and Uninstall clear the agent's approval marks.
  Result<Health> Install(const Context& ctx, std::string_view agent);
  Result<Health> Uninstall(const Context& ctx, std::string_view agent);
  // Install for every agent whose executable is found; the failures joined,
  // one line "id: error" per agent in the fixed order.
  Error InstallAll(const Context& ctx);
  // Points entries that run another "keplo" executable at the running one
  // (main, status-line, approval and account installers); run at start.
  void Repoint(const Context& ctx);

  // Approval tracking: an agent whose hooks need trust, started in a
  // terminal, that sends no hook event within ApprovalTimeout of `started`
  // awaits approval (for the account folder root, or agent-wide when root
  // is empty). Any hook event of the agent and account clears it.
  void NoteManagedStartIn(std::string_view agent, std::string_view root, std::string_view tile, Time started);
  void NoteManagedStart(std::string_view agent, std::string_view tile, Time started) {
    NoteManagedStartIn(agent, "", tile, started);
  }
  void NoteManagedExit(std::string_view tile);
  // Whether the agent awaits approval of its hooks in the account folder.
  bool AwaitingApproval(std::string_view agent, std::string_view root);
  // A hook event: approval and sign-in ("forbidden" on an auth error, "ok"
  // on a tool or stop event), republishing the agent when either changed.
  void NoteHookEvent(const agents::Event& ev);

  // Whether the registry holds the agent.
  bool Known(std::string_view agent) const { return reg_.contains(agent); }

  // The durations in force (defaults filled in).
  Duration interval() const { return opts_.Interval; }
  Duration approvalTimeout() const { return opts_.ApprovalTimeout; }
  Duration versionTimeout() const { return opts_.VersionTimeout; }

 private:
  struct computed {
    Health h;
    uint64_t look = 0;
  };

  computed compute(const Context& ctx, const std::string& id, const agents::AdapterPtr& a);
  Health publishLocked(computed c);
  void storeLocked(const Health& h);
  std::vector<std::string> loginEnv(const Context& ctx);
  void rereadEnvIfFallback();
  void rereadEnv();
  HooksState hooksState(const std::string& id, const agents::AdapterPtr& a);
  HooksState installerState(const std::string& id, const std::shared_ptr<agents::HookInstaller>& inst);
  std::optional<HooksState> statuslineState(const std::string& id, const agents::AdapterPtr& a);
  std::optional<HooksState> approvalsState(const std::string& id, const agents::AdapterPtr& a);
  struct managedTile {
    std::string agent;
    std::string root;
    Timer timer;
  };
  void approvalTimedOut(const std::string& tile, const std::shared_ptr<managedTile>& m);
  void clearMarks(const std::string& agent);
  std::string copilotLogDir() const;
  Result<std::string> appBinary() const;
  Error installError(const std::string& id, const Error& err) const;
  bool repointOne(const std::string& label, const std::shared_ptr<agents::HookInstaller>& inst,
                  const std::string& exe);
  void completeHooks();

  // Fixed at construction.
  Registry reg_;
  Emitter* em_;
  std::shared_ptr<const Clock> clock_;
  Options opts_;
  VersionCache vers_;

  // The environment.
  std::mutex envMu_;
  std::vector<std::string> env_;
  bool envSet_ = false;
  bool envOK_ = false;

  // Publishing.
  mutable std::mutex refreshMu_;
  std::map<std::string, Health, std::less<>> last_;
  uint64_t looks_ = 0;
  std::map<std::string, uint64_t, std::less<>> shown_;

  // Tracking.
  mutable std::mutex mu_;
  std::map<std::string, AuthState, std::less<>> auth_;
  std::map<std::string, int64_t, std::less<>> live_;
  std::map<std::string, std::shared_ptr<managedTile>, std::less<>> tiles_;
  std::map<std::string, std::string, std::less<>> tileRoot_;
  std::set<std::string, std::less<>> awaiting_, approved_;
  std::set<std::pair<std::string, std::string>> rootAwaiting_, rootApproved_;
  // Last, so that a background re-read still running is waited for before
  // the state it uses goes.
  appdirs::Retry retry_;
};

}  // namespace keplo::agenthealth
