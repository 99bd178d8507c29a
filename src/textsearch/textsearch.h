// One search of the contents of the files below a folder with ripgrep (rg)
// in its JSON output mode: finding rg, its command line, reading its record
// stream with caps on matches and time, and its failures as error values.
//
// Thread-safety: Search holds no state between calls and may run on many
// threads at once; each call owns one ripgrep process.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace keplo::textsearch {

extern const Error ErrInvalidQuery;  // "textsearch: invalid query"
extern const Error ErrUnavailable;   // "textsearch: ripgrep is not available"
extern const Error ErrTimeout;       // "textsearch: the search timed out"
extern const Error ErrNoRoot;        // "textsearch: the project folder is not there"

// One matching line.
struct Match {
  std::string Path;  // relative to the searched folder, no leading "./"
  int Line = 0;      // 1-based
  int Column = 1;    // 1-based, in code points of the whole line, of the first match
  std::string Text;  // the line without its end, clipped to 300 bytes around the first match
  std::vector<std::pair<int, int>> Ranges;  // byte ranges of the matches within Text
};

struct SearchOptions {
  std::string Executable;  // rg; empty: Locate
  std::string Dir;         // searched as "." from this folder
  std::string Query;
  bool Regex = false;
  bool IncludeIgnored = false;  // also ignored, hidden and linked files
  int MaxMatches = 0;           // outside 1..500: 500
  Duration Timeout{0};          // zero or less: 10 s
};

struct SearchResult {
  std::vector<Match> Matches;  // by path (bytes), then line
  bool Truncated = false;      // a further match came after the cap
  int FilesSearched = 0;
  Duration Elapsed{0};
};

// Where rg is: beside this executable, else on PATH; ErrUnavailable.
Result<std::string> Locate();

// Runs one search. The result holds what was collected also when an error
// is returned (time-out, cancellation, a failure of ripgrep).
Error Search(const Context& ctx, const SearchOptions& opt, SearchResult& out);

// ---- steps, exposed for their tests
std::vector<std::string> args(const SearchOptions& opt);
bool parseMatch(std::string_view raw, Match& out);
std::pair<std::string, std::vector<std::pair<int, int>>> clipLine(std::string_view line,
                                                                   std::vector<std::pair<int, int>> ranges);
std::string queryErrorDetail(std::string_view stderrText);

}  // namespace keplo::textsearch
