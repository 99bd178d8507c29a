// The session state service, discovery and history: the one owner of every
// session's live status, the importer of sessions started elsewhere, and the
// pages of past sessions; with the diff operations the service carries for
// the page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/hook.h"
#include "agents/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/diff.h"
#include "core/contract/sessions.h"
#include "core/ports/hub.h"
#include "core/ports/terminals.h"
#include "core/ports/unbuilt.h"
#include "json/record.h"
#include "store/session.h"

namespace keplo::store {
struct Session;
}
namespace keplo::sessions {
struct ManagedStart;
}
namespace keplo::worktrees {
class Resolver;
}

namespace keplo::core::ports {

// The live figures of an agent's status line.
struct LiveFigures {
  std::optional<double> costUsd;
  std::optional<double> contextUsedPct;
  std::optional<int64_t> contextSize;
  std::optional<int64_t> inputTokens;
  std::optional<int64_t> outputTokens;
  Time at;
};

// A folder → its project folder (the automatic project rule); empty when
// the folder belongs to no project.
using ProjectRule = std::function<std::string(std::string_view cwd)>;
// The rule in the store's form: the project folder, and whether a project
// may be made there (whenever the rule names a folder).
inline std::function<std::pair<std::string, bool>(std::string_view)> storeRule(ProjectRule rule) {
  return [rule = std::move(rule)](std::string_view folder) {
    std::string target = rule(folder);
    return std::pair<std::string, bool>(target, !target.empty());
  };
}
// Facts of a session that may belong to the claude-mem observer.
using ObserverMatcher =
    std::function<bool(std::string_view cwd, std::string_view transcript_path, std::string_view first_prompt)>;

// A hook that waits for the user's decision on a session.
struct AwaitMark {
  std::string id;  // the hook's await id
  std::string toolName;
  Time since;
};

class SessionService {
 public:
  virtual ~SessionService() = default;

  // The event loop (hook events one at a time, liveness every 2 s, 10 s in
  // the background, hourly pruning) until ctx or the service's own context
  // ends.
  virtual void Run(const Context& ctx) = 0;
  // The file watch of live sessions until ctx ends.
  virtual void RunWatch(const Context& ctx) = 0;
  // Cancels the service's own context (a sender waiting on a full queue
  // gives up), stops its timers and waits for its own background work.
  virtual void Close() = 0;
  // Puts a hook event on the event queue (256), waiting while it is full;
  // the service's error once its own context has ended.
  virtual Error Enqueue(const agents::Event& ev) = 0;
  // Waits until every event queued so far has been handled (stored or
  // deliberately skipped); an error when ctx ends or the service closes
  // first.
  virtual Error Settle(const Context& ctx) = 0;
  // The application is in the background (fewer liveness checks).
  virtual void SetBackground(bool on) = 0;

  // Views of every stored session that belongs to a fenrow, with live state.
  virtual Result<std::vector<contract::SessionView>> ListSessions(const Context& ctx) = 0;
  // Views of the sessions that are working, pending or complete.
  virtual Result<std::vector<contract::SessionView>> ListLiveSessions(const Context& ctx) = 0;
  // The current view of one session; a missing one is an error.
  virtual Result<contract::SessionView> Get(const Context& ctx, std::string_view id) = 0;
  // The view of a stored session with the live state the service holds.
  virtual Result<contract::SessionView> View(const Context& ctx, const store::Session& s) = 0;
  // Once per database: sessions a launcher started join its fenrow.
  virtual Error AttachLaunched(const Context& ctx) = 0;
  // Adopts, creates and closes sessions by one process-scan snapshot.
  virtual Error ApplyProcesses(const Context& ctx, const ProcSnapshot& snap) = 0;
  // Stores the live figures and emits the view; an unknown session is no
  // error.
  virtual Error ObserveLive(const Context& ctx, std::string_view agent, std::string_view native_id,
                            const LiveFigures& live) = 0;
  // Drops the session's kept diffs and diff failure records.
  virtual void ForgetDiff(std::string_view id) = 0;
  // Marks the session slept at `at`, closing its row when still open; emits
  // its view when asked (the start-up recovery does not).
  virtual Error sleepAtRestore(const Context& ctx, std::string_view id, Time at, bool emit) = 0;
  // Whether the agent's own files show work that sleep must not cut
  // (sub-agents, workflows or background tasks of its current process).
  virtual Result<bool> OpenWork(const Context& ctx, std::string_view id) = 0;
  // Stores the user's keep-awake flag and emits the view.
  virtual Error SetKeepAwake(const Context& ctx, std::string_view id, bool keep) = 0;
  // Stores when the session was put to sleep (the zero time clears it) and
  // emits the view.
  virtual Error MarkSlept(const Context& ctx, std::string_view id, Time at) = 0;
  virtual Error DismissError(const Context& ctx, std::string_view id) = 0;
  virtual Error MarkSeen(const Context& ctx, std::string_view id) = 0;
  // Stores a normalised title override; whether it changed.
  virtual Result<bool> Rename(const Context& ctx, std::string_view id, std::string_view title) = 0;
  // Asks the watch loop, without blocking, to re-synchronise its watches.
  virtual void ResyncWatch() = 0;
  // Empties the service's cache of folder resolutions (after a worktree
  // change).
  virtual void ForgetResolved() = 0;

  // ---- Tiles that run agents

  // Registers the session the hub starts in a tile (a resumed row, else one
  // with the pre-assigned id, else a provisional row) and emits its view.
  virtual Result<contract::SessionView> StartManaged(const Context& ctx, const sessions::ManagedStart& m) = 0;
  // Records the pid of the tile's pty process.
  virtual void SetTilePid(std::string_view tile_id, int64_t pid) { (void)tile_id, (void)pid; }

  // The session paired with the tile, empty when none.
  virtual std::string TileOf(std::string_view tile_id) = 0;
  // Ignores the events of that process (pid, start in Unix ms) for a while:
  // the user stopped it.
  virtual void StoppedProcess(int64_t pid, int64_t start_ms) = 0;
  // The tile's process ended with the code (by_user: the user closed it).
  virtual Error PtyExited(const Context& ctx, std::string_view tile_id, int64_t exit_code, bool by_user) = 0;
  // Unbinds the session from a tile that is no longer known.
  virtual Error ForgetTile(const Context& ctx, std::string_view session_id, std::string_view tile_id) = 0;
  // One reading of an agent tile's screen (typed: input since the last one).
  virtual void PtyScreen(const Context& ctx, std::string_view tile_id, const std::vector<std::string>& rows,
                         bool typed) = 0;
  // The dialog the tile's screen shows (none: it went), from the screen
  // observer when it changes and from a prompt check that found one: the
  // tile's session shows as pending at once. Must only start work (the caller
  // may hold the tile's input lock).
  virtual void SetTileDialog(const Context& ctx, std::string_view tile_id, const std::optional<agents::Dialog>& d) = 0;
  // The agent's first-run setup is (on) or is no longer on the tile's screen.
  virtual void SetTileFirstRun(const Context& ctx, std::string_view tile_id, bool on) = 0;
  // The live controls the session's screen shows.
  virtual Error ObserveControls(const Context& ctx, std::string_view id, const store::Controls& c) = 0;
  // Whether the dialog that made the tile's session pending has left the
  // screen since the session turned pending.
  virtual bool PendingDialogGone(std::string_view tile_id) = 0;
  // When the agent's hook last reported a submitted prompt (wall time);
  // zero when never.
  virtual Time LastPrompt(std::string_view session_id) = 0;
  // The user interrupted the session's turn at `at`.
  virtual void EndInterrupted(const Context& ctx, std::string_view session_id, Time at) = 0;

  // ---- Answers to pending requests

  // A hook waits for the user's decision on the session (none: the wait
  // ended); the session's view shows the mark.
  virtual void SetAwaiting(const Context& ctx, std::string_view id, std::optional<AwaitMark> a) = 0;
  // The request was answered on the session's screen, or through its waiting
  // hook.
  virtual void PendingAnswered(const Context& ctx, std::string_view id, std::string_view request_id) = 0;
  virtual void HookAnswered(const Context& ctx, std::string_view id, std::string_view request_id) = 0;
  // Whether the stored session runs in a live tile.
  virtual bool InLiveTile(const Context& ctx, std::string_view id) = 0;
  // The status-line relay's report of model, effort and permission mode.
  virtual Error ObserveStatusline(const Context& ctx, std::string_view agent, std::string_view native_id,
                                  std::string_view model, std::string_view effort, std::string_view mode, Time at) = 0;
  // The permission mode a tile's footer shows; true when it changed.
  virtual Result<bool> ObserveTileMode(const Context& ctx, std::string_view id, std::string_view mode, Time at) = 0;

  // Diffs of the session (the records of commits, commit pages and commit
  // messages cross as their JSON until the diff subsystem declares them).
  virtual Result<contract::SessionDiff> diffNow(const Context& ctx, std::string_view id, bool emit) = 0;
  virtual Error RefreshDiff(const Context& ctx, std::string_view id) = 0;
  virtual Result<contract::SessionDiff> SetDiffScope(const Context& ctx, std::string_view id,
                                                     std::string_view scope) = 0;
  virtual Result<contract::CommitDiff> CommitDiff(const Context& ctx, std::string_view id, std::string_view root,
                                                  std::string_view commit) = 0;
  // The kept diff, a recent failure, or the diff computed now; lean: without
  // hunks (a closed session's stored lean diff when it still matches).
  virtual Result<contract::SessionDiff> LatestDiff(const Context& ctx, std::string_view id, bool lean) = 0;
  // The sessions the window shows now (their diffs refresh in the foreground).
  virtual void SetVisible(const std::vector<std::string>& ids) = 0;
  virtual Result<json::RawJson> GitCommits(const Context& ctx, std::string_view id, std::string_view repo,
                                           std::string_view cursor, int limit) = 0;
  virtual Result<json::RawJson> GitCommitDiff(const Context& ctx, std::string_view id, std::string_view repo,
                                              std::string_view hash) = 0;
  virtual Result<json::RawJson> SuggestCommitMessage(const Context& ctx, std::string_view id,
                                                     std::string_view repo) = 0;
};

// What the application knows of a folder it made as an isolated worktree.
struct IsolatedLink {
  std::string root, mainRepo, branch;
  bool fenrow = false;  // a fenrow's worktree, not one session's
};

// What the hub builds the session service with (the fields it sets; the
// others keep the service's defaults).
struct SessionServiceDeps {
  store::Store* st = nullptr;
  const Adapters* adapters = nullptr;
  contract::Emitter* bus = nullptr;
  bool withDiff = false;  // git was found: the service gets the diff engine
  std::string gitPath;    // the git executable (with withDiff)
  std::string tmp;        // the data folder's tmp (private index copies)
  std::vector<std::string> gitEnv;  // the environment git runs with
  // The merge base of a linked worktree's branch (the isolation's); none:
  // the "branch" scope shows the uncommitted changes.
  std::function<std::optional<std::pair<std::string, std::string>>(const Context& ctx, std::string_view folder)>
      BranchBase;
  LogFunc logf;
  LogFunc debugf;  // where the service notes what it leaves out
  std::function<bool(std::string_view agent)> HooksInstalled;
  // The context economy's record of a session (id, closed) as JSON, or none.
  std::function<std::optional<json::RawJson>(std::string_view id, bool closed)> Context;
  ProjectRule AutoProject;  // empty with PathOnlyAgents
  ObserverMatcher ClaudeMemObserver;
  Duration TurnEndGrace{};
  std::function<void()> ScanNow;  // triggers a process scan without waiting
  // The last screen-end label of a tile ("other" when none).
  std::function<std::string(std::string_view tile_id)> ScreenEnd;
  // Bring a tile's dialog back into view (they return at once and must not
  // call back into the service).
  std::function<void(std::string_view tile_id)> RevealDialog;
  std::function<void(std::string_view tile_id, std::string_view request_id)> RevealStuck;
  // The hub's resolver of linked worktrees (it outlives the service) and its
  // registry of isolated worktrees.
  worktrees::Resolver* Worktrees = nullptr;
  std::function<std::optional<IsolatedLink>(std::string_view folder)> Isolated;
};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // First scan (through the start gate), then rescans until ctx ends.
  virtual void Run(const Context& ctx) = 0;
  // Drops the cache of folder-to-project matches after projects changed.
  virtual void ForgetProjects() = 0;
  // Rebuilds the roots it scans from the agents' environment and the account
  // folders; new roots are scanned.
  virtual void Reconfigure() = 0;
  // The closed sessions that can be resumed (ResumeCandidate records, newest
  // first), narrowed by agent, project and search text when not empty.
  virtual Result<std::vector<json::RawJson>> ListResumable(const Context& ctx, std::string_view agent,
                                                           std::string_view project, std::string_view query) = 0;
};

struct DiscoveryDeps {
  store::Store* st = nullptr;
  const Adapters* adapters = nullptr;
  contract::Emitter* bus = nullptr;
  std::string ScratchDir;
  SessionService* Views = nullptr;
  LogFunc logf;
  std::function<void(const Context& ctx, std::function<void()> scan)> FirstScan;
  ProjectRule AutoProject;
  std::function<std::map<std::string, std::vector<std::string>>(const Context& ctx)> Accounts;
  ObserverMatcher ClaudeMemObserver;
};

// A page of past sessions.
struct HistoryFilter {
  std::string projectId, fenrowId, agent, badge;
  std::string from, to, query;
  int64_t page = 0, perPage = 0;
  std::vector<std::string> projectIds;
  bool includeRemote = false;
};
struct HistoryPage {
  std::vector<contract::SessionView> items;
  int64_t total = 0, page = 0, perPage = 0;
};

class History {
 public:
  virtual ~History() = default;
  virtual Result<HistoryPage> Query(const Context& ctx, const HistoryFilter& f) = 0;
};

// Pure helpers of the session package that the hub uses.
// The part after the first colon starts with "tile-" or "proc-".
bool IsProvisional(std::string_view session_id);

// The stand-in while the session state service is not built: lists are
// empty, a session is missing ("sessions: the session state service is not
// built"), observations are skipped and the loops wait for their context.
class UnbuiltSessionService final : public SessionService {
 public:
  explicit UnbuiltSessionService(LogFunc debug = {}) : note_("sessions", std::move(debug)) {}
  void Run(const Context& ctx) override { wait("Run", ctx); }
  void RunWatch(const Context& ctx) override { wait("RunWatch", ctx); }
  void Close() override {}
  Error Enqueue(const agents::Event&) override { return skipped("Enqueue"); }
  Error Settle(const Context&) override {
    note_.skip("Settle");
    return {};
  }
  void SetBackground(bool) override { note_.skip("SetBackground"); }
  Result<std::vector<contract::SessionView>> ListSessions(const Context&) override {
    note_.skip("ListSessions");
    return std::vector<contract::SessionView>{};
  }
  Result<std::vector<contract::SessionView>> ListLiveSessions(const Context&) override {
    note_.skip("ListLiveSessions");
    return std::vector<contract::SessionView>{};
  }
  Result<contract::SessionView> Get(const Context&, std::string_view) override { return Fail(skipped("Get")); }
  Result<contract::SessionView> View(const Context&, const store::Session&) override { return Fail(skipped("View")); }
  Error AttachLaunched(const Context&) override {
    note_.skip("AttachLaunched");
    return {};
  }
  Error ApplyProcesses(const Context&, const ProcSnapshot&) override {
    note_.skip("ApplyProcesses");
    return {};
  }
  Error ObserveLive(const Context&, std::string_view, std::string_view, const LiveFigures&) override {
    note_.skip("ObserveLive");
    return {};
  }
  void ForgetDiff(std::string_view) override { note_.skip("ForgetDiff"); }
  Error sleepAtRestore(const Context&, std::string_view, Time, bool) override { return skipped("sleepAtRestore"); }
  Result<bool> OpenWork(const Context&, std::string_view) override { return Fail(skipped("OpenWork")); }
  Error SetKeepAwake(const Context&, std::string_view, bool) override { return skipped("SetKeepAwake"); }
  Error MarkSlept(const Context&, std::string_view, Time) override { return skipped("MarkSlept"); }
  Error DismissError(const Context&, std::string_view) override { return skipped("DismissError"); }
  Error MarkSeen(const Context&, std::string_view) override { return skipped("MarkSeen"); }
  Result<bool> Rename(const Context&, std::string_view, std::string_view) override { return Fail(skipped("Rename")); }
  void ResyncWatch() override { note_.skip("ResyncWatch"); }
  void ForgetResolved() override { note_.skip("ForgetResolved"); }
  Result<contract::SessionView> StartManaged(const Context&, const sessions::ManagedStart&) override {
    return Fail(skipped("StartManaged"));
  }
  void SetTilePid(std::string_view, int64_t) override { note_.skip("SetTilePid"); }
  std::string TileOf(std::string_view) override {
    note_.skip("TileOf");
    return "";
  }
  void StoppedProcess(int64_t, int64_t) override { note_.skip("StoppedProcess"); }
  Error PtyExited(const Context&, std::string_view, int64_t, bool) override {
    note_.skip("PtyExited");
    return {};
  }
  Error ForgetTile(const Context&, std::string_view, std::string_view) override {
    note_.skip("ForgetTile");
    return {};
  }
  void PtyScreen(const Context&, std::string_view, const std::vector<std::string>&, bool) override {
    note_.skip("PtyScreen");
  }
  void SetTileDialog(const Context&, std::string_view, const std::optional<agents::Dialog>&) override {
    note_.skip("SetTileDialog");
  }
  void SetTileFirstRun(const Context&, std::string_view, bool) override { note_.skip("SetTileFirstRun"); }
  Error ObserveControls(const Context&, std::string_view, const store::Controls&) override {
    return skipped("ObserveControls");
  }
  bool PendingDialogGone(std::string_view) override {
    note_.skip("PendingDialogGone");
    return false;
  }
  Time LastPrompt(std::string_view) override {
    note_.skip("LastPrompt");
    return {};
  }
  void EndInterrupted(const Context&, std::string_view, Time) override { note_.skip("EndInterrupted"); }
  void SetAwaiting(const Context&, std::string_view, std::optional<AwaitMark>) override { note_.skip("SetAwaiting"); }
  void PendingAnswered(const Context&, std::string_view, std::string_view) override { note_.skip("PendingAnswered"); }
  void HookAnswered(const Context&, std::string_view, std::string_view) override { note_.skip("HookAnswered"); }
  bool InLiveTile(const Context&, std::string_view) override {
    note_.skip("InLiveTile");
    return false;
  }
  Error ObserveStatusline(const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
                          std::string_view, Time) override {
    return skipped("ObserveStatusline");
  }
  Result<bool> ObserveTileMode(const Context&, std::string_view, std::string_view, Time) override {
    return Fail(skipped("ObserveTileMode"));
  }
  Result<contract::SessionDiff> diffNow(const Context&, std::string_view, bool) override {
    return Fail(skipped("diffNow"));
  }
  Error RefreshDiff(const Context&, std::string_view) override { return skipped("RefreshDiff"); }
  Result<contract::SessionDiff> SetDiffScope(const Context&, std::string_view, std::string_view) override {
    return Fail(skipped("SetDiffScope"));
  }
  Result<contract::CommitDiff> CommitDiff(const Context&, std::string_view, std::string_view,
                                          std::string_view) override {
    return Fail(skipped("CommitDiff"));
  }
  Result<contract::SessionDiff> LatestDiff(const Context&, std::string_view, bool) override {
    return Fail(skipped("LatestDiff"));
  }
  void SetVisible(const std::vector<std::string>&) override { note_.skip("SetVisible"); }
  Result<json::RawJson> GitCommits(const Context&, std::string_view, std::string_view, std::string_view,
                                   int) override {
    return Fail(skipped("GitCommits"));
  }
  Result<json::RawJson> GitCommitDiff(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Fail(skipped("GitCommitDiff"));
  }
  Result<json::RawJson> SuggestCommitMessage(const Context&, std::string_view, std::string_view) override {
    return Fail(skipped("SuggestCommitMessage"));
  }

  // "sessions: the session state service is not built": what the stand-in
  // answers where a session would be needed.
  static const Error kMissing;

 private:
  Error skipped(std::string_view what) {
    note_.skip(what);
    return kMissing;
  }
  void wait(std::string_view what, const Context& ctx) {
    note_.skip(what);
    ctx.Done().Wait();
  }
  UnbuiltNote note_;
};

class UnbuiltDiscovery final : public Discovery {
 public:
  explicit UnbuiltDiscovery(LogFunc debug = {}) : note_("discovery", std::move(debug)) {}
  void Run(const Context& ctx) override {
    note_.skip("Run");
    ctx.Done().Wait();
  }
  void ForgetProjects() override { note_.skip("ForgetProjects"); }
  void Reconfigure() override { note_.skip("Reconfigure"); }
  Result<std::vector<json::RawJson>> ListResumable(const Context&, std::string_view, std::string_view,
                                                   std::string_view) override {
    note_.skip("ListResumable");
    return Fail(Errorf("not_implemented: discovery is not available"));
  }

 private:
  UnbuiltNote note_;
};

// The history of past sessions: an empty page.
class UnbuiltHistory final : public History {
 public:
  explicit UnbuiltHistory(LogFunc debug = {}) : note_("history", std::move(debug)) {}
  Result<HistoryPage> Query(const Context&, const HistoryFilter& f) override {
    note_.skip("Query");
    return HistoryPage{.items = {}, .total = 0, .page = f.page, .perPage = f.perPage};
  }

 private:
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
