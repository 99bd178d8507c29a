// A fenrow's own git worktree: which folder a new fenrow session starts in
// (the project, the fenrow's worktree, or one made now on a branch named
// after the fenrow), and the smaller questions the launch asks about it: the
// isolation a fenrow implies, whether a project shares the fenrow's
// worktree, which folder the fenrow works in, the note for an agent in a
// linked worktree and the project of a worktree folder.
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "core/worktreepage/service.h"
#include "store/store.h"
#include "worktrees/copylist.h"
#include "worktrees/names.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

// The most recent sessions of a fenrow looked at for the worktree it uses.
constexpr int64_t kRecentFenrowSessions = 50;

bool isFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder joined with sub when sub is not empty and that is a folder;
// else the folder.
std::string withSub(std::string_view top, std::string_view sub) {
  if (!sub.empty()) {
    std::string joined = path::Join(top, sub);
    if (isFolder(joined)) return joined;
  }
  return std::string(top);
}

}  // namespace

std::string Core::fenrowIsolation(const Context& ctx, std::string_view fenrow_id, std::string_view def) {
  if (fenrow_id.empty()) return std::string(def);
  Result<store::Fenrow> f = st_->Fenrows.Get(ctx, fenrow_id);
  if (!f || !f->OwnWorktree) return std::string(def);
  return *f->OwnWorktree ? "fenrow" : "inPlace";
}

Result<store::Project> Core::fenrowWorktree(const Context& ctx, std::string_view fenrow_id, const agents::Adapter& a,
                                            const std::optional<std::string>& isolation, store::Project p) {
  // 1. The isolation: the fenrow's choice over the project's default (else
  // the setting); a requested one wins.
  store::ProjectDefaults d = projectService_->projectDefaults(ctx, p.ID);
  std::string def = d.Isolation.empty() ? settingService_->settings(ctx).sessionIsolation : d.Isolation;
  std::string iso = fenrowIsolation(ctx, fenrow_id, def);
  if (isolation && !isolation->empty()) iso = *isolation;
  // 2-3.
  if (fenrow_id.empty() || (isolation && *isolation == "inPlace")) return p;
  std::optional<store::Fenrow> fenrow = sharingFenrow(ctx, fenrow_id, p);
  if (!fenrow) return p;
  // 4. A project that cannot get a worktree runs in place, quietly.
  auto [plan, perr] = planIsolation(ctx, p);
  if (perr) return p;
  // 5. One fenrow worktree is chosen or made at a time.
  std::lock_guard lock(iso_.fenrowMu);
  // 6. The fenrow's branch is in the main checkout: the project folder.
  if (fenrowInMain(fenrow_id, plan.mainRepo)) return p;
  // 7. The folder the fenrow already works in, whatever the isolation.
  if (std::optional<std::string> folder = fenrowCheckout(ctx, fenrow_id, plan.mainRepo)) {
    return worktreeProject(ctx, *folder, plan.sub);
  }
  // 8.
  if (iso != "fenrow") return p;
  // 9-11. The branch and folder.
  std::string wanted = worktrees::BranchName(plan.settings.branchPrefix, "", fenrow->Name, "");
  auto [root, inside] = isolatedRootFor(plan.mainRepo);
  if (inside) excludeIsolatedRoot(ctx, plan.mainRepo);
  Result<std::pair<std::string, std::string>> free = git_.FreeBranch(ctx, plan.top, root, wanted);
  if (!free) return Fail(apiError(code::kInvalidArgument, free.error().message(), free.error()));
  const auto& [branch, folder] = *free;
  Result<Uuid> id = Uuid::NewV4();
  if (!id) return Fail(mapErr(id.error()));
  // 12. The worktree, git's hooks off.
  SteadyTime started = clock_->Steady();
  if (Error err = git_.AddBranch(ctx, plan.top, folder, branch, plan.baseCommit)) {
    return Fail(apiError(code::kInvalidArgument, Sprintf("the fenrow's worktree: %s", errText(worktreepage::gitErr(err))), err));
  }
  Duration checkout = clock_->Since(started);
  // 13.
  forgetResolved();
  // 14-15. The project's listed untracked files, into the working folder.
  std::string work = withSub(folder, plan.sub);
  worktrees::CopyReport copied;
  if (Result<std::vector<std::string>> list = worktrees::NormalizeCopyList(plan.defaults.WorktreeCopy)) {
    copied = worktrees::CopyInto(p.Path, work, *list);
    if (copied.err) logf("isolation: copy into %s: %v", branch, copied.err);
  }
  // 16. The row. A row that cannot be stored leaves nothing behind: the
  // worktree holds only copied files, and a kept one would make every retry
  // add another branch.
  store::Isolated row{
      .ID = id->String(),
      .Path = folder,
      .MainRepo = plan.mainRepo,
      .Branch = branch,
      .Base = plan.base,
      .BaseCommit = plan.baseCommit,
      .ProjectID = p.ID,
      .FenrowID = std::string(fenrow_id),
      .Agent = std::string(a.ID()),
      .Status = std::string(store::kIsolatedActive),
      .CopyJSON = encodeCopy(copied),
      .Scope = std::string(store::kScopeFenrow),
  };
  if (Error err = isoPut(ctx, row)) {
    dropNewWorktree(ctx, plan.mainRepo, folder, branch, err);
    return Fail(err);
  }
  // 17-18.
  logf("isolation: fenrow worktree created branch=%s copied=%d missing=%d", branch, copied.copied.size(),
       copied.missing.size());
  if (iso_.hooks) iso_.hooks->startPostCheckout(checkout, row.ID, folder);
  // 19.
  return worktreeProject(ctx, folder, plan.sub);
}

void Core::dropNewWorktree(const Context& ctx, std::string_view main_repo, std::string_view folder,
                           std::string_view branch, const Error& why) {
  // The clean-up runs also when the caller has gone: a half-made worktree
  // must not stay.
  Context c = WithoutCancel(ctx);
  Error rm = git_.Remove(c, main_repo, folder, true, true);
  if (rm) {
    if (Error gone = RemoveAll(folder))
      rm = gone;
    else
      rm = {};
  }
  if (Error err = git_.Prune(c, main_repo)) logf("isolation: prune: %v", worktreepage::gitErr(err));
  (void)::rmdir(path::Dir(folder).c_str());
  Error del = git_.DeleteBranch(c, main_repo, branch, true);
  forgetResolved();
  logf(
      "isolation: fenrow worktree branch=%s not stored (%v); removed it and "
      "its branch",
      branch, why);
  if (rm) logf("isolation: remove %s: %v", folder, rm);
  if (del) logf("isolation: delete branch %s: %v", branch, worktreepage::gitErr(del));
}

std::optional<store::Isolated> Core::fenrowRow(std::string_view fenrow_id, std::string_view main_repo) {
  // The candidates under the read lock; the folder checks without it.
  std::vector<store::Isolated> candidates;
  {
    std::shared_lock lock(iso_.mu);
    for (const auto& [id, row] : iso_.rows) {
      if (row.Scope == store::kScopeFenrow && row.FenrowID == fenrow_id && row.Status == store::kIsolatedActive) {
        candidates.push_back(row);
      }
    }
  }
  for (store::Isolated& row : candidates) {
    if (sameRepoPath(row.MainRepo, main_repo) && isFolder(row.Path)) return std::move(row);
  }
  return std::nullopt;
}

std::optional<store::Fenrow> Core::sharingFenrow(const Context& ctx, std::string_view fenrow_id,
                                                 const store::Project& p) {
  Result<store::Fenrow> f = st_->Fenrows.Get(ctx, fenrow_id);
  if (!f || f->IsDefault) return std::nullopt;
  if (isoByPath(p.Path)) return std::nullopt;
  std::optional<worktrees::Link> link = resolver_.Resolve(p.Path);
  if (link && !link->MainRepo.empty() && !sameRepoPath(link->MainRepo, p.Path)) return std::nullopt;
  return std::move(*f);
}

std::optional<std::string> Core::fenrowCheckout(const Context& ctx, std::string_view fenrow_id,
                                                std::string_view main_repo) {
  if (std::optional<store::Isolated> row = fenrowRow(fenrow_id, main_repo)) return row->Path;
  Result<store::SessionPage> recent =
      st_->Sessions.List(ctx, store::SessionFilter{.FenrowID = std::string(fenrow_id), .Limit = kRecentFenrowSessions});
  if (!recent) return std::nullopt;
  for (const store::Session& s : recent->Sessions) {
    if (s.ProjectPath.empty()) continue;
    std::optional<worktrees::Link> link = resolver_.Resolve(s.ProjectPath);
    if (!link || link->Kind != worktrees::kKindOther || link->MainRepo.empty()) continue;
    if (sameRepoPath(link->MainRepo, link->Root) || !sameRepoPath(link->MainRepo, main_repo)) continue;
    return link->Root;
  }
  return std::nullopt;
}

std::string Core::worktreeNote(std::string_view folder) {
  std::optional<worktrees::Link> link = resolver_.Resolve(folder);
  if (!link || link->MainRepo.empty() || sameRepoPath(link->Root, link->MainRepo)) return "";
  std::string note = "You are working in the git worktree " + link->Root + " ";
  note += link->Branch.empty() ? "on a detached HEAD" : "on branch " + link->Branch;
  if (std::optional<store::Isolated> row = isoByPath(link->Root); row && !row->Base.empty() && row->Base != "HEAD") {
    note += " (based on " + row->Base + ")";
  }
  note += ". Commit there; do not switch branches or touch the main checkout.";
  if (iso_.hooks) {
    if (std::string hook = iso_.hooks->hookNote(link->Root); !hook.empty()) note += " " + hook;
  }
  return note;
}

Result<store::Project> Core::worktreeProject(const Context& ctx, std::string_view top, std::string_view sub) {
  Result<store::Project> p =
      st_->Projects.Upsert(ctx, {.Path = std::string(top), .Source = std::string(store::kSourceDiscovered)});
  if (!p) return Fail(mapErr(p.error()));
  p->Path = withSub(top, sub);
  return p;
}

}  // namespace keplo::core
