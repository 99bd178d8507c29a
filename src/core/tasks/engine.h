// The task engine: which tile and which agent session work for which task,
// the marks that keep one task from being started twice at once, and the
// task work queue on which every piece of task bookkeeping caused by
// sessions, tiles, turns and worktrees runs, one job at a time, in the order
// queued.
//
// The links and marks live in memory only. The jobs that apply a session
// view and follow a new session id are handed in (Jobs); the engine only
// decides whether to queue them.
//
// Thread-safety: every method may be called from any thread. mu_ guards the
// maps only and is always the innermost lock: no job, store call or event
// runs under it, so follow may be called from inside a store transaction.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/workq.h"
#include "core/contract/sessions.h"

namespace keplo::core::tasks {

// The queued reactions the engine decides on; each runs on the queue's
// runner. An empty function is not queued.
struct EngineJobs {
  // Applies a view of a task's session to the task.
  std::function<void(const std::string& task, const contract::SessionView& v)> applySession;
  // Replaces the old session id by the new one in the task's session list.
  std::function<void(const std::string& task, const std::string& old_id, const std::string& new_id)> rekeySession;
  // Clears the task's tile when it is still the exited one.
  std::function<void(const std::string& task, const std::string& tile)> clearTile;
};

class Engine {
 public:
  // ctx: the hub's context; jobs queued after it ended are dropped.
  Engine(Context ctx, EngineJobs jobs, LogFunc log);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Marks the task as starting; false when it already was.
  bool claimStart(std::string_view task);
  void releaseStart(std::string_view task);

  // Queues a job without waiting; dropped once the hub's context ended.
  void enqueue(std::function<void()> job);
  // The queue's single runner; returns when ctx ends (jobs left are not run).
  void run(const Context& ctx);

  // The task that owns the session of v: its tile's task first, then its
  // session's; empty when none.
  std::string owner(const contract::SessionView& v);
  bool ownsTile(std::string_view tile);
  bool ownsSession(std::string_view session);

  // Links the tile and the session (each when not empty) to the task; a
  // new link replaces another task's.
  void follow(std::string_view task, std::string_view tile, std::string_view session);
  // Drops every tile and session link of the task.
  void unfollow(std::string_view task);

  // Queues the application of v to its owner task, when there is one.
  void observe(const contract::SessionView& v);
  // Moves the link of a replaced session to its new id and queues the
  // task's re-key; nothing for an absent or empty new id or an unlinked old
  // one.
  void rekey(std::string_view old_id, const std::optional<std::string>& new_id);
  // Drops the tile's link and queues the clearing of its task's tile.
  void tileExited(std::string_view tile);

 private:
  const Context ctx_;
  const EngineJobs jobs_;
  WorkQueue queue_;

  std::mutex mu_;  // guards the three below; innermost
  std::set<std::string, std::less<>> launching_;
  std::map<std::string, std::string, std::less<>> byTile_;
  std::map<std::string, std::string, std::less<>> bySession_;
};

}  // namespace keplo::core::tasks
