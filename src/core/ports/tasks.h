// Tasks and the scheduler: the task engine, the scheduler and the start-up
// recovery of tasks.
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

  // Archives the ended sub-sessions (one round at a time).
  virtual void archiveEndedSubSessions(const Context& ctx) = 0;
  // Moves the tasks of a fenrow that goes away to the default fenrow and
  // emits "task:update".
  virtual void moveFenrowTasks(const Context& ctx, std::string_view fenrow_id) = 0;

  // A stored change of an isolated-worktree row, for the tasks started in
  // it; the engine queues its reaction and returns.
  virtual void taskIsoChanged(const store::Isolated& row) = 0;
};

// The stand-in while the task engine and the scheduler are not built: no
// task, and the loops wait for their context.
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
  void archiveEndedSubSessions(const Context&) override { note_.skip("archiveEndedSubSessions"); }
  void moveFenrowTasks(const Context&, std::string_view) override { note_.skip("moveFenrowTasks"); }
  void taskIsoChanged(const store::Isolated&) override { note_.skip("taskIsoChanged"); }

 protected:
  void wait(std::string_view what, const Context& ctx) {
    note_.skip(what);
    ctx.Done().Wait();
  }
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
