// The git layer for linked worktrees: one runner (`Git::run`) through which
// every git command of the layer goes, its errors, and the operations the
// worktree features build on (repository queries here; worktree and branch
// changes, change and upstream queries, the post-checkout hook in the files
// named below).
//
// `Git` is a small value: the git executable, the environment git starts
// from and the limit of one call. It holds no mutable state, so one value
// serves every thread at once; each call starts its own git process. The only
// shared state is the process-wide version cache behind `Version` and the
// lock that serialises edits of exclude files (ops.cpp).
//
// How git is started: `git -C <dir> -c core.quotepath=false -c gc.auto=0
// -c maintenance.auto=false <args>`, in a session of its own (no controlling
// terminal, so ssh cannot prompt), standard input /dev/null, an environment
// scrubbed of the variables that would point git elsewhere, and a limit of
// `Timeout` (20 s when zero). When the limit or the caller's context ends
// first, git's process group is killed and its streams are waited for at
// most 1 s more.
//
// Failures, told apart in this order: the caller's context ended (its error,
// whatever git did); the limit passed (a time-out error, `Is` errGitTimeout);
// git exited non-zero (a `GitError` payload, found with `AsGitError`); git
// could not start (the start error as it is).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace keplo::worktrees {

// Returned by every operation when the git path is empty.
extern const Error errNoGit;  // "git is not installed"
// The identity every time-out error wraps; never returned itself.
extern const Error errGitTimeout;  // "git did not finish in time"
// TopLevel of a folder that is no repository or has no commit yet.
extern const Error errNoCommit;  // "not a git repository with a commit"

// The payload of a git command that ran and exited non-zero. Its error text
// is "git <args>: exit status <code>: <stderr trimmed>".
struct GitError {
  std::vector<std::string> Args;  // the operation's own arguments (no -C/-c prefix of the runner)
  int Code = 0;                   // the exit status; -1 when a signal ended git
  std::string Stderr;             // the first 2,048 bytes of standard error, untrimmed
};

// The payload of a time-out error ("git <sub> did not finish within <after>
// and was stopped"); the error wraps errGitTimeout.
struct timeoutError {
  std::string sub;   // the git sub-command (first argument not an option, "-c X" skipped)
  Duration after{};  // the limit that applied
};

// The GitError payload inside err, or null.
const GitError* AsGitError(const Error& err);

// One entry of `git worktree list --porcelain`.
struct Worktree {
  std::string Path;
  std::string Head;    // empty for an id of zeros
  std::string Branch;  // without "refs/heads/"
  bool Detached = false;
  bool Bare = false;
  bool Locked = false;
  std::string LockReason;
  bool Prunable = false;
  std::string PruneReason;
  bool Main = false;  // the first entry

  friend bool operator==(const Worktree&, const Worktree&) = default;
};

// A worktree's state from `git status --porcelain=v2 --branch`.
struct Status {
  int Changes = 0;  // changed, renamed, unmerged and untracked entries
  std::string Upstream;
  int Ahead = 0;
  int Behind = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

// git's standard output beside the error of a run; the output is kept also
// when git exited non-zero.
struct GitOutput {
  std::string out;
  Error err;
};

// One uncommitted entry (Changes).
struct Change {
  std::string Path;  // relative to the worktree; the new path of a rename or copy
  std::string Code;  // git's two status letters ("??" untracked)
  friend bool operator==(const Change&, const Change&) = default;
};

// One commit (Unpushed).
struct LogEntry {
  std::string ID;
  std::string Subject;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// One remote with its fetch URL (Remotes).
struct Remote {
  std::string Name;
  std::string URL;
  friend bool operator==(const Remote&, const Remote&) = default;
};

// The repository's post-checkout hook (PostCheckoutHook).
struct Hook {
  std::string Path;   // the hook file
  std::string Label;  // the dependency-install command found in it, or empty
};

// Whether merging a branch would conflict (PrecheckMerge).
struct Precheck {
  std::string Method;                  // "mergeTree", "trialMerge" or "skipped"
  std::vector<std::string> Conflicts;  // the conflicting paths, sorted, each once
  std::string Warning;                 // why the check was skipped; empty otherwise
  friend bool operator==(const Precheck&, const Precheck&) = default;
};

struct Git {
  std::string Path;  // the git executable; empty: every operation fails with errNoGit
  // The environment git starts from; nullopt (not merely empty) = this
  // process's environment.
  std::optional<std::vector<std::string>> Env;
  Duration Timeout{0};  // limit of one call; zero = 20 s

  // ---- the runner (git.cpp) ----

  // Runs git in dir with args (see the file comment). The output is whole
  // and untrimmed.
  GitOutput run(const Context& ctx, std::string_view dir, const std::vector<std::string>& args) const;
  // run with a limit other than Timeout.
  GitOutput runWithin(const Context& ctx, std::string_view dir, const std::vector<std::string>& args,
                      Duration limit) const;
  // The environment of every git process: Env (or this process's) without
  // the scrubbed names (compared upper-cased), then "GIT_OPTIONAL_LOCKS=0",
  // "LC_ALL=C", "GIT_TERMINAL_PROMPT=0".
  std::vector<std::string> env() const;

  // ---- repository queries (git.cpp) ----

  Result<std::vector<Worktree>> List(const Context& ctx, std::string_view dir) const;
  Result<worktrees::Status> Status(const Context& ctx, std::string_view dir) const;
  // HEAD's commit time in the local zone; the zero time when there is no
  // commit or the output is not a number.
  Result<Time> LastCommit(const Context& ctx, std::string_view dir) const;
  // The top folder; errNoCommit outside a repository or without a commit.
  Result<std::string> TopLevel(const Context& ctx, std::string_view dir) const;
  // The short branch name; empty on a detached HEAD.
  Result<std::string> CurrentBranch(const Context& ctx, std::string_view dir) const;
  // The full commit id of rev: "revision %q" for "" or "-…" (no git run),
  // "revision %s does not exist" for any git failure.
  Result<std::string> Commit(const Context& ctx, std::string_view dir, std::string_view rev) const;
  // The tree id of a commit: "commit %q" for "" or "-…"; git's error.
  Result<std::string> Tree(const Context& ctx, std::string_view dir, std::string_view commit) const;
  // The merge base of two revisions ("%s and %s have no common history").
  Result<std::string> MergeBase(const Context& ctx, std::string_view dir, std::string_view a, std::string_view b) const;
  // Whether a is an ancestor of b (exit 1: false, no error).
  Result<bool> IsAncestor(const Context& ctx, std::string_view dir, std::string_view a, std::string_view b) const;
  // Whether the local branch exists; false on any failure.
  bool BranchExists(const Context& ctx, std::string_view dir, std::string_view branch) const;
  // "branch name %q is not valid" for a name git refuses; a name that is
  // empty, starts with "-" or holds a blank, tab or line feed is refused
  // without running git.
  Error CheckBranch(const Context& ctx, std::string_view dir, std::string_view branch) const;
  // git's major and minor version, read once per Path and cached for the
  // process's life.
  Result<std::pair<int, int>> Version(const Context& ctx) const;

  // ---- worktree and branch operations (ops.cpp) ----

  // A free branch name (wanted, else wanted-2 … wanted-100) and its folder
  // root/BranchSlug(name): free when the branch does not verify and nothing
  // at all exists at the folder.
  Result<std::pair<std::string, std::string>> FreeBranch(const Context& ctx, std::string_view dir,
                                                         std::string_view root, std::string_view wanted) const;
  // A worktree at folder on a new branch from base, with git's hooks off.
  Error AddBranch(const Context& ctx, std::string_view dir, std::string_view folder, std::string_view branch,
                  std::string_view base) const;
  // A worktree at folder on an existing branch (git runs its hooks).
  Error AddExisting(const Context& ctx, std::string_view dir, std::string_view folder, std::string_view branch) const;
  // Checks out a branch or commit id in dir; "revision %q" for "" or "-…".
  Error Checkout(const Context& ctx, std::string_view dir, std::string_view rev) const;
  // Removes a worktree; a locked one needs force (passed twice).
  Error Remove(const Context& ctx, std::string_view dir, std::string_view folder, bool force, bool locked) const;
  Error Prune(const Context& ctx, std::string_view dir) const;
  Error DeleteBranch(const Context& ctx, std::string_view dir, std::string_view branch, bool force) const;
  // Pushes the branch to the same name on remote and makes it the upstream.
  Error Push(const Context& ctx, std::string_view dir, std::string_view remote, std::string_view branch) const;
  // Merges the branch into what dir has checked out; a failed merge is
  // aborted unless it took effect.
  Error Merge(const Context& ctx, std::string_view dir, std::string_view branch, std::string_view message) const;
  // Adds "/_wt/" to the common git folder's info/exclude once.
  Error EnsureExcluded(const Context& ctx, std::string_view dir) const;

  // ---- change, remote and upstream queries (queries.cpp) ----

  // Uncommitted entries (at most limit; 0 = all) and their total.
  Result<std::pair<std::vector<Change>, int>> Changes(const Context& ctx, std::string_view dir, bool tracked_only,
                                                      int limit) const;
  // Untracked, not ignored files of dir that the branch's tree also holds.
  Result<std::vector<std::string>> UntrackedClash(const Context& ctx, std::string_view dir,
                                                  std::string_view branch) const;
  // The branch's commits that no remote (nor further, when it resolves) has:
  // at most limit (0 = all), newest first, and their total.
  Result<std::pair<std::vector<LogEntry>, int>> Unpushed(const Context& ctx, std::string_view dir,
                                                         std::string_view branch, std::string_view further,
                                                         int limit) const;
  // Commits of the branch not in base.
  Result<int> Ahead(const Context& ctx, std::string_view dir, std::string_view base, std::string_view branch) const;
  // Remotes with a fetch URL, "origin" first.
  Result<std::vector<Remote>> Remotes(const Context& ctx, std::string_view dir) const;
  // git fetch --prune of one remote, limited to 30 s whatever Timeout says.
  Error FetchPrune(const Context& ctx, std::string_view dir, std::string_view remote) const;
  // Local branches whose upstream is gone.
  Result<std::set<std::string>> GoneBranches(const Context& ctx, std::string_view dir) const;
  // Each local branch with an existing upstream → the upstream's commit id.
  Result<std::map<std::string, std::string>> UpstreamTips(const Context& ctx, std::string_view dir) const;
  // Commits of the branch in neither the given revisions nor any remote.
  Result<int> UnpushedCommits(const Context& ctx, std::string_view dir, std::string_view branch,
                              const std::vector<std::string>& exclude) const;

  // ---- merge precheck (precheck.cpp) ----

  // Whether merging branch into target would conflict, and in which files,
  // without touching dir's checkout: git's in-memory merge ("merge-tree",
  // git 2.38 or later, unless force_trial), else a merge without commit in a
  // throw-away detached worktree under scratch. Never fails: when neither
  // works the answer is "skipped" with a warning. The trial merge leaves no
  // worktree, folder or merge behind, even when ctx ends mid-way.
  Precheck PrecheckMerge(const Context& ctx, std::string_view dir, std::string_view target, std::string_view branch,
                         std::string_view scratch, bool force_trial) const;

  // ---- the post-checkout hook (posthook.cpp) ----

  // The repository's executable post-checkout hook as seen from folder.
  std::optional<Hook> PostCheckoutHook(const Context& ctx, std::string_view folder) const;
  // Runs the hook as git would after a branch checkout in folder, its output
  // (both streams) to out. Returns the exit status (-1 for a signal) and an
  // error: errNoGit, Commit's error, the context's error after a kill, or a
  // start error (status -1 with each).
  std::pair<int, Error> RunPostCheckout(const Context& ctx, std::string_view folder, const Hook& hook,
                                        const std::function<void(std::string_view)>& out) const;

 private:
  bool added(const Context& ctx, std::string_view folder, std::string_view branch) const;
  bool on(const Context& ctx, std::string_view folder, std::string_view rev) const;
};

// Worktree entries from `git worktree list --porcelain` text.
std::vector<Worktree> ParsePorcelain(std::string_view text);
// A Status from `git status --porcelain=v2 --branch` text.
worktrees::Status ParseStatus(std::string_view text);
// Major and minor from "git version X.Y…"; found false when absent.
struct ParsedVersion {
  int major = 0;
  int minor = 0;
  bool found = false;
};
ParsedVersion ParseVersion(std::string_view text);

// The sub-command of an argument list: the first argument not starting with
// "-", each "-c" skipped with its value.
std::string subCommand(const std::vector<std::string>& args);

}  // namespace keplo::worktrees
