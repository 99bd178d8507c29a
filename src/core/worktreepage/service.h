// The worktree page: the worktrees of a repository with their status,
// project and sessions, removing one with guards and pruning the gone ones;
// and its pure parts: the folder check of its calls, the view of one git
// worktree entry, and gitErr, the page error of a git failure.
//
// The service reaches the rest of the hub only through Neighbours, which the
// hub fills at construction; it includes no hub header.
//
// Thread-safety: every method may be called from any thread; a listing
// reads statuses on up to four threads of its own, each writing one view.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/api.h"
#include "core/contract/sessions.h"
#include "core/contract/worktrees.h"
#include "store/store.h"
#include "worktrees/git.h"

namespace keplo::core::worktreepage {

// The folder trimmed; invalid_argument "path must be absolute" unless it
// starts with "/" or two backslashes, or is a drive path ("C:/", "C:\").
Result<std::string> checkFolder(std::string_view folder);

// The page error of a git failure: a GitError's first stderr line becomes
// invalid_argument "not a git repository" when it says so, else internal
// "git: %s" without a leading "fatal: "; other errors are mapped.
Error gitErr(const Error& err);

// The view of one entry of git's list, without status, project and sessions.
contract::WorktreeView worktreeView(const worktrees::Worktree& w);

// What the service needs from its neighbours in the hub.
struct Neighbours {
  store::Store* store = nullptr;  // the database; outlives the service
  Context ctx;                    // the hub's context, for the page calls
  LogFunc log;
  // The hub's git runner (git found in the agents' environment; an empty
  // path when it was not found).
  std::function<const worktrees::Git&()> git;
  // Whether folder is a worktree the app made.
  std::function<bool(std::string_view folder)> ownWorktree;
  // The live sessions' views (their subagents' worktrees).
  std::function<Result<std::vector<contract::SessionView>>(const Context&)> liveSessions;
  // A worktree went: the cached folder resolutions are forgotten.
  std::function<void()> forgetResolved;
};

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Page calls (the hub's contract methods hand these over as they are)
  Result<contract::WorktreeViews> ListWorktrees(std::string repo);
  Result<contract::OptWorktreeView> GetWorktree(std::string repo, std::string folder);
  Result<void> RemoveWorktree(std::string path, bool force);
  Result<int64_t> PruneWorktrees(std::string repo);

 private:
  // unavailable "git is not installed" when git was not found.
  Error checkGit() const;
  // The worktrees of repo's repository (from its main checkout), with
  // statuses (at most 4 read at once; only the one at folder one when one is
  // given), projects and sessions. Outside any repository: none.
  Result<std::vector<contract::WorktreeView>> worktreeList(const Context& ctx, std::string_view repo,
                                                           std::string_view one);
  void fillWorktreeStatus(const Context& ctx, contract::WorktreeView& v);
  // Upserts each existing folder (only the one at one, when given) as a
  // project and notes its id.
  void attachWorktreeProjects(const Context& ctx, std::vector<contract::WorktreeView>& views, std::string_view one);
  // The sessions working in each worktree: stored ones by project folder
  // (the deepest worktree wins), subagents of live ones once per worktree
  // (never the main one); live first, latest first, at most 5 listed.
  Error attachWorktreeSessions(const Context& ctx, std::vector<contract::WorktreeView>& views);

  Neighbours n_;
};

}  // namespace keplo::core::worktreepage
