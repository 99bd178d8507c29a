// Finding commented lines again: a comment keeps the lines it was written on
// and up to three lines of context on each side; after the file changed,
// Locate finds where those lines stand now.
//
// Pure functions, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keplo::diffcomments {

// The line that stands for a line a diff does not show: one NUL byte. It
// equals no line, itself included.
inline constexpr std::string_view kPlaceholder{"\0", 1};

// What a stored comment remembers of its place.
struct Anchor {
  int64_t start = 0;                // the stored 1-based start line
  std::vector<std::string> lines;   // the commented lines
  std::vector<std::string> before;  // context above, in file order
  std::vector<std::string> after;   // context below, in file order
};

struct Located {
  bool found = false;
  int64_t start = 0;  // 1-based, inclusive
  int64_t end = 0;

  friend bool operator==(const Located&, const Located&) = default;
};

// The lines of a file's content: CR LF read as LF (a lone CR stays), one
// final LF dropped, then split at every LF; "" gives no lines.
std::vector<std::string> SplitLines(std::string_view text);

// Returns true iff neither line is the placeholder and they are equal once
// trailing blanks, tabs and carriage returns are removed.
bool Same(std::string_view a, std::string_view b);

// Where the anchor's lines stand in the line list: at their stored place
// when they are still there, else the copy whose context matches best (each
// side may miss up to two stored lines), nearest the stored start, then the
// upper one. The end always follows from the number of lines.
Located Locate(const std::vector<std::string>& list, const Anchor& a);

}  // namespace keplo::diffcomments
