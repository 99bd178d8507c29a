// The projects feature in the hub: its neighbours, the page's project calls
// handed to the service, and the hub's own look-ups the service asks for.
#include <stdlib.h>

#include "base/paths.h"
#include "core/core.h"
#include "core/helpers.h"
#include "core/pageerr/errors.h"
#include "worktrees/resolve.h"

namespace keplo::core {

namespace code = contract::code;

projects::Neighbours Core::projectNeighbours() {
  // The services named here are made after the project service; each is read
  // when called, never at construction.
  return projects::Neighbours{
      .store = st_.get(),
      .ctx = ctx_,
      .log = opts_.Log,
      .getenv = opts_.Getenv,
      .userHome = [this] { return userHome(); },
      .isolatedBase = [this] { return isolatedBase(); },
      .mainRepoOf = [this](std::string_view folder) -> std::optional<std::string> {
        if (std::optional<worktrees::Link> link = resolver_.Resolve(folder)) return link->MainRepo;
        if (std::optional<store::Isolated> iso = launch_->isoByPath(folder)) return iso->MainRepo;
        return std::nullopt;
      },
      .adapter = [this](std::string_view agent) { return adapter(agent); },
      .offersModel = [this](const Context& ctx, const agents::AdapterPtr& a,
                            std::string_view model) { return bool(checkModelIn(ctx, a, std::string(model), "")); },
      .fenrowExists = [this](const Context& ctx, std::string_view id) { return fenrowService_->exists(ctx, id); },
      .restartPHPServers = [this](std::string_view id) { langServerService_->restartPHPServers(id); },
      .forgetDiscoveredProjects = [this] { disc_->ForgetProjects(); },
  };
}

projectremoval::Neighbours Core::projectRemovalNeighbours() {
  return projectremoval::Neighbours{
      .store = st_.get(),
      .ctx = ctx_,
      .log = opts_.Log,
      .tileAlive = [this](std::string_view id) {
        std::lock_guard lock(tilesMu_);
        auto it = tiles_.find(id);
        return it != tiles_.end() && it->second && it->second->alive.load();
      },
      .forgetTerminal = [this](std::string_view id) {
        {
          std::lock_guard lock(tilesMu_);
          if (auto it = tiles_.find(id); it != tiles_.end()) tiles_.erase(it);
        }
        deleteSavedTerminal(id);
      },
      .dropNameIndex = [this](std::string_view id) { searchService_->dropNameIndex(std::string(id)); },
      .sessionRemoved = [this](std::string_view id) {
        emit("session:remove", contract::SessionRemoved{.id = std::string(id), .replacedBy = std::nullopt});
      },
      .forgetDiscoveredProjects = [this] { disc_->ForgetProjects(); },
      .refreshFenrows = [this] { fenrowService_->refresh(ctx_); },
      .sendDbConnections =
          [this] { logf("databases: the connection list is not sent again: saved connections are not built yet"); },
  };
}

// ---- Page calls

Result<contract::Json> Core::RemoveProjects(contract::Texts projectIds) {
  auto [result, err] = projectRemoval_->RemoveProjects(projectIds.items());
  if (err) return Fail(err);
  return json::RawJson::Make(json::ToJson(result));
}

Result<contract::ProjectViews> Core::ListProjects(std::string filter) {
  return projectService_->ListProjects(std::move(filter));
}

Result<contract::ProjectView> Core::AddProject(std::string path) { return projectService_->AddProject(std::move(path)); }

Result<contract::ProjectView> Core::UpdateProject(std::string projectId, contract::ProjectUpdate update) {
  return projectService_->UpdateProject(std::move(projectId), std::move(update));
}

// ---- The hub's look-ups

Result<agents::AdapterPtr> Core::adapter(std::string_view agent) {
  auto it = reg_.find(agent);
  if (it == reg_.end() || !it->second) return Fail(apiError(code::kInvalidArgument, Sprintf("unknown agent %q", agent)));
  return it->second;
}

std::string Core::userHome() {
  std::string home = envValue(env(), "HOME");
  if (!home.empty()) return home;
  return HomeDir(opts_.Getenv);
}

const std::string& Core::isolatedBase() {
  std::call_once(isolatedBaseOnce_, [this] {
    std::string base = root_;
    if (char* real = ::realpath(root_.c_str(), nullptr)) {
      base = real;
      ::free(real);
    }
    isolatedBase_ = path::Join(base, "worktrees");
  });
  return isolatedBase_;
}

}  // namespace keplo::core
