// Fenrow placement of sessions learnt from hook events, and the linked
// worktrees sessions work in: the worktree a view shows, its main
// repository's project, and the fenrow whose sessions already work there.
#include "agents/hook.h"
#include "sessions/service.h"
#include "store/isolatedworktrees.h"
#include "store/store.h"
#include "worktrees/paths.h"

namespace keplo::sessions {

namespace {

constexpr std::string_view kUngrouped = "ungrouped";

// Where a session goes: the target fenrow (empty = the default fenrow) and
// whether to place it at all.
std::pair<std::string, bool> fenrowFor(const store::Session& row, const agents::Event& ev, std::string_view given) {
  if (!row.FenrowID.empty()) return {"", false};
  if (!given.empty()) return {std::string(given), true};
  if (row.Origin == "managed") return {"", true};
  if (ev.signal == agents::kSignalClosed) return {"", false};  // first seen as it ends
  return {std::string(kUngrouped), true};
}

}  // namespace

Error Service::assignFenrowLocked(Held h, const Context& ctx, std::string_view given, const store::Session& row,
                                  const agents::Event& ev) {
  if (joinLauncherFenrowLocked(h, ctx, given, row, ev)) return {};

  if (joinWorktreeFenrowLocked(h, ctx, given, row, ev)) return {};

  auto [target, place] = fenrowFor(row, ev, given);
  if (!place) return {};
  Result<store::FenrowItem> item = st_->Items.Assign(ctx, store::kItemSession, row.ID, target);
  if (!item && !target.empty() && Is(item.error(), store::ErrNotFound)) {
    // The named fenrow is gone: the default fenrow takes the session.
    item = st_->Items.Assign(ctx, store::kItemSession, row.ID, "");
  }
  if (!item) return Errorf("sessions: assign %s to a fenrow: %w", row.ID, item.error());
  return {};
}

bool Service::joinWorktreeFenrowLocked(Held h, const Context& ctx, std::string_view given, const store::Session& row,
                                       const agents::Event& ev) {
  // Only a session bound for the default fenrow or "ungrouped": a given
  // fenrow (its tile's) wins over the worktree.
  auto [target, place] = fenrowFor(row, ev, given);
  if (!place || !given.empty() || (!target.empty() && target != kUngrouped)) return false;
  const std::string w = worktreeFenrowLocked(h, ctx, row.ID, row.ProjectID, row.Cwd);
  return !w.empty() && assignByWorktreeLocked(h, ctx, row.ID, w);
}

bool Service::assignByWorktreeLocked(Held, const Context& ctx, std::string_view id, std::string_view fenrow) {
  Result<store::FenrowItem> item = st_->Items.Assign(ctx, store::kItemSession, id, fenrow);
  if (!item) {
    logf("worktree: assign %s: %v", id, item.error());
    return false;
  }
  logf("worktree: session=%s fenrow=%s by=worktree", id, fenrow);
  return true;
}

namespace {

// One candidate fenrow while a worktree's fenrow is chosen.
struct tally {
  int64_t live = 0, ended = 0;
  Time lastLive, lastEnded;
};

}  // namespace

std::string Service::worktreeFenrowLocked(Held, const Context& ctx, std::string_view id, std::string_view project_id,
                                          std::string_view cwd) {
  // Where the sessions work: a launch into a fenrow's worktree keeps the
  // main repository's project and works in the worktree folder.
  const std::string folder = !cwd.empty() ? std::string(cwd) : projectPath(ctx, project_id);
  if (folder.empty()) return "";
  std::optional<worktrees::Link> link = wt_->Resolve(folder);
  if (!link) return "";
  Result<store::SessionPage> page = st_->Sessions.List(ctx, store::SessionFilter{.InFenrow = true});
  if (!page) {
    logf("worktree: fenrow for %s: %v", id, page.error());
    return "";
  }
  std::map<std::string, tally> by;
  for (const store::Session& s : page->Sessions) {
    if (s.ID == id || s.FenrowID.empty() || s.Archived || s.Dir().empty()) continue;
    std::optional<worktrees::Link> other = wt_->Resolve(s.Dir());
    if (!other || !worktrees::SamePath(other->Root, link->Root)) continue;
    const Time at = s.LastActivityAt.IsZero() ? s.StartedAt : s.LastActivityAt;
    tally& t = by[s.FenrowID];
    if (s.Status == status::kClosed) {
      t.ended++;
      if (at > t.lastEnded) t.lastEnded = at;
    } else {
      t.live++;
      if (at > t.lastLive) t.lastLive = at;
    }
  }
  bool any_live = false;
  for (const auto& [f, t] : by) any_live = any_live || t.live > 0;
  std::string best;
  int64_t best_n = 0;
  Time best_at;
  // The map is in byte order, so on a full tie the first id stays.
  for (const auto& [f, t] : by) {
    const int64_t n = any_live ? t.live : t.ended;
    const Time at = any_live ? t.lastLive : t.lastEnded;
    if (n == 0) continue;
    if (n > best_n || (n == best_n && at > best_at)) {
      best = f;
      best_n = n;
      best_at = at;
    }
  }
  return best;
}

std::pair<std::string, std::optional<WorktreeRef>> Service::worktreeLocked(Held, const store::Session& row) {
  // The folder the session works in: its own (a launch into a fenrow's
  // worktree keeps the main project), else its project's.
  std::string folder = row.Cwd;
  if (folder.empty()) folder = row.ProjectPath.empty() ? projectPath(ctx_, row.ProjectID) : row.ProjectPath;
  if (folder.empty()) return {"", std::nullopt};
  std::optional<worktrees::Link> link = wt_->Resolve(folder);
  if (opts_.Isolated) {
    if (std::optional<IsolatedLink> iso = opts_.Isolated(folder)) {
      if (!link) link = worktrees::Link{.Root = iso->Root, .MainRepo = iso->MainRepo, .Branch = iso->Branch};
      link->Kind = iso->Fenrow ? "fenrow" : "keplo";
    }
  }
  if (!link || link->MainRepo.empty()) return {"", std::nullopt};
  WorktreeRef ref{.path = link->Root, .branch = link->Branch, .mainRepo = link->MainRepo, .kind = link->Kind};
  if (!row.ProjectID.empty()) ref.projectId = row.ProjectID;
  auto it = mainProjects_.find(link->MainRepo);
  if (it == mainProjects_.end()) {
    Result<store::Project> p = st_->Projects.Upsert(
        ctx_, store::ProjectInput{.Path = link->MainRepo, .Source = std::string(store::kSourceDiscovered)});
    if (!p) {
      logf("worktree: main project of %s: %v", row.ID, p.error());
      return {"", ref};
    }
    it = mainProjects_.emplace(link->MainRepo, p->ID).first;
  }
  return {it->second, ref};
}

void Service::ForgetWorktrees() { wt_->Forget(); }

}  // namespace keplo::sessions
