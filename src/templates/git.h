// The small git layer of applied templates: the repository root of a folder,
// the branch-name check, a free folder for a new worktree, adding the
// worktree on a new branch, and a new repository with its first commit.
//
// Every call is one `git` child process (never a shell) with its working
// folder set, its own process group, standard output and error collected
// apart, 30 s on top of the caller's context, and the given environment
// (nullopt: this process's) plus GIT_TERMINAL_PROMPT=0. Unlike the rest of
// the package this file runs processes; it logs nothing but through the
// function InitRepo is given.
//
// Thread-safety: Git is a plain value; any thread may use it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace keplo::templates {

// "not a git repository": wrapped by RepoRoot's failure.
extern const Error ErrNotRepository;

struct Git {
  // The environment of every git child; nullopt: this process's.
  std::optional<std::vector<std::string>> env;
  // The program run (a path, or a name looked up on PATH).
  std::string program = "git";
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);

  // git's trimmed standard output; on failure "git <sub-command>: <run
  // failure>: <first line of git's trimmed standard error>", wrapping the
  // run failure itself.
  Result<std::string> run(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) const;
  // The top folder of the repository holding dir: "not a git repository: <dir>".
  Result<std::string> RepoRoot(const Context& ctx, const std::string& dir) const;
  // "branch name %q" for an empty name or one beginning with "-" (git is not
  // run); "branch name %q is not valid" when git refuses it.
  Error CheckBranch(const Context& ctx, const std::string& dir, const std::string& branch) const;
  // Adds a worktree at path on the new branch from base (empty: HEAD):
  // "base %q" for a base beginning with "-", "branch %s exists already".
  Error AddWorktree(const Context& ctx, const std::string& repo, const std::string& path, const std::string& branch,
                    std::string base) const;
  // Makes dir a repository on branch main and tries an empty first commit;
  // a skipped commit is logged "templates: initial commit skipped (%s)"
  // through log (when given) and is no failure.
  Error InitRepo(const Context& ctx, const std::string& dir,
                 const std::function<void(const std::string&)>& log = nullptr) const;
  // An empty first commit: "" when made, else "timeout", "start" or "exit N"
  // (-1 after a signal). 10 s on top of ctx.
  std::string initialCommit(const Context& ctx, const std::string& dir) const;
};

// A free folder beside the repository root: <parent>/<root name>-<slug>,
// then "-2", "-3", ... appended.
Result<std::string> WorktreePath(std::string_view root, std::string_view slug);
// A free folder in the project's "_wt" folder: <project>/_wt/<slug>, then
// "-2", "-3", ...
Result<std::string> ProjectWorktreePath(std::string_view project, std::string_view slug);
// base, else base "-2", "-3", ...: the first path where nothing exists (a
// final symbolic link counts; an answer other than "does not exist" counts as
// taken). After 1,000 taken candidates: "no free folder for %s".
Result<std::string> FreePath(std::string_view base);

}  // namespace keplo::templates
