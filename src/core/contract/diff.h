// Page records of a session's changes: the diff of every repository the
// session touched, file by file, hunk by hunk.
//
// Thread-safety: plain values; LeanDiff is a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

using json::List;

struct DiffLine {
  std::string kind;  // "context", "add", "del"
  std::optional<int64_t> oldNo;
  std::optional<int64_t> newNo;
  std::string text;
};
KEPLO_RECORD(DiffLine, (), (kind, oldNo, newNo, text));

struct Hunk {
  int64_t oldStart = 0;
  int64_t oldLines = 0;
  int64_t newStart = 0;
  int64_t newLines = 0;
  std::string header;
  List<DiffLine> lines = List<DiffLine>::Empty();
};
KEPLO_RECORD(Hunk, (), (oldStart, oldLines, newStart, newLines, header, lines));

struct FileDiff {
  std::optional<std::string> oldPath;
  std::optional<std::string> newPath;
  std::string status;  // "added", "deleted", "renamed", "modified"
  bool binary = false;
  bool tooLarge = false;
  int64_t added = 0;
  int64_t removed = 0;
  List<Hunk> hunks = List<Hunk>::Empty();
};
KEPLO_RECORD(FileDiff, (), (oldPath, newPath, status, binary, tooLarge, added, removed, hunks));

struct CommitInfo {
  std::string sha;
  std::string short_;
  std::string subject;
  std::string at;
  int64_t added = 0;
  int64_t removed = 0;
  int64_t files = 0;
};
KEPLO_RECORD(CommitInfo, (), (sha, short_, subject, at, added, removed, files));

struct GitInfo {
  std::string branch;
  std::optional<std::string> upstream;
  std::optional<int64_t> ahead;
  std::optional<int64_t> behind;
  std::string head;
  std::string headSubject;
  bool detached = false;
};
KEPLO_RECORD(GitInfo, (), (branch, upstream, ahead, behind, head, headSubject, detached));

struct RepoDiff {
  std::string root;
  std::string label;
  bool primary = false;
  bool available = false;
  std::optional<std::string> reason;
  std::string base;
  std::optional<std::string> baseAt;
  std::optional<std::string> baseCommit;
  std::optional<std::string> fallback;
  std::optional<GitInfo> git;
  List<FileDiff> files = List<FileDiff>::Empty();
  bool truncated = false;
  List<CommitInfo> commits = List<CommitInfo>::Empty();
  bool commitsTruncated = false;
  std::optional<std::string> lastTouchedAt;
  bool agentWorktree = false;
  std::string computedAt;
};
KEPLO_RECORD(RepoDiff, (),
             (root, label, primary, available, reason, base, baseAt, baseCommit, fallback, git, files, truncated,
              commits, commitsTruncated, lastTouchedAt, agentWorktree, computedAt));

// "diff:update": the changes of a session in one scope.
struct SessionDiff {
  std::string sessionId;
  std::string scope;  // "session", "baseline", "branch", "uncommitted"
  bool available = false;
  std::optional<std::string> reason;
  std::optional<std::string> baseTree;
  std::string base;
  std::optional<std::string> baseAt;
  std::string computedAt;
  List<FileDiff> files = List<FileDiff>::Empty();
  bool truncated = false;
  std::optional<GitInfo> git;
  List<RepoDiff> repos = List<RepoDiff>::Empty();
  List<std::string> outsideFiles = List<std::string>::Empty();
};
KEPLO_RECORD(SessionDiff, (),
             (sessionId, scope, available, reason, baseTree, base, baseAt, computedAt, files, truncated, git, repos,
              outsideFiles));

// One commit of a session's repository and its changes against its first
// parent.
struct CommitDiff {
  std::string sessionId;
  std::string repo;   // the repository root asked for
  std::string label;  // its label in the session's diff
  bool available = false;
  std::optional<std::string> reason;  // "too_large" when the engine ran out of time
  CommitInfo commit;
  List<FileDiff> files = List<FileDiff>::Empty();
  bool truncated = false;
};
KEPLO_RECORD(CommitDiff, (), (sessionId, repo, label, available, reason, commit, files, truncated));

// The diff with file names and counts but no hunks: every file's hunk list,
// in `files` and in every repository, is an empty list. The argument is not
// changed.
SessionDiff LeanDiff(const SessionDiff& d);

}  // namespace keplo::contract
