// The worktree page in the hub: its neighbours, the page's worktree calls
// handed to the service, and the hub's own checks the isolation uses too.
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "worktrees/paths.h"

namespace keplo::core {

namespace code = contract::code;

worktreepage::Neighbours Core::worktreePageNeighbours() {
  // git_ and the services named here are set after the service is made;
  // each is read when called, never at construction.
  return worktreepage::Neighbours{
      .store = st_.get(),
      .ctx = ctx_,
      .log = opts_.Log,
      .git = [this]() -> const worktrees::Git& { return git_; },
      .ownWorktree = [this](std::string_view folder) { return ownWorktree(folder); },
      .liveSessions = [this](const Context& ctx) { return sessions_->ListLiveSessions(ctx); },
      .forgetResolved =
          [this] {
            sessions_->ForgetResolved();
            resolver_.Forget();
          },
  };
}

// ---- Page calls

Result<contract::WorktreeViews> Core::ListWorktrees(std::string repo) {
  return worktreePageService_->ListWorktrees(std::move(repo));
}

Result<contract::OptWorktreeView> Core::GetWorktree(std::string repo, std::string folder) {
  return worktreePageService_->GetWorktree(std::move(repo), std::move(folder));
}

Result<void> Core::RemoveWorktree(std::string path, bool force) {
  return worktreePageService_->RemoveWorktree(std::move(path), force);
}

Result<int64_t> Core::PruneWorktrees(std::string repo) { return worktreePageService_->PruneWorktrees(std::move(repo)); }

// ---- The hub's checks

Error Core::checkGit() const {
  if (git_.Path.empty()) return apiError(code::kUnavailable, "git is not installed");
  return {};
}

bool Core::ownWorktree(std::string_view folder) {
  if (worktrees::UnderPath(folder, isolatedBase())) return true;
  std::optional<store::Isolated> iso = launch_->isoByPath(folder);
  return iso && worktrees::SamePath(iso->Path, folder);
}

}  // namespace keplo::core
