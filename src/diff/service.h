// The diff engine: the one git engine behind session diffs, baselines,
// repository facts and history. Every git command it runs goes through one
// runner that fixes the executable (an absolute path, never looked up in the
// application's PATH), six leading configuration options, an environment
// built from a base list only, a capped standard error (8 KiB) and one error
// type for a non-zero exit (`GitError`). Each public operation runs under one
// budget (5 s) for all of its git commands; when its context or the budget
// ends, git's process group is killed and its pipes are waited for at most
// 1 s.
//
// A Service is made once (`New`) and shared: its mutable state is the atomic
// count of snapshots and the private indexes it keeps per work tree for
// diffs (each under its own lock), so any number of operations may run at
// once from any thread, each with its own git processes. Operations by file:
// service.cpp (runner), snapshot.cpp (work trees, private-index snapshots,
// baselines), compute.cpp (diffs and the patch reader), facts.cpp
// (repository facts), history.cpp (commits and kept trees).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "diff/engine.h"
#include "diff/types.h"

namespace keplo::diff {

extern const Error ErrNotGit;          // "diff: not a git working tree"
extern const Error ErrGitUnavailable;  // "diff: git cannot be run"
extern const Error ErrBaseGone;        // "diff: base tree no longer exists"
extern const Error ErrNoSuchCommit;    // "diff: no such commit"

// The payload of a git command that exited non-zero (found with AsGitError,
// never by text). Text: "git <args>: exit status <code>: <stderr trimmed>".
struct GitError {
  std::vector<std::string> Args;  // the command's own arguments, without the leading -c options
  int ExitCode = 0;               // -1 when a signal ended git
  std::string Stderr;             // at most the first 8,192 bytes
};
const GitError* AsGitError(const Error& err);

// git's standard output beside the error of one command (kept on failure).
struct GitOutput {
  std::string out;
  Error err;
};

// Reads a streamed standard output: called with each chunk as it arrives
// (eof false), then once with eof true when the output ended and nothing
// asked to stop. Returns true to stop (git is then killed and the run counts
// as a success) or an error (git is killed and the error returned).
using StreamReader = std::function<Result<bool>(std::string_view chunk, bool eof)>;

class Service;
// A setting applied by New after the defaults.
using Option = std::function<void(Service&)>;

// The environment of every git process: a copy of env.
Option WithEnv(std::vector<std::string> env);
// For tests: the clock of the diff stamps, and the budget of one operation.
Option withClock(std::shared_ptr<const Clock> clock);
Option withBudget(Duration budget);

// The git executable on the PATH of env: the first executable regular file
// named "git" in PATH's folders in order; empty when there is none. The hub
// passes the agents' login-shell environment.
std::string FindGit(const std::vector<std::string>& env);

class Service final : public DiffService,
                      public repoLocator,
                      public exceptBaseliner,
                      public brancher,
                      public remoteLister,
                      public gitInformer,
                      public historian {
 public:
  // A Service running gitPath (may be empty: every command then fails to
  // start), keeping private index copies in tmpDir; env is the process's
  // environment unless WithEnv gives one.
  Service(std::string gitPath, std::string tmpDir, const std::vector<Option>& opts = {});
  // Removes the kept private indexes.
  ~Service() override;

  // ---- snapshots and baselines (snapshot.cpp) ----

  // The tree of a snapshot of folder's work tree (tracked, modified and
  // untracked files, not ignored ones); reuses the memo of ctx.
  Result<std::string> Baseline(const Context& ctx, std::string_view folder, std::string_view label) override;
  // Baseline that also holds the forced paths (ignored ones included),
  // without the excluded ones; never uses the memo.
  Result<std::string> BaselineForcing(const Context& ctx, std::string_view folder, std::string_view label,
                                      const std::vector<std::string>& force, const std::vector<std::string>& exclude);
  // Baseline in which the given paths (relative to the root, at most 200)
  // have their HEAD content, or are absent when HEAD lacks them.
  Result<std::string> BaselineExcept(const Context& ctx, std::string_view folder, std::string_view label,
                                     const std::vector<std::string>& paths) override;
  // The work tree's top folder.
  Result<std::string> Toplevel(const Context& ctx, std::string_view folder) override;
  // No error when git can be run (ErrGitUnavailable otherwise).
  Error CheckGit(const Context& ctx);
  // Snapshots taken so far.
  int64_t Snapshots() const { return snapshots_.load(); }

  // ---- diffs (compute.cpp) ----

  // The diff from the base tree to folder's work tree now. An empty base
  // gives "no_baseline" without running git; a base that is no object id is
  // an error.
  Result<SessionDiff> Compute(const Context& ctx, std::string_view folder, std::string_view label,
                              std::string_view base) override;
  // The diff from HEAD's tree (the empty tree without commits) to the work
  // tree: the uncommitted changes, untracked files included.
  Result<SessionDiff> ComputeHead(const Context& ctx, std::string_view folder, std::string_view label) override;

  // ---- repository facts (facts.cpp) ----

  Result<std::string> RepoRoot(const Context& ctx, std::string_view folder);
  std::optional<GitInfo> Info(const Context& ctx, std::string_view folder) override;
  // The given paths that git ignores; never an error.
  std::map<std::string, bool> Ignored(const Context& ctx, std::string_view folder,
                                      const std::vector<std::string>& paths);
  // The branch's short name and whether HEAD is detached.
  Result<std::pair<std::string, bool>> Branch(const Context& ctx, std::string_view folder) override;
  // The remotes' URLs in git's order.
  Result<std::vector<std::string>> Remotes(const Context& ctx, std::string_view folder) override;

  // ---- history (history.cpp) ----

  Result<std::string> StartCommit(const Context& ctx, std::string_view folder, Time at) override;
  Result<bool> BornAfter(const Context& ctx, std::string_view folder, Time at) override;
  Result<SessionDiff> ComputeSince(const Context& ctx, std::string_view folder, std::string_view label,
                                   std::string_view base, const std::vector<std::string>& paths) override;
  Result<SessionDiff> ComputeFrom(const Context& ctx, std::string_view folder, std::string_view label,
                                  std::string_view tree, const std::optional<std::vector<std::string>>& paths);
  Error KeepTree(const Context& ctx, std::string_view folder, std::string_view ref, std::string_view tree);
  Result<std::pair<std::vector<Commit>, bool>> Commits(const Context& ctx, std::string_view folder,
                                                       std::string_view base, Time since) override;
  Result<std::vector<std::string>> CommitPaths(const Context& ctx, std::string_view folder, std::string_view base,
                                               const std::function<bool(Time)>& keep, Time since) override;
  Result<diff::CommitDiff> CommitDiff(const Context& ctx, std::string_view folder, std::string_view hash) override;

  // ---- the runner (service.cpp); public for the package's tests ----

  // The environment of one git process: env_ without the scrubbed names
  // (compared upper-cased), then GIT_OPTIONAL_LOCKS=0, LC_ALL=C,
  // GIT_TERMINAL_PROMPT=0, then extras.
  std::vector<std::string> gitEnv(const std::vector<std::string>& extras = {}) const;
  // Runs one command to its end in dir (the application's folder when empty).
  GitOutput runInput(const Context& ctx, std::string_view dir, const std::vector<std::string>& env,
                     std::optional<std::string_view> input, const std::vector<std::string>& args) const;
  GitOutput run(const Context& ctx, std::string_view dir, const std::vector<std::string>& env,
                const std::vector<std::string>& args) const {
    return runInput(ctx, dir, env, std::nullopt, args);
  }
  // Runs one command whose standard output goes to reader.
  Error stream(const Context& ctx, std::string_view dir, const std::vector<std::string>& env,
               const StreamReader& reader, const std::vector<std::string>& args) const;
  // The error of a failed run: ctx's error once ctx ended; a GitError for a
  // non-zero exit or a signal; "git <args>: <cause>" otherwise.
  // exit_code is git's status (-1 for a signal) when git ran and failed.
  static Error wrapRunError(const Context& ctx, const std::vector<std::string>& args, const Error& cause,
                            std::optional<int> exit_code, std::string stderr_text);
  // The stamp of a computed diff: the clock's time in UTC, whole seconds.
  std::string now() const;
  // A context with the operation budget.
  std::pair<Context, CancelFunc> budget(const Context& ctx) const;

  // ---- internals shared by the files (public for tests) ----

  struct located {
    std::string root;      // the work tree's top folder
    std::string index;     // its index file (a linked worktree's own)
    std::string exclude;   // info/exclude of its repository
    std::string config;    // the repository's config file
    std::string wtconfig;  // the work tree's own config file (config.worktree)
  };
  Result<located> locate(const Context& ctx, std::string_view folder) const;
  // locate, answered from the last one for the same folder while nothing
  // that decides it changed: the folder's real path, every .git from it up
  // to the root (absent below the root), the repository's config files.
  Result<located> locateKept(const Context& ctx, std::string_view folder);
  // The marks of what decides folder's location; empty when they cannot be
  // taken (the folder is outside the root).
  std::string locateMarks(std::string_view folder, const located& loc) const;
  Result<std::string> snapshot(const Context& ctx, const std::string& root, const std::string& index,
                               std::string_view label);
  using Prepare = std::function<Error(const std::vector<std::string>& env)>;
  Result<std::string> snapshotWith(const Context& ctx, const std::string& root, const std::string& index,
                                   std::string_view label, const Prepare& prepare);
  Result<std::string> copyIndex(const std::string& index, std::string_view label) const;
  bool hasCommit(const Context& ctx, const std::string& root) const;
  bool hasTree(const Context& ctx, const std::string& root, std::string_view tree) const;
  Error resetToHead(const Context& ctx, const std::string& root, const std::vector<std::string>& env,
                    const std::vector<std::string>& paths) const;

  // The base tree of a diff, from the root and the index path.
  using BaseFunc =
      std::function<Result<std::string>(const Context& ctx, const std::string& root, const std::string& index)>;
  Result<SessionDiff> diffAgainst(const Context& ctx, std::string_view folder, std::string_view label,
                                  std::string_view base, const std::optional<std::vector<std::string>>& paths,
                                  const BaseFunc& base_fn);
  // Files and truncated flag of git's comparison of two trees; an empty
  // `to` compares `from` with the index of index_env (the kept index).
  Result<std::pair<std::vector<FileDiff>, bool>> diffTrees(const Context& ctx, const std::string& root,
                                                           std::string_view from, std::string_view to,
                                                           const std::optional<std::vector<std::string>>& paths,
                                                           const std::vector<std::string>& index_env = {}) const;
  // A private index kept per work tree between diffs: brought up to the
  // work tree by `add -A`, built again from the user's index whenever that
  // index or what decides ignoring changed. use runs with its environment
  // while the kept index is held.
  using KeptUse = std::function<Error(const std::vector<std::string>& env)>;
  Error withKeptIndex(const Context& ctx, const located& loc, const KeptUse& use);
  // The marks (identity, size, times) of the user's index and of the files
  // that decide ignoring besides the work tree's own .gitignore files.
  std::string keptMarks(const located& loc, const std::string& excludes) const;
  Result<std::string> headTree(const Context& ctx, const std::string& root) const;
  Result<std::string> emptyTree(const Context& ctx, const std::string& root) const;
  Result<std::string> treeOf(const Context& ctx, const std::string& root, std::string_view rev) const;

 private:
  friend Option WithEnv(std::vector<std::string>);
  friend Option withClock(std::shared_ptr<const Clock>);
  friend Option withBudget(Duration);

  Error compute(const Context& ctx, std::string_view folder, std::string_view label, const BaseFunc& base_fn,
                const std::optional<std::vector<std::string>>& paths, SessionDiff& out);

  std::string gitPath_;
  std::string tmpDir_;
  std::vector<std::string> env_;
  std::shared_ptr<const Clock> clock_;
  Duration timeout_;
  int64_t maxFileBytes_ = 1 << 20;
  int maxFiles_ = 300;
  int maxLines_ = 20000;
  std::atomic<int64_t> snapshots_{0};

  struct keptIndex {
    std::mutex mu;         // held while the index is refreshed and used
    std::string path;      // the private index; empty while none is kept
    std::string excludes;  // core.excludesFile when it was built
    std::string marks;     // keptMarks when it was built
  };
  Error refreshKept(const Context& ctx, const located& loc, keptIndex& k);
  void dropKept(keptIndex& k) const;
  std::mutex keptMu_;
  std::map<std::string, std::shared_ptr<keptIndex>> kept_;  // root → kept index; guarded by keptMu_
  std::map<std::string, std::pair<located, std::string>> located_;  // folder → location, marks; guarded by keptMu_
};

// A shared Service (the one the hub makes).
std::shared_ptr<Service> New(std::string gitPath, std::string tmpDir, const std::vector<Option>& opts = {});

// A context that carries a fresh snapshot memo: Baseline and the diffs made
// under it (or a context made from it) share one snapshot per work tree.
Context WithSnapshotMemo(const Context& ctx);
// Whether ctx carries a snapshot memo.
bool hasSnapshotMemo(const Context& ctx);

// Helpers of the package (public for tests).
bool isObjectID(std::string_view s);
bool notAWorkTree(std::string_view stderr_text);
std::string safeName(std::string_view label);
std::vector<std::string> cleanRelPaths(const std::vector<std::string>& paths, size_t limit);
std::vector<std::string> forcedPathspecs(const std::string& root, const std::string& folder,
                                         const std::vector<std::string>& force,
                                         const std::vector<std::string>& exclude);
std::vector<Commit> parseLog(std::string_view out);

}  // namespace keplo::diff
