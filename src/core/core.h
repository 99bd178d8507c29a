// Core: the hub of the back end. One value per running application, built by
// New, holding every service, the feature states, the tile map and the
// hub's locks; it starts the services in a fixed order, runs their
// background tasks, routes service events to the page, and stops everything
// in a fixed order (stop).
//
// Start-up (New): the data folder and its "mcp" and "tmp" folders, the
// store, the event coalescer, the feature engines, the agents' environment
// and adapters, the diff, health, sync, scheduler, isolation, context,
// session, discovery, process-scan, history, usage and file services, the
// caches, then the recovery of the previous run's rows, the seeding of the
// observers, and the background tasks in their table order (core.cpp).
//
// Events: the services the hub builds emit through the bus (bus()), which
// runs the hub's observers by payload type and passes the event on; the
// hub's own events go through emit, which first tells the sync, history,
// remote and team observers. Both end in the coalescer, then the emitter the
// host gave (bus.cpp).
//
// Locks (each guards its own map; none is held while calling out, except
// where noted): tilesMu_ (tiles_, stopped_), diffMu_ (lastDiffs_), watchMu_
// (watching_), tasksMu_ (the names of running background tasks),
// No two are held at once. Feature services hold locks of their own
// (core/fenrows/service.h, core/settings/service.h).
// The isolation state (iso_, core/isolation.h) has two locks of its own:
// iso_.fenrowMu, held for a whole fenrow worktree choice or move (git calls,
// the store and events included), and iso_.mu over the registry's rows,
// taken after fenrowMu and only around map reads and writes.
//
// Threads: New runs on its caller's thread. Background tasks run on threads
// of their own (goBG); page calls, socket handlers and service loops call the
// hub from any thread. stop must not run before New returned; it may be
// called more than once (later calls return at once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook.h"
#include "agents/hookinstall/installer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "connectors/vault.h"
#include "core/answers.h"
#include "core/coalescer.h"
#include "core/clientlog.h"
#include "core/contract/api.h"
#include "core/contract/event.h"
#include "core/contexteconomy/service.h"
#include "core/sessionmemory/service.h"
#include "core/contract/fenrows.h"
#include "core/fenrows/service.h"
#include "core/instructionsend/service.h"
#include "core/fenrowmcp/service.h"
#include "core/mcpshare/service.h"
#include "core/memorywatch/service.h"
#include "core/windowwatch/sleepwatch.h"
#include "core/windowwatch/watch.h"
#include "core/windowwatch/windowstate.h"
#include "core/settings/service.h"
#include "core/agentswitches/service.h"
#include "core/cachesnap/service.h"
#include "core/quitguard/service.h"
#include "core/statuslog/statuslog.h"
#include "core/notify/service.h"
#include "core/search/service.h"
#include "core/history/service.h"
#include "core/sessiondetail/service.h"
#include "core/takeover/service.h"
#include "core/templateagents/service.h"
#include "core/templatestore/service.h"
#include "core/databases/runtime.h"
#include "core/databases/service.h"
#include "core/langservers/service.h"
#include "core/contract/projects.h"
#include "core/contract/prompts.h"
#include "core/contract/settings.h"
#include "core/envcache.h"
#include "appdirs/appdirs.h"
#include "store/accounts.h"
#include "core/footermode.h"
#include "core/gate.h"
#include "core/isolation.h"
#include "core/launch.h"
#include "core/pool.h"
#include "core/prompt.h"
#include "core/options.h"
#include "core/projectremoval/service.h"
#include "core/sessionworktrees/service.h"
#include "core/assistant/service.h"
#include "core/tasks/board.h"
#include "core/tasks/engine.h"
#include "core/trackers/service.h"
#include "core/reviews/comments.h"
#include "core/projects/service.h"
#include "core/worktreepage/service.h"
#include "core/termident.h"
#include "core/sleep/sleep.h"
#include "ipc/message.h"
#include "ptyx/session.h"
#include "vtfeed/feeder.h"
#include "vtfeed/screen.h"
#include "vtfeed/termpace.h"
#include "vtfeed/termqueries.h"
#include "agents/capabilities.h"
#include "agents/commands.h"
#include "agents/keys.h"
#include "agents/records.h"
#include "store/fenrow_record.h"
#include "store/session.h"
#include "store/terminals.h"
#include "worktrees/resolve.h"

namespace keplo::store {
class Store;
}
namespace keplo::agents {
class ModelCache;
}

namespace keplo::core {

using Emitter = contract::Emitter;

// Input on its way into a tile's process (terminals.cpp): the page's
// keystrokes and the answers to terminal queries, accepted into this queue
// and written in order by one task of the tile's while there is any, so
// that a program that does not read holds up no caller. The queue holds at
// most about kInputMax bytes; a page write that finds it full waits a
// bounded time for the program to read, then is refused whole.
struct tileInput {
  std::mutex mu;                  // guards everything below
  std::condition_variable cv;     // room in the queue, or the queue ended
  std::deque<std::string> queue;  // accepted, not yet written
  size_t bytes = 0;               // accepted bytes not yet written (the queue and the write under way)
  bool writing = false;           // the writer task runs
  bool refused = false;           // a write was refused and the program has read nothing since
  bool ended = false;             // the session is gone: nothing more is taken
};

// A terminal pane of the window: a process in a pseudo-terminal, its VT
// screen, the scrollback sent to the page and the state of its output pump
// (tiles.cpp). The starter fills the fixed fields, then startTile publishes
// the tile.
//
// Locks, in order: resizeMu, then mu, then the hub's shown lock, then the
// emitter (sendLocked emits under mu); the screen takes its own lock inside
// each write, resize and read. inputMu serialises the application's typing;
// input.mu (the input queue's) is held with no other lock of the tile or the
// hub, except the hub's task lock while it starts the writer task.
// The pump thread alone writes the fields marked "pump".
struct tile {
  static constexpr int kTerminal = 0;      // a plain terminal
  static constexpr int kAgent = 1;         // an agent session's terminal
  static constexpr int kAccountSetup = 2;  // the sign-in command of an extra agent account

  // Set before publication.
  std::string id;
  int kind = kTerminal;
  std::string agent;      // agent tiles only
  std::string account;    // the agent account's configuration folder; empty: the default
  std::string projectID;
  std::string shell;      // the program of a plain or setup terminal
  std::string dir;        // the folder its process started in
  bool resumed = false;
  bool ptyPending = false;                             // approvals are read from the screen
  std::shared_ptr<const agents::TUIReader> tui;        // the adapter, when it reads dialogs and modes
  std::shared_ptr<Signal> firstOut;                    // notified at the first output batch; may be null
  // Closed when the launch's first prompt has been delivered (or given up);
  // null when the launch had no first prompt (launch.cpp).
  std::shared_ptr<handoff> firstPrompt;
  Time created;                                        // startTile
  std::shared_ptr<ptyx::Session> sess;                 // startTile

  std::atomic<bool> alive{false};         // its process runs
  std::atomic<bool> closedByUser{false};  // the user closed it (stop sets it on every live tile)
  std::atomic<bool> quitting{false};      // saved at quit: its end is not an exit
  std::atomic<bool> sleeping{false};      // its session is being put to sleep
  std::atomic<bool> userInput{false};     // the page wrote input since the last screen hand-over
  std::atomic<bool> gotOutput{false};     // the first batch was handled
  std::atomic<bool> working{false};       // its session is working (noteTileStatus)
  std::atomic<bool> quiet{false};         // its session is complete (noteTileStatus)
  std::atomic<bool> turnRan{false};       // its session was seen working
  int turnErrs = 0;                       // turn errors its screen showed at the last read (the pump's own)
  std::atomic<int64_t> lastOut{0};        // Unix ns of the last output batch
  std::atomic<int64_t> lastInput{0};      // Unix ns of the last input from the page
  std::atomic<int64_t> outSeq{0};         // bytes of output received

  // The terminal saver's own (termfiles.cpp): one save at a time.
  std::mutex saveMu;     // guards savedSeq, savedCwd; taken before mu
  int64_t savedSeq = 0;  // outSeq when the scrollback was last saved
  std::string savedCwd;  // the folder last saved

  // Prompt delivery (prompt*.cpp). Lock order: the hub's send lock, then
  // sendMu, then inputMu, then mu; panelMu, suggestMu and held's lock are
  // leaves, never held across a screen read, a key write or a wait.
  std::mutex sendMu;        // one whole prompt delivery (paste and confirmation)
  ownerlessMutex inputMu;   // one key sequence with its checks; any thread may release it
  heldState held;           // a prompt the agent did not take
  std::mutex suggestMu;     // guards suggestion; held while it is emitted, so events keep the store order
  std::string suggestion;   // the input suggestion last published
  std::mutex panelMu;       // guards panel, cmd, refusedBefore
  std::optional<contract::SessionPanel> panel;  // the current panel
  std::string cmd;                              // the slash command of the last prompt written
  int refusedBefore = 0;                        // refusal lines for cmd on screen when it was written
  std::atomic<std::shared_ptr<const std::string>> agentVersion;  // handed to adapters; null until known
  std::mutex resizeMu;  // resizes, one at a time
  tileInput input;      // the page's input and the query answers, on their way in
  mutable std::mutex mu;  // guards the fields below up to the pump's own
  std::unique_ptr<termIdent> ident;  // a plain shell terminal's identity; null for other tiles and commands
  std::string title;                 // its own name; empty: none
  std::string buf;                   // the scrollback: every byte sent to the page (at most 2.5 MiB)
  std::string unsent;                // output not yet sent
  bool sentOnce = false;             // sentAt holds a send
  SteadyTime sentAt{};               // when output was last sent (or a send tried)
  int64_t written = 0;               // bytes ever appended to buf: the page's stream position
  std::optional<int64_t> exitCode;   // once the process ended
  std::string session;               // the session bound at exit
  std::shared_ptr<vtfeed::Screen> screen;  // the VT screen; dropped at exit
  SteadyTime readAt{};               // the last screen read for observation (pump, under mu)
  bool rowsDue = false;              // a skipped screen read is due (pump, under mu)
  // The id of the last waiting request whose scrolled-away dialog was brought
  // back into view (reveal.cpp): each request is revealed at most once.
  std::string revealed;

  // The pump's own.
  vtfeed::Feeder feed;
  vtfeed::termReplies replies;
  std::optional<agents::Dialog> dialog;  // the dialog last recognised on the screen
  SteadyTime revealTry{};                // when the observer last started a reveal (zero: never)
  std::string dialogSeen;                // the last dialog line logged
  std::atomic<bool> firstRun{false};     // the agent's first-run setup is on the screen (written by the pump)
  std::string ctlSeen;                   // the key of the controls last handed on
  std::mutex endMu;                      // guards screenEnd
  std::string screenEnd;                 // how the session ended as the last screen shows it

  // The last at most 2 MiB of the scrollback and the stream position.
  std::pair<std::string, int64_t> scrollbackAt() const;
  // The page wrote input now (Unix ns).
  void markInput(int64_t now_ns);
  // The screen's rows, and its cursor counted from 1; empty/(1,1) without a screen.
  std::vector<std::string> screenRowsLocked() const;
  std::pair<int, int> cursorLocked() const;
};

// A terminal side from the page: value, or def when value is 0 or less and
// def is above 0; "terminal size out of range" outside 1..65535.
Result<uint16_t> dim(int64_t value, int64_t def);

// Asks an outside process to stop: SIGTERM to pid; the system call's error.
Error terminateProcess(int pid);

// The mailbox of a tile's output pump (tiles.cpp).
struct pumpBox;

// The line written after a reopened terminal's replayed output: every mode
// a program may have left on reset, then the dim label with the local time.
std::string restoreBanner(std::string_view label, Time at);

// What recovery found of the previous run.
struct Recovery {
  bool on = false;  // restoreAfterRestart when it was read
  std::vector<store::Terminal> terminals;  // to reopen
  std::vector<store::Session> sessions;    // to resume
  Error err;  // every failure, joined
};

// The UI language the page reported: "en" until it reports one.
//
// Thread-safe: one mutex guards the text.
class uiLanguageState {
 public:
  std::string get() const;
  void set(std::string lang);

 private:
  mutable std::mutex mu_;
  std::string lang_;  // empty until reported
};

class Core;

// The hub and its stop function (run once when the application ends).
struct Started {
  std::shared_ptr<Core> core;
  std::function<void()> stop;
};

// Core implements the page's call surface (contract::Api); every method
// answers not_implemented until its subsystem overrides it here.
class Core : public contract::UnimplementedApi, public std::enable_shared_from_this<Core> {
 public:
  // Builds and starts the hub. em may be null (no event leaves the hub).
  // Errors: "core: data directory: %w", "core: tmp directory: %w",
  // "core: %w" (the store); after a failure no task runs and no store is
  // open.
  static Result<Started> New(std::shared_ptr<Emitter> em, Options opts);

  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Ends the hub (see core.cpp for the order). Later calls return at once.
  void stop();

  // Calls a page method by name with its positional parameters as a JSON
  // array, for the window bridge and the development server: the result's
  // JSON, or an error whose text is "code: message" (the method's error
  // through mapErr), or, when the call cannot start, an error carrying a
  // contract::CallRefused. WriteTerminal and ResizeTerminal calls of one
  // page must be made one after another (contract::Method::serial).
  Result<std::string> Call(std::string_view method, std::string_view params_json);

  // ---- Terminal calls of the page on live tiles (terminals.cpp)

  Result<void> WriteTerminal(contract::Text id, contract::Text dataB64) override;
  Result<void> ResizeTerminal(contract::Text id, contract::Int cols, contract::Int rows) override;
  Result<void> CloseTile(contract::Text id) override;
  Result<void> SetWatchedTerminals(contract::Texts ids) override;

  // Diffs of sessions (diffcalls.cpp).
  Result<contract::SessionDiff> GetSessionDiff(contract::Text sessionId) override;
  Result<void> RefreshSessionDiff(contract::Text sessionId) override;
  Result<contract::SessionDiff> SetSessionDiffScope(contract::Text sessionId, contract::Text scope) override;
  Result<contract::CommitDiff> GetCommitDiff(contract::Text sessionId, contract::Text root,
                                             contract::Text commit) override;
  Result<contract::SessionDiff> LatestSessionDiff(contract::Text sessionId, contract::Flag lean) override;
  Result<void> SetVisibleSessions(contract::Texts sessionIds) override;
  Result<contract::Text> GetScrollback(contract::Text id) override;
  Result<contract::Json> GetScrollbackAt(contract::Text id) override;
  // Opens a plain terminal: the default shell in the project's folder (the
  // user's home folder without a project), a member of the fenrow.
  Result<contract::TerminalView> OpenTerminal(contract::OpenTerminalRequest request) override;
  // What an internal caller (templates, restore) may add to a terminal.
  struct terminalOpts {
    std::string id;       // empty: a new random id
    std::string title;    // empty: the shell's base name
    std::string subdir;   // a folder inside the project to start in
    std::string command;  // run under /bin/sh -c instead of an integrated shell
    std::string input;    // typed once the terminal printed (typeWhenReady)
    std::vector<std::string> env;  // NAME=value overrides, appended last
    std::string replay;   // output shown before the shell's own (a reopened terminal's)
  };
  Result<contract::TerminalView> openTerminal(std::string_view project_id, std::string_view fenrow_id, int64_t cols,
                                              int64_t rows, const terminalOpts& o);
  // Starts a plain terminal's tile (kind kTerminal) with the hub's scrubbed
  // environment, the overrides and, for a shell, its identity and
  // integration; internal "start %s: %v" when the process does not start.
  Result<std::shared_ptr<tile>> spawnTerminal(std::string_view id, std::string_view project_id,
                                              const std::string& shell, const std::string& dir, uint16_t cols,
                                              uint16_t rows, const terminalOpts& o);
  // Takes bytes into the tile's input queue, to be written in order by the
  // tile's writer task. A page write (wait) into a full queue waits up to
  // kInputWait for the program to read (not again after a refusal until it
  // has read) and is then refused whole with unavailable "tile %q is not
  // reading its input"; other input into a full queue is dropped. not_found
  // "tile %q has ended" once the session is gone; unavailable "tile %q: no
  // task to write its input" (nothing taken) when the writer cannot start.
  Error queueInput(const std::shared_ptr<tile>& t, std::string bytes, bool wait);
  // The writer task: writes the queue into the session until it is empty.
  void writeInput(const std::shared_ptr<tile>& t);
  static constexpr size_t kInputMax = size_t{1} << 20;
  static constexpr Duration kInputWait = std::chrono::seconds(5);
  // Waits for the tile's first output (at most pasteWait), then types text
  // as lines, each ended by Enter, under the tile's inputMu.
  void typeWhenReady(const std::shared_ptr<tile>& t, std::string_view text);
  // text as typed keys: trailing line ends dropped, CR LF and LF become CR,
  // one CR at the end.
  static std::string typedLines(std::string_view text);
  Result<contract::TerminalViews> ListTerminals() override;
  // Gives a terminal the user's title (normalised; empty: the shell's name)
  // and emits "terminal:update": invalid_argument for a title the rule
  // refuses, not_found "terminal %q" for an agent's tile.
  Result<void> RenameTerminal(contract::Text id, contract::Text title) override;
  // The view of a stored terminal no tile runs.
  static contract::TerminalView storedTerminalView(std::string_view fenrow_id, const store::Terminal& row);
  // Whether a tile with the id is in the table and its process runs.
  bool tileLive(std::string_view id);
  // The page's view of a plain terminal's tile.
  contract::TerminalView terminalView(const std::shared_ptr<tile>& t);
  // The shell-integration folder ("shell-integration" in the data folder),
  // its scripts written on the first call; empty when writing them failed
  // ("core: shell integration: %v" logged), so no terminal of this run is
  // integrated. Concurrent first callers wait for the one write.
  const std::string& shellIntegration();
  // Emits "terminal:update" with the tile's view (after its identity
  // changed). Called without the tile's mu.
  void identityChanged(const std::shared_ptr<tile>& t);

  // ---- A plain terminal's saved files (termfiles.cpp)

  // Saves a live plain terminal with an identity and a file-safe id: the
  // tail of its scrollback when it printed since the last save, its folder
  // when that changed. Failures are logged. The caller checked
  // restoreAfterRestart.
  void saveTerminal(tile& t);
  // A saved terminal's scrollback tail and folder: "not a terminal id" for an
  // id unfit for a file name, "scrollback unreadable" when the file exists
  // but cannot be read; a missing file gives no output.
  struct savedFiles {
    std::string scrollback;
    std::string cwd;
  };
  Result<savedFiles> savedTerminal(std::string_view id) const;
  // Deletes a terminal's saved output and folder files; missing ones are fine.
  void deleteSavedTerminal(std::string_view id) const;
  // The live plain terminals.
  std::vector<std::shared_ptr<tile>> liveTerminals();
  // Saves every live plain terminal each period (10 s when 0) while
  // restoreAfterRestart is on, until the hub ends.
  void runTerminalSaves(Duration every);
  // Starts a stored terminal again in cwd (when it is a folder, else its
  // project's, else home) showing output and the banner first.
  Result<std::shared_ptr<tile>> startTerminalAgain(const Context& ctx, std::string_view cwd, std::string output,
                                                   const store::Terminal& row, std::string_view banner);
  // Puts back a stored terminal's closed state after a failed start.
  void endAgain(const Context& ctx, const store::Terminal& row);
  // Starts a terminal of the last run from its files.
  Error restoreTerminal(const Context& ctx, Time at, const store::Terminal& row);
  // Brings an ended plain terminal back with its output; a live one's view.
  Result<contract::Json> ReopenTerminal(contract::Text id) override;
  // The program of a plain terminal: the configured shell, else SHELL of the
  // hub's environment, else of the process, else /bin/sh; a bare name is
  // looked up on the hub's PATH. invalid_argument "shell %q not found".
  Result<std::string> resolveShell(std::string_view configured);

  // ---- The page's session lists (sessionlists.cpp)

  // Every stored session that belongs to a fenrow, with its live state.
  Result<contract::List<contract::SessionView>> ListSessions() override;
  // The sessions whose status is working, pending or complete.
  Result<contract::List<contract::SessionView>> ListLiveSessions() override;

  // ---- The page's log lines (clientlog.cpp)

  // One line of the page's log into the application log, at most 60 per 10 s.
  Result<void> LogClient(contract::Json line) override;

  // ---- Answers to agents' requests (answering.cpp)

  Result<void> AnswerPending(contract::Text sessionId, contract::Json answer) override;
  // The socket server's handlers: a hook's wait for the user's decision and a
  // typed message.
  ipc::Decision handleAwait(const Context& ctx, const ipc::AwaitDecisionMessage& m);
  void handleMessage(const ipc::Message& m);

  // ---- Background work (tasks.cpp)

  // Runs fn as a counted background task; an exception it throws is logged
  // as "panic: background task stopped: %v" and survived. The name shows in
  // stop's log while stop waits for the task. False when the task could not
  // be started (the hub is stopping, or no thread is to be had): fn is then
  // dropped and not run.
  bool goBG(std::string_view name, std::function<void()> fn);
  // Runs a short detached job on one of the hub's few pool threads.
  void goShort(std::string_view name, std::function<void()> fn) { short_.Push(std::string(name), std::move(fn)); }
  static constexpr int kPoolThreads = 2;
  // One line to the log (nothing without one).
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    Logf(opts_.Log, format, args...);
  }
  // Wakes the refresh worker without waiting.
  void kick() { kick_.Notify(); }

  // ---- Events (bus.cpp)

  // The hub's own road to the page.
  void emit(std::string_view name, const contract::Payload& payload);
  template <class T>
  void emit(std::string_view name, T value) {
    emit(name, contract::Payload::Of(std::move(value)));
  }
  // The emitter handed to the session, discovery, health and usage services.
  Emitter& bus() { return bus_; }
  // The local socket server's handler of hook events.
  void handleHook(const agents::Event& ev);
  // The live figures of an agent's status line.
  void observeLive(const ipc::RateLimitsMessage& m);
  // Events handed to the emitter so far.
  int64_t events() const { return events_.load(); }
  // The last lean diff of a session.
  std::optional<contract::SessionDiff> lastDiff(std::string_view session_id);

  // ---- Recovery (recover.cpp)

  Recovery recoverAtStart(const Context& ctx, const ports::ProjectRule& rule,
                          const std::function<bool(std::string_view dir)>& skipped);
  Recovery recover(const Context& ctx);

  // ---- Restore after a restart (restore.cpp)

  // Reopens the last run's terminals at once and resumes the sessions that
  // ran at quit one after another in the background (the others stay
  // asleep); open is called when that is over, or after 30 s.
  void restore(const Context& ctx, const Recovery& plan, std::function<void()> open);
  // Whether a stored session can come back (by a resume of its id).
  bool willRestore(const store::Session& s);
  std::vector<store::Session> restorableSessions(const std::vector<store::Session>& sessions);
  Error restoreSession(const store::Session& s);
  int sleepRestored(const Context& ctx, const std::vector<store::Session>& sessions);
  int restoreSpaced(const Context& ctx, const std::vector<store::Session>& sessions,
                    const std::function<Error(const store::Session&)>& resume);
  bool restorePause(const Context& ctx);
  void attachSleepCrons(const Context& ctx);
  // At quit: stores whether the agent tile's session was running.
  void noteRunningAtQuit(const tile& t);
  // The pause between two resumed sessions (tests shorten it).
  Duration restoreGap_ = std::chrono::seconds(2);
  Duration restoreStep_ = std::chrono::seconds(1);

  // ---- Tiles (the tile layer's entry to the map)

  // Adds a tile; "core: shutting down" once stop has begun (the caller then
  // ends the tile's process).
  Error addTile(std::shared_ptr<tile> t);
  // Removes the tile when the map still holds this very tile.
  void dropTile(const std::shared_ptr<tile>& t);
  // Starts the tile's process in a pseudo-terminal of cols x rows, gives it
  // a screen and registers it with its output pump running. The spawn error
  // unchanged, or "core: shutting down" (the process is then ended).
  Error startTile(const std::shared_ptr<tile>& t, const std::string& path, const std::vector<std::string>& args,
                  const std::string& dir, const std::vector<std::string>& env, uint16_t cols, uint16_t rows);
  // The tile of the id: not_found "tile %q" when unknown.
  Result<std::shared_ptr<tile>> tileByID(std::string_view id);
  // Drops the tile and unbinds an agent tile from its session.
  void forgetTile(const Context& ctx, const std::shared_ptr<tile>& t);
  // A tile that left the table gives back its scrollback, held output and
  // screen, then trimMemory.
  void releaseTile(tile& t);
  // Returns the heap's free memory to the system (malloc_trim): the
  // allocator keeps what its arenas freed, so that terminals opened and
  // closed by the hundred would grow the process without it. One trim runs
  // at a time; requests during it make it run once more.
  void trimMemory();
  // Which terminals the page shows.
  vtfeed::terminalsShown& shown() { return shown_; }
  // Sends the held output of the tiles that became shown.
  void setWatchedTerminals(std::span<const std::string> ids);
  // Follows a session view: the tile of its session learns its status.
  void noteTileStatus(const contract::SessionView& v);
  // The last screen-end label of a tile, or "other".
  std::string tileScreenEnd(std::string_view tile_id);
  // The output pumps of the tiles: stop gives them at most 5 s.
  WaitGroup& pumps() { return pumps_; }

  // A file watch's cancel function, called (under watchMu_) at stop.
  void addWatch(std::string key, std::function<void()> cancel);

  // ---- Accessors

  const std::string& root() const { return root_; }
  const std::string& tmp() const { return tmp_; }
  const std::string& homeEnv() const { return homeEnv_; }
  store::Store& st() { return *st_; }
  const Context& ctx() const { return ctx_; }
  const Options& opts() const { return opts_; }
  const ports::Adapters& reg() const { return reg_; }
  // The agents' environment (resolved on first use).
  std::vector<std::string> env() { return envCache_->get(); }
  const agents::hookinstall::Options& hookOpts() const { return hookOpts_; }
  // Starts processes in pseudo-terminals (the option, else ptyx's).
  ptyx::Spawner& spawner() { return *spawner_; }
  startGate& gate() { return start_; }
  bool limitsReading() const { return limitsReading_.load(); }
  // The background tasks started so far, by name, in start order (the first
  // 128: the start-up's, then the first of the tiles' own).
  std::vector<std::string> startedTasks();
  // Names of the background tasks running now.
  std::vector<std::string> runningTasks();

  // The services (Unbuilt stand-ins where none was given).
  ports::SessionService& sessions() { return *sessions_; }

  // ---- Relays and approval hooks in the agents' configuration (hooksettings.cpp)

  // The approval-hook installer of "claude", "codex" or "copilot" (null for
  // any other agent or an adapter without one).
  std::shared_ptr<agents::HookInstaller> approvalsInstaller(std::string_view agent);
  // Whether the agent's approval hook counts as installed (any state but
  // "not_installed"; a status error is logged and reads as not installed).
  bool approvalsInstalledFor(std::string_view agent);
  // Installs (pointing at appBinary) or removes the agent's approval hook.
  Error setApprovalsFor(std::string_view agent, bool on);
  // Whether the agent's status-line relay counts as installed; a status
  // error is logged with status_log.
  bool statuslineInstalled(std::string_view agent, std::string_view status_log);
  // The running executable with its links resolved: internal "app binary:
  // %v", or app_translocated for a path inside an App Translocation copy.
  Result<std::string> appBinary();

  // ---- The model cache's answers for the status-line and usage paths (launch_steps.cpp)

  // The model id whose label the agent's cached list (default account)
  // names; empty when unknown or shared by two ids. Never starts a listing.
  std::string modelIDForLabel(std::string_view agent, std::string_view label);
  // The billing kind of the agent's cached list; empty when none.
  std::string cachedBilling(std::string_view agent);
  // The UI language the page reported.
  uiLanguageState& uiLanguage() { return uiLang_; }
  // A notification text in the page's language: Czech when the page
  // reported "cs", else the text unchanged (notetext.cpp).
  std::string noteText(std::string_view text) const;
  // The secret vaults: tracker and Tempo tokens, database passwords and
  // database SSH secrets, over the store of Options.Connectors (none: every
  // secret is kept for the run only). Set in New; read-only after.
  const connectors::Vaults& vaults() const { return vaults_; }

  // ---- The context economy (the feature service in core/contexteconomy)

  // The service, or null when the assembly gave its own context features.
  contexteconomy::Service* contextService() { return ctxService_.get(); }
  // Its neighbours in this hub (contexteconomy.cpp).
  contexteconomy::Neighbours contextNeighbours();

  // ---- The session memory view (core/sessionmemory, made in New; memorycalls.cpp)

  sessionmemory::Service& sessionMemoryService() { return *sessionMemory_; }
  sessionmemory::Neighbours sessionMemoryNeighbours();
  // The machine's memory environment: the agents' HOME and variables.
  memory::Env memoryEnv();
  Result<contract::Json> SessionMemory(contract::Text sessionId) override;
  Result<contract::Json> ReadMemoryItem(contract::Text sessionId, contract::Text entryId) override;

  // ---- The settings record (the feature service in core/settings, made in New)

  // The stored record's read and read-modify-write.
  settings::Service& settingService() { return *settingService_; }
  // The settings service's neighbours in this hub (settings.cpp).
  settings::Neighbours settingNeighbours();
  // The service's settings: the record as stored, repaired and normalised,
  // with the live fields filled (for the window application and tests).
  contract::Settings settings(const Context& ctx);
  // The page's update of the whole record.
  Result<contract::Settings> UpdateSettings(contract::Settings settings) override;

  // ---- Agent configuration switches (core/agentswitches, made in New)

  // The status-line relays and approval hooks in the agents' own files.
  agentswitches::Service& switches() { return *switches_; }
  // Their neighbours in this hub (hooksettings.cpp).
  agentswitches::Neighbours switchNeighbours();

  // ---- Quit guard, cache snapshots, status log (quitcaches.cpp; made in New)

  quitguard::Service& quitGuard() { return *quitGuard_; }
  quitguard::Neighbours quitNeighbours();
  cachesnap::Service& cacheSnapshots() { return *cacheSnaps_; }
  cachesnap::Neighbours cacheNeighbours();
  statuslog::StatusLog& statusLog() { return statusLog_; }
  // The window's before-close question: true holds the quit (the settings
  // slice's quit guard asks the page).
  bool BlockQuit();
  // The page's answer to "app:quit-requested", and its unsaved editors.
  Result<void> ConfirmQuit() override;
  Result<void> SetUnsavedEditors(contract::UnsavedEditors editors) override;

  // ---- Notifications (the feature service in core/notify, made in New)

  // The session notifier, the notification centre and its source.
  notify::Service& notifyService() { return *notifyService_; }
  // The notifications service's neighbours in this hub (notifycalls.cpp).
  notify::Neighbours notifyNeighbours();
  // The user's answer to a native notification: "approve" grants the
  // waiting approval; "view" or a click shows the window and the session
  // (or, for a limit note, the usage).
  void HandleNotificationResponse(const NotificationResponse& r);
  // Inbox and permission page calls (notifycalls.cpp).
  Result<contract::Json> ListNotifications(contract::Json filter) override;
  Result<void> MarkNotifications(contract::Ints ids, contract::Flag read) override;
  Result<void> MarkAllNotificationsRead() override;
  Result<void> ClearReadNotifications() override;
  Result<contract::Json> GetNotificationStatus() override;
  Result<contract::Json> RequestNotifications() override;
  Result<void> OpenNotificationSettings() override;
  // ---- Project searches (the feature service in core/search, made in New)

  search::Service& searchService() { return *searchService_; }
  // ---- History and the session detail view (core/history, core/sessiondetail;
  // their neighbours and page calls in sessiondetail.cpp)
  Result<contract::Json> QueryHistory(contract::Json filter) override;
  Result<contract::Json> TranscriptPage(contract::Text sessionId, contract::Text subagentId, contract::Int before,
                                        contract::Int maxEntries) override;
  Result<contract::Json> SessionTabCounts(contract::Text sessionId) override;
  Result<contract::Json> ListSessionTools(contract::Text sessionId) override;
  sessiondetail::Service& sessionDetail() { return *sessionDetail_; }
  sessiondetail::Neighbours sessionDetailNeighbours();
  // ---- Sessions outside the application (outside.cpp)
  Result<contract::Jsons> ListResumable(contract::Text agent, contract::Text projectId, contract::Text query) override;
  // Taking over outside sessions (core/takeover; takeover.cpp)
  Result<contract::Json> GetTakeoverOptions(contract::Text sessionId) override;
  Result<contract::SessionView> TakeOverSession(contract::Json request) override;
  takeover::Service& takeoverService() { return *takeover_; }
  takeover::Neighbours takeoverNeighbours();
  Result<contract::SessionView> takeoverLaunch(const Context& ctx, const takeover::TakeOverRequest& r,
                                               const store::Session& s, std::string_view prompt, bool fork);
  // The search service's neighbours in this hub (search.cpp).
  search::Neighbours searchNeighbours();
  // ---- Language servers (the feature service in core/langservers, made in New)
  langservers::Service& langServerService() { return *langServerService_; }
  // Its neighbours in this hub and the page calls it answers (langservercalls.cpp).
  langservers::Neighbours langServerNeighbours();
  // The window's program picker, when its file dialogs have one.
  std::function<Result<std::string>(std::string_view)> binaryDialog();
  Result<contract::Jsons> LanguageServers() override;
  Result<contract::Json> GetProjectLspTrust(std::string projectId) override;
  Result<contract::Json> SetProjectLspTrust(std::string projectId, std::string trust) override;
  Result<contract::Json> GetLspTrustScope(std::string projectId, std::string path) override;
  Result<contract::Json> SetLspTrustScope(std::string projectId, std::string scope, std::string trust) override;
  Result<contract::Jsons> ProjectRuntimes(std::string projectId) override;
  Result<contract::Json> LspOpen(std::string projectId, std::string language, std::string scope) override;
  Result<void> LspSend(std::string channelId, std::string message) override;
  Result<void> LspClose(std::string channelId) override;
  Result<contract::Json> LspReadFile(std::string channelId, std::string uri) override;
  Result<contract::Json> InstallLanguageServer(std::string id) override;
  Result<contract::Json> InstallNode(std::string id) override;
  Result<contract::Json> UseNodeFromPath(std::string id) override;
  Result<contract::Json> RemoveLanguageServer(std::string id) override;
  Result<contract::Json> UseOwnLanguageServer(std::string id) override;
  Result<contract::Json> UseFoundLanguageServer(std::string id) override;
  Result<contract::Json> RestartLanguageServer(std::string id) override;

  // ---- Agents of template sessions (the feature service in core/templateagents, made in New)

  templateagents::Service& templateAgentService() { return *templateAgentService_; }
  // The service's neighbours in this hub (templateagents.cpp).
  templateagents::Neighbours templateAgentNeighbours();

  // ---- The template gallery (the feature service in core/templatestore, made in New)

  templatestore::Service& templateStore() { return *templateStore_; }
  // Its neighbours in this hub and the page calls it answers (templatestore.cpp).
  templatestore::Neighbours templateStoreNeighbours();
  Result<contract::FenrowTemplates> ListTemplates() override;
  Result<contract::FenrowTemplate> GetTemplate(contract::Text templateId) override;
  Result<contract::FenrowTemplate> SaveTemplate(contract::FenrowTemplate template_) override;
  Result<void> DeleteTemplate(contract::Text templateId) override;
  Result<contract::TemplateSummaries> ListTemplateSummaries() override;
  Result<contract::TemplateCategoryViews> ListTemplateCategories() override;
  Result<void> SetTemplateScope(contract::Text templateId, contract::Text scope) override;
  Result<contract::TemplateRendered> RenderTemplate(contract::Text templateId, contract::TemplateAnswers answers,
                                                    contract::Text name, contract::Text agent) override;
  Result<contract::TemplateApplied> ApplyTemplate(contract::Text templateId, contract::ApplyParams params) override;
  Result<contract::OfferStarted> StartOffer(contract::Text fenrowId, contract::TemplateOffer offer) override;

  // ---- Saved database connections (the feature service in core/databases, made in New)

  databases::Service& databaseService() { return *databaseService_; }
  // Its neighbours in this hub (databases.cpp).
  databases::Neighbours databaseNeighbours();
  // The saved connections as the page's Databases view shows them.
  Result<contract::Json> ListDbConnections() override;
  // The live connections, console sessions and slot queues (made in New,
  // after the service).
  databases::Runtime& dbRuntime() { return *dbRuntime_; }
  databases::RuntimeDeps dbRuntimeDeps();
  // Opens a saved connection's live connection ahead of need.
  Result<void> ConnectDb(contract::Text connectionId) override;
  // Tests a connection form's input with a connection of its own.
  Result<contract::Json> TestDbConnection(contract::Json input) override;
  // Deletes a saved connection: its secrets first (a refusal keeps it), then
  // its live connection and sessions, then the row with its data.
  Result<void> DeleteDbConnection(contract::Text connectionId, contract::Flag keepConsoles) override;
  // Approves the saved start-up SQL and credential command of a connection.
  Result<contract::Json> ApproveDbStartupSQL(contract::Text connectionId) override;
  // Trusts a server certificate for the connection's host and port.
  Result<contract::Json> TrustDbCertificate(contract::Text connectionId, contract::Text fingerprint) override;
  // Links or unlinks a project.
  Result<void> LinkDbProject(contract::Text connectionId, contract::Text projectId, contract::Flag link) override;

  // ---- Fenrows (the feature service in core/fenrows, made in New)

  // The fenrow views, refresh and events, the fenrow folder and
  // instructions, the existence check and the layouts.
  fenrows::Service& fenrowService() { return *fenrowService_; }
  // The fenrow service's neighbours in this hub (fenrows.cpp).
  fenrows::Neighbours fenrowNeighbours();
  // The send of changed fenrow instructions to running sessions (the feature
  // service in core/instructionsend, made in New; instructioncalls.cpp).
  instructionsend::Service& instructionSend() { return *instructionSend_; }
  instructionsend::Neighbours instructionSendNeighbours();

  // ---- Shared MCP servers (the feature service in core/mcpshare, made in New)

  // The one pool of shared MCP servers: acquisitions for launches, memory
  // pressure, the close at stop.
  mcpshare::Service& mcpShareService() { return *mcpShareService_; }
  // Its neighbours in this hub (memorycalls.cpp).
  mcpshare::Neighbours mcpShareNeighbours();
  // The fenrows' MCP deny lists: at launch, the page's calls and the
  // restarts (the feature service in core/fenrowmcp, made in New; its
  // neighbours in fenrowmcpcalls.cpp).
  fenrowmcp::Service& fenrowMCP() { return *fenrowMCP_; }
  fenrowmcp::Neighbours fenrowMCPNeighbours();
  Result<contract::FenrowMCP> GetFenrowMCP(contract::Text fenrowId) override;
  Result<contract::FenrowMCPApply> SetFenrowMCP(contract::Text fenrowId, contract::Text agent,
                                                contract::Texts deny) override;
  // The fenrow's MCP deny list for an agent, cleaned; empty for no fenrow or
  // an agent other than Claude Code.
  std::vector<std::string> mcpDeniedFor(std::string_view fenrow_id, std::string_view agent);

  // ---- The hub's own memory (the feature service in core/memorywatch, made in New)

  // The memory log line, pressure trims and the background state.
  memorywatch::Service& memoryWatch() { return *memoryWatch_; }
  memorywatch::Neighbours memoryWatchNeighbours();

  // ---- The window watch, sleep and wake, heartbeat (windowcalls.cpp; made in New)

  // The window's saved geometry, for the window application at start and
  // quit. Load: the state and whether it counts.
  std::pair<windowwatch::WindowState, bool> LoadWindowState();
  Error SaveWindowState(const windowwatch::WindowState& s);
  // The page's answer to "app:paint-check", and a problem it noticed itself.
  Result<void> ReportPainted(contract::Text token) override;
  Result<void> ReportPaintProblem(contract::Text what) override;
  // The power and screen observer's reports.
  void HandleDisplayChange();
  void HandleScreensSlept();
  void HandleWebContentTerminated();
  // "didWake", "screensWoke", "sessionActive" or "resume".
  void HandleWake(std::string_view reason);
  // A reload asked for by the user ("the menu bar icon", "the View menu").
  void ReloadWindow(std::string_view source);
  // The one wake handling (at most once per 5 s).
  void wake(std::string_view reason, Duration slept);
  windowwatch::Watch& windowWatch() { return *window_; }
  void makeWindowWatch();
  void runSleepWatch();
  void runHeartbeat();

  // ---- Image attachments (attachmentcalls.cpp)

  // Stores a pasted or dropped image for a session or tile; its path goes
  // into the prompt.
  Result<contract::Json> SaveAttachment(contract::Text ownerId, contract::Text name, contract::Text mimeType,
                                        contract::Text dataB64) override;
  // The file paths on the system clipboard; never fails.
  Result<contract::Texts> ClipboardFiles() override;
  // Prunes attachments older than 7 days once through the start gate, then
  // every 24 hours until ctx ends.
  void runAttachmentRetention(const Context& ctx);

  // ---- Projects (the feature service in core/projects, made in New)

  // The stored projects, their views, families and defaults, and the page's
  // project calls.
  projects::Service& projectService() { return *projectService_; }
  // The project service's neighbours in this hub (projects.cpp).
  projects::Neighbours projectNeighbours();
  // Project removal and the start-up project clean-ups (core/projectremoval).
  projectremoval::Service& projectRemoval() { return *projectRemoval_; }
  projectremoval::Neighbours projectRemovalNeighbours();
  // The worktrees of a session (core/sessionworktrees; sessionworktreecalls.cpp).
  sessionworktrees::Neighbours sessionWorktreeNeighbours();
  // The AI assistant (core/assistant; assistantcalls.cpp): its neighbours,
  // the brief of a session's uncommitted changes in one of its repositories
  // (nullopt: nothing to describe) and the text review instructions are
  // drafted from.
  assistant::Neighbours assistantNeighbours();
  Result<std::optional<std::string>> assistantCommitBrief(const Context& ctx, std::string_view session,
                                                          std::string_view repo, size_t budget);
  Result<std::string> reviewInstructionsInput(const Context& ctx, std::string_view session);
  Result<contract::Json> AssistantRun(contract::Text task, contract::Text sessionId, contract::Text repo) override;
  // Diff comments (core/reviews; reviewcalls.cpp): the service's neighbours
  // and the page's comment calls.
  reviews::Neighbours reviewNeighbours();
  reviews::Comments& comments() { return *comments_; }
  Result<contract::Json> ListDiffComments(contract::Text sessionId) override;
  Result<contract::Json> SaveDiffComment(contract::Json input) override;
  Result<void> DeleteDiffComment(contract::Text commentId) override;
  Result<contract::Json> ResolveDiffComment(contract::Text commentId, contract::Flag resolved) override;
  Result<contract::Json> SetDiffCommentState(contract::Text commentId, contract::Text state) override;
  // The task engine and the task board (core/tasks; taskcalls.cpp): the
  // engine's queued jobs, the board's neighbours and the page's task calls.
  void buildTasks();
  tasks::Engine& taskEngine() { return *taskEngine_; }
  tasks::Board& taskBoard() { return *taskBoard_; }
  Result<contract::TaskViews> ListTasks() override;
  Result<contract::TaskView> GetTask(contract::Text taskId) override;
  Result<contract::TaskView> SaveTask(contract::TaskInput input) override;
  Result<void> DeleteTask(contract::Text taskId) override;
  Result<contract::TaskView> AddTaskAttachment(contract::Text taskId, contract::Text name, contract::Text mimeType,
                                               contract::Text dataB64) override;
  Result<contract::TaskView> MoveTask(contract::Text taskId, contract::Text fenrowId, contract::Int index) override;
  // Tracker connections (core/trackers; trackercalls.cpp): the service's
  // neighbours and the page's connection calls.
  trackers::Neighbours trackerNeighbours();
  trackers::Service& trackers() { return *trackers_; }
  Result<contract::Json> ListConnections() override;
  Result<contract::Json> TestConnection(contract::Json input) override;
  Result<contract::Json> SaveConnection(contract::Json input) override;
  Result<contract::Json> CheckConnection(contract::Text connectionId) override;
  Result<contract::Json> UpdateConnection(contract::Json settings) override;
  Result<void> DisconnectConnection(contract::Text connectionId) override;
  Result<contract::Json> SetTempoSettings(contract::Text connectionId, contract::Json settings) override;
  Result<contract::Json> ListIssues(contract::Text connectionId, contract::Text cursor, contract::Flag refresh) override;
  Result<contract::Json> ResolveTicket(contract::Text text) override;
  Result<contract::Jsons> ListSavedQueries(contract::Text connectionId) override;
  Result<contract::Json> SaveSavedQuery(contract::Json input) override;
  Result<void> DeleteSavedQuery(contract::Text id) override;
  Result<contract::Json> RunSavedQuery(contract::Text id, contract::Text cursor, contract::Flag refresh) override;
  Result<contract::Json> StartConnectorSignIn(contract::Text provider, contract::Text address) override;
  Result<void> CancelConnectorSignIn(contract::Text signInId) override;
  Result<contract::Json> AssistantFind(contract::Text projectId, contract::Text question) override;
  Result<contract::Json> RefineText(contract::Json request) override;
  Result<void> CancelRefineText(contract::Text requestId) override;
  Result<contract::Json> SuggestTemplates(contract::Json request) override;
  Result<contract::Json> SuggestTemplateAnswers(contract::Json request) override;
  Result<void> CancelSuggestTemplates(contract::Text requestId) override;
  // The template store as the assistant reads it: the page's template
  // summaries and one template's guide questions.
  Result<std::vector<assistant::TemplateEntry>> assistantTemplates();
  Result<std::vector<templates::TemplateQuestion>> assistantTemplateQuestions(std::string_view id);
  // The registered adapter; invalid_argument "unknown agent %q".
  Result<agents::AdapterPtr> adapter(std::string_view agent);
  // HOME of the agents' environment, else the user's home folder.
  std::string userHome();

  // ---- The agents' environment (agentenv.cpp)
  // Starts a background re-read of the login environment unless one runs,
  // one failed less than 60 s ago, or the hub stopped (the cache's fallback
  // hook).
  void rereadAgentEnv();
  // HOME, CLAUDE_CONFIG_DIR, CODEX_HOME, GROK_HOME and COPILOT_HOME of the
  // agents' environment, each "NAME=value" and a NUL: compared before and
  // after a read.
  std::string agentRootVars();
  // Reads again within limit (the toolchain check uses 3 s).
  bool refreshAgentEnvWithin(Duration limit) { return envCache_->refreshWithin(limit); }

  // ---- Agent accounts (accounts.cpp)
  // The agent's default configuration folder; "" for agents without
  // accounts.
  std::string defaultRoot(std::string_view agent);
  bool isDefaultRoot(std::string_view agent, std::string_view folder);
  // The stored account of an id; invalid_argument for a default account's
  // id, not_found for an unknown one.
  Result<store::AgentAccount> storedAccount(const Context& ctx, std::string_view id);
  // Agent, folder and name of any account id, default accounts included.
  struct AccountRef {
    std::string agent, root, name;
  };
  Result<AccountRef> accountByID(const Context& ctx, std::string_view id);
  // Whether the folder (cleaned, compared byte for byte) is one of the
  // agent's accounts; the empty folder is the default account.
  Result<bool> knownAccount(const Context& ctx, std::string_view agent, std::string_view folder);
  // The stored accounts' folders by agent, in store order; empty (logged)
  // when the store fails.
  std::map<std::string, std::vector<std::string>> accountRoots(const Context& ctx);
  // The data folder, symbolic links resolved (as given when that fails),
  // joined with "worktrees"; computed once.
  const std::string& isolatedBase();
  // The shared cache of folder resolutions.
  worktrees::Resolver& resolver() { return resolver_; }

  // ---- Session launch (launch.cpp)

  // startSessionIn on the hub's context without a first prompt.
  Result<contract::SessionView> StartSession(contract::StartSessionRequest request) override;
  // startSessionAt without extra folders and without a folder override.
  Result<contract::SessionView> startSessionIn(const Context& ctx, std::string_view prompt,
                                               const contract::StartSessionRequest& req);
  // Checks and completes a start request (agent, project, defaults, fenrow,
  // account, model, controls, the fenrow's worktree), launches, and on
  // success remembers the model as the agent's last one. folder_override
  // replaces the project's path when both are set.
  Result<contract::SessionView> startSessionAt(const Context& ctx, std::string_view prompt,
                                               const std::vector<std::string>& add_dirs,
                                               const contract::StartSessionRequest& req,
                                               std::string_view folder_override);
  // The one launch routine of new, resumed, forked and briefed sessions:
  // the session row, the agent in a 120x50 tile, and the background task of
  // its first prompt. The view of the new row.
  Result<contract::SessionView> launch(const Context& ctx, const agents::AdapterPtr& a, launchSpec spec);
  std::string launchNote(const launchSpec& spec);
  void followLaunch(std::shared_ptr<tile> t, std::string session_id, std::vector<agents::LateControl> late,
                    bool ultracode, std::string to_type, std::string first);
  // The project, or the user's home folder stored as a discovered project
  // when id is empty: internal "no home directory: %v" without one.
  Result<store::Project> projectOrHome(const Context& ctx, std::string_view id);
  // The project a stored session runs in, with the session's own folder as
  // Path (in the copy only) when it has a project and a folder.
  Result<store::Project> sessionProject(const Context& ctx, const store::Session& s);
  // The folder to record for a new row: empty when it is the stored
  // project's own folder (or the project cannot be read).
  std::string launchCwd(const Context& ctx, const store::Project& p);
  // The account folder a new session runs under: the requested one, else
  // the fenrow's (none yet); a non-empty one must be a known account of
  // "claude" or "codex".
  Result<std::string> launchAccount(const Context& ctx, const agents::Adapter& a,
                                    const std::optional<std::string>& requested, std::string_view fenrow_id);
  // The fenrow a launched session lands in.
  std::string landingFenrow(const Context& ctx, const launchSpec& spec);
  // How the landing fenrow's instructions and the note reach the agent.
  Result<instructionPlan> planDelivery(const Context& ctx, const agents::Adapter& a, std::string_view landing,
                                       std::string_view forked_from, std::string_view note,
                                       const agents::Command& cmd, const store::Session& resume);
  // The model checked against the agent's list for the account: empty for
  // none; invalid_argument "model %q" or "model %q is not offered by %s".
  Result<std::string> checkModelIn(const Context& ctx, const agents::AdapterPtr& a,
                                   const std::optional<std::string>& model, std::string_view account);
  // Stores model as the agent's last used one (empty: forgets it) under the
  // settings lock; a store failure is only logged.
  void rememberModel(const Context& ctx, std::string_view agent, std::string_view model);
  // The agents' model cache (files in "cache" of the data folder).
  agents::ModelCache& models();
  Result<contract::ModelList> ListModels(std::string agent, bool refresh) override;
  Result<contract::ProjectViews> ListProjects(std::string filter) override;
  Result<contract::Json> RemoveProjects(contract::Texts projectIds) override;
  Result<contract::Json> ListSessionWorktrees(contract::Text sessionId, contract::Flag ask) override;
  Result<contract::ProjectView> AddProject(std::string path) override;

  // ---- The worktree page (the feature service in core/worktreepage, made in New)

  worktreepage::Service& worktreePageService() { return *worktreePageService_; }
  // The worktree page service's neighbours in this hub (worktreepage.cpp).
  worktreepage::Neighbours worktreePageNeighbours();
  // The hub's git runner (git found in the agents' environment).
  const worktrees::Git& git() const { return git_; }
  // unavailable "git is not installed" when git was not found.
  Error checkGit() const;
  // Whether folder is a worktree the app made: under isolatedBase, or the
  // folder of an isolated-worktree row.
  bool ownWorktree(std::string_view folder);

  // ---- Isolated worktrees (isolation.cpp)

  // The folder for the worktrees of a main repository: its "_wt" folder
  // when it has a ".git" folder (inside true), else its folder under the
  // data folder's "worktrees".
  std::pair<std::string, bool> isolatedRootFor(std::string_view main_repo);
  // Makes sure the repository's exclude file lists "/_wt/"; a failure is
  // only logged ("isolation: exclude %s: %v").
  void excludeIsolatedRoot(const Context& ctx, std::string_view main_repo);
  // Fills the registry from the store (rows left in "setup" become
  // "failed"); a failed listing leaves it empty and is logged.
  void loadIsolated(const Context& ctx);
  // Stores the row, then keeps it in the registry and emits
  // "isolated:update" with its view; a store failure is returned mapped and
  // changes nothing else.
  Error isoPut(const Context& ctx, store::Isolated row);
  // The row with the id.
  std::optional<store::Isolated> isoGet(std::string_view id);
  // The row whose folder holds path (the preferred one when several do).
  std::optional<store::Isolated> isoByPath(std::string_view path);
  // A copy of every row.
  std::vector<store::Isolated> isoRows();
  // Whether the row still owns its folder: always, unless it is finished and
  // lies outside the worktree base; then only while git still has the folder
  // as a linked worktree of the row's repository on the row's branch.
  bool rowOwnsFolder(const store::Isolated& row);
  // The page view of a row.
  contract::IsolatedWorktree isolatedView(const store::Isolated& row);
  // The start request stored with a row; internal "the stored start of %s:
  // %v" when it does not decode.
  Result<contract::StartSessionRequest> isoRequest(const store::Isolated& row);
  // Removes the row's worktree (refusing, unless forced, when it has
  // uncommitted changes or cannot be checked), prunes, removes the emptied
  // parent folder and forgets cached resolutions. The branch stays; the row
  // is not changed. Whether the branch is gone.
  Result<bool> isoRemove(const Context& ctx, bool force, const store::Isolated& row);
  // Where a new worktree of the project would come from. The plan carries
  // the defaults and settings also when planning fails.
  std::pair<isoPlan, Error> planIsolation(const Context& ctx, const store::Project& p);
  // Emits "isolated:update" for the row when it still exists (hook runs).
  void hookChanged(const std::string& id);
  // Forgets the cached folder resolutions of the hub and the session
  // service: after every change to worktrees.
  void forgetResolved();
  // The commit and tree a linked worktree's changes are shown against (the
  // session diff's "branch" scope): the merge base of HEAD with the row's base
  // (or the main checkout's branch when no row holds the folder), or with
  // origin's copy of it when that fork point is the later one. Nothing for a
  // folder outside a linked worktree or on any git failure.
  std::optional<std::pair<std::string, std::string>> isoBranchBase(const Context& ctx, std::string_view folder);
  // The hub's isolation state.
  isoState& iso() { return iso_; }

  // ---- A fenrow's own worktree (fenrowworktree.cpp)

  // The isolation a fenrow implies: def for no fenrow, an unreadable one or
  // one that never chose; "fenrow" or "inPlace" by its own-worktree choice.
  std::string fenrowIsolation(const Context& ctx, std::string_view fenrow_id, std::string_view def);
  // The project a fenrow session starts in: the project as asked, the
  // fenrow's worktree of the repository, or one made now on a branch named
  // after the fenrow. An error aborts the launch.
  Result<store::Project> fenrowWorktree(const Context& ctx, std::string_view fenrow_id, const agents::Adapter& a,
                                        const std::optional<std::string>& isolation, store::Project p);
  // The fenrow's active row of the repository whose folder exists.
  std::optional<store::Isolated> fenrowRow(std::string_view fenrow_id, std::string_view main_repo);
  // The fenrow when sessions of the project started in it would share a
  // fenrow worktree.
  std::optional<store::Fenrow> sharingFenrow(const Context& ctx, std::string_view fenrow_id, const store::Project& p);
  // The folder the fenrow already works in for the repository: its row's,
  // else the linked worktree a recent session of it works in.
  std::optional<std::string> fenrowCheckout(const Context& ctx, std::string_view fenrow_id,
                                            std::string_view main_repo);
  // The note for an agent whose folder lies in a linked worktree; empty
  // otherwise.
  std::string worktreeNote(std::string_view folder);
  // The project of a worktree (upserted at its top folder), with the
  // subfolder as its path when that exists.
  Result<store::Project> worktreeProject(const Context& ctx, std::string_view top, std::string_view sub);
  // Removes a worktree and branch just made for a row that could not be
  // stored (they hold only copied files), and logs it.
  void dropNewWorktree(const Context& ctx, std::string_view main_repo, std::string_view folder,
                       std::string_view branch, const Error& why);

  // ---- A fenrow's work in the main checkout (fenrowcheckout.cpp)

  // Moves the fenrow's work of the repository into its main checkout
  // (into_main) or every such work back into worktrees.
  Result<void> SetFenrowCheckout(std::string fenrowId, std::string repo, bool intoMain) override;
  // Whether the fenrow's work of the repository is in the main checkout.
  bool fenrowInMain(std::string_view fenrow_id, std::string_view main_repo);
  // Moves one row back: the main checkout to its earlier branch, the
  // worktree made again (or the row parked).
  Error fenrowBackToWorktree(const Context& ctx, store::Isolated row);
  // Copies the project's copy list into a worktree made again.
  void recopyFenrow(const Context& ctx, const store::Isolated& row);
  // Whether a session running in a tile works in the folder's worktree.
  Result<bool> liveInWorktree(const Context& ctx, std::string_view folder);

  // ---- Prompt entry and delivery (prompt_tile.cpp, prompt_entry.cpp,
  // prompt_paste.cpp, prompt_box.cpp, prompt_panel.cpp, prompt_keys.cpp).
  // Every wait runs on the tiles' clock and ends within one 40 ms poll when
  // the hub stops.

  // The tile's screen rows, top to bottom; none without a screen.
  std::vector<std::string> screenRows(tile& t);
  // The rows with one style byte per character.
  std::pair<agents::ScreenRows, agents::ScreenStyles> screenStyled(tile& t);
  // Reads at once, then every 40 ms until test accepts the rows (true), the
  // time passes, the tile's process ends or the hub stops (false). test is
  // called once per poll on the caller's thread.
  bool waitScreen(tile& t, Duration limit, const std::function<bool(const std::vector<std::string>&)>& test);
  // Writes key bytes under the tile's input lock; internal "write: %v".
  Error sendKeys(tile& t, std::string_view bytes);
  // The same with inputMu held by the caller.
  Error writeKeysLocked(tile& t, std::string_view bytes);
  // Types text character by character (8 ms apart), waits 50 ms and presses
  // Enter, all under inputMu; then waits up to 3 s for the agent's prompt.
  Error typeCommand(tile& t, const agents::TUIReader& la, std::string_view text);
  // typeCommand's typing without the prompt wait (inputMu taken here).
  Error typeKeys(tile& t, std::string_view text);
  // One outcome line: "%s failed %v" or "%s ok in %dms".
  void logResult(std::string_view prefix, SteadyTime start, const Error& err);
  // Sleeps on the tiles' clock; false when the hub stopped first.
  bool sleepCtx(Duration d);
  // A pause that the hub's stop does not cut short.
  void sleepPlain(Duration d);
  // The adapter's view of a tile (Keys, Rows, Type, Wait, AgentVersion).
  std::unique_ptr<agents::Tile> tileIO(const std::shared_ptr<tile>& t);

  // ---- Answers on the tile's screen (answer_tile.cpp)

  using rowsTest = std::function<bool(const std::vector<std::string>&)>;
  // Answers the session's request on its tile's screen: the screen must still
  // show the dialog the page answered (kind, command, choices, question,
  // cursor), else pending_changed before any key; then the keys of the choice
  // (choice null: a question answered by options).
  Error answerTile(std::string_view session_id, const contract::PendingRequest& req,
                   const std::optional<std::vector<std::string>>& typed, const contract::PendingChoice* choice,
                   const contract::PendingAnswer& a);
  // Moves the dialog's cursor one row at a time to option `key` (a number),
  // each step confirmed on the screen, then presses Enter.
  Error answerByCursor(tile& t, std::string_view kind, std::string_view cursor, std::string_view key);
  // Moves a question form's cursor to its chat row `key` and presses Enter.
  Error chatByCursor(tile& t, const agents::Dialog& d, std::string_view key);
  // Writes each key sequence under the input lock, 150 ms after each (300 ms
  // after a pasted text).
  Error typeKeys(tile& t, const std::vector<std::string>& keys);
  // Selects option n of the dialog, pastes the feedback and submits it.
  Error typeFeedback(tile& t, const agents::Dialog& d, std::string_view n, std::string_view text,
                     std::string_view submit);
  // Opens the amend input of an approval's option n and submits the text.
  Error typeAmend(tile& t, std::string_view n, std::string_view text);
  // One bracketed paste of the text on one line, 300 ms, the submit keys, then
  // up to 2 s until the screen no longer passes the test. inputMu held.
  Error pasteSubmitLocked(tile& t, std::string_view text, std::string_view submit, const rowsTest& test);
  // Whether the test passes and keeps passing for `steady` within `limit` (a
  // test passing at the deadline is followed until it held or failed).
  bool waitScreenSteady(tile& t, Duration limit, Duration steady, const rowsTest& test);

  // ---- Revealing a dialog scrolled out of view (reveal.cpp)

  // Start revealDialog for the tile of the id (unknown: nothing); return at once.
  void revealTileDialog(std::string_view tile_id);
  // Brings a view scrolled back over a waiting request that cannot be
  // answered back to its bottom, once per request id.
  void revealDialog(const std::shared_ptr<tile>& t);
  // Runs revealStuck 2 s later (on the tiles' clock); unknown tile: nothing.
  void revealStuckTile(std::string_view tile_id, std::string_view request_id);
  // Scrolls to the bottom when the request still waits with no dialog shown.
  void revealStuck(const std::shared_ptr<tile>& t, const std::string& request_id);
  // Before a screen answer: a scrolled view is brought to its bottom and must
  // show a dialog within 2 s (pending_changed otherwise).
  Error unscroll(tile& t);

  // The per-session input gate.
  inputGate& input() { return input_; }
  // ---- Sleep of idle sessions and their wake (sleepcalls.cpp)

  // Why the session in tile t (may be null) must stay awake at now, or
  // empty; a zero threshold leaves out the focus and recency rules.
  std::string sleepVerdict(tile* t, const contract::SessionView& v, Time now, Duration threshold);
  // Puts the session to sleep: the reason it was not (empty: asleep now).
  Result<std::string> sleepSession(std::string_view id, Time now, Duration threshold, bool pressure);
  std::string sleepRecheck(std::string_view id, tile& t, Duration threshold, int64_t in, int64_t out);
  Time sleepLastActivity(tile* t, const contract::SessionView& v);
  // Whether a process below the agent keeps its session awake.
  bool sleepChildren(tile& t, const store::Session& row);
  bool confirmEnded(tile& t);
  bool canResume(const store::Session& row);
  void runSleep();
  void sleepRound(Time now);
  void sleepReason(std::string_view id, std::string_view why);
  bool sleepPressure();
  std::vector<std::shared_ptr<tile>> agentTiles();
  void noteAsleep(const std::vector<std::string>& ids, int64_t minutes, bool pressure);
  Result<void> SleepSessionNow(contract::Text sessionId) override;
  sleep::State& sleepState();
  // A closed managed session whose agent ended by itself with an error and
  // can be resumed by id.
  bool endedByItself(const store::Session& s);
  static std::string resumeBlock(const agents::Adapter& a, const store::Session& s);
  // The stored controls a resume passes (the effort dropped when the agent
  // resumes at its defaults).
  static projects::launchControls resumeControls(const agents::Adapter& a, const store::Controls& stored);
  // Resumes a stored session by its native id in a new tile: quiet sends no
  // prompt; else the prompt is its first one.
  Result<contract::SessionView> resumeAs(const Context& ctx, const store::Session& s,
                                         const projects::launchControls& controls, std::string_view prompt,
                                         bool quiet);
  // The wake under the session's wake lock: whether the text still has to
  // be sent as a prompt.
  Result<bool> wakeLocked(std::string_view id, std::string_view text);
  // Wakes a slept (or, with a text, self-ended) session; an awake one gets
  // the text as a prompt.
  Error wakeSession(std::string_view id, std::string_view text);
  Result<void> WakeSession(contract::Text sessionId, contract::Text prompt) override;

  // SendPrompt without the gate (callers that hold it already).
  Error sendPrompt(std::string_view id, std::string_view text);
  // The live agent tile of a stored session; none for a shell tile, an
  // ended process or an unknown tile.
  std::shared_ptr<tile> liveTile(const store::Session& s);
  // The test before every write of prompt text: no unanswered request, no
  // dialog (handed to the session service), no menu panel.
  Error checkPromptTarget(tile& t, std::string_view session_id);
  bool requestGone(tile& t);
  // Waits while the tile's session is being put to sleep (20 ms steps, 5 s).
  void awaitSleepEnd(tile& t);
  // Waits up to 30 s while the launch's first prompt is on its way; whether
  // it waited.
  bool awaitFirstPrompt(tile& t);

  // The agent's input box as its reader sees it.
  std::optional<std::string> screenInput(tile& t, const agents::InputReader& r);
  // Follows the greyed suggestion of the input box (the screen observer).
  void observeSuggestion(tile& t, const agents::ScreenRows& rows, const agents::ScreenStyles& styles);
  void setSuggestion(tile& t, std::string_view session_id, std::string_view text);

  // Delivery into a live tile.
  Error pasteSubmit(const std::shared_ptr<tile>& t, std::string_view session_id, std::string_view text);
  Error typeSubmit(const std::shared_ptr<tile>& t, std::string_view session_id, std::string_view text);
  Error pasteLegacy(tile& t, std::string_view session_id, std::string_view text);
  // A paste for the session bound to the tile (background messages, reviews,
  // fenrow instructions, the first prompt).
  Error paste(const std::shared_ptr<tile>& t, std::string_view text);
  // The first prompt of a launch, once the tile printed and its start screen
  // settled; retried every 200 ms while a dialog or panel blocks it.
  void pasteWhenReady(const std::shared_ptr<tile>& t, std::string_view text);
  Error writeGuarded(tile& t, std::string_view session_id, std::string_view bytes,
                     const std::function<Error()>& check);
  // The box: its text ("" for the placeholder hint) or none when unreadable.
  std::optional<std::string> inputBox(tile& t, const agents::InputReader& r);
  std::optional<std::string> waitBox(tile& t, const agents::InputReader& r, Duration limit);
  Error freeBox(tile& t, const agents::InputReader& r, std::string_view session_id);
  Error confirmSubmitted(tile& t, const agents::InputReader& r, std::string_view session_id, std::string_view text,
                         int images, const promptMatcher& m, Time start);
  bool submitProof(tile& t, const agents::InputReader& r, std::string_view session_id, Time start, Duration window);
  // Whether the tile printed nothing for d (or never); whether its session works.
  bool outputQuiet(tile& t, Duration d);
  bool tileWorking(tile& t);
  // A resumed tile's box: waits (20 s from its start) until it reads and
  // the output calmed down, or a dialog shows.
  void awaitFreshBox(tile& t, const agents::InputReader& r);
  // Up to 2 s for 150 ms without output (not while the session works).
  void waitQuiet(tile& t);
  // A freshly started agent's screen settles (as long as a dialog shows, and
  // 5 s after).
  void awaitStartScreen(tile& t);
  // The launch's steps after the start, on its background task: the late
  // controls and ultracode once the agent shows its prompt (each recorded
  // with the session service), then the check that the first prompt was
  // submitted (one Enter when it still sits in the box).
  void lateControlsWhenReady(const std::shared_ptr<tile>& t, std::string_view session_id,
                             const std::vector<agents::LateControl>& controls);
  void ultracodeWhenReady(const std::shared_ptr<tile>& t, std::string_view session_id);
  void confirmFirstPrompt(const std::shared_ptr<tile>& t, std::string_view text);
  // Whether the screen shows ultracode's switch and it is on.
  bool screenUltracodeOn(tile& t, const agents::UltracodeReader& r);
  // The adapter's own drive of a control on the tile's screen: whether it
  // handled it; its error as unsupported with the adapter's text.
  Result<bool> driveControl(const std::shared_ptr<tile>& t, const agents::Adapter& a, std::string_view key,
                            std::string_view value);
  bool waitImageChips(tile& t, const agents::InputReader& r, int n, Duration limit);
  // The live tile of a session for its held prompt, with its box reader
  // (null when the reader cannot read the box).
  struct heldTargetOf {
    std::shared_ptr<tile> t;
    const agents::InputReader* r = nullptr;
    store::Session s;
  };
  Result<heldTargetOf> heldTarget(std::string_view session_id);

  // Panels.
  void noteSentPrompt(tile& t, std::string_view text);
  void observePanel(tile& t, const agents::ScreenRows& rows);
  std::pair<bool, std::string> menuOpen(tile& t);
  Error closePanel(tile& t, std::string_view prefix);

  // Typed lines and keys.
  Error typeLine(tile& t, std::string_view session_id, std::string_view text, const std::function<Error()>& check);
  std::vector<agents::SlashCommand> sessionCommands(const agents::AdapterPtr& a, const store::Session& s);
  std::vector<agents::SlashCommand> cliCommands(const agents::AdapterPtr& a);
  // After an interrupt with an empty box: clears the prompt the agent puts
  // back (runs as a background task owning the tile's inputMu).
  void clearRestoredInput(tile& t, std::string_view session_id, const agents::InputReader& r, SteadyTime sent_at);

  // ---- Page calls (contract::Api)

  Result<contract::WorktreeViews> ListWorktrees(std::string repo) override;
  Result<contract::OptWorktreeView> GetWorktree(std::string repo, std::string folder) override;
  Result<void> RemoveWorktree(std::string path, bool force) override;
  Result<int64_t> PruneWorktrees(std::string repo) override;
  Result<contract::ProjectView> UpdateProject(std::string projectId, contract::ProjectUpdate update) override;
  Result<contract::FenrowViews> ListFenrows() override;
  Result<contract::FenrowView> CreateFenrow(std::string name, std::string color) override;
  Result<void> RenameFenrow(std::string fenrowId, std::string name) override;
  Result<void> RecolorFenrow(std::string fenrowId, std::string color) override;
  Result<void> SetFenrowWorktree(std::string fenrowId, bool on) override;
  Result<void> DeleteFenrow(std::string fenrowId) override;
  Result<void> ReorderFenrows(contract::Texts fenrowIds) override;
  Result<void> MoveItem(contract::ItemRef item, std::string fenrowId, int64_t position) override;
  Result<contract::Layout> GetLayout(std::string fenrowId) override;
  Result<void> SaveLayout(std::string fenrowId, contract::Layout layout) override;
  Result<std::string> GetFenrowInstructions(std::string fenrowId) override;
  Result<void> SetFenrowInstructions(std::string fenrowId, std::string text) override;
  Result<contract::InstructionsSends> SendFenrowInstructions(std::string fenrowId, contract::Texts sessionIds,
                                                             std::string mode) override;
  Result<contract::InstructionsSendPlan> PlanFenrowInstructionsSend(std::string fenrowId,
                                                                    contract::Texts sessionIds) override;
  Result<void> SendPrompt(std::string sessionId, std::string text) override;
  Result<contract::HeldPrompt> GetHeldPrompt(std::string sessionId) override;
  Result<void> SubmitHeldPrompt(std::string sessionId) override;
  Result<std::string> GetInputSuggestion(std::string sessionId) override;
  Result<contract::OptSessionPanel> GetSessionPanel(std::string sessionId) override;
  Result<void> DismissSessionPanel(std::string sessionId) override;
  Result<void> SendPanelKey(std::string sessionId, std::string key) override;
  Result<contract::SlashCommands> ListSlashCommands(std::string sessionId) override;
  Result<void> SendSessionKey(std::string sessionId, std::string action) override;

  // Session actions, the page's UI state, settings, language, focus, log
  // lines and agents' health (pagecalls.cpp).
  Result<void> MarkSeen(contract::Text sessionId) override;
  Result<void> DismissError(contract::Text sessionId) override;
  // Stores the normalised title; a changed, non-empty title is also typed as
  // the agent's rename command when nothing can be disturbed.
  Result<void> RenameSession(contract::Text sessionId, contract::Text title) override;
  // The user's keep-awake switch of a stored session (it wakes nothing).
  Result<void> SetSessionKeepAwake(contract::Text sessionId, contract::Flag on) override;
  Result<contract::UIStateMap> ListUIState() override;
  Result<void> SetUIState(contract::Text scope, contract::Text key, contract::Text value) override;
  // The settings record with the relays and approval hooks as installed.
  Result<contract::Settings> GetSettings() override;
  // Project searches: file-name indexes, names and contents (search.cpp).
  Result<void> SetProjectFileIndex(contract::Text projectId, contract::Flag on) override;
  Result<contract::FileIndexStatuses> GetFileIndexStatus(contract::Texts projectIds) override;
  Result<contract::FileSearchResult> SearchProjectFiles(contract::FileSearchRequest request) override;
  Result<contract::TextSearchResult> SearchProjectText(contract::TextSearchRequest request) override;
  Result<void> CancelTextSearch(contract::Text requestId) override;
  Result<void> ReportUILanguage(contract::Text language) override;
  Result<void> SetWindowFocused(contract::Flag focused) override;
  Result<contract::Jsons> ListAgentHealth() override;
  // Reads the login shell's environment again (10 s) and lists the agents'
  // health with it: {"health": [...], "shellRead": bool}.
  Result<contract::Json> RefreshAgentEnv() override;
  // The usage report of a window ("today", "5h", "7d").
  Result<contract::Json> GetUsageReport(contract::Text window) override;
  Result<void> InstallHooks(contract::Text agent) override;
  Result<void> HooksInstallAll() override;
  Result<void> UninstallHooks(contract::Text agent) override;
  // A project's files for the page's tree and editor (files.cpp).
  Result<contract::FileEntries> ListDir(contract::Text projectId, contract::Text path,
                                        contract::Flag showIgnored) override;
  Result<contract::FileContent> ReadFile(contract::Text projectId, contract::Text path) override;
  Result<contract::FileContent> WriteFile(contract::Text projectId, contract::Text path, contract::Text text,
                                          contract::Text hash) override;
  // Starts the project's tree watch once for the hub's life: each changed
  // path goes to the page as "file:changed" and, unless it is a .git entry,
  // to the project's file-name index. A watch that cannot start is logged
  // and not tried again.
  void watch(const store::Project& p);
  // The paths the project's open sessions changed (new and old paths).
  std::set<std::string> changedFiles(std::string_view projectId);
  void renameInAgent(std::string_view id, std::string_view title);

 private:
  friend class busEmitter;
  Core() = default;

  // New's steps after the store is open.
  void build(const Context& ctx);
  void buildFeatureSlices();
  void buildAgentEnvironment();
  std::vector<std::string> buildGitServices();
  void buildIsolation(const Context& ctx);
  void buildSessionServices(const std::vector<std::string>& environment);
  void buildLateServices(const std::vector<std::string>& environment);
  void seed();
  void startTasks(const Recovery& rec);
  void startSocketServer();
  // The refresh worker (tasks.cpp).
  void worker();
  void refresh();
  // The bus's side of an event (bus.cpp).
  void busEmit(std::string_view name, const contract::Payload& payload);
  void hand(std::string_view name, const contract::Payload& payload);
  void dropClosedDiff(std::string_view id);
  ports::HubAccess access();
  // The test of the claude-mem plugin's observer sessions, whose events the
  // session service and discovery drop.
  ports::ObserverMatcher claudeMemObserver();
  // The process scanner's sink.
  void onSnapshot(const Context& ctx, const ports::ProcSnapshot& snap);
  // The tiles' output pumps (tiles.cpp).
  void pump(const std::shared_ptr<tile>& t);
  void output(const std::shared_ptr<tile>& t, pumpBox& box, std::string_view batch);
  void sendLocked(tile& t);
  void sendHeld(tile& t);
  bool skipRows(const tile& t) const;
  void readScreen(const std::shared_ptr<tile>& t);
  void observeRows(const std::shared_ptr<tile>& t, const std::optional<std::vector<std::string>>& rows);
  void logDialog(tile& t, const std::optional<agents::Dialog>& d);
  // Types the keys that answer a question form (answerTile).
  Error typeQuestionForm(tile& t, const std::vector<std::string>& keys);
  // Timers of revealStuckTile, stopped at stop.
  std::mutex revealMu_;  // guards revealTimers_, revealSeq_; a leaf
  std::map<uint64_t, Timer> revealTimers_;
  uint64_t revealSeq_ = 0;
  void exited(const std::shared_ptr<tile>& t, int64_t code);
  // After an agent tile exited: ends what its session's agent left behind,
  // in a counted background task.
  void reapTileProcs(const std::shared_ptr<tile>& t, const std::string& session);

  // The emitter the services get.
  class busEmitter final : public Emitter {
   public:
    explicit busEmitter(Core* c) : c_(c) {}
    void Emit(std::string_view name, const contract::Payload& payload) override { c_->busEmit(name, payload); }

   private:
    Core* c_;
  };

  Options opts_;
  std::string root_, tmp_, homeEnv_;
  clientLogLimit clientLog_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const Clock> tclock_;  // the tiles' pumps
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<Emitter> em_;        // the coalescer, or null
  std::shared_ptr<uiCoalescer> ui_;    // null without an emitter
  busEmitter bus_{this};
  std::atomic<int64_t> events_{0};
  Signal kick_;
  startGate start_;
  sleep::State sleepw_;
  std::unique_ptr<envCache> envCache_;
  // One background re-read of the login environment at a time; the start of
  // the last failed one (none within 60 s of it).
  struct envRetryState {
    appdirs::Retry run;
    std::mutex mu;
    Time failedAt;
  };
  std::unique_ptr<envRetryState> envRetry_ = std::make_unique<envRetryState>();
  agents::hookinstall::Options hookOpts_;
  ports::Adapters reg_;
  std::atomic<bool> limitsReading_{false};
  std::function<void()> stopPressure_;  // set while New runs, read by stop
  std::string gitPath_;
  std::shared_ptr<ptyx::Spawner> spawner_;
  ports::ProjectRule rule_;  // the automatic project rule; empty with PathOnlyAgents

  // The services and feature slices of the other subsystems.
  std::shared_ptr<ports::Opaque> dbAgents_, conns_, diffs_;
  std::shared_ptr<ports::FileService> files_;
  std::shared_ptr<ports::FlowFeatures> flows_;
  std::shared_ptr<ports::TaskFeatures> tasks_;
  std::shared_ptr<ports::HubParts> parts_;
  std::shared_ptr<ports::DatabaseFeatures> dbs_;
  std::shared_ptr<ports::AgentCaches> agentCaches_;
  std::shared_ptr<ports::HealthService> health_;
  std::shared_ptr<ports::Worktrees> wt_;
  std::shared_ptr<ports::SyncFeatures> sync_;
  std::shared_ptr<ports::LaunchFeatures> launch_;
  std::shared_ptr<ports::ContextFeatures> ctxe_;
  std::shared_ptr<contexteconomy::Service> ctxService_;  // the hub's own context economy, or null
  std::unique_ptr<sessionmemory::Service> sessionMemory_;
  std::shared_ptr<ports::AccountFeatures> accounts_;
  std::shared_ptr<ports::SessionService> sessions_;
  std::shared_ptr<ports::Discovery> disc_;
  std::shared_ptr<ports::ProcessScanner> procs_;
  std::shared_ptr<ports::History> history_;
  std::shared_ptr<ports::UsageService> usage_;
  std::shared_ptr<ports::EditorFeatures> editor_;
  std::shared_ptr<ports::SettingsFeatures> settings_;
  std::unique_ptr<fenrows::Service> fenrowService_;  // made in New, right after the store
  std::unique_ptr<instructionsend::Service> instructionSend_;  // made in New, right after the fenrow service
  std::unique_ptr<settings::Service> settingService_;  // made in New, right after the store
  std::unique_ptr<projects::Service> projectService_;  // made in New, right after the store
  std::unique_ptr<projectremoval::Service> projectRemoval_;  // made in New, after the search service
  std::unique_ptr<assistant::Service> assistant_;  // made in New, before the services that ask it
  std::unique_ptr<trackers::Service> trackers_;    // made in New, after the store and the vaults
  std::unique_ptr<reviews::Comments> comments_;  // made in New, after the store
  std::unique_ptr<tasks::Engine> taskEngine_;      // made with the feature slices
  std::unique_ptr<tasks::Board> taskBoard_;        // made with the feature slices
  // The running refinements and template suggestions the page may cancel by
  // request id; separate from each other and from text searches.
  search::TextSearchRegistry refineRequests_;
  search::TextSearchRegistry suggestRequests_;
  std::unique_ptr<sessionworktrees::Service> sessionWorktrees_;  // made in New, after the store
  std::unique_ptr<worktreepage::Service> worktreePageService_;  // made in New, right after the store
  std::unique_ptr<mcpshare::Service> mcpShareService_;  // made in New, right after the store
  std::unique_ptr<memorywatch::Service> memoryWatch_;   // made in New, right after the store
  std::shared_ptr<windowwatch::Watch> window_;           // made in New; checks only with a Desktop
  std::unique_ptr<windowwatch::Waker> waker_;            // made in New
  std::shared_ptr<const Clock> wclock_;  // the watches', the heartbeat's and the retention's (watchClock)
  std::unique_ptr<fenrowmcp::Service> fenrowMCP_;       // made in New, right after the store
  std::unique_ptr<notify::Service> notifyService_;     // made in New, after the settings service
  std::unique_ptr<search::Service> searchService_;     // made in New, right after the store
  std::unique_ptr<history::Service> historyService_;   // made in New, right after the store
  std::unique_ptr<sessiondetail::Service> sessionDetail_;  // made in New, right after the store
  std::unique_ptr<takeover::Service> takeover_;            // made in New, right after the store
  std::unique_ptr<templateagents::Service> templateAgentService_;  // made in New, right after the store
  std::unique_ptr<templatestore::Service> templateStore_;  // made in New, after the template agents
  std::unique_ptr<databases::Service> databaseService_;  // made in New, after the settings service
  std::unique_ptr<databases::Runtime> dbRuntime_;        // made in New, after the database service
  std::unique_ptr<agentswitches::Service> switches_;   // made in New, right after the store
  std::unique_ptr<quitguard::Service> quitGuard_;      // made in New, right after the store
  std::unique_ptr<cachesnap::Service> cacheSnaps_;     // made in New, right after the store
  statuslog::StatusLog statusLog_;
  std::unique_ptr<langservers::Service> langServerService_;  // made in New, right after the store
  std::shared_ptr<ports::Tiles> tileLayer_;
  std::shared_ptr<ports::PromptFeatures> prompts_;
  std::shared_ptr<ports::ReviewFeatures> reviews_;
  std::shared_ptr<ports::MakerFeatures> maker_;

  // Background tasks: the threads, and the names of those running.
  taskPool short_;
  BackgroundTasks bg_;
  std::mutex tasksMu_;  // guards running_, started_
  std::condition_variable tasksIdle_;
  std::multiset<std::string> running_;
  std::vector<std::string> started_;  // the first kStartedKept names
  static constexpr size_t kStartedKept = 128;

  std::atomic<bool> trimming_{false};  // trimMemory runs
  std::atomic<bool> trimDue_{false};   // a trim was asked for since the running one began
  std::mutex tilesMu_;  // guards tiles_, stopped_
  std::map<std::string, std::shared_ptr<tile>, std::less<>> tiles_;
  bool stopped_ = false;
  WaitGroup pumps_;
  vtfeed::terminalsShown shown_;

  std::mutex diffMu_;  // guards lastDiffs_
  std::map<std::string, contract::SessionDiff, std::less<>> lastDiffs_;

  std::mutex reopenMu_;  // one ReopenTerminal at a time
  std::mutex watchMu_;  // guards watching_
  std::map<std::string, std::function<void()>> watching_;


  uiLanguageState uiLang_;
  connectors::Vaults vaults_;
  // Prompt delivery: the input gate, how long a first prompt waits for the
  // tile's first output, and the cache of the agents' own command listings.
  inputGate input_;
  Duration pasteWait_ = kPasteWait;
  std::once_flag commandsOnce_;
  std::unique_ptr<agents::CommandCache> commands_;

  // Answers to agents' requests: built once in New, used from the socket
  // server's threads and page calls.
  void buildAnswers();
  // The permission mode followed from a tile's footer (followmode.cpp).
  void observeTileMode(std::string_view id, std::string_view mode, std::string_view source, Time at);
  // The first-run setup and the live controls an agent tile's screen shows,
  // handed to the session service when they change (screenobs.cpp; pump only).
  void observeFirstRun(tile& t, const std::vector<std::string>& rows);
  void observeScreenControls(tile& t, const std::vector<std::string>& rows);
  void observeScreenMode(tile& t, const std::vector<std::string>& rows);
  void followTileFooter(const std::shared_ptr<tile>& t, const std::string& id, const std::string& reason);
  void planAnswered(const std::shared_ptr<tile>& t, std::string_view id, const contract::PendingRequest& req,
                    const contract::PendingChoice& choice);
  void observeTurnEndMode(const contract::SessionView& v);
  void screenModeOverStatusline(std::string_view id, std::string_view mode);
  turnModes turnModes_;
  std::unique_ptr<awaiting> awaits_;
  std::unique_ptr<answerer> answerer_;
  messageSinks sinks_;

  worktrees::Resolver resolver_;
  worktrees::Git git_;  // set once in New, then only read
  std::once_flag modelsOnce_;
  std::shared_ptr<agents::ModelCache> models_;  // made on first use
  std::once_flag isolatedBaseOnce_;
  std::string isolatedBase_;
  isoState iso_;  // the isolated-worktree registry and the fenrow worktree lock
  std::once_flag shellIntOnce_;
  std::string shellIntDir_;  // the shell-integration folder; empty: none this run (set once)

};

// The background tasks stop logs while it waits, every so often.
inline constexpr Duration kStopReportEvery = std::chrono::seconds(10);
// How long stop gives the tiles' output pumps.
inline constexpr Duration kPumpDrain = std::chrono::seconds(5);
// The refresh worker: at most one refresh per 500 ms, the first after 50 ms.
inline constexpr Duration kRefreshEvery = std::chrono::milliseconds(500);
inline constexpr Duration kRefreshFirst = std::chrono::milliseconds(50);
// The drop logger's period.
inline constexpr Duration kDropReportEvery = std::chrono::seconds(60);

// The socket server's drop logger: counts the lines the server could not
// take and logs "core: hook listener dropped %d line(s), last: %v" at most
// once per period (the first drop always).
class dropLogger {
 public:
  dropLogger(Duration period, LogFunc log, std::shared_ptr<const Clock> clock);
  void operator()(const Error& err);

 private:
  const Duration period_;
  LogFunc log_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;  // guards count_, last_, reported_
  int64_t count_ = 0;
  SteadyTime last_{};
  bool reported_ = false;
};

// The hub's own account features (accounts.cpp).
std::shared_ptr<ports::AccountFeatures> hubAccounts(Core& c, LogFunc debug);

}  // namespace keplo::core
