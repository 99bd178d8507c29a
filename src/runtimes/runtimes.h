// The language runtimes whose version a project can pin (PHP, Node.js,
// Python, Go) and the lowest version a project's own files ask for:
// Composer files, version files, package.json engines, pyproject.toml and
// go.mod.
//
// Only small files are read (JSON up to 16 MiB, line files their first
// 64 KiB); nothing is run or written. Nothing fails: unreadable or malformed
// files count as missing. Pure functions of their arguments and the files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keplo::runtimes {

struct Runtime {
  std::string id;
  std::string name;
  std::vector<std::string> choices;  // the versions offered, in order
  int parts = 2;                     // a detected version keeps 1 (major) or 2 parts
};

// The table, in its fixed order: php, node, python, go.
const std::vector<Runtime>& All();
std::optional<Runtime> Get(std::string_view id);

// The lowest version the project at root asks for (cut to the runtime's
// parts) and the file and key it came from; two empty texts when the id is
// unknown or no file gives a version. The first candidate that gives a
// version wins.
std::pair<std::string, std::string> Detect(std::string_view root, std::string_view id);

// Whether the id is known and the version exactly one of its choices.
bool Valid(std::string_view id, std::string_view version);

// Whether version a is at least b, each one to three numbers ("v" and a
// suffix after "-", "+", "@" or a blank ignored); false when either is not
// a version.
bool AtLeast(std::string_view a, std::string_view b);

// The lowest version a constraint allows with the given parts ("" when
// none): the smallest of its "||" branches, each the greatest of its lower
// bounds.
std::string Lowest(std::string_view constraint, int parts);

}  // namespace keplo::runtimes
