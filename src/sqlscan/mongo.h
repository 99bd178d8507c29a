// Internals of the MongoDB shell-call scanner: tokens, calls and the
// operations that the public entry points route MongoDB texts to. Not for use
// outside the package.
//
// The classification is lexical: it reads a call's head (db.<collection>.
// <method>(...), db['name'], db.getCollection('name'), db.<method>(...)) and
// a few tokens of its arguments, and never evaluates anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {

enum mtokKind : uint8_t {
  mtokSpace = 0,    // a run of ASCII blank space
  mtokComment = 1,  // a // or /* */ comment
  mtokWord = 2,     // a name or number
  mtokString = 3,   // a "", '' or `` literal
  mtokRegex = 4,    // a /.../flags literal
  mtokPunct = 5,    // any other single byte
};

struct mtok {
  mtokKind kind = mtokSpace;
  size_t start = 0;
  size_t end = 0;
  std::string_view text;  // views the source text
};

// One call as cut: its tokens without blank space and comments.
struct mpiece {
  size_t start = 0;
  size_t end = 0;
  size_t delimEnd = 0;  // how far the call claims the text (its ";" included)
  std::vector<mtok> toks;
};

// The tokens of a text in order, blank space and comments included.
std::vector<mtok> mongoTokens(std::string_view text);
// The calls of a text.
std::vector<mpiece> mongoSplit(std::string_view text);
// A call as a classified statement with its text and offsets.
Stmt stmt(std::string_view text, const mpiece& p);
// The whole text as one statement: the first call of the highest rank decides.
Stmt classifyMongoText(std::string_view text);
// The call under a caret, chosen as StatementAt chooses a statement.
std::optional<Stmt> mongoStatementAt(std::string_view text, int64_t caret);
// Comments become one blank each; everything else is copied.
std::string mongoClean(std::string_view text);
// Values become *** ('***' for strings, /***/ for regular expressions);
// keys, names, calls and punctuation stay.
std::string MaskMongo(std::string_view text);
// String values of password-like keys become ***, and URL passwords inside
// strings are masked; the text itself when nothing was found.
std::string mongoRedact(std::string_view text);

}  // namespace keplo::sqlscan
