// Page records of the project searches: a project's file-name index state
// (`FileIndexStatus`, also the payload of "fileindex:status"), the search of
// files by name (`FileSearchRequest`, `FileSearchResult`, `FileSearchHit`)
// and the search in file contents (`TextSearchRequest`, `TextSearchResult`,
// `TextSearchHit`). Lists are never null in answers.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// One project's file-name index: "off", "building", "ready" or "error".
struct FileIndexStatus {
  std::string projectId;
  std::string state;
  int64_t files = 0;  // paths in the index, or listed so far while building; 0 when off
  bool truncated = false;
};
KEPLO_RECORD(FileIndexStatus, (), (projectId, state, files, truncated));

struct FileSearchRequest {
  json::List<std::string> projectIds;
  std::string query;  // a name, optionally followed by ":line" and ":column"
  bool includeIgnored = false;
  int64_t limit = 0;  // 0 means 100; 1..200
};
KEPLO_RECORD(FileSearchRequest, (), (projectIds, query, includeIgnored, limit));

struct FileSearchHit {
  std::string projectId;
  std::string path;
  int64_t score = 0;
  json::List<int64_t> match = json::List<int64_t>::Empty();  // byte offsets of matched characters in path
  bool ignored = false;
};
KEPLO_RECORD(FileSearchHit, (), (projectId, path, score, match, ignored));

struct FileSearchResult {
  json::List<FileSearchHit> hits = json::List<FileSearchHit>::Empty();
  std::optional<int64_t> line;    // from the query, when given
  std::optional<int64_t> column;  // from the query, only with a line
  bool building = false;          // some project's index is still being built
  bool truncated = false;         // some project's listing stopped at its cap
  int64_t total = 0;              // matching names before any cut
  bool indexed = false;           // every answering project came from a ready index
  json::List<std::string> skipped = json::List<std::string>::Empty();  // projects whose search failed
};
KEPLO_RECORD(FileSearchResult, (), (hits, line, column, building, truncated, total, indexed, skipped));

struct TextSearchRequest {
  json::List<std::string> projectIds;
  std::string query;
  bool regex = false;
  bool includeIgnored = false;
  int64_t limit = 0;      // outside 1..500: 500
  std::string requestId;  // for CancelTextSearch; empty: cannot be cancelled
};
KEPLO_RECORD(TextSearchRequest, (), (projectIds, query, regex, includeIgnored, limit, requestId));

struct TextSearchHit {
  std::string projectId;
  std::string path;
  int64_t line = 0;
  int64_t column = 0;  // 1-based, in characters, of the first match
  std::string text;    // the line, clipped to 300 bytes around the first match
  json::List<json::List<int64_t>> match = json::List<json::List<int64_t>>::Empty();  // [start, end) byte pairs
  bool ignored = false;  // found only with ignored files, in an ignored file or below a link
};
KEPLO_RECORD(TextSearchHit, (), (projectId, path, line, column, text, match, ignored));

struct TextSearchResult {
  json::List<TextSearchHit> hits = json::List<TextSearchHit>::Empty();
  bool truncated = false;
  int64_t filesSearched = 0;
  int64_t durationMs = 0;
  json::List<std::string> skipped = json::List<std::string>::Empty();  // projects whose folder is missing
};
KEPLO_RECORD(TextSearchResult, (), (hits, truncated, filesSearched, durationMs, skipped));

}  // namespace keplo::contract
