// The hub's side of the quit guard, the cache snapshots and the status log:
// the neighbours each service is given, and the page calls handed to them.
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

quitguard::Neighbours Core::quitNeighbours() {
  // The sessions, databases and updates slices are made after the guard;
  // each is read when called.
  return quitguard::Neighbours{
      .liveSessions = [this]() -> Result<std::vector<contract::SessionView>> {
        if (!sessions_) return std::vector<contract::SessionView>{};
        return sessions_->ListLiveSessions(ctx_);
      },
      .openTransactions = [this] { return dbs_ ? dbs_->openTransactions() : std::vector<contract::QuitDbConsole>{}; },
      .readyUpdateVersion = [this] { return maker_ ? maker_->readyUpdateVersion() : std::string(); },
      .updateWaiting = [this] { return maker_ && maker_->updateWaiting(); },
      .installUpdate = [this] { return maker_ ? maker_->InstallUpdate() : Error::New("updates are not available"); },
      .showWindow = [this] {
        if (opts_.Desktop) opts_.Desktop->ShowWindow();
      },
      .quit = [this] {
        if (opts_.Desktop) opts_.Desktop->Quit();
      },
      .emit = [this](const contract::QuitRequest& r) { emit("app:quit-requested", r); },
      .clock = clock_,
      .log = opts_.Log,
  };
}

cachesnap::Neighbours Core::cacheNeighbours() {
  // The audit, context, artifact and pull-request caches are not held by
  // this hub yet: the agents' own snapshots and the memory scan cache are
  // saved.
  return cachesnap::Neighbours{
      .persist = opts_.PersistCaches,
      .setDir = [](std::string dir) { agents::SetSnapshotDir(std::move(dir)); },
      .saveAgents = [] { return agents::SaveSnapshots(); },
      .caches = {cachesnap::Cache{
          .name = "memory",
          .attach = [this](std::shared_ptr<agents::Snapshot> s) { sessionMemory_->cache().PersistIn(std::move(s)); },
          .save = [this] { return sessionMemory_->cache().SaveSnapshot(); },
      }},
      .clock = clock_,
      .log = opts_.Log,
  };
}

bool Core::BlockQuit() { return settings_->BlockQuit(); }

// ---- Page calls

Result<void> Core::ConfirmQuit() {
  quitGuard_->ConfirmQuit();
  return {};
}

Result<void> Core::SetUnsavedEditors(contract::UnsavedEditors editors) {
  if (Error err = quitGuard_->SetUnsavedEditors(std::vector<contract::UnsavedEditor>(editors.begin(), editors.end()))) {
    return Fail(err);
  }
  return {};
}

}  // namespace keplo::core
