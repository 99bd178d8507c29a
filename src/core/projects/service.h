// The projects feature: the stored project and its view, the family of a
// main repository's project and its worktree projects, the checks and reads
// of project defaults a launch takes, and the page's project calls
// (ListProjects, AddProject, UpdateProject).
//
// The service reaches the rest of the hub only through Neighbours, which the
// hub fills at construction; it includes no hub header.
//
// Thread-safety: every method may be called from any thread; the service
// holds no state of its own beyond its neighbours.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/api.h"
#include "core/projects/facts.h"
#include "store/store.h"

namespace keplo::core::projects {

// What the service needs from its neighbours in the hub.
struct Neighbours {
  store::Store* store = nullptr;  // the database; outlives the service
  Context ctx;                    // the hub's context, for the page calls
  LogFunc log;
  GetenvFunc getenv;
  // HOME of the agents' environment, else the user's home folder.
  std::function<std::string()> userHome;
  // The base folder of the app's isolated worktrees.
  std::function<std::string()> isolatedBase;
  // The main repository of a linked or isolated worktree folder; nothing for
  // any other folder.
  std::function<std::optional<std::string>(std::string_view folder)> mainRepoOf;
  // The registered adapter; invalid_argument "unknown agent %q".
  std::function<Result<agents::AdapterPtr>(std::string_view agent)> adapter;
  // Whether the agent offers the model (under the main account).
  std::function<bool(const Context&, const agents::AdapterPtr&, std::string_view model)> offersModel;
  // Nothing when the fenrow exists; its page error otherwise.
  std::function<Error(const Context&, std::string_view fenrow_id)> fenrowExists;
  // A project's pinned PHP changed: its PHP language servers restart.
  std::function<void(std::string_view project_id)> restartPHPServers;
  // A project was added by hand: discovery forgets what it skipped.
  std::function<void()> forgetDiscoveredProjects;
};

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Page calls (the hub's contract methods hand these over as they are)
  Result<contract::ProjectViews> ListProjects(std::string filter);
  Result<contract::ProjectView> AddProject(std::string path);
  Result<contract::ProjectView> UpdateProject(std::string projectId, contract::ProjectUpdate update);

  // ---- For the rest of the hub

  // The stored project; not_found "project %q" for an empty or unknown id.
  Result<store::Project> project(const Context& ctx, std::string_view id);
  // Which projects of the list are linked worktrees, and of which project.
  worktreeProjects loadWorktreeProjects(const std::vector<store::Project>& list);
  // The facts for views over the list (every project).
  projectFacts loadProjectFacts(const Context& ctx, const std::vector<store::Project>& list);
  // The view of one project, with facts over every project.
  Result<contract::ProjectView> projectViewByID(const Context& ctx, std::string_view id);
  // The project id followed by the ids of its worktree projects; the id
  // alone when the projects cannot be listed.
  std::vector<std::string> projectFamily(const Context& ctx, std::string_view id);
  // The defaults the page gave, checked and in their stored form.
  Result<store::ProjectDefaults> checkProjectDefaults(const Context& ctx, const contract::ProjectDefaults& d);
  // The stored defaults; empty (and logged) when they cannot be read.
  store::ProjectDefaults projectDefaults(const Context& ctx, std::string_view project_id);
  // The requested fenrow, else the stored default while it exists, else "".
  std::string defaultFenrow(const Context& ctx, std::string_view requested, const store::ProjectDefaults& d);
  // The requested model, else the stored default of this agent while the
  // agent offers it.
  std::optional<std::string> defaultModel(const Context& ctx, const agents::Adapter& a,
                                          const std::optional<std::string>& requested,
                                          const store::ProjectDefaults& d);

 private:
  Neighbours n_;
};

// Whether a folder the page gives is absolute: it starts with "/" or with
// two backslashes, or has a drive letter, ":" and "\" or "/".
bool absolutePagePath(std::string_view path);

}  // namespace keplo::core::projects
