// Project removal and the one-time project clean-ups at start.
#include "core/projectremoval/service.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "store/errors.h"
#include "store/settings_json.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::core::projectremoval {

KEPLO_RECORD_CODEC(RemoveProjectSkip)
KEPLO_RECORD_CODEC(RemoveProjectsResult)

namespace {

// The project followed by the projects stored as its worktrees.
std::map<std::string, std::vector<std::string>> removalFamilies(const std::vector<store::Project>& all) {
  std::map<std::string, std::vector<std::string>> families;
  for (const store::Project& p : all) families[p.ID].insert(families[p.ID].begin(), p.ID);
  for (const store::Project& p : all) {
    if (!p.WorktreeOf.empty() && families.contains(p.WorktreeOf)) families[p.WorktreeOf].push_back(p.ID);
  }
  return families;
}

// The main repository of a linked worktree whose top folder is folder, when
// it is an allowed project folder: it exists, is not skipped, and the user
// did not remove it.
bool removalAllowedMain(store::Store& st, const Context& ctx, std::string_view folder, const SkippedDir& skipped) {
  std::optional<worktrees::Link> link = worktrees::Resolve(folder);
  if (!link || !worktrees::SamePath(link->Root, folder)) return false;
  const std::string main = path::Clean(link->MainRepo);
  if (!Stat(main)) return false;
  if (skipped && skipped(main)) return false;
  Result<bool> removed = st.RemovedProjects.Has(ctx, main);
  return removed && !*removed;
}

// A marker setting; false when missing.
Result<bool> removalMarker(store::Store& st, const Context& ctx, std::string_view key) {
  bool on = false;
  store::SettingLookup got = st.Settings.Get(ctx, key, on);
  if (got.err) return Fail(got.err);
  return got.found && on;
}

}  // namespace

Service::Service(Neighbours n) : n_(std::move(n)) {}

void Service::logf(std::string_view format, auto&&... args) { Logf(n_.log, format, args...); }

std::pair<RemoveProjectsResult, Error> Service::RemoveProjects(const std::vector<std::string>& ids) {
  removal r = removeProjects(n_.ctx, ids, true, true);
  logf("projects: removed=%d skipped=%d", r.removed.size(), r.skipped.size());
  RemoveProjectsResult result{json::List<std::string>(std::move(r.removed)),
                              json::List<RemoveProjectSkip>(std::move(r.skipped))};
  return {std::move(result), std::move(r.err)};
}

Service::removal Service::removeProjects(const Context& ctx, const std::vector<std::string>& ids, bool remember,
                                         bool tell) {
  removal out;
  store::Store& st = *n_.store;
  Result<std::vector<store::Project>> all = st.Projects.ListEvery(ctx);
  if (!all) {
    out.err = mapErr(all.error());
    return out;
  }
  std::map<std::string, const store::Project*> byID;
  for (const store::Project& p : *all) byID[p.ID] = &p;
  const std::map<std::string, std::vector<std::string>> families = removalFamilies(*all);
  Result<std::vector<store::Terminal>> terms = st.Terminals.List(ctx, true);
  if (!terms) {
    out.err = mapErr(terms.error());
    return out;
  }
  std::map<std::string, std::vector<store::Terminal>> termsOf;
  for (store::Terminal& t : *terms) termsOf[t.ProjectID].push_back(std::move(t));
  // The page's stored project choices, by the project id's JSON text.
  Result<store::UIStateMap> ui = st.UIState.List(ctx);
  if (!ui) {
    out.err = mapErr(ui.error());
    return out;
  }
  std::map<std::string, std::vector<std::string>> pickScopes;
  for (const auto& [scope, keys] : *ui) {
    if (auto k = keys.find("project.picked"); k != keys.end()) pickScopes[k->second].push_back(scope);
  }
  std::set<std::string> linked;  // projects linked to a database connection
  if (Result<std::vector<store::DbConnection>> conns = st.Databases.ListConnections(ctx)) {
    for (const store::DbConnection& c : *conns) linked.insert(c.Projects.begin(), c.Projects.end());
  }

  std::set<std::string> seen;
  bool linkedGone = false;
  for (const std::string& id : ids) {
    if (id.empty() || seen.contains(id)) continue;
    seen.insert(id);
    auto it = byID.find(id);
    if (it == byID.end()) {
      out.skipped.push_back({id, "not_found"});
      continue;
    }
    const std::vector<std::string>& family = families.at(id);
    Result<bool> running = familyRunning(ctx, family, termsOf);
    if (!running) {
      out.err = running.error();
      return out;
    }
    if (*running) {
      out.skipped.push_back({id, "running"});
      continue;
    }
    // The last worktree project first, the project itself last; only the
    // requested project's folder is remembered.
    for (auto member = family.rbegin(); member != family.rend(); ++member) {
      const store::Project& p = *byID.at(*member);
      const std::vector<std::string>& picks = pickScopes[json::ToJson(p.ID)];
      if (Error err = forgetProject(ctx, termsOf[p.ID], picks, remember && p.ID == id, tell, p)) {
        out.err = err;
        return out;
      }
      seen.insert(p.ID);
      linkedGone = linkedGone || linked.contains(p.ID);
    }
    out.removed.push_back(id);
  }
  if (n_.forgetDiscoveredProjects) n_.forgetDiscoveredProjects();
  if (tell && !out.removed.empty() && n_.refreshFenrows) n_.refreshFenrows();
  if (tell && linkedGone && n_.sendDbConnections) n_.sendDbConnections();
  return out;
}

Result<bool> Service::familyRunning(const Context& ctx, const std::vector<std::string>& family,
                                    const std::map<std::string, std::vector<store::Terminal>>& terminals) {
  for (const std::string& id : family) {
    auto it = terminals.find(id);
    if (it == terminals.end() || !n_.tileAlive) continue;
    for (const store::Terminal& t : it->second) {
      if (n_.tileAlive(t.ID)) return true;
    }
  }
  store::SessionFilter f;
  f.ProjectIDs = family;
  f.Open = true;
  f.Limit = 1;
  Result<store::SessionPage> open = n_.store->Sessions.List(ctx, f);
  if (!open) return Fail(mapErr(open.error()));
  return !open->Sessions.empty();
}

Error Service::forgetProject(const Context& ctx, const std::vector<store::Terminal>& terminals,
                             const std::vector<std::string>& pickScopes, bool remember, bool tell,
                             const store::Project& p) {
  store::Store& st = *n_.store;
  store::SessionFilter f;
  f.ProjectID = p.ID;
  Result<store::SessionPage> sessions = st.Sessions.List(ctx, f);
  if (!sessions) return mapErr(sessions.error());
  for (const store::Session& s : sessions->Sessions) {
    if (Error err = st.Sessions.Delete(ctx, s.ID); err && !Is(err, store::ErrNotFound)) return mapErr(err);
    if (Error err = st.UIState.DeleteScope(ctx, store::UIState::SessionScope(s.ID))) return mapErr(err);
    if (tell && n_.sessionRemoved) n_.sessionRemoved(s.ID);
  }
  for (const store::Terminal& t : terminals) {
    if (n_.forgetTerminal) n_.forgetTerminal(t.ID);
  }
  if (n_.dropNameIndex) n_.dropNameIndex(p.ID);
  if (Error err = st.Projects.Delete(ctx, p.ID); err && !Is(err, store::ErrNotFound)) return mapErr(err);
  // The page's stored project choices that point at the project.
  for (const std::string& scope : pickScopes) {
    if (Error err = st.UIState.Set(ctx, scope, "project.picked", "")) return mapErr(err);
  }
  if (remember) {
    if (Error err = st.RemovedProjects.Add(ctx, p.Path)) return mapErr(err);
  }
  return {};
}

bool Service::worktreeOfAllowedMain(const Context& ctx, std::string_view folder, const SkippedDir& skipped) {
  return removalAllowedMain(*n_.store, ctx, folder, skipped);
}

void Service::cleanupProjects(const Context& ctx, const SkippedDir& skipped) {
  store::Store& st = *n_.store;
  Result<bool> done = removalMarker(st, ctx, kCleanupMarker);
  if (!done) return logf("projects: cleanup: %v", done.error());
  if (*done) return;
  Result<std::vector<store::Project>> all = st.Projects.ListEvery(ctx);
  if (!all) return logf("projects: cleanup: %v", all.error());
  std::set<std::string> candidates;
  for (const store::Project& p : *all) {
    if (p.Source == store::kSourceDiscovered && skipped && skipped(p.Path) &&
        !worktreeOfAllowedMain(ctx, p.Path, skipped)) {
      candidates.insert(p.ID);
    }
  }
  // A main project's removal takes its worktree projects along.
  std::vector<std::string> ids;
  for (const store::Project& p : *all) {
    if (candidates.contains(p.ID) && !candidates.contains(p.WorktreeOf)) ids.push_back(p.ID);
  }
  removal r = removeProjects(ctx, ids, false, false);
  if (r.err) return logf("projects: cleanup: %v", r.err);
  int linked = backfillWorktrees(ctx, skipped);
  logf("projects: cleanup removed=%d skipped=%d worktrees=%d", r.removed.size(), r.skipped.size(), linked);
  if (Error err = st.Settings.Put(ctx, kCleanupMarker, true)) logf("projects: cleanup: %v", err);
}

int Service::backfillWorktrees(const Context& ctx, const SkippedDir& skipped) {
  store::Store& st = *n_.store;
  Result<std::vector<store::Project>> all = st.Projects.ListEvery(ctx);
  if (!all) {
    logf("projects: cleanup: %v", all.error());
    return 0;
  }
  int linked = 0;
  for (const store::Project& p : *all) {
    if (p.Source != store::kSourceDiscovered || !p.WorktreeOf.empty()) continue;
    if (!removalAllowedMain(st, ctx, p.Path, skipped)) continue;
    Result<store::Project> again =
        st.Projects.Upsert(ctx, store::ProjectInput{.Path = p.Path, .Source = std::string(store::kSourceDiscovered)});
    if (again && !again->WorktreeOf.empty()) linked++;
  }
  return linked;
}

void Service::mergeSubfolderProjects(const Context& ctx, const ProjectRule& rule) {
  store::Store& st = *n_.store;
  Result<bool> done = removalMarker(st, ctx, kRootsMarker);
  if (!done) return logf("projects: roots: %v", done.error());
  if (*done || !rule) return;
  Result<std::vector<store::Project>> all = st.Projects.ListEvery(ctx);
  if (!all) return logf("projects: roots: %v", all.error());
  int merged = 0;
  std::vector<std::string> orphans;
  for (const store::Project& p : *all) {
    if (p.Source != store::kSourceDiscovered || !p.WorktreeOf.empty()) continue;
    auto [root, allowed] = rule(p.Path);
    if (root.empty() || worktrees::SamePath(root, p.Path)) continue;
    Result<std::optional<store::Project>> owner = st.Projects.Discover(ctx, p.Path, rule);
    if (!owner) return logf("projects: roots: %v", owner.error());
    if (!*owner) {
      orphans.push_back(p.ID);
      continue;
    }
    if ((*owner)->ID == p.ID) continue;
    if (Error err = st.Projects.MergeInto(ctx, p.ID, (*owner)->ID)) return logf("projects: roots: %v", err);
    if (n_.dropNameIndex) n_.dropNameIndex(p.ID);
    merged++;
  }
  removal r = removeProjects(ctx, orphans, false, false);
  if (r.err) return logf("projects: roots: %v", r.err);
  if (n_.forgetDiscoveredProjects) n_.forgetDiscoveredProjects();
  logf("projects: roots merged=%d removed=%d skipped=%d", merged, r.removed.size(), r.skipped.size());
  if (Error err = st.Settings.Put(ctx, kRootsMarker, true)) logf("projects: roots: %v", err);
}

}  // namespace keplo::core::projectremoval
