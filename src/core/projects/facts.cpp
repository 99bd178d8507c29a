// Projects' pure rules: the noise mark, project views and facts, the
// defaults a launch takes, the runtime pins.
#include "core/projects/facts.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include "agents/capabilities.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/contract/records.h"
#include "core/pageerr/errors.h"
#include "store/errors.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::core::projects {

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

contract::ProjectView projectView(const projectNoise& noise, const store::Project& p) {
  contract::ProjectView v;
  v.id = p.ID;
  v.path = p.Path;
  v.displayName = p.DisplayName;
  v.source = p.Source;
  v.fileIndex = p.FileIndex;
  v.lspTrust = p.LspTrust;
  if (!p.LastActivityAt.IsZero()) v.lastActivityAt = contract::PageTime(p.LastActivityAt);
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

}  // namespace keplo::core::projects
