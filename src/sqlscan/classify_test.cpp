// Classification per dialect: verbs, objects, reasons, session statements and
// read-only escapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlscan/scan_testing.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {
namespace {

using namespace keplo::sqlscan::testing;
constexpr Kind R = Kind::KindRead, W = Kind::KindWrite, U = Kind::KindUnknown, DDL = Kind::KindDDL,
               X = Kind::KindDestructive;

struct ClassCase {
  Dialect d;
  std::string text;
  Kind kind;
  std::string verb, object, reason;
  bool escape = false;
};

void CheckClasses(const std::vector<ClassCase>& cases) {
  for (const auto& c : cases) {
    Stmt s = Classify(c.d, c.text);
    const std::string where = std::string(String(c.d)) + ": " + c.text;
    EXPECT_EQ(String(s.Kind), String(c.kind)) << where;
    EXPECT_EQ(s.Verb, c.verb) << where;
    EXPECT_EQ(s.Object, c.object) << where;
    EXPECT_EQ(s.Reason, c.reason) << where;
    EXPECT_EQ(s.ReadOnlyEscape, c.escape) << where;
  }
}

TEST(Classify, DialectRules) {
  CheckClasses({
      // SELECT ... INTO: a new table in PostgreSQL, a variable or a file in MySQL.
      {PG, "SELECT * INTO TEMP t2 FROM t", DDL, "SELECT", "t2", ""},
      {Lite, "SELECT * INTO t2 FROM t", R, "SELECT", "", ""},
      {My, "SELECT a INTO @v FROM t", R, "SELECT", "", ""},
      {My, "SELECT * FROM t INTO OUTFILE '/tmp/x'", W, "SELECT", "", ""},
      {My, "SELECT * FROM (SELECT 1 INTO DUMPFILE 'x') q", W, "SELECT", "", ""},
      {Ma, "TABLE t INTO OUTFILE 'f' CHARACTER SET utf8", W, "TABLE", "", ""},
      {My, "SELECT 1 INTO OUTFILE 'f'; DELETE FROM t WHERE id = 1", W, "SELECT", "", ""},
      {PG, "SELECT * FROM t FOR UPDATE", R, "SELECT", "", ""},
      {PG, "SELECT nextval('s')", R, "SELECT", "", ""},
      // EXPLAIN runs the statement only with ANALYZE, and never in SQLite.
      {PG, "EXPLAIN ANALYZE DELETE FROM t", X, "DELETE", "t", "Deletes all rows of t"},
      {Lite, "EXPLAIN ANALYZE DELETE FROM t", R, "EXPLAIN", "t", ""},
      {PG, "EXPLAIN (ANALYZE, FORMAT JSON) DELETE FROM t WHERE id = 1", W, "DELETE", "t", ""},
      {PG, "EXPLAIN (ANALYZE off) UPDATE t SET a = 1", R, "EXPLAIN", "t", ""},
      {My, "EXPLAIN FORMAT=JSON INSERT INTO t VALUES (1)", R, "EXPLAIN", "t", ""},
      {Ma, "ANALYZE SELECT 1", R, "SELECT", "", ""},
      {PG, "ANALYZE (VERBOSE) s.t", W, "ANALYZE", "s.t", ""},
      {My, "ANALYZE LOCAL TABLE t", W, "ANALYZE", "t", ""},
      // Names: quoted parts unquoted, dots only when they touch the name.
      {MS, "DELETE FROM [dbo].[t] WHERE id = 1", W, "DELETE", "dbo.t", ""},
      {PG, "DELETE FROM \"My Table\".c WHERE x = 1", W, "DELETE", "My Table.c", ""},
      {PG, "UPDATE public . users SET a = 1 WHERE b = 2", W, "UPDATE", "public", ""},
      {G, "TRUNCATE t.*", X, "TRUNCATE", "t.*", "Deletes all rows of t.*"},
      {MS, "DROP TABLE [a]]b]", X, "DROP", "a]]b", "Drops table a]]b"},
      {PG, "DROP TABLE \"abc", X, "DROP", "abc", "Drops table abc"},
      // The reason is re-joined at Unicode blank space.
      {PG, "DROP TABLE a\xC2\xA0" "b", X, "DROP", "a\xC2\xA0" "b", "Drops table a b"},
      {My, "LOAD DATA LOCAL INFILE 'f' INTO TABLE db.t", W, "LOAD", "db.t", ""},
      // Keywords are compared after Unicode upper-casing: "ı" and "ſ" read
      // as "I" and "S", as the servers' case folding may.
      {PG, "\xC4\xB1nsert \xC4\xB1nto t values (1)", W, "INSERT", "t", ""},
      {PG, "\xC5\xBF" "et transaction read write", R, "SET", "", "", true},
      {PG, "delete from t", X, "DELETE", "t", "Deletes all rows of t"},
      // Several statements: the most severe wins, the first among equals.
      {MS, "SELECT 1 DELETE FROM t", X, "DELETE", "t", "Deletes all rows of t"},
      {My, "DELIMITER //\nSELECT 1//\nDROP TABLE t//", X, "DROP", "t", "Drops table t"},
      {Ma, "BEGIN NOT ATOMIC SELECT 1; END", U, "BEGIN", "", "Runs code whose effect is unknown, treated as a write"},
  });
}

TEST(Classify, WholeTextSpan) {
  Stmt s = Classify(My, "DELIMITER //\nSELECT 1//\nDROP TABLE t//\n");
  EXPECT_EQ(s.Text, "SELECT 1//\nDROP TABLE t");
  EXPECT_EQ(s.Start, 13);
  EXPECT_EQ(s.End, 36);
  s = Classify(PG, "SET search_path = a; RESET ALL; SELECT 1");
  EXPECT_EQ(s.Verb, "SET");
  EXPECT_TRUE(s.ReadOnlyEscape);  // from the RESET ALL
}

TEST(Classify, SessionStatementsAndEscapes) {
  CheckClasses({
      {PG, "SET default_transaction_read_only = off", R, "SET", "", "", true},
      {PG, "SET search_path = app", R, "SET", "", ""},
      {PG, "SET TRANSACTION READ WRITE", R, "SET", "", "", true},
      {My, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED, READ WRITE", R, "SET", "", "", true},
      {PG, "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", R, "SET", "", "", true},
      {PG, "SET TRANSACTION READ ONLY", R, "SET", "", ""},
      {My, "SET GLOBAL transaction_read_only = 0", W, "SET", "", "", true},
      {My, "SET @@SESSION.transaction_read_only = 0", R, "SET", "", "", true},
      {My, "SET `tx_read_only` = 0", R, "SET", "", "", true},
      {My, "SET @@GLOBAL.max_connections = 10", W, "SET", "", ""},
      {My, "SET PASSWORD = 'x'", W, "SET", "", ""},
      {My, "SET DEFAULT ROLE ALL TO u", X, "SET", "", "Changes privileges"},
      {My, "START TRANSACTION READ WRITE", R, "START", "", "", true},
      {My, "START TRANSACTION READ ONLY", R, "START", "", ""},
      {PG, "BEGIN READ WRITE", R, "BEGIN", "", "", true},
      {PG, "BEGIN", R, "BEGIN", "", ""},
      {My, "START SLAVE", W, "START", "", ""},
      {PG, "RESET ALL", R, "RESET", "", "", true},
      {PG, "RESET default_transaction_read_only", R, "RESET", "", "", true},
      {PG, "RESET search_path", R, "RESET", "", ""},
      {PG, "DISCARD ALL", R, "DISCARD", "", "", true},
      {PG, "DISCARD PLANS", R, "DISCARD", "", ""},
      // MySQL's RESET forms; other dialects read RESET MASTER as a setting.
      {My, "RESET MASTER", X, "RESET", "", "Deletes the binary logs"},
      {Ma, "RESET MASTER", X, "RESET", "", "Deletes the binary logs"},
      {My, "RESET BINARY LOGS AND GTIDS", X, "RESET", "", "Deletes the binary logs"},
      {My, "RESET REPLICA ALL", X, "RESET", "", "Removes the replication setup"},
      {My, "RESET SLAVE", X, "RESET", "", "Resets the replication state"},
      {My, "RESET QUERY CACHE, SLAVE", X, "RESET", "", "Resets the replication state"},
      {My, "RESET SLAVE, QUERY CACHE", X, "RESET", "", "Resets the replication state"},
      {My, "RESET QUERY CACHE", W, "RESET", "", ""},
      {My, "RESET PERSIST x", W, "RESET", "", ""},
      {My, "RESET ALL", R, "RESET", "", "", true},
      {PG, "RESET MASTER", R, "RESET", "", ""},
      // set_config: every dialect in a SELECT; any statement form in PostgreSQL.
      {PG, "SELECT set_config('default_transaction_read_only', 'off', false)", R, "SELECT", "", "", true},
      {My, "SELECT set_config('default_transaction_read_only', 'off', false)", R, "SELECT", "", "", true},
      {MS, "SELECT set_config('default_transaction_read_only', 'off', false)", R, "SELECT", "", "", true},
      {Ora, "SELECT set_config('default_transaction_read_only', 'off', false)", R, "SELECT", "", "", true},
      {PG, "VALUES (set_config('transaction_read_only', 'off', true))", R, "VALUES", "", "", true},
      {My, "VALUES (set_config('transaction_read_only', 'off', true))", R, "VALUES", "", ""},
      {PG, "UPDATE t SET a = set_config('transaction_read_only', 'off', true) WHERE id = 1", W, "UPDATE", "t", "",
       true},
      {PG, "SELECT set_config('search_path', 'x', false)", R, "SELECT", "", ""},
      // PRAGMA: the form decides.
      {Lite, "PRAGMA table_info(t)", R, "PRAGMA", "", ""},
      {Lite, "PRAGMA aux.table_info(t)", R, "PRAGMA", "", ""},
      {Lite, "PRAGMA main.\"index_list\"(t)", R, "PRAGMA", "", ""},
      {Lite, "PRAGMA journal_mode", R, "PRAGMA", "", ""},
      {Lite, "PRAGMA journal_mode = WAL", W, "PRAGMA", "", ""},
      {Lite, "PRAGMA wal_checkpoint(TRUNCATE)", W, "PRAGMA", "", ""},
      {Lite, "PRAGMA wal_checkpoint", W, "PRAGMA", "", ""},
      {Lite, "PRAGMA incremental_vacuum", W, "PRAGMA", "", ""},
      {Lite, "PRAGMA query_only", R, "PRAGMA", "", "", true},
      {Lite, "PRAGMA query_only = 0", W, "PRAGMA", "", "", true},
      {Lite, "PRAGMA \"QUERY_ONLY\"(false)", W, "PRAGMA", "", "", true},
      // COPY: a program or a server file in either direction; the query's own kind.
      {PG, "COPY t TO STDOUT", R, "COPY", "t", ""},
      {PG, "COPY t FROM STDIN", W, "COPY", "t", ""},
      {PG, "COPY t TO '/tmp/t.csv'", W, "COPY", "t", "Writes a file on the database server"},
      {PG, "COPY t TO PROGRAM 'gzip'", X, "COPY", "t", "Runs a program on the database server"},
      {PG, "COPY t (a, b) FROM PROGRAM 'cat f' WITH (FORMAT csv)", X, "COPY", "t",
       "Runs a program on the database server"},
      {PG, "COPY (DELETE FROM t RETURNING *) TO STDOUT", X, "COPY", "t", "Deletes all rows of t"},
      {PG, "COPY (SELECT * FROM program) TO STDOUT", R, "COPY", "", ""},
      {PG, "COPY (SELECT 1) TO '/tmp/x'", W, "COPY", "", "Writes a file on the database server"},
      // ClickHouse: READONLY anywhere, as a word or a quoted name.
      {CH, "SELECT * FROM t SETTINGS readonly = 0", R, "SELECT", "", "", true},
      {CH, "SET readonly = 0", R, "SET", "", "", true},
      {CH, "SELECT `readonly` FROM t", R, "SELECT", "", "", true},
      {PG, "SELECT readonly FROM t", R, "SELECT", "", ""},
  });
}

TEST(Classify, NestingIsCapped) {
  // A few levels are followed.
  CheckClasses({
      {PG, "EXPLAIN ANALYZE EXPLAIN ANALYZE EXPLAIN ANALYZE DELETE FROM t", X, "DELETE", "t", "Deletes all rows of t"},
      {PG, "COPY (COPY (DELETE FROM t) TO STDOUT) TO STDOUT", X, "COPY", "t", "Deletes all rows of t"},
  });
  // Past the cap the text is unknown rather than a read.
  std::string deep;
  for (int i = 0; i < 40; i++) deep += "EXPLAIN ANALYZE ";
  Stmt s = Classify(PG, deep + "SELECT 1");
  EXPECT_EQ(s.Kind, Kind::KindUnknown);
  EXPECT_EQ(s.Reason, "Unrecognized statement, treated as a write");
  // The cap is per call, not left behind by an earlier deep one.
  EXPECT_EQ(Classify(PG, "EXPLAIN ANALYZE SELECT 1").Kind, Kind::KindRead);
}

}  // namespace
}  // namespace keplo::sqlscan
