// File paths and file: URIs, both ways, and whether a path lies in a root.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace keplo::lsp {

// "lsp: not a file URI".
extern const Error ErrNotFileURI;

// "file://" and the path with escapePath applied ("file:///..." for an
// absolute path).
std::string PathToURI(std::string_view path);

// The path with each "/"-separated segment percent-encoded: ASCII letters,
// digits and - _ . ~ $ & + : = @ stay; every other byte becomes "%" and two
// upper-case hex digits.
std::string escapePath(std::string_view path);

// The cleaned, percent-decoded path of a local file URI: scheme "file" (any
// case), host empty or "localhost", no query, no fragment, an absolute path.
// Anything else fails with ErrNotFileURI.
Result<std::string> uriToPath(std::string_view uri);

// The path relative to root ("." for the root itself) and true when the path
// lies inside the root; empty and false otherwise. Both are cleaned
// lexically first. Names are compared exactly: Linux file systems tell
// /p/App from /p/app, so a sibling that differs in letter case is outside.
std::pair<std::string, bool> within(std::string_view root, std::string_view path);

}  // namespace keplo::lsp
