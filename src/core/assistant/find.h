// Find with AI: reading the places the agent names into a short checked list.
//
// The answer is read as a JSON array of rows, else as JSON lines; every row
// names a file that must exist inside the project (links may not lead out),
// with an optional line number and one line of why. Malformed rows and
// unusable paths are dropped; nothing here fails.
//
// Pure functions of their arguments and the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"

namespace keplo::core::assistant {

// One place in the project.
struct FindPlace {
  std::string path;                // relative to the project folder
  std::optional<int64_t> line;     // at least 1; null when none
  std::string why;                 // one line of at most 300 characters
};
KEPLO_RECORD(FindPlace, (), (path, line, why));

// The most places kept, the longest question (bytes) and reason (characters).
inline constexpr size_t kFindMaxPlaces = 10;
inline constexpr size_t kFindMaxQuestion = 1000;
inline constexpr size_t kFindMaxWhy = 300;

// The prompt of one search.
std::string FindPrompt(std::string_view question);

// A line number read leniently from raw JSON: digits, a number or a string
// of one; 1 to 2^31-1 gives its whole part, anything else 0.
int64_t FindLineOf(std::string_view raw_json);

// The path relative to the folder, when it lies strictly inside it.
std::optional<std::string> RelInside(std::string_view folder, std::string_view path);

// The written path relative to the resolved project folder, when it names an
// existing file (not a folder) inside it: the cleaned path when that is
// inside too, else the link's resolved target.
std::optional<std::string> FindPlacePath(std::string_view project, std::string_view written);

// The usable places of an answer, at most 10, in the agent's order.
std::vector<FindPlace> ParseFindPlaces(std::string_view answer, std::string_view project);

}  // namespace keplo::core::assistant
