// Literal masking, parameter placeholders, URL credentials and redaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlscan/scan_testing.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {
namespace {

using namespace keplo::sqlscan::testing;

TEST(MaskLiterals, ValuesAndComments) {
  struct Case {
    Dialect d;
    std::string text, want;
  } cases[] = {
      {PG, "SELECT * FROM t WHERE a = 'x' AND b = 3.14 -- note", "SELECT * FROM t WHERE a = '***' AND b = ***  "},
      {My, "SELECT X'0A', N'abc', b'01', x 'no', a1, 1e5, 3 . 5", "SELECT '***', '***', '***', x '***', a1, ***, *** . ***"},
      {PG, "SELECT E'a\\'b', $f$ body $f$, \"Name\" /* c */ FROM t", "SELECT '***', '***', \"Name\"   FROM t"},
      {Ora, "SELECT q'[it's]', Nq'<a>' FROM dual", "SELECT '***', '***' FROM dual"},
      {My, "/*!40101 SET x = 'y' */; SELECT \"dq\"", "  SET x = '***'  ; SELECT '***'"},
      {My, "DELIMITER //\nSELECT 'a', 2//", "DELIMITER //\nSELECT '***', ***//"},
      {MS, "SELECT [a b], 'it''s', 0x1F", "SELECT [a b], '***', ***"},
      {PG, "SELECT 'open", "SELECT '***'"},
      {PG, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskLiterals(c.d, c.text), c.want) << String(c.d) << ": " << c.text;
}

TEST(Params, PlaceholdersPerDialect) {
  struct P {
    std::string text, name;
    int64_t start, end;
  };
  struct Case {
    Dialect d;
    std::string text;
    std::vector<P> want;
  } cases[] = {
      {PG, "SELECT $1, $2 WHERE a = :name AND b::int = 1", {{"$1", "1", 7, 9}, {"$2", "2", 11, 13}, {":name", "name", 24, 29}}},
      {My, "SELECT ? , '?'", {{"?", "", 7, 8}}},
      {Lite, "SELECT ?12, ?, ? 3", {{"?12", "12", 7, 10}, {"?", "", 12, 13}, {"?", "", 15, 16}}},
      {PG, "SELECT ?", {}},
      {Ora, "SELECT * FROM t WHERE a = :1 AND b = :b", {{":1", "1", 26, 28}, {":b", "b", 37, 39}}},
      {PG, "SELECT * FROM t WHERE a = :1", {}},
      {PG, "SELECT $1 -- $2\n/* :x */ FROM t WHERE s = '$3' AND \"$4\" = 1", {{"$1", "1", 7, 9}}},
      // Slices, casts after a name or bracket, and a colon with a gap are no placeholders.
      {PG, "SELECT a[1:n], f(x):y, \"c\":z, x: w", {}},
      {CH, "SELECT {x:UInt8}, ?", {{"?", "", 18, 19}}},
      {Dialect::MongoDB, "db.a.find({a: $1})", {}},
  };
  for (const auto& c : cases) {
    std::vector<Param> got = Params(c.d, c.text);
    ASSERT_EQ(got.size(), c.want.size()) << String(c.d) << ": " << c.text;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Text, c.want[i].text) << c.text;
      EXPECT_EQ(got[i].Name, c.want[i].name) << c.text;
      EXPECT_EQ(got[i].Start, c.want[i].start) << c.text;
      EXPECT_EQ(got[i].End, c.want[i].end) << c.text;
      EXPECT_EQ(c.text.substr(size_t(got[i].Start), size_t(got[i].End - got[i].Start)), got[i].Text);
    }
  }
}

TEST(MaskURLCredentials, PasswordsOnly) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"postgres://app:s3cr3t@db.example:5432/shop", "postgres://app:***@db.example:5432/shop"},
      {"a mysql://u:p@h/x and redis://v:q@k end", "a mysql://u:***@h/x and redis://v:***@k end"},
      {"postgres://app@db.example:5432/shop", "postgres://app@db.example:5432/shop"},
      {"app:s3cr3t@db.example", "app:s3cr3t@db.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLCredentials(c.text), c.want) << c.text;
}

TEST(Redact, SecretsInStatements) {
  struct Case {
    Dialect d;
    std::string text, want;
  } cases[] = {
      {My, "CREATE USER 'bob'@'%' IDENTIFIED BY 'hunter2'; SELECT 1",
       "CREATE USER 'bob'@'%' IDENTIFIED BY '***'; SELECT 1"},
      {My, "ALTER USER bob IDENTIFIED WITH mysql_native_password AS 'hash'",
       "ALTER USER bob IDENTIFIED WITH mysql_native_password AS '***'"},
      {PG, "ALTER ROLE app PASSWORD 'hunter2' VALID UNTIL 'infinity'",
       "ALTER ROLE app PASSWORD '***' VALID UNTIL 'infinity'"},
      {PG, "ALTER ROLE app PASSWORD E'a\\'b'", "ALTER ROLE app PASSWORD E'***'"},
      {PG, "CREATE ROLE r PASSWORD $p$x$p$", "CREATE ROLE r PASSWORD $p$***$p$"},
      {My, "SET PASSWORD = 'x'", "SET PASSWORD = '***'"},
      {My, "SET PASSWORD FOR bob = PASSWORD('x')", "SET PASSWORD FOR bob = PASSWORD('***')"},
      {PG, "UPDATE t SET db_password = 'x', name = 'n'", "UPDATE t SET db_password = '***', name = 'n'"},
      {Ora, "ALTER USER hr IDENTIFIED BY newpw REPLACE oldpw", "ALTER USER hr IDENTIFIED BY *** REPLACE ***"},
      {Ora, "CREATE USER u IDENTIFIED BY \"Pw 1\"", "CREATE USER u IDENTIFIED BY ***"},
      {Ora, "ALTER USER u IDENTIFIED BY VALUES 'S:ABC'", "ALTER USER u IDENTIFIED BY VALUES '***'"},
      {Ora, "CONNECT scott/tiger@orcl", "CONNECT scott/***@orcl"},
      {Ora, "CONN scott/\"ti ger\"", "CONN scott/***"},
      {Ora, "CONNECT scott / tiger", "CONNECT scott / tiger"},
      {PG, "INSERT INTO c VALUES ('Server=h;User Id=u;Password=se;cret;')",
       "INSERT INTO c VALUES ('Server=h;User Id=u;Password=***;cret;')"},
      {MS, "INSERT INTO c VALUES ('Server=h;PWD=''se;cret'';Db=x')", "INSERT INTO c VALUES ('Server=h;PWD=***;Db=x')"},
      {PG, "INSERT INTO c VALUES ('postgres://app:s3cr3t@h/db')", "INSERT INTO c VALUES ('postgres://app:***@h/db')"},
      {PG, "SELECT 'password'", "SELECT 'password'"},
      {PG, "SELECT password FROM users -- password = 'x'", "SELECT password FROM users -- password = 'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.d, c.text), c.want) << String(c.d) << ": " << c.text;
}

TEST(Redact, UnchangedTextComesBackWhole) {
  // Callers compare texts to learn whether anything was hidden, so a text
  // with nothing to hide comes back byte for byte, invalid bytes included.
  for (Dialect d : {G, PG, My, Ma, Lite, MS, Ora, CH, Dialect::MongoDB}) {
    for (std::string text : {std::string("SELECT 'a' /* c */ ;; \xFF\r\n"), std::string(), std::string("  \t")}) {
      EXPECT_EQ(Redact(d, text), text) << String(d);
    }
  }
}

TEST(Redact, OverlappingEditsKeepTheFirst) {
  // The connect rule hides the password after the slash, and the URL rule
  // claims the same string; the first edit wins and the text is cut once.
  EXPECT_EQ(Redact(Ora, "CONNECT u/'s://a:b@c' IDENTIFIED BY 'x'"), "CONNECT u/*** IDENTIFIED BY '***'");
  EXPECT_EQ(Redact(Ora, "CONNECT u/'p'@svc"), "CONNECT u/***@svc");
}

}  // namespace
}  // namespace keplo::sqlscan
