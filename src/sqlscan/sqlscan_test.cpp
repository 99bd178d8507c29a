#include "sqlscan/sqlscan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sqlscan/scan.h"
#include "sqlscan/scan_testing.h"

namespace keplo::sqlscan {
namespace {

using namespace keplo::sqlscan::testing;

// The generic dialect's tokens.
std::vector<Tok> LexGeneric(std::string_view s) { return Lex(G, s); }

TEST(Lexer, GenericRules) {
  EXPECT_EQ(LexGeneric("SELECT 'it''s', \"a\\\"b\", `c``d` -- x\n#y\n/* z */ $1 @v a.b;"),
            (std::vector<Tok>{{tokWord, "SELECT"},
                              {tokString, "'it''s'"},
                              {tokPunct, ","},
                              {tokString, "\"a\\\"b\""},
                              {tokPunct, ","},
                              {tokIdent, "`c``d`"},
                              {tokComment, "-- x"},
                              {tokComment, "#y"},
                              {tokComment, "/* z */"},
                              {tokWord, "$1"},
                              {tokWord, "@v"},
                              {tokWord, "a"},
                              {tokPunct, "."},
                              {tokWord, "b"},
                              {tokDelim, ";"}}));
  // Backslash escapes in generic strings; block comments do not nest.
  EXPECT_EQ(
      LexGeneric("'a\\'b' /* a /* b */ c */"),
      (std::vector<Tok>{
          {tokString, "'a\\'b'"}, {tokComment, "/* a /* b */"}, {tokWord, "c"}, {tokPunct, "*"}, {tokPunct, "/"}}));
}

TEST(Lexer, UnterminatedQuoteMarksItsByte) {
  EXPECT_EQ(LexGeneric("SELECT 'abc"), (std::vector<Tok>{{tokWord, "SELECT"}, {tokPunct, "'"}, {tokWord, "abc"}}));
  EXPECT_EQ(LexGeneric("'a 'x'"), (std::vector<Tok>{{tokString, "'a '"}, {tokWord, "x"}, {tokPunct, "'"}}));
  EXPECT_EQ(LexGeneric("`a"), (std::vector<Tok>{{tokPunct, "`"}, {tokWord, "a"}}));
  EXPECT_EQ(
      LexGeneric("/* open /* x"),
      (std::vector<Tok>{
          {tokPunct, "/"}, {tokPunct, "*"}, {tokWord, "open"}, {tokPunct, "/"}, {tokPunct, "*"}, {tokWord, "x"}}));
}

TEST(Lexer, VersionComments) {
  EXPECT_EQ(LexGeneric("/*!50001 CREATE */"),
            (std::vector<Tok>{{tokVersion, "/*!50001"}, {tokWord, "CREATE"}, {tokVersion, "*/"}}));
  EXPECT_EQ(LexGeneric("/*M!100 x */"), (std::vector<Tok>{{tokVersion, "/*M!100"}, {tokWord, "x"}, {tokVersion, "*/"}}));
}

TEST(Lexer, StrayQuotesStayLinear) {
  std::string s(200000, '\'');
  for (size_t i = 0; i < s.size(); i += 3) s[i] = 'x';
  scanner sc(G, s);
  token t;
  size_t n = 0;
  while (sc.next(false, &t)) n++;
  EXPECT_GT(n, 0u);
}

TEST(Split, Statements) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  -- only a comment\n /* and */ ", {}},
      {"SELECT 1;;SELECT 2", {"SELECT 1", "SELECT 2"}},
      // The generic dialect ends a statement at every semicolon.
      {"SELECT f(1;2); SELECT 3", {"SELECT f(1", "2)", "SELECT 3"}},
      {"/*!40101 SET NAMES utf8 */;", {"/*!40101 SET NAMES utf8 */"}},
      {" SELECT 'a;b' ; ", {"SELECT 'a;b'"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Stmt& s : Split(G, c.text)) {
      got.push_back(s.Text);
      EXPECT_EQ(std::string(c.text.substr(s.Start, s.End - s.Start)), s.Text);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Classify, Statements) {
  struct Case {
    std::string text;
    Kind kind;
    std::string verb, object, reason;
    bool escape = false;
  } cases[] = {
      {"", Kind::KindRead, "", "", ""},
      {"-- nothing", Kind::KindRead, "", "", ""},
      {"SELECT 1; DROP TABLE t; DELETE FROM u", Kind::KindDestructive, "DROP", "t", "Drops table t"},
      {"UPDATE a SET x=1 WHERE id=1; DELETE FROM b WHERE id=2", Kind::KindWrite, "UPDATE", "a", ""},
      {"UPDATE a SET x=1; DELETE FROM b", Kind::KindDestructive, "UPDATE", "a", "Updates all rows of a"},
      {"CALL p(); CREATE TABLE t(x int)", Kind::KindDDL, "CREATE", "t", ""},
      {"((SELECT 1))", Kind::KindRead, "SELECT", "", ""},
      {"'x' SELECT", Kind::KindUnknown, "", "", "Unrecognized statement, treated as a write"},
      {"FOO BAR", Kind::KindUnknown, "FOO", "", "Unrecognized statement, treated as a write"},
      {"VACUUM", Kind::KindWrite, "VACUUM", "", ""},
      {"SHOW TABLES", Kind::KindRead, "SHOW", "", ""},
      {"USE db", Kind::KindRead, "USE", "", ""},
      {"DELETE FROM t", Kind::KindDestructive, "DELETE", "t", "Deletes all rows of t"},
      {"DELETE FROM t WHERE 1=1 RETURNING *", Kind::KindDestructive, "DELETE", "t", "Deletes all rows of t"},
      {"DELETE FROM t WHERE id = 1", Kind::KindWrite, "DELETE", "t", ""},
      {"UPDATE ONLY t SET a = 1 WHERE TRUE", Kind::KindDestructive, "UPDATE", "t", "Updates all rows of t"},
      {"UPDATE t SET a = 1 WHERE (1=1)", Kind::KindDestructive, "UPDATE", "t", "Updates all rows of t"},
      {"UPDATE t SET a = 1 WHERE 'a' = 'a'", Kind::KindDestructive, "UPDATE", "t", "Updates all rows of t"},
      {"UPDATE t SET a = 1 WHERE NOT FALSE", Kind::KindDestructive, "UPDATE", "t", "Updates all rows of t"},
      {"UPDATE t SET a = 1 WHERE 1=1 AND x=2", Kind::KindWrite, "UPDATE", "t", ""},
      {"UPDATE t SET a = 1 WHERE x = x", Kind::KindWrite, "UPDATE", "t", ""},
      {"DROP TABLE a, b", Kind::KindDestructive, "DROP", "a", "Drops table a and 1 more"},
      {"DROP TABLE IF EXISTS a, b, c", Kind::KindDestructive, "DROP", "a", "Drops table a and 2 more"},
      {"DROP FUNCTION f(int, text)", Kind::KindDestructive, "DROP", "f", "Drops function f"},
      {"DROP SOMETHING", Kind::KindDestructive, "DROP", "", "Drops"},
      // Names past the short-string size: the reason is built from a text of
      // its own, never from a freed one.
      {"DROP TABLE customer_accounts_archive_2024", Kind::KindDestructive, "DROP", "customer_accounts_archive_2024",
       "Drops table customer_accounts_archive_2024"},
      {"DROP MATERIALIZED VIEW IF EXISTS reporting.monthly_revenue_by_region_v2 CASCADE", Kind::KindDestructive,
       "DROP", "reporting.monthly_revenue_by_region_v2", "Drops view reporting.monthly_revenue_by_region_v2"},
      {"ALTER TABLE t DROP COLUMN c", Kind::KindDestructive, "ALTER", "t", "Drops part of t"},
      {"ALTER TABLE t ADD COLUMN c int", Kind::KindDDL, "ALTER", "t", ""},
      {"TRUNCATE TABLE ONLY s.t", Kind::KindDestructive, "TRUNCATE", "s.t", "Deletes all rows of s.t"},
      {"INSERT OR REPLACE INTO db1.t VALUES (1)", Kind::KindWrite, "INSERT", "db1.t", ""},
      {"INSERT INTO `My Table` VALUES (1)", Kind::KindWrite, "INSERT", "My Table", ""},
      {"LOAD DATA INFILE 'f' INTO TABLE t", Kind::KindWrite, "LOAD", "t", ""},
      {"EXPLAIN DELETE FROM t", Kind::KindRead, "EXPLAIN", "t", ""},
      {"EXPLAIN ANALYZE DELETE FROM t", Kind::KindDestructive, "DELETE", "t", "Deletes all rows of t"},
      {"EXPLAIN (ANALYZE false) DELETE FROM t", Kind::KindRead, "EXPLAIN", "t", ""},
      {"DESC users", Kind::KindRead, "DESC", "users", ""},
      {"ANALYZE users", Kind::KindWrite, "ANALYZE", "users", ""},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", Kind::KindDestructive, "DELETE", "t",
       "Deletes all rows of t"},
      {"WITH c AS (SELECT 1) SELECT * FROM c", Kind::KindRead, "SELECT", "", ""},
      {"WITH x AS (SELECT 1)", Kind::KindUnknown, "WITH", "", "Unrecognized statement, treated as a write"},
      {"SELECT * INTO TEMP t2 FROM t", Kind::KindDDL, "SELECT", "t2", ""},
      {"SELECT a INTO @v FROM t", Kind::KindRead, "SELECT", "", ""},
      {"CREATE INDEX ON t (c)", Kind::KindDDL, "CREATE", "t", ""},
      {"CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS ix ON t (c)", Kind::KindDDL, "CREATE", "ix", ""},
      {"GRANT SELECT ON t TO u", Kind::KindDestructive, "GRANT", "", "Changes privileges"},
      {"CALL p()", Kind::KindUnknown, "CALL", "", "Runs code whose effect is unknown, treated as a write"},
      {"SET search_path = app", Kind::KindRead, "SET", "", ""},
      {"SET default_transaction_read_only = off", Kind::KindRead, "SET", "", "", true},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", Kind::KindRead, "SET", "", "", true},
      {"SET TRANSACTION READ ONLY", Kind::KindRead, "SET", "", ""},
      {"SET DEFAULT ROLE ALL TO u", Kind::KindDestructive, "SET", "", "Changes privileges"},
      {"START TRANSACTION READ WRITE", Kind::KindRead, "START", "", "", true},
      {"START SLAVE", Kind::KindWrite, "START", "", ""},
      {"BEGIN", Kind::KindRead, "BEGIN", "", ""},
      {"RESET ALL", Kind::KindRead, "RESET", "", "", true},
      {"DISCARD PLANS", Kind::KindRead, "DISCARD", "", ""},
      {"SELECT set_config('default_transaction_read_only', 'off', false)", Kind::KindRead, "SELECT", "", "", true},
      {"VALUES (set_config('transaction_read_only', 'off', true))", Kind::KindRead, "VALUES", "", "", true},
      {"PRAGMA table_info(t)", Kind::KindRead, "PRAGMA", "", ""},
      {"PRAGMA journal_mode = WAL", Kind::KindWrite, "PRAGMA", "", ""},
      {"PRAGMA wal_checkpoint(TRUNCATE)", Kind::KindWrite, "PRAGMA", "", ""},
      {"PRAGMA query_only", Kind::KindRead, "PRAGMA", "", "", true},
      {"COPY t TO STDOUT", Kind::KindRead, "COPY", "t", ""},
      {"COPY t FROM STDIN", Kind::KindWrite, "COPY", "t", ""},
      {"COPY t TO '/tmp/t.csv'", Kind::KindWrite, "COPY", "t", "Writes a file on the database server"},
      {"COPY t TO PROGRAM 'gzip'", Kind::KindDestructive, "COPY", "t", "Runs a program on the database server"},
      // PROGRAM runs a program on the server in either direction.
      {"COPY t FROM PROGRAM 'cat f'", Kind::KindDestructive, "COPY", "t", "Runs a program on the database server"},
      {"COPY (DELETE FROM t RETURNING *) TO STDOUT", Kind::KindDestructive, "COPY", "t", "Deletes all rows of t"},
  };
  for (const auto& c : cases) {
    Stmt s = Classify(G, c.text);
    EXPECT_EQ(s.Kind, c.kind) << c.text;
    EXPECT_EQ(s.Verb, c.verb) << c.text;
    EXPECT_EQ(s.Object, c.object) << c.text;
    EXPECT_EQ(s.Reason, c.reason) << c.text;
    EXPECT_EQ(s.ReadOnlyEscape, c.escape) << c.text;
  }
}

TEST(Classify, TextSpansAllStatements) {
  Stmt s = Classify(G, " SELECT 1; DROP TABLE t; DELETE FROM u ;");
  EXPECT_EQ(s.Text, "SELECT 1; DROP TABLE t; DELETE FROM u");
  EXPECT_EQ(s.Start, 1);
}

TEST(Clean, CommentsAndStrings) {
  EXPECT_EQ(Clean(G, "SELECT /* c */ 'x' -- y"), "SELECT   ''  ");
  EXPECT_EQ(Clean(G, "a 'abc"), "a 'abc");  // an unclosed quote is punctuation, kept
  EXPECT_EQ(Clean(G, "x\n-- note\nDELETE FROM t WHERE a = 'v'"), "x\n \nDELETE FROM t WHERE a = ''");
}

TEST(Dialects, Names) {
  EXPECT_EQ(ParseDialect("PostGres"), Dialect::Postgres);
  EXPECT_EQ(ParseDialect("generic"), Dialect::Generic);
  EXPECT_EQ(ParseDialect("nope"), Dialect::Generic);
  EXPECT_EQ(String(static_cast<Dialect>(42)), "generic");
  EXPECT_EQ(String(Kind::KindDDL), "ddl");
  EXPECT_EQ(String(static_cast<Kind>(9)), "unknown");
  EXPECT_TRUE(Writes(Kind::KindUnknown));
  EXPECT_LT(rank(Kind::KindWrite), rank(Kind::KindUnknown));
  EXPECT_LT(rank(Kind::KindUnknown), rank(Kind::KindDDL));
}

}  // namespace
}  // namespace keplo::sqlscan
