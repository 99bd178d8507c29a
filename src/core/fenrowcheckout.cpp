// A fenrow's work in the main checkout: moving the fenrow's branch out of its
// worktree into the repository's main checkout (remembering where the main
// checkout was) and back again, with the refusals that keep the user's work
// safe, checked before anything changes.
#include <stdlib.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "core/worktreepage/service.h"
#include "store/store.h"
#include "worktrees/copylist.h"
#include "worktrees/paths.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Error conflict(std::string text) { return apiError(code::kConflict, std::move(text)); }

}  // namespace

bool Core::fenrowInMain(std::string_view fenrow_id, std::string_view main_repo) {
  std::vector<std::string> repos;
  {
    std::shared_lock lock(iso_.mu);
    for (const auto& [id, row] : iso_.rows) {
      if (row.Scope == store::kScopeFenrow && row.FenrowID == fenrow_id && row.Status == store::kIsolatedKept &&
          movedInDetail(row.Detail)) {
        repos.push_back(row.MainRepo);
      }
    }
  }
  for (const std::string& repo : repos) {
    if (sameRepoPath(repo, main_repo)) return true;
  }
  return false;
}

Result<bool> Core::liveInWorktree(const Context& ctx, std::string_view folder) {
  Result<std::vector<contract::SessionView>> live = sessions_->ListLiveSessions(ctx);
  if (!live) return Fail(mapErr(live.error()));
  for (const contract::SessionView& v : *live) {
    if (v.tileId && v.worktree && sameRepoPath(v.worktree->path, folder)) return true;
  }
  // The session views name a worktree only once the resolver placed the
  // session; an agent tile started inside the folder runs there all the same.
  const std::string root = resolvedPath(std::string(folder));
  std::lock_guard lock(tilesMu_);
  for (const auto& [id, t] : tiles_) {
    if (t->kind != tile::kAgent || !t->alive.load() || t->dir.empty()) continue;
    Result<std::string> rel = path::Rel(root, resolvedPath(t->dir));
    if (rel && *rel != ".." && !rel->starts_with("../")) return true;
  }
  return false;
}

void Core::recopyFenrow(const Context& ctx, const store::Isolated& row) {
  Result<store::Project> p = st_->Projects.Get(ctx, row.ProjectID);
  if (!p) return;
  std::string target = row.Path;
  if (Result<std::string> rel = path::Rel(resolvedPath(row.MainRepo), resolvedPath(p->Path));
      rel && *rel != "." && !rel->starts_with("..")) {
    if (std::string joined = path::Join(row.Path, *rel); isDir(joined)) target = joined;
  }
  Result<std::vector<std::string>> list = worktrees::NormalizeCopyList(projectService_->projectDefaults(ctx, p->ID).WorktreeCopy);
  if (!list) return;
  worktrees::CopyReport r = worktrees::CopyInto(p->Path, target, *list);
  if (r.err) logf("isolation: copy into %s: %v", row.Branch, r.err);
}

Result<void> Core::SetFenrowCheckout(std::string fenrowId, std::string repo, bool intoMain) {
  const Context& ctx = ctx_;
  std::lock_guard lock(iso_.fenrowMu);
  if (!intoMain) {
    for (const store::Isolated& row : isoRows()) {
      if (row.Scope != store::kScopeFenrow || row.FenrowID != fenrowId || !movedInDetail(row.Detail) ||
          !sameRepoPath(row.MainRepo, repo)) {
        continue;
      }
      if (Error err = fenrowBackToWorktree(ctx, row)) return Fail(err);
    }
    logf("isolation: fenrow=%s back to worktrees", logToken(fenrowId));
    return {};
  }

  // 1. The fenrow's worktree.
  std::optional<store::Isolated> found = fenrowRow(fenrowId, repo);
  if (!found) return Fail(apiError(code::kNotFound, Sprintf("the fenrow has no worktree of %s", repo)));
  store::Isolated row = std::move(*found);
  const std::string main = row.MainRepo;
  // 2. One fenrow's work in a main checkout at a time.
  for (const store::Isolated& other : isoRows()) {
    if (other.Scope == store::kScopeFenrow && other.FenrowID != fenrowId && other.Status == store::kIsolatedKept &&
        movedInDetail(other.Detail) && sameRepoPath(other.MainRepo, repo)) {
      return Fail(
          conflict(Sprintf("another fenrow's work is in the main checkout "
                           "(%s); move it back to its worktree first",
                           other.Branch)));
    }
  }
  // 3. No session may run in the worktree that goes away.
  Result<bool> live = liveInWorktree(ctx, row.Path);
  if (!live) return Fail(live.error());
  if (*live) return Fail(conflict("a session of the fenrow still runs in its worktree; end it first"));
  // 4. Tracked changes in the main checkout.
  Result<std::pair<std::vector<worktrees::Change>, int>> changes = git_.Changes(ctx, main, true, 1);
  if (!changes) return Fail(worktreepage::gitErr(changes.error()));
  if (changes->second > 0) {
    return Fail(
        conflict(Sprintf("the main checkout has %d uncommitted "
                         "changes; commit or stash them first",
                         changes->second)));
  }
  // 5. Untracked files the branch would overwrite.
  Result<std::vector<std::string>> clash = git_.UntrackedClash(ctx, main, row.Branch);
  if (!clash) return Fail(worktreepage::gitErr(clash.error()));
  if (!clash->empty()) {
    return Fail(
        conflict(Sprintf("the main checkout has untracked files that "
                         "%s would overwrite (%s); move or "
                         "commit them first",
                         row.Branch, clash->front())));
  }
  // 6. The worktree's own uncommitted work.
  Result<worktrees::Status> st = git_.Status(ctx, row.Path);
  if (!st) {
    return Fail(
        conflict(Sprintf("could not check the fenrow's worktree for uncommitted changes (%v)", worktreepage::gitErr(st.error()))));
  }
  if (st->Changes > 0) {
    return Fail(conflict(Sprintf("the fenrow's worktree has %d uncommitted changes; commit them first", st->Changes)));
  }
  // 7. Where the main checkout is now.
  Result<std::string> cur = git_.CurrentBranch(ctx, main);
  if (!cur) return Fail(worktreepage::gitErr(cur.error()));
  std::string prev = *cur;
  if (prev.empty()) {
    if (Result<std::string> head = git_.Commit(ctx, main, "HEAD")) prev = *head;
  }
  // 8. The worktree goes; its branch stays.
  if (Result<bool> removed = isoRemove(ctx, false, row); !removed) return Fail(removed.error());
  // 9-10. The branch into the main checkout.
  Error checkout = git_.Checkout(ctx, main, row.Branch);
  if (!checkout) {
    row.Status = std::string(store::kIsolatedKept);
    row.Detail = movedInText(prev);
    if (Error err = isoPut(ctx, row)) return Fail(err);
    logf("isolation: fenrow=%s moved to the main checkout branch=%s", logToken(fenrowId), row.Branch);
    return {};
  }
  // 11. The checkout failed: the worktree comes back as it was.
  if (worktrees::UnderPath(row.Path, path::Join(main, "_wt"))) excludeIsolatedRoot(ctx, main);
  if (Error err = git_.AddExisting(ctx, main, row.Path, row.Branch)) {
    logf("isolation: fenrow=%s worktree back: %v", logToken(fenrowId), worktreepage::gitErr(err));
    row.Status = std::string(store::kIsolatedKept);
    row.Detail.clear();
  } else {
    forgetResolved();
    recopyFenrow(ctx, row);
  }
  (void)isoPut(ctx, row);
  return Fail(conflict(Sprintf("the main checkout could not switch to %s: %s", row.Branch, errText(worktreepage::gitErr(checkout)))));
}

Error Core::fenrowBackToWorktree(const Context& ctx, store::Isolated row) {
  const std::string main = row.MainRepo;
  // 1-2. The main checkout goes back to where it was, while it still holds
  // the fenrow's branch.
  Result<std::string> cur = git_.CurrentBranch(ctx, main);
  if (!cur) return worktreepage::gitErr(cur.error());
  if (*cur == row.Branch) {
    std::string back = inMainPrev(row.Detail);
    if (back.empty() && !row.Base.empty() && row.Base != "HEAD" && git_.BranchExists(ctx, main, row.Base)) {
      back = row.Base;
    }
    if (!back.empty()) {
      Result<std::pair<std::vector<worktrees::Change>, int>> changes = git_.Changes(ctx, main, true, 1);
      if (!changes) return worktreepage::gitErr(changes.error());
      if (changes->second > 0) {
        return conflict(
            Sprintf("the main checkout has %d uncommitted changes; "
                    "commit or stash them first",
                    changes->second));
      }
      if (Error err = git_.Checkout(ctx, main, back)) {
        return conflict(Sprintf("the main checkout could not switch back to %s: %s", back, errText(worktreepage::gitErr(err))));
      }
    }
  }
  // 3. Parked until the worktree is there again.
  row.Status = std::string(store::kIsolatedKept);
  row.Detail.clear();
  // 4. The worktree at its old folder.
  if (!exists(row.Path)) {
    if (worktrees::UnderPath(row.Path, path::Join(main, "_wt"))) excludeIsolatedRoot(ctx, main);
    if (Error err = git_.AddExisting(ctx, main, row.Path, row.Branch)) {
      logf("isolation: fenrow=%s worktree back: %v", logToken(row.FenrowID), worktreepage::gitErr(err));
    } else {
      forgetResolved();
      recopyFenrow(ctx, row);
      row.Status = std::string(store::kIsolatedActive);
    }
  }
  // 5.
  return isoPut(ctx, row);
}

}  // namespace keplo::core
