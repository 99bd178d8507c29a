// Finding a project's files by name: the typed query, immutable snapshots of
// listed paths, the matching and ranking of one path, and the parallel scan
// of one or two snapshots (names.cpp, search.cpp); the listing of a project's
// files through git or a walk (listing.cpp); the per-project index that keeps
// a snapshot current (index.h).
//
// Paths are relative, "/"-separated, never with a leading "./". Scores and
// gaps count code points; highlight offsets are byte offsets into the path of
// the first byte of each matched character.
//
// Thread-safety: snapshots never change once made and may be scanned by any
// number of searches at once; the functions here share no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace keplo::filenames {

// What the user typed, parsed (ParseNameQuery).
struct NameQuery {
  std::string Text;             // the path text without its line and column suffix, "\" turned into "/"
  bool IncludeIgnored = false;  // also search the ignored files (set by the caller)
  int Limit = 0;                // wanted hits: 100 when 0 or below, at most 200 (set by the caller)
  int Line = 0;                 // from the suffix, 0 when none
  int Column = 0;               // from the suffix, 0 when none (only with a line)

  std::vector<std::string> dirs;  // lower-cased folder parts of Text
  std::u32string name;            // lower-cased last part of Text, as code points
  std::string nameText;           // the same as UTF-8

  // Recomputes dirs and name from Text.
  void prepare();
};

NameQuery ParseNameQuery(std::string_view typed);

// One matching path.
struct NameHit {
  std::string Path;
  int Score = 0;
  std::vector<int> Match;  // byte offsets of matched characters, folder parts first; never null
  bool Ignored = false;    // from the ignored snapshot
};

struct NameResult {
  std::vector<NameHit> Hits;  // best first
  int Total = 0;              // matches in all scanned snapshots before the limit
  bool Building = false;      // the index has no snapshot yet
  bool Truncated = false;     // some scanned snapshot was truncated
};

// An immutable searchable list of paths.
struct NameSnapshot {
  std::vector<std::string> paths;  // sorted by bytes, each once
  std::vector<std::string> lower;  // foldPath of each, same byte length
  std::vector<uint32_t> base;      // byte offset of each path's file name
  bool truncated = false;
  bool ignored = false;
};
using SnapshotPtr = std::shared_ptr<const NameSnapshot>;

// Sorts and deduplicates paths and fills the folded forms and name offsets.
std::shared_ptr<NameSnapshot> newNameSnapshot(std::vector<std::string> paths, bool truncated);

// The path lower-cased (simple per-character mapping, invalid bytes as
// U+FFFD) when that keeps its byte length; else only A-Z lower-cased.
std::string foldPath(std::string_view path);
// Full lower-casing as queries use it.
std::string lowerText(std::string_view s);

struct NameMatch {
  bool matched = false;
  int score = 0;
  std::vector<int> offsets;  // only when asked for
};
// Matches one path (its folded form and name offset given) against q.
NameMatch matchName(const NameQuery& q, std::string_view path, std::string_view folded, size_t base,
                    bool highlight);

// Scans the snapshots (in order) for q. Fails with the context's error when
// it is cancelled during the scan.
Result<NameResult> searchNames(const Context& ctx, const std::vector<SnapshotPtr>& snaps, const NameQuery& q);

}  // namespace keplo::filenames
