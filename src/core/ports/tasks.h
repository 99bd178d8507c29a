// Tasks, scheduler, sleep and restore: the task engine, the scheduler, the
// idle-sleep state, the start-up recovery of tasks, and the saving and
// restoring of terminals and sessions across a restart.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook.h"
#include "base/context.h"
#include "base/format.h"
#include "core/contract/errors.h"
#include "core/contract/sessions.h"
#include "core/ports/unbuilt.h"
#include "store/isolatedworktrees.h"
#include "store/session.h"
#include "store/terminals.h"

namespace keplo::core {
struct tile;
}

namespace keplo::core::ports {

class TaskFeatures {
 public:
  virtual ~TaskFeatures() = default;

  // The task engine: follows session views, re-keys a replaced session, and
  // runs its work queue until ctx ends.
  virtual void taskObserve(const contract::SessionView& v) = 0;
  virtual void taskRekey(std::string_view old_id, std::optional<std::string> new_id) = 0;
  virtual void runTaskQueue(const Context& ctx) = 0;
  // Whether a task owns the tile.
  virtual bool ownsTile(std::string_view tile_id) = 0;
  // A tile's process exited (once per exit): its task link goes and the
  // task's tile is cleared on the work queue.
  virtual void taskTileExited(std::string_view tile_id) = 0;
  // At start: tasks left starting become failed, running ones go to review.
  virtual void recoverTasks(const Context& ctx) = 0;

  // The scheduler: load its state, run (a pass at once, then on each tick or
  // kick) until ctx ends, and kick it without waiting.
  virtual void schedulerLoad(const Context& ctx) = 0;
  virtual void schedulerRun(const Context& ctx) = 0;
  virtual void schedulerKick() = 0;

  // Idle sleep: notes a hook event; the 60 s sleep loop.
  virtual void sleepNote(const agents::Event& ev) = 0;
  virtual void runSleep(const Context& ctx) = 0;
  // Archives the ended sub-sessions (one round at a time).
  virtual void archiveEndedSubSessions(const Context& ctx) = 0;
  // Moves the tasks of a fenrow that goes away to the default fenrow and
  // emits "task:update".
  virtual void moveFenrowTasks(const Context& ctx, std::string_view fenrow_id) = 0;

  // Restore across a restart: whether a stored session can be resumed;
  // reopening the terminals and resuming the sessions of the previous run,
  // then opening the start gate (open); the periodic terminal saves (each
  // through the hub's saveTerminal); noting a tile's session ran at quit.
  virtual bool willRestore(const store::Session& s) = 0;
  virtual void restore(const Context& ctx, bool on, const std::vector<store::Terminal>& terminals,
                       const std::vector<store::Session>& sessions, std::function<void()> open) = 0;
  virtual void runTerminalSaves(const Context& ctx, Duration every) = 0;
  virtual void noteRunningAtQuit(const tile& t) = 0;

  // Sleep and wake of sessions, as prompt delivery uses them: whether a
  // closed session ended by itself and can be resumed by id; and the wake of
  // a slept (or self-ended) session with the prompt as the resumed
  // session's first prompt (a blank prompt is allowed).
  virtual bool endedByItself(const Context& ctx, const store::Session& s) = 0;
  virtual Error wakeSession(const Context& ctx, std::string_view id, std::string_view prompt) = 0;
  // Why the session in tile t must not be put to sleep at now (empty: it
  // may); a zero idle threshold leaves out the focus and recent-activity
  // checks. And putting it to sleep: the reason it was not (empty: it is
  // asleep now), pressure telling a sleep under memory pressure.
  virtual std::string sleepVerdict(const tile& t, Time now, Duration idle, const contract::SessionView& v) = 0;
  virtual Result<std::string> sleepSession(const Context& ctx, std::string_view id, Time now, Duration idle,
                                           bool pressure) = 0;
  // A stored change of an isolated-worktree row, for the tasks started in
  // it; the engine queues its reaction and returns.
  virtual void taskIsoChanged(const store::Isolated& row) = 0;
};

// The stand-in while the task engine, the scheduler, sleep and restore are
// not built: no task, nothing is asleep or restored (the start gate opens
// at once), and the loops wait for their context.
class UnbuiltTaskFeatures : public TaskFeatures {
 public:
  explicit UnbuiltTaskFeatures(LogFunc debug = {}) : note_("tasks", std::move(debug)) {}
  void taskObserve(const contract::SessionView&) override { note_.skip("taskObserve"); }
  void taskRekey(std::string_view, std::optional<std::string>) override { note_.skip("taskRekey"); }
  void runTaskQueue(const Context& ctx) override { wait("runTaskQueue", ctx); }
  bool ownsTile(std::string_view) override {
    note_.skip("ownsTile");
    return false;
  }
  void taskTileExited(std::string_view) override { note_.skip("taskTileExited"); }
  void recoverTasks(const Context&) override { note_.skip("recoverTasks"); }
  void schedulerLoad(const Context&) override { note_.skip("schedulerLoad"); }
  void schedulerRun(const Context& ctx) override { wait("schedulerRun", ctx); }
  void schedulerKick() override { note_.skip("schedulerKick"); }
  void sleepNote(const agents::Event&) override { note_.skip("sleepNote"); }
  void runSleep(const Context& ctx) override { wait("runSleep", ctx); }
  void archiveEndedSubSessions(const Context&) override { note_.skip("archiveEndedSubSessions"); }
  void moveFenrowTasks(const Context&, std::string_view) override { note_.skip("moveFenrowTasks"); }
  bool willRestore(const store::Session&) override {
    note_.skip("willRestore");
    return false;
  }
  // Nothing to reopen: the gate opens at once.
  void restore(const Context&, bool, const std::vector<store::Terminal>&, const std::vector<store::Session>&,
               std::function<void()> open) override {
    note_.skip("restore");
    open();
  }
  void runTerminalSaves(const Context& ctx, Duration) override { wait("runTerminalSaves", ctx); }
  void noteRunningAtQuit(const tile&) override { note_.skip("noteRunningAtQuit"); }
  bool endedByItself(const Context&, const store::Session&) override {
    note_.skip("endedByItself");
    return false;
  }
  Error wakeSession(const Context&, std::string_view id, std::string_view) override {
    note_.skip("wakeSession");
    return contract::Coded(contract::code::kConflict, Sprintf("session %s is not asleep", id));
  }
  // Nothing can be put to sleep yet: every session has a reason to stay.
  std::string sleepVerdict(const tile&, Time, Duration, const contract::SessionView&) override {
    note_.skip("sleepVerdict");
    return "unavailable";
  }
  Result<std::string> sleepSession(const Context&, std::string_view, Time, Duration, bool) override {
    note_.skip("sleepSession");
    return std::string("unavailable");
  }
  void taskIsoChanged(const store::Isolated&) override { note_.skip("taskIsoChanged"); }

 protected:
  void wait(std::string_view what, const Context& ctx) {
    note_.skip(what);
    ctx.Done().Wait();
  }
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
