// The lexer's rules per dialect, as token kinds and texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlscan/scan.h"
#include "sqlscan/scan_testing.h"

namespace keplo::sqlscan {
namespace {

using namespace keplo::sqlscan::testing;

TEST(Lexer, DialectTable) {
  struct Case {
    Dialect d;
    std::string text;
    std::vector<Tok> want;
  } cases[] = {
      // Line comments: MySQL wants a blank (or the end) after "--".
      {My, "--x", {{tokPunct, "-"}, {tokPunct, "-"}, {tokWord, "x"}}},
      {My, "-- x\n--", {{tokComment, "-- x"}, {tokComment, "--"}}},
      {Ma, "a --\tb", {{tokWord, "a"}, {tokComment, "--\tb"}}},
      {PG, "--x", {{tokComment, "--x"}}},
      // PostgreSQL ends a line comment at a carriage return too.
      {PG, "-- x\rSELECT", {{tokComment, "-- x"}, {tokWord, "SELECT"}}},
      {My, "-- x\rSELECT", {{tokComment, "-- x\rSELECT"}}},
      // "#" comments only where the dialect has them.
      {CH, "#c\nx", {{tokComment, "#c"}, {tokWord, "x"}}},
      {MS, "#tmp", {{tokPunct, "#"}, {tokWord, "tmp"}}},
      {PG, "#", {{tokPunct, "#"}}},
      // Block comments nest in PostgreSQL, SQL Server and ClickHouse only.
      {PG, "/* a /* b */ c */", {{tokComment, "/* a /* b */ c */"}}},
      {MS, "/* a /* b */ c */ x", {{tokComment, "/* a /* b */ c */"}, {tokWord, "x"}}},
      {My, "/* a /* b */ c */",
       {{tokComment, "/* a /* b */"}, {tokWord, "c"}, {tokPunct, "*"}, {tokPunct, "/"}}},
      {PG, "/* open /* x */", {{tokComment, "/* open /* x */"}}},
      // Doubled quotes everywhere; backslash escapes by dialect.
      {PG, "SELECT 'it''s'", {{tokWord, "SELECT"}, {tokString, "'it''s'"}}},
      {MS, "SELECT 'it''s'", {{tokWord, "SELECT"}, {tokString, "'it''s'"}}},
      {My, "'a\\'b'", {{tokString, "'a\\'b'"}}},
      {Ma, "'a\\'b'", {{tokString, "'a\\'b'"}}},
      {CH, "'a\\'b'", {{tokString, "'a\\'b'"}}},
      {G, "'a\\'b'", {{tokString, "'a\\'b'"}}},
      {PG, "'a\\'b'", {{tokString, "'a\\'"}, {tokWord, "b"}, {tokString, "'"}}},
      {Lite, "'a\\'b'", {{tokString, "'a\\'"}, {tokWord, "b"}, {tokString, "'"}}},
      {Ora, "'a\\'b'", {{tokString, "'a\\'"}, {tokWord, "b"}, {tokString, "'"}}},
      // PostgreSQL E strings are one token from the E and take escapes.
      {PG, "E'a\\'b' e'x'", {{tokString, "E'a\\'b'"}, {tokString, "e'x'"}}},
      {My, "E'x'", {{tokWord, "E"}, {tokString, "'x'"}}},
      {My, "N'x' X'0A'", {{tokWord, "N"}, {tokString, "'x'"}, {tokWord, "X"}, {tokString, "'0A'"}}},
      // Double quotes: strings with escapes in MySQL, names elsewhere.
      {My, "\"a\\\"b\"", {{tokString, "\"a\\\"b\""}}},
      {PG, "\"a\"\"b\"", {{tokIdent, "\"a\"\"b\""}}},
      {PG, "\"a\\\"b\"", {{tokIdent, "\"a\\\""}, {tokWord, "b"}, {tokIdent, "\""}}},
      {CH, "\"a\\\"b\" `c\\`d`", {{tokIdent, "\"a\\\"b\""}, {tokIdent, "`c\\`d`"}}},
      // Backticks: names in MySQL, SQLite, ClickHouse and generic; punctuation elsewhere.
      {Lite, "`a``b`", {{tokIdent, "`a``b`"}}},
      {My, "`a\\`", {{tokIdent, "`a\\`"}}},
      {PG, "`a`", {{tokPunct, "`"}, {tokWord, "a"}, {tokPunct, "`"}}},
      {Ora, "`a`", {{tokPunct, "`"}, {tokWord, "a"}, {tokPunct, "`"}}},
      // Brackets: SQL Server doubles "]" inside; SQLite ends at the first "]".
      {MS, "[a]]b]", {{tokIdent, "[a]]b]"}}},
      {Lite, "[a]]b]", {{tokIdent, "[a]"}, {tokPunct, "]"}, {tokWord, "b"}, {tokPunct, "]"}}},
      {MS, "[open", {{tokIdent, "[open"}}},
      {PG, "[1]", {{tokPunct, "["}, {tokWord, "1"}, {tokPunct, "]"}}},
      // Dollar quoting in PostgreSQL and ClickHouse; "$1" is a word.
      {PG, "$$ a ; b $$", {{tokString, "$$ a ; b $$"}}},
      {PG, "$a$ x $b$ y $a$", {{tokString, "$a$ x $b$ y $a$"}}},
      {PG, "$1 $a", {{tokWord, "$1"}, {tokWord, "$a"}}},
      {PG, "$_x9$ q $_x9$", {{tokString, "$_x9$ q $_x9$"}}},
      {PG, "$f$ open", {{tokString, "$f$ open"}}},
      {CH, "$$x$$", {{tokString, "$$x$$"}}},
      {My, "$$x$$", {{tokWord, "$$x$$"}}},
      // "@" is punctuation in PostgreSQL and ends a word there.
      {PG, "a@b @@x", {{tokWord, "a"}, {tokPunct, "@"}, {tokWord, "b"}, {tokPunct, "@"}, {tokPunct, "@"}, {tokWord, "x"}}},
      {My, "a@b @@x", {{tokWord, "a@b"}, {tokWord, "@@x"}}},
      {MS, "@v", {{tokWord, "@v"}}},
      // Oracle alternative quoting.
      {Ora, "q'[it's]'", {{tokString, "q'[it's]'"}}},
      {Ora, "q'<a>'x", {{tokString, "q'<a>'"}, {tokWord, "x"}}},
      {Ora, "Q'(a)' nq'{b}' NQ'!c!'", {{tokString, "Q'(a)'"}, {tokString, "nq'{b}'"}, {tokString, "NQ'!c!'"}}},
      {Ora, "q' x'", {{tokWord, "q"}, {tokString, "' x'"}}},
      {Ora, "q'\xC3\xA9x\xC3\xA9' y", {{tokString, "q'\xC3\xA9x\xC3\xA9'"}, {tokWord, "y"}}},
      {Ora, "q'\xFFx\xFF' y", {{tokString, "q'\xFFx\xFF'"}, {tokWord, "y"}}},
      {Ora, "q'[open", {{tokString, "q'[open"}}},
      {PG, "q'[x]'", {{tokWord, "q"}, {tokString, "'[x]'"}}},
      // Version comments: the content is lexed; only MySQL, MariaDB and generic.
      {My, "/*!50001 CREATE VIEW v AS SELECT 1 */",
       {{tokVersion, "/*!50001"},
        {tokWord, "CREATE"},
        {tokWord, "VIEW"},
        {tokWord, "v"},
        {tokWord, "AS"},
        {tokWord, "SELECT"},
        {tokWord, "1"},
        {tokVersion, "*/"}}},
      {Ma, "/*M!100301 x */", {{tokVersion, "/*M!100301"}, {tokWord, "x"}, {tokVersion, "*/"}}},
      {PG, "/*!50001 x */", {{tokComment, "/*!50001 x */"}}},
      // DELIMITER lines switch the delimiter at the start of a statement.
      {My, "DELIMITER //\nSELECT 1; END//\nDELIMITER ;\nSELECT 2;",
       {{tokDirective, "DELIMITER //"},
        {tokWord, "SELECT"},
        {tokWord, "1"},
        {tokPunct, ";"},
        {tokWord, "END"},
        {tokDelim, "//"},
        {tokDirective, "DELIMITER ;"},
        {tokWord, "SELECT"},
        {tokWord, "2"},
        {tokDelim, ";"}}},
      {Ma, "delimiter $$\nEND$$", {{tokDirective, "delimiter $$"}, {tokWord, "END"}, {tokDelim, "$$"}}},
      {My, "SELECT 1 DELIMITER //", {{tokWord, "SELECT"}, {tokWord, "1"}, {tokWord, "DELIMITER"}, {tokPunct, "/"},
                                      {tokPunct, "/"}}},
      {My, "DELIMITER    \nx", {{tokWord, "DELIMITER"}, {tokWord, "x"}}},
      {PG, "DELIMITER //\n", {{tokWord, "DELIMITER"}, {tokPunct, "/"}, {tokPunct, "/"}}},
      // The generic dialect: an unclosed quote is punctuation for the rest of the text.
      {G, "SELECT 'abc", {{tokWord, "SELECT"}, {tokPunct, "'"}, {tokWord, "abc"}}},
      {G, "'a 'x'", {{tokString, "'a '"}, {tokWord, "x"}, {tokPunct, "'"}}},
      // Five quotes never close (doubled quotes pair up): every one is punctuation,
      // where a named dialect reads one unclosed string.
      {G, "'''''", {{tokPunct, "'"}, {tokPunct, "'"}, {tokPunct, "'"}, {tokPunct, "'"}, {tokPunct, "'"}}},
      {PG, "'''''", {{tokString, "'''''"}}},
      // Named dialects keep an unclosed literal as one token to the end.
      {PG, "'abc", {{tokString, "'abc"}}},
      {Lite, "\"abc", {{tokIdent, "\"abc"}}},
      {My, "/* x", {{tokComment, "/* x"}}},
      // Bytes of 0x80 and above are word bytes.
      {PG, "caf\xC3\xA9\xC2\xA0x", {{tokWord, "caf\xC3\xA9\xC2\xA0x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lex(c.d, c.text), c.want) << String(c.d) << ": " << c.text;
  }
}

TEST(Lexer, AltQuoteOpen) {
  struct Case {
    std::string lit;
    bool open;
  } cases[] = {
      {"q'[x]'", false}, {"Nq'<a>'", false}, {"q'[x", true}, {"q'[]", true}, {"q'[", true},
      {"q'!x!'", false}, {"q'!x", true}, {"'plain'", false}, {"q'", false}, {"q'\xC3\xA9\xC3\xA9'", false},
      {"q'\xC3\xA9\xC3'", true},
  };
  for (const auto& c : cases) EXPECT_EQ(altQuoteOpen(c.lit), c.open) << c.lit;
}

}  // namespace
}  // namespace keplo::sqlscan
