// The projects service: the store's projects and their defaults, read and
// checked for the rest of the hub, and the page's project calls.
#include "core/projects/service.h"

#include <algorithm>
#include <array>
#include <map>

#include "agents/capabilities.h"
#include "agents/models.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "core/pageerr/errors.h"
#include "core/settings/record.h"
#include "store/errors.h"
#include "worktrees/paths.h"

namespace keplo::core::projects {

namespace {

namespace code = contract::code;

bool projectsListHas(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <class List>
bool projectsAmong(const List& list, std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

Error projectsInvalid(std::string detail) { return apiError(code::kInvalidArgument, std::move(detail)); }

// The efforts and permission modes accepted when no agent is named.
constexpr std::array<std::string_view, 5> kEfforts{"low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 6> kModes{"default", "acceptEdits", "plan", "auto", "bypassPermissions", "dontAsk"};

std::string projectsPinOf(const std::map<std::string, std::string>& m, std::string_view runtime) {
  auto it = m.find(std::string(runtime));
  return it == m.end() ? "" : it->second;
}

}  // namespace

Service::Service(Neighbours n) : n_(std::move(n)) {}

bool absolutePagePath(std::string_view p) {
  if (p.starts_with("/") || p.starts_with("\\\\")) return true;
  return p.size() > 2 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// ---- The hub's reads

Result<store::Project> Service::project(const Context& ctx, std::string_view id) {
  if (id.empty()) return Fail(apiError(code::kNotFound, Sprintf("project %q", id)));
  Result<store::Project> p = n_.store->Projects.Get(ctx, id);
  if (p) return p;
  if (Is(p.error(), store::ErrNotFound)) return Fail(apiError(code::kNotFound, Sprintf("project %q", id)));
  return Fail(mapErr(p.error()));
}

worktreeProjects Service::loadWorktreeProjects(const std::vector<store::Project>& list) {
  worktreeProjects r;
  for (const store::Project& p : list) r.byID.emplace(p.ID, p);
  for (const store::Project& p : list) {
    if (!p.WorktreeOf.empty() && r.byID.contains(p.WorktreeOf)) {
      r.worktrees.insert(p.ID);
      r.mainOf[p.ID] = p.WorktreeOf;
      r.family[p.WorktreeOf].push_back(p.ID);
      continue;
    }
    std::string main_repo = n_.mainRepoOf(p.Path).value_or("");
    if (main_repo.empty()) continue;
    r.worktrees.insert(p.ID);
    for (const store::Project& m : list) {
      if (m.ID == p.ID || !worktrees::SamePath(m.Path, main_repo)) continue;
      r.mainOf[p.ID] = m.ID;
      r.family[m.ID].push_back(p.ID);
      break;
    }
  }
  return r;
}

projectFacts Service::loadProjectFacts(const Context& ctx, const std::vector<store::Project>& list) {
  projectFacts f;
  f.noise = currentNoise(n_.userHome(), n_.getenv);
  f.isolatedBase = n_.isolatedBase();
  f.wt = loadWorktreeProjects(list);
  if (Result<std::map<std::string, store::ProjectStats>> stats = n_.store->Projects.Stats(ctx)) {
    f.stats = std::move(*stats);
  } else {
    Logf(n_.log, "core: project stats: %v", stats.error());
  }
  if (Result<std::map<std::string, store::ProjectDefaults>> all = n_.store->ProjectSettings.All(ctx)) {
    f.defaults = std::move(*all);
  } else {
    Logf(n_.log, "core: project defaults: %v", all.error());
  }
  if (Result<std::vector<store::Fenrow>> live = n_.store->Fenrows.List(ctx)) {
    for (const store::Fenrow& fr : *live) f.liveFenrows.insert(fr.ID);
  }
  return f;
}

Result<contract::ProjectView> Service::projectViewByID(const Context& ctx, std::string_view id) {
  Result<std::vector<store::Project>> list = n_.store->Projects.ListEvery(ctx);
  if (!list) return Fail(mapErr(list.error()));
  for (const store::Project& p : *list) {
    if (p.ID == id) return loadProjectFacts(ctx, *list).view(p);
  }
  return Fail(apiError(code::kNotFound, Sprintf("project %q", id)));
}

std::vector<std::string> Service::projectFamily(const Context& ctx, std::string_view id) {
  std::vector<std::string> out{std::string(id)};
  Result<std::vector<store::Project>> list = n_.store->Projects.ListEvery(ctx);
  if (!list) return out;
  worktreeProjects r = loadWorktreeProjects(*list);
  if (auto it = r.family.find(id); it != r.family.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

// ---- Defaults

Result<store::ProjectDefaults> Service::checkProjectDefaults(const Context& ctx, const contract::ProjectDefaults& d) {
  store::ProjectDefaults out;
  agents::ControlFacts facts;
  if (d.agent) {
    Result<agents::AdapterPtr> a = n_.adapter(*d.agent);
    if (!a) return Fail(a.error());
    facts = agents::ControlsOf(**a);
    out.Agent = *d.agent;
  }
  if (d.model) {
    if (!d.agent) return Fail(projectsInvalid("a default model needs a default agent"));
    if (agents::ValidateModelID(*d.model)) return Fail(projectsInvalid(Sprintf("model %q", *d.model)));
    out.Model = *d.model;
  }
  if (d.effort && !d.effort->empty()) {
    bool ok = d.agent ? projectsListHas(facts.Efforts, *d.effort) : projectsAmong(kEfforts, *d.effort);
    if (!ok) return Fail(projectsInvalid(Sprintf("effort %q", *d.effort)));
    out.Effort = *d.effort;
  }
  if (d.permissionMode && !d.permissionMode->empty()) {
    bool ok = d.agent ? projectsListHas(facts.Modes, *d.permissionMode) : projectsAmong(kModes, *d.permissionMode);
    if (!ok) return Fail(projectsInvalid(Sprintf("permission mode %q", *d.permissionMode)));
    out.PermissionMode = *d.permissionMode;
  }
  if (d.ultracode) {
    if (*d.ultracode && d.agent && !facts.Ultracode) return Fail(projectsInvalid(Sprintf("%s has no ultracode", *d.agent)));
    out.Ultracode = d.ultracode;
  }
  if (d.fenrowId && !d.fenrowId->empty()) {
    if (Error err = n_.fenrowExists(ctx, *d.fenrowId)) return Fail(err);
    out.FenrowID = *d.fenrowId;
  }
  settings::worktreeDefaults w;
  w.isolation = d.isolation.value_or("");
  w.baseBranch = d.baseBranch.value_or("");
  if (d.worktreeCopy.filled()) w.copy = d.worktreeCopy.items();
  w.setupCommand = d.setupCommand.value_or("");
  if (Error err = settings::checkWorktreeDefaults(w)) return Fail(err);
  out.Isolation = w.isolation;
  out.BaseBranch = w.baseBranch;
  out.WorktreeCopy = w.copy;
  out.SetupCommand = w.setupCommand;
  return out;
}

store::ProjectDefaults Service::projectDefaults(const Context& ctx, std::string_view project_id) {
  Result<store::ProjectDefaults> d = n_.store->ProjectSettings.Get(ctx, project_id);
  if (d) return std::move(*d);
  Logf(n_.log, "core: project defaults: %v", d.error());
  return {};
}

std::string Service::defaultFenrow(const Context& ctx, std::string_view requested, const store::ProjectDefaults& d) {
  if (!requested.empty()) return std::string(requested);
  if (d.FenrowID.empty()) return "";
  if (Result<store::Fenrow> f = n_.store->Fenrows.Get(ctx, d.FenrowID)) return d.FenrowID;
  return "";
}

std::optional<std::string> Service::defaultModel(const Context& ctx, const agents::Adapter& a,
                                              const std::optional<std::string>& requested,
                                              const store::ProjectDefaults& d) {
  if (requested) return requested;
  if (d.Model.empty()) return std::nullopt;
  std::string agent(a.ID());
  if (d.Agent != agent) return std::nullopt;
  if (Result<agents::AdapterPtr> ap = n_.adapter(agent); ap && n_.offersModel(ctx, *ap, d.Model)) return d.Model;
  Logf(n_.log, "core: project default model of %s is not offered any more", agent);
  return std::nullopt;
}

// ---- Page calls

Result<contract::ProjectViews> Service::ListProjects(std::string filter) {
  const Context& ctx = n_.ctx;
  std::string f(TrimSpace(filter));
  Result<std::vector<store::Project>> shown = n_.store->Projects.list(ctx, f, true, false);
  if (!shown) return Fail(mapErr(shown.error()));
  Result<std::vector<store::Project>> every = n_.store->Projects.ListEvery(ctx);
  if (!every) return Fail(mapErr(every.error()));
  projectFacts facts = loadProjectFacts(ctx, *every);
  contract::ProjectViews out = contract::ProjectViews::Empty();
  for (const store::Project& p : *shown) out.push_back(facts.view(p));
  return out;
}

Result<contract::ProjectView> Service::AddProject(std::string path) {
  const Context& ctx = n_.ctx;
  std::string p(TrimSpace(path));
  if (!absolutePagePath(p)) return Fail(projectsInvalid("path must be absolute"));
  Result<FileInfo> info = Stat(p);
  if (!info || !info->IsDir()) return Fail(projectsInvalid(Sprintf("%s is not a directory", p)));
  if (Error err = n_.store->RemovedProjects.Delete(ctx, p)) return Fail(mapErr(err));
  Result<store::Project> stored = n_.store->Projects.Upsert(ctx, {.Path = p, .Source = std::string(store::kSourceManual)});
  if (!stored) return Fail(mapErr(stored.error()));
  n_.forgetDiscoveredProjects();
  return projectViewByID(ctx, stored->ID);
}


Result<contract::ProjectView> Service::UpdateProject(std::string projectId, contract::ProjectUpdate update) {
  const Context& ctx = n_.ctx;
  // 1.
  Result<store::Project> p = project(ctx, projectId);
  if (!p) return Fail(p.error());
  // 2.
  std::optional<store::ProjectDefaults> checked;
  if (update.defaults) {
    Result<store::ProjectDefaults> d = checkProjectDefaults(ctx, *update.defaults);
    if (!d) return Fail(d.error());
    checked = std::move(*d);
  }
  // 3.
  std::optional<std::map<std::string, std::string>> pins;
  if (update.runtimeVersions.filled()) {
    pins.emplace();
    for (const auto& [name, version] : update.runtimeVersions) {
      if (Error err = checkRuntimeVersion(name, version)) return Fail(err);
      if (!version.empty()) (*pins)[name] = version;
    }
  }
  // 4-5.
  if (update.name) {
    if (Error err = n_.store->Projects.SetDisplayName(ctx, projectId, *update.name)) {
      if (Is(err, store::ErrInvalid)) return Fail(projectsInvalid(Sprintf("project name longer than %d characters", 120)));
      return Fail(mapErr(err));
    }
  }
  if (update.hidden) {
    if (Error err = n_.store->Projects.SetHidden(ctx, projectId, *update.hidden)) return Fail(mapErr(err));
  }
  // 6.
  if (checked || pins) {
    Result<store::ProjectDefaults> stored = n_.store->ProjectSettings.Get(ctx, projectId);
    if (!stored) return Fail(mapErr(stored.error()));
    store::ProjectDefaults next = *stored;
    if (checked) {
      next = std::move(*checked);
      next.RuntimeVersions = stored->RuntimeVersions;
    }
    if (pins) next.RuntimeVersions = std::move(*pins);
    if (Error err = n_.store->ProjectSettings.Put(ctx, projectId, next)) return Fail(mapErr(err));
    if (projectsPinOf(next.RuntimeVersions, "php") != projectsPinOf(stored->RuntimeVersions, "php")) {
      n_.restartPHPServers(projectId);
    }
  }
  // 7.
  return projectViewByID(ctx, projectId);
}

}  // namespace keplo::core::projects
