// The task engine and the task board in the hub: the engine's queued jobs,
// the board's neighbours, the hub's tasks slice and the page's task calls.
#include <algorithm>

#include "core/contract/errors.h"
#include "core/core.h"
#include "core/launch.h"
#include "core/pageerr/errors.h"
#include "core/taskslice.h"

namespace keplo::core {

namespace {

class hubTasks final : public ports::UnbuiltTaskFeatures {
 public:
  hubTasks(Core& c, LogFunc debug) : UnbuiltTaskFeatures(std::move(debug)), c_(c) {}

  void taskObserve(const contract::SessionView& v) override { c_.taskEngine().observe(v); }
  void taskRekey(std::string_view old_id, std::optional<std::string> new_id) override {
    c_.taskEngine().rekey(old_id, new_id);
  }
  void runTaskQueue(const Context& ctx) override { c_.taskEngine().run(ctx); }
  bool ownsTile(std::string_view tile_id) override { return c_.taskEngine().ownsTile(tile_id); }
  void taskTileExited(std::string_view tile_id) override { c_.taskEngine().tileExited(tile_id); }
  void recoverTasks(const Context& ctx) override { c_.taskBoard().recover(ctx); }

 private:
  Core& c_;
};

}  // namespace

std::shared_ptr<ports::TaskFeatures> hubTaskFeatures(Core& c) {
  return std::make_shared<hubTasks>(c, c.opts().Debug);
}

void Core::buildTasks() {
  // The jobs of later task features say that they are not built yet.
  auto note = std::make_shared<ports::UnbuiltNote>("tasks", opts_.Debug);
  tasks::EngineJobs jobs{
      .applySession = [note](const std::string&, const contract::SessionView&) { note->skip("applyTaskSession"); },
      .rekeySession = [note](const std::string&, const std::string&, const std::string&) {
        note->skip("rekeyTaskSession");
      },
      .clearTile = [this](const std::string& task, const std::string& tile) { taskBoard_->clearTile(ctx_, task, tile); },
  };
  taskEngine_ = std::make_unique<tasks::Engine>(ctx_, std::move(jobs), opts_.Log);
  tasks::BoardNeighbours n{
      .store = st_.get(),
      .root = root_,
      .log = opts_.Log,
      .clock = clock_,
      .emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); },
      .agent = [this](std::string_view agent) -> Result<std::string> {
        Result<agents::AdapterPtr> a = adapter(agent);
        if (!a) return Fail(a.error());
        return std::string((*a)->ID());
      },
      .controls = [this](std::string_view agent, const std::optional<std::string>& effort,
                         const std::optional<std::string>& mode) -> Result<std::pair<std::string, std::string>> {
        Result<agents::AdapterPtr> a = adapter(agent);
        if (!a) return Fail(a.error());
        Result<acceptedControls> got =
            checkLaunchControls(**a, projects::launchControls{.effort = effort, .permissionMode = mode});
        if (!got) return Fail(got.error());
        return std::pair{got->effort, got->permissionMode};
      },
      .project = [this](const Context& ctx, std::string_view id) -> Error {
        Result<store::Project> p = projectService_->project(ctx, id);
        return p ? Error() : p.error();
      },
      .fenrowExists = [this](const Context& ctx, std::string_view id) { return fenrowService_->exists(ctx, id); },
      .taskIsolation = [this] { return settingService_->settings(ctx_).taskIsolation; },
      .worktreeOpen = [this](std::string_view path) {
        std::optional<store::Isolated> iso = isoByPath(path);
        return iso && (iso->Status == "setup" || iso->Status == "active" || iso->Status == "failed");
      },
      .deleted = [note](std::string_view) {
        note->skip("taskDeleted");
        note->skip("resolveTaskNotes");
      },
  };
  taskBoard_ = std::make_unique<tasks::Board>(std::move(n), *taskEngine_);
}

Result<contract::TaskViews> Core::ListTasks() {
  Result<std::vector<contract::TaskView>> all = taskBoard_->list(ctx_);
  if (!all) return Fail(all.error());
  return contract::TaskViews(std::move(*all));
}

Result<contract::TaskView> Core::GetTask(contract::Text taskId) { return taskBoard_->get(ctx_, taskId); }

Result<contract::TaskView> Core::SaveTask(contract::TaskInput input) { return taskBoard_->save(ctx_, input); }

Result<void> Core::DeleteTask(contract::Text taskId) {
  if (Error err = taskBoard_->remove(ctx_, taskId)) return Fail(err);
  return {};
}

Result<contract::TaskView> Core::AddTaskAttachment(contract::Text taskId, contract::Text name, contract::Text mimeType,
                                                   contract::Text dataB64) {
  return taskBoard_->addAttachment(ctx_, taskId, name, mimeType, dataB64);
}

Result<contract::TaskView> Core::MoveTask(contract::Text taskId, contract::Text fenrowId, contract::Int index) {
  return taskBoard_->move(ctx_, taskId, fenrowId, index);
}

}  // namespace keplo::core
