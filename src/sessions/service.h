// The session state service: the one owner of every agent session's live
// status. Hook events reach it through `Enqueue` and are folded, one at a
// time by the event loop `Run`, into the stored session rows (status, source,
// pending kind, usage, controls, fenrow membership); every change ends in the
// page event "session:update" with the session's whole view. Between events
// the loop checks the liveness of open sessions and prunes old hook events
// and usage messages. Managed sessions (started by the application in a
// terminal tile) are registered with `StartManaged` under provisional ids
// until the agent reports its own; the page's lists, user actions, controls
// and live figures go through the service too, so that every view carries the
// live state the service keeps.
//
// Threads and locks. `mu_` guards every table of the service (tiles,
// liveness, since times, details, dialogs, awaits, answers, held turn ends,
// prompts, launcher lookups, stopped processes, ...). Every public operation
// takes it for its whole run unless its comment says otherwise; the private
// operations whose names end in `Locked` take a `Held` proof that the caller
// holds it (the mutex is not recursive). Store calls and emissions happen
// under `mu_`: an Emitter, the Ancestors and IsDescendant options, and the
// adapters' transcript readers called under it must never call back into the
// service. Adapter calls that may read files or processes for long (the
// liveness probe, the transcript warm-up) run without `mu_`. `projMu_`
// guards the project-folder cache alone; nothing is taken while it is held.
// The event queue has its own lock (the mailbox), never held with `mu_`.
//
// Process scans (ApplyProcesses) warm the adapters' transcript caches
// without `mu_`, then apply the whole scan under it, store calls and
// emissions included; the liveness check lists and applies under `mu_` and
// asks the adapters between, without it.
//
// Timers (the liveness tick, the held turn ends, the screen re-checks) run
// on the program's one timer thread and only post to the loop's mailbox;
// the loop runs their work, taking `mu_` like any caller and checking that it
// is still current. `Close` cancels the service's context, stops every held
// turn end and waits for the background baseline tasks; the destructor
// closes too, and a timer firing late posts into a mailbox no loop reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/agents.h"
#include "agents/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/time.h"
#include "json/record.h"
#include "core/contract/diff.h"
#include "diff/debounce.h"
#include "diff/engine.h"
#include "diff/slots.h"
#include "procscan/snapshot.h"
#include "base/logtoken.h"
#include "sessions/diffs.h"
#include "sessions/sidework.h"
#include "sessions/view.h"
#include "sessions/watch.h"
#include "store/projects.h"
#include "store/session.h"
#include "worktrees/resolve.h"

namespace keplo::agents {
struct Event;
class ActivitySource;
}
namespace keplo::store {
class Store;
}

namespace keplo::sessions {

// The session id: the agent id, a colon and the agent's own session id.
std::string SessionID(std::string_view agent, std::string_view native_id);

// Returns true iff the id's part after its first colon begins with "tile-"
// (a managed start whose agent has not reported yet) or "proc-" (a process
// seen only by a scan). An id without a colon is never provisional.
bool IsProvisional(std::string_view id);

// A title the user typed, made fit to show: control and format characters
// and U+FFFD become blanks, runs of white space one blank, the ends trimmed.
// More than 120 characters is the error "title longer than 120 characters".
Result<std::string> NormalizeTitle(std::string_view title);

// The kind of a waiting tool call by its exact name: "question", "plan" or
// "approval".
std::string kindOfTool(std::string_view tool_name);

// Returns true iff an event leaves an approval dialog standing: anything but
// "UserPromptSubmit" and "SessionStart" (in any letter case).
bool holdsApproval(const agents::Event& ev);
// Returns true iff an event leaves a question standing: not for a prompt or a
// session start; for a post-tool-use event only when another (approval-kind)
// tool finished.
bool holdsQuestion(const agents::Event& ev);
// holdsApproval for an "approval" dialog, holdsQuestion for a "question"
// dialog, false for any other kind.
bool holdsDialog(std::string_view dialog_kind, const agents::Event& ev);
// Returns true iff the hook event may have changed the session's files.
bool refreshesDiff(std::string_view native_event, const std::optional<std::string>& tool_name);
// Returns true iff one folder lies inside the other or they are equal, both
// cleaned lexically; false when either is empty.
bool nestedDirs(std::string_view a, std::string_view b);
// One observation merged into stored controls: a newer observation (nothing
// stored yet, or not before the stored time) replaces what it carries, an
// older one fills only empty values; ultracode only from "launch" and "tui",
// remote control only from "tui". The merged controls and whether they
// changed; unchanged values keep the stored source and time.
std::pair<store::Controls, bool> mergeControls(const store::Controls& stored, const store::Controls& obs);
// Whether the detector finds a dialog on the screen: for each row from the
// bottom up that is not blank (escape sequences and white space removed),
// the rows from the top down to it are fed to the detector; the first
// acceptance answers true. So blank rows under a dialog never hide it, and
// a dialog above later output is still found.
bool dialogOnScreen(agents::PendingDetector& det, const std::vector<std::string>& rows);

// The native id of a process a scan attributed no session to:
// "proc-<pid>-<start in Unix ms>".
std::string ProcessPlaceholderID(int64_t pid, int64_t create_time);
// The session id of a process outside the tiles: its agent, a colon and the
// native id the scan found, else the process placeholder.
std::string processSessionID(const procscan::Match& m);
// For each agent process (by pid), the number of agent processes started
// through a shell by it (shell agents); for Claude Code only through the
// shell of its own shell commands (a command line naming "shell-snapshots/").
std::map<int, int64_t> shellAgentCounts(const procscan::Snapshot& snap);
// "working" or "complete" for a session known from its process, from the
// newest change of its files, its turn and its side work.
std::string processStatus(Time now, Time activity, const agents::Turn& turn, const agentFiles& f);
// A time in the phase log: UTC "HH:MM:SS.mmm", "-" for the zero time.
std::string phaseClock(Time t);

// Where the service's page events go: the hub's event bus, which hands them
// on to the page. Called with the service's lock held, from any thread that
// changed a session: an implementation must not call back into the service.
class Emitter {
 public:
  virtual ~Emitter();
  // "session:update".
  virtual void Emit(std::string_view name, const SessionView& view) = 0;
  // "session:remove".
  virtual void Emit(std::string_view name, const SessionRemoved& removed) = 0;
  // "session:activity".
  virtual void Emit(std::string_view name, const SessionActivity& activity) = 0;
  // "diff:update". Called with none of the service's locks held.
  virtual void Emit(std::string_view name, const contract::SessionDiff& diff) = 0;
};

// The merge base of a linked worktree's branch with the branch it left, and
// that commit's tree.
struct MergeBase {
  std::string Commit;
  std::string Tree;
};

// What the application knows of a folder it made as an isolated worktree.
struct IsolatedLink {
  std::string Root;
  std::string MainRepo;
  std::string Branch;
  bool Fenrow = false;  // the worktree belongs to a fenrow, not to one session
};

// The request of a managed start: a session the application starts in a tile.
struct ManagedStart {
  std::string TileID;         // required
  agents::ID Agent;           // required
  int64_t PtyPid = 0;         // the tile's pty child when already known (else SetTilePid later)
  std::string PreassignedID;  // the agent's own session id chosen up front
  std::string ResumeOf;       // an existing session this tile resumes or continues
  bool Adopt = false;         // the user takes the session over into a tile
  std::string ProjectID;
  std::string Cwd;
  std::string FenrowID;  // empty: none asked
  std::string Model;
  std::string ForkedFrom;
  std::string Effort;
  std::string PermissionMode;
  bool Ultracode = false;
  store::Instructions Instructions;  // filled only when method and hash are known
  std::string Account;               // empty: the default account
};

// Collaborators and settings. Empty fields get the defaults noted.
struct Options {
  // The diff engine (its other abilities are looked up on the same object);
  // none: no baselines are taken and every diff is unavailable ("not_git").
  std::shared_ptr<diff::DiffService> Diff;
  // Base delay of the diff debouncer per working folder (750 ms when zero or negative).
  Duration DiffDebounce{0};
  // The merge base of a linked worktree's branch for the "branch" scope;
  // none (or no answer): the scope shows the uncommitted changes.
  std::function<std::optional<MergeBase>(const Context& ctx, std::string_view folder)> BranchBase;
  // The environment (the home folder of repository labels); none: the process's.
  GetenvFunc Getenv;
  // Whether process pid descends from ancestor (pairing a tile by its tile
  // id); none: the process tree of /proc (ptyx).
  std::function<bool(int64_t pid, int64_t ancestor)> IsDescendant;
  // The parent chain of a process, nearest first; none: the process tree of /proc (ptyx).
  std::function<std::vector<int64_t>(int64_t pid)> Ancestors;
  // The log; none: nothing is logged.
  LogFunc Logf;
  // Capacity of the hook-event queue (256 when zero or negative).
  int QueueSize = 0;
  // Whether the agent's hooks are installed; none: they count as not installed.
  // Called under the service's lock.
  std::function<bool(std::string_view agent)> HooksInstalled;
  // The context economy's view of a session (session id, closed), or none.
  std::function<std::optional<json::RawJson>(std::string_view id, bool closed)> Context;
  // The outcome of the session's last turn, or none.
  std::function<std::optional<json::RawJson>(const store::Session& s)> Outcome;
  // How a tile's screen ends, one word ("scrolled": the view is scrolled back),
  // for the pending log; none: "other". The three callbacks below run under
  // the service's lock while a view is built: they must not call back into
  // the service.
  std::function<std::string(std::string_view tile_id)> ScreenEnd;
  // Brings a tile whose dialog is scrolled out of view back into view.
  std::function<void(std::string_view tile_id)> RevealDialog;
  // Brings a tile whose pending request shows no dialog into view.
  std::function<void(std::string_view tile_id, std::string_view request_id)> RevealStuck;
  // How long a turn's end is held back: 2 s when exactly zero; negative: no hold.
  Duration TurnEndGrace{0};
  // Asks the process scanner for a scan at once.
  std::function<void()> ScanNow;
  // Maps a working folder to its project folder for hook events; none: the folder itself.
  store::ProjectRule AutoProject;
  // Whether a Claude Code session (working folder, transcript, first prompt)
  // is a memory plugin's observer session, whose events are ignored.
  std::function<bool(std::string_view cwd, std::string_view transcript, std::string_view prompt)> ClaudeMemObserver;
  // The resolver of linked worktrees (shared with the caller, who empties it
  // after worktree changes); none: one of the service's own (15 s entries).
  // Must outlive the service.
  worktrees::Resolver* Worktrees = nullptr;
  // The application's own isolated worktree holding a folder, if any.
  std::function<std::optional<IsolatedLink>(std::string_view folder)> Isolated;
  // Makes the session file watch's watcher; none: inotify.
  fswatch::Factory NewWatcher;
};

class Service {
 public:
  // Builds the service; it never fails. reg is the adapter table (null: the
  // package registry); em may be null (nothing is emitted); clock null: the
  // real clock. The store must outlive the service.
  Service(store::Store* st, const agents::Registry* reg, std::shared_ptr<Emitter> em,
          std::shared_ptr<const Clock> clock, Options opts);
  // Closes the service.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Event loop (service.cpp) ----

  // Queues one hook event, waiting while the queue is full; after Close the
  // event is dropped at once.
  void Enqueue(agents::Event ev);
  // Waits until every event queued before the call has been handled (its
  // store writes done, or the event deliberately skipped). An error when ctx
  // ends first or the service is closed (queued events are then dropped).
  Error Settle(const Context& ctx);
  // The event loop: handles queued events one at a time, checks liveness
  // every 2 s (10 s in the background) and prunes hourly. Returns the error
  // of whichever context ended: ctx's or the service's own (after Close).
  Error Run(const Context& ctx);
  // Stops the service: Enqueue and Run return, held turn ends are dropped,
  // background baselines are waited for. Safe to call more than once.
  void Close();
  // Whether the application is in the background (slower liveness ticks).
  void SetBackground(bool on);

  // ---- Hook events (event.cpp) ----

  // Folds one hook event into its session. Called by the loop only.
  Error HandleEvent(const Context& ctx, const agents::Event& ev);
  // Folds queued events in their order, as HandleEvent does each, with the
  // store's writes of all of them in one transaction (Store::Batch) and the
  // page's events sent once it has committed. Each event's error, in order.
  std::vector<Error> HandleEvents(const Context& ctx, std::span<const agents::Event> events);
  // Ignores the events of that process (pid, start in Unix ms, 0 = unknown)
  // for 2 minutes: the user stopped it.
  void StoppedProcess(int64_t pid, int64_t create_time);

  // ---- Managed sessions and tiles (managed.cpp, tiles.cpp) ----

  // Registers a session the application starts in a tile and emits its view.
  Result<SessionView> StartManaged(const Context& ctx, const ManagedStart& m);
  // The session bound to the tile (the real one once the agent reported,
  // else the tile's provisional record); empty for an unknown tile.
  std::string TileOf(std::string_view tile_id);
  // The real session paired with the tile; empty until the agent reports.
  std::string TileSession(std::string_view tile_id);
  // Records the pid of the tile's pty child.
  void SetTilePid(std::string_view tile_id, int64_t pid);
  // Deletes a provisional row whose tile is gone and emits "session:remove".
  Error DropProvisional(const Context& ctx, std::string_view id);
  // The hub dropped a tile: a provisional session goes, a real one is
  // unbound from the tile when the tile is no longer registered.
  Error ForgetTile(const Context& ctx, std::string_view session_id, std::string_view tile_id);
  // The view of a row the caller already holds, with the live state.
  Result<SessionView> View(const Context& ctx, const store::Session& s);
  // The time of the session's last prompt the agent reported (zero: none).
  Time LastPrompt(std::string_view session_id);
  // Records a tile that runs an agent (any record of that id is replaced).
  void RegisterTile(std::string_view tile_id, std::string_view agent, int64_t pty_pid, std::string_view preassigned);
  // The live tile of a session: the tile paired with it, or an unpaired tile
  // whose provisional record it is. A closed session that still runs there is
  // reopened ("complete", no end time, not closed by the user) and emitted.
  // None when no tile runs the session.
  std::optional<std::string> LiveTileOf(const Context& ctx, std::string_view id);
  // The tile's process ended with the exit code (by_user: the user closed
  // the tile): the tile is forgotten, its fenrow kept for late events, and
  // its session closed with the code and emitted. An unknown tile or a
  // missing row is no error; other store failures are returned.
  Error PtyExited(const Context& ctx, std::string_view tile_id, int64_t exit_code, bool by_user);

  // ---- Screen observations of pending dialogs (ptyscreen.cpp) ----

  // One reading of an agent tile's screen (rows top first; typed: the page
  // wrote input since the last reading). For agents whose approvals show
  // only on the screen, a dialog raises the tile's session to "pending"
  // (source "pty", kind "approval"); the status before comes back once the
  // dialog has been gone for 2 s, or at once when the user types.
  void PtyScreen(const Context& ctx, std::string_view tile_id, const std::vector<std::string>& rows, bool typed);

  // ---- Launchers (launcher.cpp) ----

  // Once per database: puts recent Codex sessions that a Codex tool call of
  // another session started into that session's fenrow. The number attached.
  int AttachLaunched(const Context& ctx);

  // ---- Lists and user actions (lists.cpp) ----

  // Every session with a fenrow membership (archived ones too), newest first.
  Result<std::vector<SessionView>> ListSessions(const Context& ctx);
  // Every session that is not closed, newest first.
  Result<std::vector<SessionView>> ListLiveSessions(const Context& ctx);
  // One session's view; a missing one wraps store::ErrNotFound.
  Result<SessionView> Get(const Context& ctx, std::string_view id);
  // Marks the session seen (emits only when it was not).
  Error MarkSeen(const Context& ctx, std::string_view id);
  // Sets the user's title (empty: none); true when it changed.
  Result<bool> Rename(const Context& ctx, std::string_view id, std::string_view title);
  // Clears an error badge; nothing for any other badge.
  Error DismissError(const Context& ctx, std::string_view id);

  // ---- Worktrees of sessions (fenrow.cpp) ----

  // Empties the worktree resolver's cache (after a worktree change).
  void ForgetWorktrees();

  // ---- Sleep bookkeeping (sleep.cpp) ----

  // Whether the agent's own files show work that sleep must not cut:
  // sub-agents or workflows still running since the agent's process started,
  // or background tasks left unfinished. Asks the adapter's readers under
  // the lock. Errors: "sessions: %s: %w" (row unreadable), "sessions: %s has
  // no native id", "sessions: no adapter for %s".
  Result<bool> OpenWork(const Context& ctx, std::string_view id);
  // Stores the user's keep-awake flag and emits the view.
  Error SetKeepAwake(const Context& ctx, std::string_view id, bool keep);
  // Stores when the session was put to sleep (the zero time clears it) and
  // emits the view.
  Error MarkSlept(const Context& ctx, std::string_view id, Time at);
  // A session left asleep at a restore: an open row is closed (closed by the
  // user, exit code 0, ended at `at`), then marked slept at `at`; a closed
  // row keeps its status and is only marked. SleepAtRestore emits the view,
  // SleepAtRecover (the start-up recovery) emits nothing.
  Error SleepAtRestore(const Context& ctx, std::string_view id, Time at);
  Error SleepAtRecover(const Context& ctx, std::string_view id, Time at);
  Error sleepAtRestore(const Context& ctx, std::string_view id, Time at, bool emit);

  // ---- Interrupted turns (interrupt.cpp) ----

  // The tile's screen showed that the user interrupted the session's turn at `at`.
  void EndInterrupted(const Context& ctx, std::string_view id, Time at);

  // ---- Controls and live figures (controls.cpp) ----

  // Merges one observation of the session's controls (its Source and At say
  // who saw it when) and emits the view when they changed. An unknown
  // session is no error.
  Error ObserveControls(const Context& ctx, std::string_view id, const store::Controls& obs);
  // The permission mode shown in a tile's footer; true when it changed.
  Result<bool> ObserveTileMode(const Context& ctx, std::string_view id, std::string_view mode, Time at);
  // The status-line relay's report of model, effort and mode. Takes the lock
  // only inside ObserveControls.
  Error ObserveStatusline(const Context& ctx, std::string_view agent, std::string_view native_id,
                          std::string_view model, std::string_view effort, std::string_view mode, Time at);
  // The relay's live figures (their time in figures.At).
  Error ObserveLive(const Context& ctx, std::string_view agent, std::string_view native_id, const store::Live& figures);
  // Emits the session's current view (for changes made outside the service).
  void EmitView(const Context& ctx, std::string_view id);

  // ---- Pending requests (pending.cpp) and answers (answered.cpp) ----

  // The dialog the tile's screen shows now (none: it vanished), reported
  // whenever it changes: a dialog makes the tile's session pending with the
  // source "pty" and its vanishing restores the status it interrupted, or
  // applies an answer noted for the session. Unknown tiles are ignored.
  void SetTileDialog(const Context& ctx, std::string_view tile_id, std::optional<agents::Dialog> d);
  // Whether the tile's screen shows the agent's first-run setup.
  void SetTileFirstRun(const Context& ctx, std::string_view tile_id, bool on);
  // Whether the dialog that keeps the tile's session pending has vanished
  // from the screen after the session's current status began.
  bool PendingDialogGone(std::string_view tile_id);
  // The dialog recorded for the tile; none when none is shown.
  std::optional<agents::Dialog> TileDialog(std::string_view tile_id);
  // A hook waits for the user's decision on the session (none: the wait
  // ended); emits the session's view.
  void SetAwaiting(const Context& ctx, std::string_view id, std::optional<Await> a);
  // The hook waiting on the session, if any.
  std::optional<Await> Awaiting(std::string_view id);
  // The page answered the request by driving the session's tile: the answer
  // is applied at once, or when the screen reports the dialog gone within
  // 15 s. A session outside the live tiles is left alone.
  void PendingAnswered(const Context& ctx, std::string_view id, std::string_view request_id);
  // The page answered the request through the waiting hook: applied at once.
  void HookAnswered(const Context& ctx, std::string_view id, std::string_view request_id);

  // ---- Process scans (procs.cpp) ----

  // Applies one process scan: sessions of agent processes outside the tiles
  // are created (when their folder belongs to a project), updated with their
  // process and status from their files, or closed when their process went;
  // placeholders of unnamed processes are replaced once a scan names their
  // session; tile sessions get their turn and side work, and a tile of an
  // agent without hooks learns its real session. Failures are logged.
  void ApplyProcesses(const Context& ctx, const procscan::Snapshot& snap);

  // ---- Session file watch (watch.cpp) ----

  // Watches the activity files of the most recently active live sessions and
  // rereads a session shortly after one of them changes, until ctx or the
  // service's context ends; returns at once when no watcher can be made.
  void RunWatch(const Context& ctx);
  // Asks the watch to reread every watched session (after a wake from sleep).
  void ResyncWatch();
  // Rereads the session from its activity files, emits its view when that
  // changed anything, and emits "session:activity" unless the row is closed
  // or unreadable.
  void Activity(const Context& ctx, std::string_view id);

  // ---- Liveness (liveness.cpp) ----

  // Checks every open session outside the tiles and closes the dead ones:
  // first against the last process scan, else by asking the adapter (without
  // the lock).
  void CheckLiveness(const Context& ctx);

  // ---- Diffs (diffreq.cpp, diffrefresh.cpp, leandiff.cpp) ----
  //
  // Diff locks: `diffMu_` guards every diff map below (pending sets, visible
  // sessions, batches, flights, kept diffs, failures, scopes) and is held
  // only for map work, never across git, the store, the debouncer or the
  // emitter, and never with the slot pool's lock. Order: `mu_`, then
  // `diffMu_`; then `repos_.mu` (a leaf). A computation takes a diff slot
  // before a repository's lock and holds that lock for all its git work on
  // that repository.

  // The session's diff now, without emission; concurrent callers of one
  // session and scope share one computation.
  Result<contract::SessionDiff> GetDiff(const Context& ctx, std::string_view id);
  // The session's diff computed now (emit: also sent as "diff:update"),
  // shared with a computation of the same scope already running and batched
  // with the other callers of its working folder.
  Result<contract::SessionDiff> diffNow(const Context& ctx, std::string_view id, bool emit);
  // Changes the session's scope ("session", "baseline", "branch",
  // "uncommitted"; anything else wraps store::ErrInvalid) and returns the
  // diff in it, sent as "diff:update".
  Result<contract::SessionDiff> SetDiffScope(const Context& ctx, std::string_view id, std::string_view scope);
  // The kept diff; else a failure of the last 60 s in the current scope
  // (unless a refresh is pending); else diffNow without emission.
  Result<contract::SessionDiff> LatestDiff(const Context& ctx, std::string_view id);
  // LatestDiff without hunks; a closed session's stored lean diff when its
  // stamp and scope still match and nothing is kept in memory.
  Result<contract::SessionDiff> LatestLeanDiff(const Context& ctx, std::string_view id);
  // One commit's diff in one of the repositories of the session's diff.
  Result<contract::CommitDiff> CommitDiff(const Context& ctx, std::string_view id, std::string_view root,
                                          std::string_view commit);
  // Drops the session's kept diff and failure (its scope stays).
  void ForgetDiff(std::string_view id);
  // Recomputes the session's diff in the background (sent as "diff:update");
  // returns at once. An unknown session wraps store::ErrNotFound.
  Error RefreshDiff(const Context& ctx, std::string_view id);
  // The sessions the window shows now (refreshed in the foreground).
  void SetVisible(const std::vector<std::string>& ids);

 private:
  friend struct ServicePeer;  // tests

  // Proof that the caller holds mu_: made only from a lock on it.
  class Held {
   public:
    explicit Held(const std::unique_lock<std::mutex>& lk) { (void)lk; }
  };

  // The service's record of one agent tile.
  struct tile {
    std::string id;
    agents::ID agent;
    int64_t ptyPid = 0;
    std::string preassigned;  // the session id given up front
    std::string sessionID;    // the real session bound to the tile; empty until reported
    std::string record;       // the row that stands for the tile
    int64_t agentPID = 0;
    Time started;
    bool ended = false;  // the agent ended its session while the tile lives
  };

  // The screen observation of one tile (ptyscreen.cpp).
  struct ptyState {
    std::unique_ptr<agents::PendingDetector> det;  // the adapter's detector for this tile
    bool pending = false;  // this state raised the session and has not cleared it
    bool armed = true;     // a dialog on the screen may raise the session
    Time absentSince;      // when the dialog was first seen gone while pending
    Timer timer;           // the 2 s re-check
  };

  // A request the user answered from the application.
  struct answeredPending {
    std::string id;
    Time at;
    bool done = false;
  };

  // The pending log of one session: the request it is about, the last line
  // logged and the number of lines logged for that request.
  struct pendingLogged {
    std::string id;
    std::string line;
    int n = 0;
  };

  // The last applied process scan.
  struct procState {
    Time at;                                               // zero until the first scan was applied
    std::map<std::string, procscan::Match> bySID;          // processes outside the tiles by session id
    std::map<procscan::ProcKey, std::string> byKey;        // the same by process identity
    std::map<std::string, bool> hooks;                     // agent -> hooks installed at that scan
    std::map<std::string, int64_t> shellAgents;            // session id -> shell agents counted
    std::map<std::string, int64_t> detachedAgents;         // session id -> of which detached
  };

  // One held turn end.
  struct settle {
    Timer timer;
    bool resetSeen = false;
    Time since;  // the since time before the turn ended
    Time ended;  // the since time set at the turn's end
  };

  struct stoppedProc {
    int64_t pid = 0;
    int64_t createTime = 0;
    friend auto operator<=>(const stoppedProc&, const stoppedProc&) = default;
  };

  struct Mailbox;  // the event queue, the tick mark and posted work (service.cpp)

  // ---- service.cpp
  void prune(const Context& ctx);
  Timer armTick();
  // A timer function that posts job to the loop's mailbox and returns at
  // once: timers run on the program's one timer thread and must not wait
  // for the service's lock or the store there.
  std::function<void()> poster(std::function<void()> job);
  // Runs the oldest posted job on the caller's thread; false when none waits.
  bool runPosted();
  void stopSettling();
  agents::AdapterPtr adapterFor(std::string_view agent) const;
  Time now() const { return clock_->Now(); }
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    Logf(opts_.Logf, format, args...);
  }

  // ---- event.cpp
  // An event after the steps that run without mu_: its session, its encoded
  // form and what the adapter said of the agent's liveness; or its refusal
  // (err), or nothing to do (done).
  struct preparedEvent {
    const agents::Event* ev = nullptr;
    std::string key;
    std::string payload;
    agents::LivenessResult probed;
    Error err;
    bool done = false;
  };
  preparedEvent prepareEvent(const Context& ctx, const agents::Event& ev);
  Error applyEventLocked(Held, const Context& ctx, const preparedEvent& p);
  // What one event's fold carries from step to step.
  struct eventFold {
    const agents::Event& ev;
    const std::string& key;
    Time now;
    store::Session row;
    bool isNew = false;
    tile* t = nullptr;
    bool bound = false;  // the event claimed its tile
    std::string provisional;
    std::optional<store::Controls> provisionalControls;
    statusFields before;
    bool older = false;    // observed before the last event the row holds
    bool applies = false;  // its signal changes the status
    std::optional<agents::Dialog> held;
    bool heldPlan = false;
    bool keptPending = false;
    bool clearSeen = false;
  };
  Result<bool> beginEventLocked(Held, const Context& ctx, const preparedEvent& p, eventFold& f);
  void adoptTileLocked(Held, const Context& ctx, eventFold& f);
  bool placeEventLocked(Held, const Context& ctx, eventFold& f);
  void holdPendingLocked(Held, eventFold& f, std::string_view signal, bool kept_question);
  void foldStatusLocked(Held, eventFold& f, const agents::LivenessResult& probed);
  Error storeEventLocked(Held, const Context& ctx, eventFold& f);
  Error followEventLocked(Held, const Context& ctx, eventFold& f);
  bool stoppedLocked(Held, const agents::Event& ev);
  void logHookTransition(std::string_view key, const tile* t, std::string_view old_status, std::string_view new_status,
                         bool held, const agents::Event& ev);
  Error addEventUsage(Held, const Context& ctx, std::string_view key, const agents::Event& ev);
  void warm(std::string_view agent, const agents::KnownSession& k);

  // ---- settle.cpp
  bool settleLocked(Held, const std::string& key, bool ended, bool reset_seen, Time prev_since,
                    const statusFields& fields);
  void settleTurn(const std::string& key, const std::shared_ptr<settle>& hold);

  // ---- emit.cpp
  Error emitLocked(Held, const Context& ctx, std::string_view id);
  Result<SessionView> viewLocked(Held, const Context& ctx, std::string_view id);
  SessionView toViewLocked(Held, const store::Session& row, const statusFields& f);
  liveExtras extrasLocked(Held, const store::Session& row);
  void markNoPlanFileLocked(Held, std::optional<PendingRequest>& pending, const store::Session& row);
  void emitRemoved(Held, std::string_view id, std::optional<std::string> replaced_by);
  std::string projectPath(const Context& ctx, std::string_view project_id);
  agents::KnownSession knownLocked(Held, const Context& ctx, const store::SessionRecord& row);

  // ---- managed.cpp
  Error replaceProvisional(Held, const Context& ctx, std::string_view old_id, std::string_view new_id);
  Error carryInstructions(Held, const Context& ctx, std::string_view old_id, std::string_view new_id);
  Error carryTitle(Held, const Context& ctx, std::string_view old_id, std::string_view new_id);
  Error carryAccount(Held, const Context& ctx, std::string_view old_id, std::string_view new_id);

  // ---- tiles.cpp
  // The tile of a hook event and whether it was bound just now.
  std::pair<tile*, bool> pairTile(Held, const Context& ctx, const std::string& key, const agents::Event& ev);
  void bind(Held, const Context& ctx, tile& t, const std::string& key, const agents::Event& ev);
  void unbindSession(Held, const Context& ctx, std::string_view id, std::string_view tile_id);
  void closeEndedLocked(Held, const Context& ctx, std::string_view id);
  std::string tileFenrowLocked(Held, const Context& ctx, const tile& t);
  bool liveTileLocked(Held, std::string_view id) const;
  bool isDescendant(int64_t pid, int64_t ancestor) const;

  // ---- ptyscreen.cpp
  void ptyRecheck(const std::string& tile_id, Time armed);
  void clearPtyPending(Held, const Context& ctx, const std::string& tile_id, ptyState& st, bool rearm);
  void dropPtyLocked(Held, const std::string& tile_id);
  void stopPtyTimers();

  // ---- fenrow.cpp
  Error assignFenrowLocked(Held, const Context& ctx, std::string_view given, const store::Session& row,
                           const agents::Event& ev);
  // Puts a session bound for the default fenrow or "ungrouped" into the
  // fenrow whose sessions work in its worktree; whether it placed it.
  bool joinWorktreeFenrowLocked(Held, const Context& ctx, std::string_view given, const store::Session& row,
                                const agents::Event& ev);
  // The fenrow whose sessions work in the linked worktree the session works
  // in (its folder, else its project's); empty when none.
  std::string worktreeFenrowLocked(Held, const Context& ctx, std::string_view id, std::string_view project_id,
                                   std::string_view cwd);
  // The session's linked worktree for its view: the id of the main
  // repository's project (empty when none could be stored) and the worktree.
  std::pair<std::string, std::optional<WorktreeRef>> worktreeLocked(Held, const store::Session& row);
  bool assignByWorktreeLocked(Held, const Context& ctx, std::string_view id, std::string_view fenrow);

  // ---- launcher.cpp
  std::pair<std::string, std::string> launcherFenrowLocked(Held, const Context& ctx, std::string_view id, int64_t pid);
  std::pair<std::string, std::string> toolLauncherFenrowLocked(Held, const Context& ctx, const store::Session& row);
  bool assignLauncherLocked(Held, const Context& ctx, int64_t pid, const store::Session& row);
  bool joinLauncherFenrowLocked(Held, const Context& ctx, std::string_view given, const store::Session& row,
                                const agents::Event& ev);
  bool retryLauncherLocked(Held, const Context& ctx, int64_t pid, Time now, const store::Session& row);
  void noteLauncherPendingLocked(Held, const std::string& id, Time at);
  std::vector<int64_t> ancestors(int64_t pid) const;

  // ---- interrupt.cpp
  void notePromptLocked(Held, const std::string& id, const agents::Event& ev);
  bool endInterruptedLocked(Held, const Context& ctx, const std::string& id,
                            const std::optional<agents::Detail>& detail);
  bool interruptLocked(Held, const Context& ctx, const std::string& id, Time at, std::string_view source);

  // ---- controls.cpp
  Result<bool> observeControlsLocked(Held, const Context& ctx, std::string_view id, const store::Controls& obs);

  // ---- pending.cpp
  std::optional<agents::Detail> detailOf(Held, const Context& ctx, const store::Session& row);
  bool setDetailLocked(Held, const Context& ctx, const std::string& id, agents::Detail d);
  bool refreshDetailLocked(Held, const Context& ctx, const store::Session& row);
  bool transcriptAskLocked(Held, const Context& ctx, const std::string& id);
  void ptyClearedByHook(Held, std::string_view tile_id);

  // ---- answered.cpp
  void noteTerminalAnswerLocked(Held, const store::SessionRecord& row);
  bool applyAnswered(Held, store::SessionRecord& row);
  bool answeredToWorkingLocked(Held, const Context& ctx, store::Session& row);
  void finishAnsweredLocked(Held, const Context& ctx, const store::Session& row);
  bool answeredStillOpenLocked(Held, const std::string& id, const tile* t, const agents::Event& ev);

  // ---- request.cpp
  void notePendingLocked(Held, const std::string& id, const std::optional<PendingRequest>& req, const liveExtras& x);

  // ---- sidework.cpp
  agentFiles agentFilesOf(std::string_view agent, Time now, Time process_start, const agents::KnownSession& k,
                          const agents::Turn& turn);
  bool setSubagentsLocked(Held, const std::string& id, subagentList list);

  // ---- procs.cpp
  bool hooksInstalled(std::string_view agent) const;
  tile* managedTileLocked(Held, const procscan::Match& m);
  Error applyProcessLocked(Held, const Context& ctx, const std::string& id, Time now, bool replacing,
                           const procscan::Match& m, bool hooks_changed);
  void applyManagedLocked(Held, const Context& ctx, tile& t, Time now, const procscan::Match& m);
  std::pair<bool, Error> adoptLocked(Held, const Context& ctx, tile& t, const std::string& placeholder,
                                     const std::string& real, const procscan::Match& m);
  Error replacePlaceholderLocked(Held, const Context& ctx, const std::string& placeholder, const std::string& real);
  Error dropPlaceholderLocked(Held, const Context& ctx, const std::string& id,
                              const std::optional<std::string>& successor);
  Error processGoneLocked(Held, const Context& ctx, const std::string& id, Time now);
  agentFiles filesOfLocked(Held, Time now, const store::SessionRecord& row, const agents::KnownSession& k,
                           const agents::Turn& turn);

  // ---- activity.cpp
  Time processStartLocked(Held, const store::SessionRecord& row) const;
  std::pair<agents::Turn, bool> turnLocked(Held, const Context& ctx, const store::SessionRecord& row,
                                           const agents::KnownSession& k);
  Time activityAtLocked(Held, const Context& ctx, const store::SessionRecord& row);
  void applyActivityLocked(Held, const Context& ctx, store::SessionRecord& row, Time now, bool was_open,
                           const procscan::Match& m, const agents::Turn& turn, const agentFiles& f);

  // ---- watch.cpp
  void syncWatch(const Context& ctx, activityWatch& aw);
  std::map<std::string, std::string> watchedPaths(const Context& ctx, activityWatch* aw);
  void scheduleLocked(activityWatch& aw, const std::string& id);  // aw.mu held
  std::vector<std::string> activityFiles(activityWatch* aw, const std::string& id, const agents::ActivitySource& src,
                                         Time now, const agents::KnownSession& k);
  void watchEvent(activityWatch& aw, const fswatch::Event& ev);
  size_t resyncWatch(const Context& ctx, activityWatch& aw);

  // ---- phase.cpp
  void notePhaseLocked(Held, const store::SessionRecord& row, const SessionView& view);

  // ---- liveness.cpp
  agents::LivenessResult probe(const Context& ctx, std::string_view agent, const agents::KnownSession& k);
  std::optional<agents::LivenessResult> scanLivenessLocked(Held, const store::SessionRecord& row) const;
  bool servesAnotherLocked(Held, const store::SessionRecord& row) const;
  bool applyLiveness(Held, store::SessionRecord& row, const agents::LivenessResult& res, Time now);
  void closeRecord(Held, store::SessionRecord& row, Time now, const statusFields& before, const statusFields& after);

  // ---- diffs: refresh and baselines (diffrefresh.cpp)
  void startBaseline(Held, const std::string& id, const std::string& folder, std::string_view reason);
  // Returns whether the run asked for is a foreground one (a session of the
  // folder's pending set is visible).
  bool scheduleDiff(Held, const std::string& id, const std::string& folder);
  void runPendingDiffs(const std::string& folder);

  // ---- diffs: repositories a session touched (repos.cpp)
  std::pair<std::vector<agents::Touch>, bool> sessionTouches(const Context& ctx, const std::string& cwd,
                                                             const store::Session& row);
  // The root of the repository holding path (empty: none) and the path with
  // the links of its existing part resolved.
  std::pair<std::string, std::string> rootOf(const Context& ctx, std::string_view path);
  sortedTouches touchedRepos(const Context& ctx, const std::vector<agents::Touch>& touches,
                             const std::string& main_root);
  std::vector<selectedRepo> selectRepos(const Context& ctx, const std::string& id,
                                        const std::vector<touchedRepo>& others, size_t limit);
  void startRepoBaseline(const std::string& id, const std::string& root, const std::vector<std::string>& files);
  std::vector<std::string> homeRepoLabels(const std::vector<std::string>& roots);

  // ---- diffs: scopes and computation (diffscope.cpp)
  struct repoInputs {
    std::string scope;
    Time start;          // the session's start (zero: unknown)
    bool known = false;  // the session's touches are known
    std::string folder;  // where git runs
    std::string root;
    std::string kind;                  // base kind
    std::optional<std::string> atText;  // base time as view text
    Time baseAt;
    std::string baseTree;
    std::vector<std::string> files;  // touched files, relative to root
    std::vector<Time> commits;       // the session's commit times in this root
  };
  struct repoResult {
    std::string baseTree;  // the engine diff's base tree
    contract::RepoDiff repo;
  };
  std::string scopeOf(const std::string& id);
  std::string scopeOfLocked(const std::string& id);  // diffMu_ held
  Result<contract::SessionDiff> computeDiff(const Context& ctx, const std::string& id, bool emit);
  Error sessionRepoDiffs(const Context& ctx, const std::string& folder, const store::Session& row,
                         contract::SessionDiff& d);
  Result<repoResult> repoDiff(const Context& ctx, const std::string& id, const repoInputs& in);
  std::set<std::string> agentWorktreeRoots(const Context& ctx, const std::string& folder, const store::Session& row);
  void noteDiffFailure(const Context& ctx, const std::string& id, const std::string& folder, const std::string& scope,
                       const Error& err);
  std::string sessionFolder(const Context& ctx, const store::Session& row);

  // ---- diffs: requests (diffreq.cpp)
  Result<contract::SessionDiff> askDiff(const Context& ctx, const std::string& id, const std::string& folder,
                                        bool emit);
  void runAsk(const std::string& folder, const std::shared_ptr<diffAsk>& ask);
  std::optional<diffFailure> failedLocked(const std::string& id);  // diffMu_ held

  // ---- diffs: lean diffs of ended sessions (leandiff.cpp)
  std::optional<contract::SessionDiff> storedLeanDiff(const Context& ctx, const std::string& id);
  void rememberEndedDiff(const Context& ctx, const store::Session& row, const contract::SessionDiff& d);
  void forgetEndedDiff(Held, const Context& ctx, const store::Session& row);

  store::Store* st_;
  const agents::Registry* reg_;  // null: the package registry
  std::shared_ptr<Emitter> em_;
  std::shared_ptr<const Clock> clock_;
  Options opts_;
  std::shared_ptr<diff::DiffService> diff_;  // null: no diff engine
  std::unique_ptr<diff::Debouncer> deb_;      // per working folder; only with an engine
  diff::SlotPool slots_{2};                   // the two computation slots
  repoState repos_;                           // repository resolution and locks

  std::mutex diffMu_;  // guards the diff maps below; taken after mu_, never before it
  std::map<std::string, std::set<std::string>> diffPending_;        // folder -> sessions to recompute
  std::set<std::string> visible_;                                   // sessions the window shows
  std::map<std::string, std::shared_ptr<diffAsk>> diffAsks_;        // folder -> batch still gathering
  std::map<std::string, std::shared_ptr<diffFlight>> diffFlights_;  // session -> running computation
  std::map<std::string, contract::SessionDiff> lastDiff_;           // session -> kept diff
  std::map<std::string, diffFailure> diffFailed_;                   // session -> latest failure
  std::map<std::string, std::string> diffScope_;                    // session -> chosen scope (not "session")

  Context ctx_;  // the service's own; cancelled by Close
  CancelFunc cancel_;
  std::shared_ptr<Mailbox> events_;
  BackgroundTasks bg_;  // background baseline and refresh tasks
  std::atomic<bool> background_{false};
  std::atomic<bool> closed_{false};
  WatchSignal watchKick_;    // nudges the session file watch
  WatchSignal watchResync_;  // asks the file watch for a full resync

  std::mutex projMu_;  // guards projPaths_ only; a leaf lock (also taken under mu_)
  std::unordered_map<std::string, std::string> projPaths_;

  std::mutex mu_;                                            // guards every table below
  // While a batch of hook events is folded (HandleEvents): the page's events
  // held until the store has committed it.
  std::optional<std::vector<std::function<void()>>> deferredEmits_;
  std::map<std::string, tile> tiles_;                        // tile id -> record
  std::unordered_map<std::string, std::string> live_;        // session id -> liveness state
  std::unordered_map<std::string, Time> since_;              // session id -> when its status began
  std::set<std::string> baselining_;                         // sessions whose baseline is being taken
  std::map<std::string, std::string> endedTiles_;            // ended tile id -> its fenrow
  std::map<std::string, subagentList> subagents_;            // session id -> side work
  std::map<std::string, Time> launcherPending_;              // session id -> failed launcher lookup
  std::map<stoppedProc, Time> stopped_;                      // process -> ignored until
  std::map<std::string, agents::Detail> details_;            // session id -> transcript detail
  std::map<std::string, agents::Dialog> dialogs_;            // tile id -> dialog on its screen
  std::map<std::string, bool> firstRuns_;                    // tile id -> first-run setup shown
  std::map<std::string, Time> dialogGone_;                   // tile id -> when its dialog went
  std::map<std::string, Await> awaits_;                      // session id -> waiting hook
  std::map<std::string, answeredPending> answered_;          // session id -> answer from the application
  std::map<std::string, std::shared_ptr<settle>> settling_;  // session id -> held turn end
  std::map<std::string, Time> prompted_;                     // session id -> last prompt reported
  std::map<std::string, ptyState> pty_;                      // tile id -> screen observation state
  std::map<std::string, pendingLogged> pendingLog_;          // session id -> its pending log
  procState procs_;                                          // the last applied process scan
  std::map<std::string, Time> shellAgentSeen_;               // session id -> last scan counting shell agents
  std::map<std::string, Time> shellAgentMissed_;             // session id -> first scan missing them after
  std::map<std::string, bool> shellAgentDetached_;           // session id -> the last counted were detached
  std::set<std::string> baselineTried_;                      // sessions whose first baseline was started
  std::map<std::string, std::string> phaseLog_;              // session id -> last phase noted
  std::map<std::string, std::string> mainProjects_;          // main repository -> its project id (never emptied)

  std::unique_ptr<worktrees::Resolver> ownResolver_;  // when the options give none
  worktrees::Resolver* wt_ = nullptr;                 // the resolver in use (thread-safe itself)
};

}  // namespace keplo::sessions
