// The task board: the hub's side of the task records. Lists, reads, creates,
// edits, moves and deletes tasks, attaches images to them, builds the page's
// view of a task (with the actions its status allows), emits "task:update"
// and "task:remove", and repairs the tasks of the previous run at start.
//
// Every change of a row is one read-change-write transaction of the store;
// the checks that must hold at the write (an active task changes only its
// title, a task keeps at most 10 images) are repeated inside the change
// function, which is pure: it touches neither the store nor the page.
//
// Thread-safety: Board holds no lock of its own; its methods may be called
// from any thread (the store orders the writes). Events are emitted after
// the transaction, on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/event.h"
#include "core/contract/tasks.h"
#include "core/tasks/engine.h"
#include "store/tasks.h"

namespace keplo::store {
class Store;
}

namespace keplo::core::tasks {

// A change function's answer when it has nothing to write; never logged.
extern const Error ErrNoTaskChange;  // "no task change"

inline constexpr size_t kMaxTitleChars = 200;
inline constexpr size_t kMaxBodyBytes = 65536;
inline constexpr size_t kMaxAttachments = 10;

// What the board takes from the rest of the hub.
struct BoardNeighbours {
  store::Store* store = nullptr;
  // The hub's data folder; task folders are tasks/<id> in it.
  std::string root;
  LogFunc log;
  std::shared_ptr<const Clock> clock;
  std::function<void(std::string_view name, const contract::Payload& p)> emit;
  // The agent id as its adapter reports it, or invalid_argument "unknown
  // agent %q".
  std::function<Result<std::string>(std::string_view agent)> agent;
  // The effort and permission mode the agent offers (empty when not given),
  // or invalid_argument with the agent's display name.
  std::function<Result<std::pair<std::string, std::string>>(std::string_view agent,
                                                             const std::optional<std::string>& effort,
                                                             const std::optional<std::string>& mode)>
      controls;
  // Nothing, or not_found "project %q".
  std::function<Error(const Context&, std::string_view project)> project;
  // Nothing for an empty or stored fenrow, else not_found "fenrow %q".
  std::function<Error(const Context&, std::string_view fenrow)> fenrowExists;
  // The settings' taskIsolation ("worktree" unless the user chose otherwise).
  std::function<std::string()> taskIsolation;
  // Whether the isolated worktree holding a folder is set up, active or
  // failed.
  std::function<bool(std::string_view path)> worktreeOpen;
  // After a task is deleted: its schedule and notices go.
  std::function<void(std::string_view task)> deleted;
};

class Board {
 public:
  Board(BoardNeighbours n, Engine& engine);

  // The page's calls.
  Result<std::vector<contract::TaskView>> list(const Context& ctx);
  Result<contract::TaskView> get(const Context& ctx, std::string_view id);
  Result<contract::TaskView> save(const Context& ctx, const contract::TaskInput& in);
  Error remove(const Context& ctx, std::string_view id);
  Result<contract::TaskView> addAttachment(const Context& ctx, std::string_view id, std::string_view name,
                                           std::string_view mime, std::string_view data_b64);
  Result<contract::TaskView> move(const Context& ctx, std::string_view id, std::string_view fenrow, int64_t index);

  // The task record; a malformed or unknown id is not_found "task %q"
  // (a malformed one without a store read).
  Result<store::Task> getTask(const Context& ctx, std::string_view id);
  // Stores the row and emits its view.
  Result<std::pair<store::Task, contract::TaskView>> putTask(const Context& ctx, const store::Task& t);
  // Runs change on the row inside one transaction, stores it and emits its
  // view; the change's error aborts the write and is returned.
  Result<std::pair<store::Task, contract::TaskView>> updateTask(const Context& ctx, std::string_view id,
                                                                const std::function<Error(store::Task&)>& change);
  contract::TaskView view(const store::Task& t);
  // The fenrow to use: the default one for an empty id.
  Result<std::string> taskFenrow(const Context& ctx, std::string_view fenrow);
  // The folder of a task's files.
  std::string taskDir(std::string_view id) const;

  // The job after a tile's exit: clears the task's tile when it is still
  // that tile (a newer one stays); the row is written and its view emitted
  // either way; failures (a task deleted meanwhile) are ignored.
  void clearTile(const Context& ctx, std::string_view task, std::string_view tile);

  // At start: tiles cleared, starting tasks failed, running ones in review,
  // review tasks linked to their last session; emits nothing.
  void recover(const Context& ctx);

 private:
  void removeFiles(std::string_view task, const std::vector<std::string>& names);

  BoardNeighbours n_;
  Engine& engine_;
};

// The title as stored: white-space runs collapsed to one blank, ends trimmed.
std::string normalTitle(std::string_view title);
// Whether a text is a task id: a lower-case canonical UUID.
bool isTaskID(std::string_view id);
// Time as the page reads it: UTC, three fraction digits, "Z".
std::string viewTime(Time t);

}  // namespace keplo::core::tasks
