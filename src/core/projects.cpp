// Projects: the noise mark, the worktree-project relation, project views and
// facts, the checks and reads of project defaults, and UpdateProject.
#include "core/projects.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include "agents/capabilities.h"
#include "agents/models.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/helpers.h"
#include "core/settings/record.h"
#include "store/errors.h"
#include "store/store.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

// The folder itself and, when resolving its links gives another path, that
// one too.
std::vector<std::string> withResolved(std::string_view folder) {
  if (folder.empty()) return {};
  std::vector<std::string> out{std::string(folder)};
  std::string f(folder);
  if (char* real = ::realpath(f.c_str(), nullptr)) {
    std::string r(real);
    ::free(real);
    if (r != f) out.push_back(std::move(r));
  }
  return out;
}

// Backslashes become slashes; trailing slashes go (a lone "/" stays).
std::string noiseNorm(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Network and drive paths compare without case; others byte for byte.
bool noiseSame(std::string_view a, std::string_view b) {
  auto folded = [](std::string_view p) { return p.starts_with("//") || (p.size() > 1 && p[1] == ':'); };
  if (folded(a) || folded(b)) return EqualFold(a, b);
  return a == b;
}

bool noiseUnder(std::string_view path, std::string_view root) {
  if (noiseSame(path, root)) return true;
  std::string r(root);
  if (!r.empty() && r.back() == '/') r.pop_back();
  r += '/';
  return path.size() > r.size() && noiseSame(path.substr(0, r.size()), r);
}

bool listHas(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

Error invalidProject(std::string detail) { return apiError(code::kInvalidArgument, std::move(detail)); }

// The efforts and permission modes accepted when no agent is named.
constexpr std::array<std::string_view, 5> kEfforts{"low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 6> kModes{"default", "acceptEdits", "plan", "auto", "bypassPermissions", "dontAsk"};

template <class List>
bool among(const List& list, std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// The pinnable runtimes and the versions offered for each.
struct runtime {
  std::string_view name;
  std::vector<std::string_view> versions;
};

const std::vector<runtime>& runtimes() {
  static const std::vector<runtime> kRuntimes{
      {"php", {"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"}},
      {"node", {"18", "20", "22", "24", "26"}},
      {"python", {"3.9", "3.10", "3.11", "3.12", "3.13", "3.14"}},
      {"go", {"1.23", "1.24", "1.25", "1.26", "1.27"}},
  };
  return kRuntimes;
}

std::string pinOf(const std::map<std::string, std::string>& m, std::string_view runtime) {
  auto it = m.find(std::string(runtime));
  return it == m.end() ? "" : it->second;
}

}  // namespace

// ---- Noise and base views

bool projectNoise::hidden(std::string_view path, std::string_view source) const {
  if (source == store::kSourceManual || path.empty()) return false;
  std::string p = noiseNorm(path);
  if ((p + "/").find("/.claude/worktrees/") != std::string::npos) return true;
  for (const std::string& h : homes) {
    if (noiseSame(p, noiseNorm(h))) return true;
  }
  for (const std::string& t : tmpRoots) {
    if (!t.empty() && noiseUnder(p, noiseNorm(t))) return true;
  }
  return false;
}

projectNoise currentNoise(std::string_view home, const GetenvFunc& getenv) {
  projectNoise n;
  n.homes = withResolved(home);
  std::string tmp = GetenvWith(getenv, "TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  n.tmpRoots = withResolved(tmp);
  for (std::string_view r : {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"}) {
    n.tmpRoots.emplace_back(r);
  }
  return n;
}

std::string pageTime(Time t) { return t.UTC().FormatRFC3339Fixed(3); }

contract::ProjectView projectView(const projectNoise& noise, const store::Project& p) {
  contract::ProjectView v;
  v.id = p.ID;
  v.path = p.Path;
  v.displayName = p.DisplayName;
  v.source = p.Source;
  v.fileIndex = p.FileIndex;
  v.lspTrust = p.LspTrust;
  if (!p.LastActivityAt.IsZero()) v.lastActivityAt = pageTime(p.LastActivityAt);
  v.hidden = noise.hidden(p.Path, p.Source);
  return v;
}

contract::ProjectDefaults defaultsView(const std::set<std::string, std::less<>>& live_fenrows,
                                       const store::ProjectDefaults& d) {
  contract::ProjectDefaults v;
  v.agent = nonEmpty(d.Agent);
  v.model = nonEmpty(d.Model);
  v.effort = nonEmpty(d.Effort);
  v.permissionMode = nonEmpty(d.PermissionMode);
  v.ultracode = d.Ultracode;
  if (!d.FenrowID.empty() && live_fenrows.contains(d.FenrowID)) v.fenrowId = d.FenrowID;
  v.isolation = nonEmpty(d.Isolation);
  v.baseBranch = nonEmpty(d.BaseBranch);
  if (d.WorktreeCopy) v.worktreeCopy = json::List<std::string>(*d.WorktreeCopy);
  v.setupCommand = nonEmpty(d.SetupCommand);
  return v;
}

contract::ProjectView projectFacts::view(const store::Project& p) const {
  static const std::vector<std::string> kNone;
  auto fam = wt.family.find(p.ID);
  const std::vector<std::string>& family = fam == wt.family.end() ? kNone : fam->second;
  // 1. The latest activity over the family.
  store::Project latest = p;
  for (const std::string& id : family) {
    auto it = wt.byID.find(id);
    if (it != wt.byID.end() && it->second.LastActivityAt > latest.LastActivityAt) {
      latest.LastActivityAt = it->second.LastActivityAt;
    }
  }
  // 2-4. The base view and the hidden rules.
  contract::ProjectView v = projectView(noise, latest);
  bool worktree = wt.worktrees.contains(p.ID) || worktrees::UnderPath(p.Path, isolatedBase);
  if (worktree && p.Source != store::kSourceManual) v.hidden = true;
  v.hiddenByUser = p.Hidden;
  if (p.Hidden) v.hidden = true;
  // 5. Counts and fenrows over the project and its family.
  std::set<std::string> seen;
  auto count = [&](const std::string& id) {
    auto it = stats.find(id);
    if (it == stats.end()) return;
    v.sessionCount += it->second.Sessions;
    v.liveSessionCount += it->second.Live;
    for (const std::string& f : it->second.Fenrows) {
      if (seen.insert(f).second) v.fenrowIds.push_back(f);
    }
  };
  count(p.ID);
  for (const std::string& id : family) count(id);
  // 6-7. Defaults and runtime pins.
  auto d = defaults.find(p.ID);
  store::ProjectDefaults none;
  const store::ProjectDefaults& stored = d == defaults.end() ? none : d->second;
  v.defaults = defaultsView(liveFenrows, stored);
  for (const auto& [name, version] : stored.RuntimeVersions) v.runtimeVersions[name] = version;
  // 8. The repository's facts from its files.
  worktrees::Described git = worktrees::Describe(p.Path);
  if (git.InRepo) v.branch = git.Branch;
  v.worktreeCount = git.Worktrees;
  return v;
}

launchControls withProjectDefaults(const agents::Adapter& a, launchControls requested,
                                   const store::ProjectDefaults& d) {
  if (!d.Agent.empty() && d.Agent != std::string(a.ID())) return requested;
  agents::ControlFacts facts = agents::ControlsOf(a);
  if (!requested.effort && !d.Effort.empty() && listHas(facts.Efforts, d.Effort)) requested.effort = d.Effort;
  if (!requested.permissionMode && !d.PermissionMode.empty() && listHas(facts.Modes, d.PermissionMode)) {
    requested.permissionMode = d.PermissionMode;
  }
  if (!requested.ultracode && d.Ultracode && (!*d.Ultracode || facts.Ultracode)) requested.ultracode = d.Ultracode;
  return requested;
}

Error checkRuntimeVersion(std::string_view name, std::string_view version) {
  for (const runtime& r : runtimes()) {
    if (r.name != name) continue;
    if (version.empty() || among(r.versions, version)) return {};
    return invalidProject(Sprintf("%s version %q", name, version));
  }
  return invalidProject(Sprintf("unknown runtime %q", name));
}

// ---- The hub's reads

Result<store::Project> Core::project(const Context& ctx, std::string_view id) {
  if (id.empty()) return Fail(apiError(code::kNotFound, Sprintf("project %q", id)));
  Result<store::Project> p = st_->Projects.Get(ctx, id);
  if (p) return p;
  if (Is(p.error(), store::ErrNotFound)) return Fail(apiError(code::kNotFound, Sprintf("project %q", id)));
  return Fail(mapErr(p.error()));
}

Result<agents::AdapterPtr> Core::adapter(std::string_view agent) {
  auto it = reg_.find(agent);
  if (it == reg_.end() || !it->second) return Fail(invalidProject(Sprintf("unknown agent %q", agent)));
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

worktreeProjects Core::loadWorktreeProjects(const std::vector<store::Project>& list) {
  worktreeProjects r;
  for (const store::Project& p : list) r.byID.emplace(p.ID, p);
  for (const store::Project& p : list) {
    if (!p.WorktreeOf.empty() && r.byID.contains(p.WorktreeOf)) {
      r.worktrees.insert(p.ID);
      r.mainOf[p.ID] = p.WorktreeOf;
      r.family[p.WorktreeOf].push_back(p.ID);
      continue;
    }
    std::string main_repo;
    if (std::optional<worktrees::Link> link = resolver_.Resolve(p.Path)) {
      main_repo = link->MainRepo;
    } else if (std::optional<store::Isolated> iso = launch_->isoByPath(p.Path)) {
      main_repo = iso->MainRepo;
    }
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

projectFacts Core::loadProjectFacts(const Context& ctx, const std::vector<store::Project>& list) {
  projectFacts f;
  f.noise = currentNoise(userHome(), opts_.Getenv);
  f.isolatedBase = isolatedBase();
  f.wt = loadWorktreeProjects(list);
  if (Result<std::map<std::string, store::ProjectStats>> stats = st_->Projects.Stats(ctx)) {
    f.stats = std::move(*stats);
  } else {
    logf("core: project stats: %v", stats.error());
  }
  if (Result<std::map<std::string, store::ProjectDefaults>> all = st_->ProjectSettings.All(ctx)) {
    f.defaults = std::move(*all);
  } else {
    logf("core: project defaults: %v", all.error());
  }
  if (Result<std::vector<store::Fenrow>> live = st_->Fenrows.List(ctx)) {
    for (const store::Fenrow& fr : *live) f.liveFenrows.insert(fr.ID);
  }
  return f;
}

Result<contract::ProjectView> Core::projectViewByID(const Context& ctx, std::string_view id) {
  Result<std::vector<store::Project>> list = st_->Projects.ListEvery(ctx);
  if (!list) return Fail(mapErr(list.error()));
  for (const store::Project& p : *list) {
    if (p.ID == id) return loadProjectFacts(ctx, *list).view(p);
  }
  return Fail(apiError(code::kNotFound, Sprintf("project %q", id)));
}

std::vector<std::string> Core::projectFamily(const Context& ctx, std::string_view id) {
  std::vector<std::string> out{std::string(id)};
  Result<std::vector<store::Project>> list = st_->Projects.ListEvery(ctx);
  if (!list) return out;
  worktreeProjects r = loadWorktreeProjects(*list);
  if (auto it = r.family.find(id); it != r.family.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

// ---- Defaults

Result<store::ProjectDefaults> Core::checkProjectDefaults(const Context& ctx, const contract::ProjectDefaults& d) {
  store::ProjectDefaults out;
  agents::ControlFacts facts;
  if (d.agent) {
    Result<agents::AdapterPtr> a = adapter(*d.agent);
    if (!a) return Fail(a.error());
    facts = agents::ControlsOf(**a);
    out.Agent = *d.agent;
  }
  if (d.model) {
    if (!d.agent) return Fail(invalidProject("a default model needs a default agent"));
    if (agents::ValidateModelID(*d.model)) return Fail(invalidProject(Sprintf("model %q", *d.model)));
    out.Model = *d.model;
  }
  if (d.effort && !d.effort->empty()) {
    bool ok = d.agent ? listHas(facts.Efforts, *d.effort) : among(kEfforts, *d.effort);
    if (!ok) return Fail(invalidProject(Sprintf("effort %q", *d.effort)));
    out.Effort = *d.effort;
  }
  if (d.permissionMode && !d.permissionMode->empty()) {
    bool ok = d.agent ? listHas(facts.Modes, *d.permissionMode) : among(kModes, *d.permissionMode);
    if (!ok) return Fail(invalidProject(Sprintf("permission mode %q", *d.permissionMode)));
    out.PermissionMode = *d.permissionMode;
  }
  if (d.ultracode) {
    if (*d.ultracode && d.agent && !facts.Ultracode) return Fail(invalidProject(Sprintf("%s has no ultracode", *d.agent)));
    out.Ultracode = d.ultracode;
  }
  if (d.fenrowId && !d.fenrowId->empty()) {
    if (Error err = fenrowService_->exists(ctx, *d.fenrowId)) return Fail(err);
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

store::ProjectDefaults Core::projectDefaults(const Context& ctx, std::string_view project_id) {
  Result<store::ProjectDefaults> d = st_->ProjectSettings.Get(ctx, project_id);
  if (d) return std::move(*d);
  logf("core: project defaults: %v", d.error());
  return {};
}

std::string Core::defaultFenrow(const Context& ctx, std::string_view requested, const store::ProjectDefaults& d) {
  if (!requested.empty()) return std::string(requested);
  if (d.FenrowID.empty()) return "";
  if (Result<store::Fenrow> f = st_->Fenrows.Get(ctx, d.FenrowID)) return d.FenrowID;
  return "";
}

std::optional<std::string> Core::defaultModel(const Context& ctx, const agents::Adapter& a,
                                              const std::optional<std::string>& requested,
                                              const store::ProjectDefaults& d) {
  if (requested) return requested;
  if (d.Model.empty()) return std::nullopt;
  std::string agent(a.ID());
  if (d.Agent != agent) return std::nullopt;
  if (Result<agents::AdapterPtr> ap = adapter(agent); ap && checkModelIn(ctx, *ap, d.Model, "")) return d.Model;
  logf("core: project default model of %s is not offered any more", agent);
  return std::nullopt;
}

// ---- Page calls

Result<contract::ProjectView> Core::UpdateProject(std::string projectId, contract::ProjectUpdate update) {
  const Context& ctx = ctx_;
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
    if (Error err = st_->Projects.SetDisplayName(ctx, projectId, *update.name)) {
      if (Is(err, store::ErrInvalid)) return Fail(invalidProject(Sprintf("project name longer than %d characters", 120)));
      return Fail(mapErr(err));
    }
  }
  if (update.hidden) {
    if (Error err = st_->Projects.SetHidden(ctx, projectId, *update.hidden)) return Fail(mapErr(err));
  }
  // 6.
  if (checked || pins) {
    Result<store::ProjectDefaults> stored = st_->ProjectSettings.Get(ctx, projectId);
    if (!stored) return Fail(mapErr(stored.error()));
    store::ProjectDefaults next = *stored;
    if (checked) {
      next = std::move(*checked);
      next.RuntimeVersions = stored->RuntimeVersions;
    }
    if (pins) next.RuntimeVersions = std::move(*pins);
    if (Error err = st_->ProjectSettings.Put(ctx, projectId, next)) return Fail(mapErr(err));
    if (pinOf(next.RuntimeVersions, "php") != pinOf(stored->RuntimeVersions, "php")) {
      editor_->restartPHPServers(projectId);
    }
  }
  // 7.
  return projectViewByID(ctx, projectId);
}

}  // namespace keplo::core
