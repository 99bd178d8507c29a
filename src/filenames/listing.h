// Listing a project's file paths for the name index: the project's own files
// (tracked plus untracked not ignored) or, separately, only its ignored files.
// git ls-files first, read as a stream and stopped at the cap; a walk of the
// folder when git is not configured or fails. In ignored mode, links to
// folders outside the project are expanded into the files below them.
//
// Thread-safety: every call lists on the caller's thread and shares nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "worktrees/git.h"

namespace keplo::filenames {

extern const Error ErrNotDir;  // "files: not a directory"

struct Listing {
  std::vector<std::string> paths;  // relative, "/"-separated, in git's or the walk's order
  bool truncated = false;          // the cap was reached while more entries existed
  bool git = false;                // git produced the listing
};

// How a listing runs git: the executable (empty: never tried) and the
// environment git starts from.
struct Lister {
  worktrees::Git git;
};

using ProgressFunc = std::function<void(int listed)>;

// Lists root (made real first) in normal or ignored mode, at most cap paths.
// progress (may be empty) gets the count every 2,048 paths and at the end.
Result<Listing> listNames(const Context& ctx, const Lister& l, std::string_view root, bool ignored, int cap,
                          const ProgressFunc& progress);
// listNames in ignored mode without progress; a negative cap counts as 0.
Result<Listing> listIgnoredNames(const Context& ctx, const Lister& l, std::string_view root, int cap);

// root absolute with links resolved; else absolute; else as passed.
std::string realRootOf(std::string_view root);

// A clean relative path: not empty, not absolute, no empty, "." or ".." part.
bool cleanRel(std::string_view p);
// Some part of p is ".git".
bool inGitDir(std::string_view p);
// Some folder part of p is node_modules or vendor or starts with ".".
bool skippedWalkPath(std::string_view p);
// p relative to base does not climb out of it (equal counts as within).
bool pathWithin(std::string_view p, std::string_view base);

}  // namespace keplo::filenames
