// Helpers shared by the scanner's tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sqlscan/scan.h"

namespace keplo::sqlscan::testing {

inline constexpr Dialect G = Dialect::Generic, PG = Dialect::Postgres, My = Dialect::MySQL, Ma = Dialect::MariaDB,
                         Lite = Dialect::SQLite, MS = Dialect::MSSQL, Ora = Dialect::Oracle, CH = Dialect::ClickHouse;

// A token as its kind and text.
struct Tok {
  tokKind kind;
  std::string text;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend void PrintTo(const Tok& t, std::ostream* os) { *os << int(t.kind) << ":" << t.text; }
};

// The tokens of s without blank space, with at_start handled as the splitter
// does: true at the beginning and after each delimiter, kept over comments,
// directives and version markers. Checks that the tokens tile the text.
inline std::vector<Tok> Lex(Dialect d, std::string_view s) {
  scanner sc(d, s);
  std::vector<Tok> out;
  token t;
  bool at_start = true;
  size_t pos = 0;
  while (sc.next(at_start, &t)) {
    EXPECT_EQ(t.start, pos) << "tokens must tile the text";
    EXPECT_GT(t.end, t.start);
    pos = t.end;
    if (t.kind == tokDelim) at_start = true;
    if (t.kind == tokWord || t.kind == tokIdent || t.kind == tokString || t.kind == tokPunct) at_start = false;
    if (t.kind != tokSpace) out.push_back({t.kind, std::string(s.substr(t.start, t.end - t.start))});
  }
  EXPECT_EQ(pos, s.size());
  return out;
}

}  // namespace keplo::sqlscan::testing
