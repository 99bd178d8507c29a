// The scanner against SQLite itself: statement ends agree with
// sqlite3_complete, and a statement classified as a read is one that SQLite
// prepares as read-only.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlscan/scan.h"
#include "sqlscan/sqlscan.h"

namespace keplo::sqlscan {
namespace {

// The offsets at which sqlite3_complete first turns true, statement after
// statement.
std::vector<size_t> SqliteEnds(const std::string& text) {
  std::vector<size_t> ends;
  size_t from = 0;
  for (size_t e = 1; e <= text.size(); e++) {
    if (text[e - 1] != ';') continue;
    if (sqlite3_complete(text.substr(from, e - from).c_str()) != 0) {
      ends.push_back(e);
      from = e;
    }
  }
  return ends;
}

TEST(SQLite, StatementEndsAgreeWithComplete) {
  const std::vector<std::string> scripts = {
      "CREATE TABLE t(a, b);\nINSERT INTO t VALUES (1, 'x;y');\nSELECT * FROM t WHERE b = 'it''s;';\n",
      "CREATE TRIGGER tr1 AFTER INSERT ON t BEGIN\n  INSERT INTO log VALUES (new.a);\n  UPDATE c SET n = n + 1;\n"
      "END;\nSELECT 1;",
      "CREATE TEMP TRIGGER IF NOT EXISTS tr2 BEFORE DELETE ON t FOR EACH ROW WHEN old.a > 0 BEGIN "
      "SELECT RAISE(ABORT, 'no;'); END;\nDELETE FROM t;",
      "CREATE TRIGGER tr3 AFTER UPDATE ON t BEGIN UPDATE u SET v = CASE WHEN new.a = 1 THEN 'end;' ELSE 'x' END; "
      "END;",
      "CREATE TRIGGER tr5 AFTER INSERT ON t BEGIN SELECT CASE new.a WHEN 1 THEN 'a' END; "
      "INSERT INTO u VALUES (CASE WHEN 1 THEN 2 ELSE 3 END); END;  -- trailing\n",
      "CREATE TRIGGER \"tr;4\" INSTEAD OF INSERT ON v BEGIN INSERT INTO t SELECT new.a, 'b'; DELETE FROM u; END;\n"
      "SELECT 2;",
      "create temporary trigger tr6 after delete on t for each row begin delete from u where x = old.a; end;"
      "select 3;",
      "-- a; comment\nSELECT 1; /* ; */ SELECT [a;b] FROM \"q;\" ; SELECT `x;`;",
      "BEGIN TRANSACTION;\nINSERT INTO t VALUES(1);\nCOMMIT;\nBEGIN;\nEND;",
      "CREATE VIEW v AS SELECT a FROM t;\nDROP VIEW v;\nPRAGMA table_info(t);\nVACUUM;\n",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 5) SELECT x FROM c;\n",
      "SELECT 'a' -- comment ; not the end\n;\nSELECT \"b\"\"c;\" /* x; */;",
      "CREATE TABLE \"end\"(\"begin\" int);\nSELECT \"begin\" FROM \"end\";",
      "INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = excluded.b;\nSELECT x'0A', X'3B';",
  };
  for (const std::string& s : scripts) {
    std::vector<size_t> ours;
    for (const piece& p : split(Dialect::SQLite, s)) ours.push_back(p.delimEnd);
    EXPECT_EQ(ours, SqliteEnds(s)) << s;
  }
}

// Runs SQL on a database, failing the test on an error.
void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << ": " << sql;
}

// Only this direction holds: SQLite counts ATTACH and BEGIN as read-only, and
// some reads here are not read-only to SQLite because they take its write
// lock or may switch the journal without changing the database (BEGIN
// IMMEDIATE, a bare PRAGMA journal_mode); those are left out. EXPLAIN is left
// out too: SQLite answers for the explained statement, which never runs.
TEST(SQLite, ReadsArePreparedReadOnly) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  Exec(db,
       "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE TABLE u(x, y); CREATE VIEW v AS SELECT a FROM t;"
       "CREATE INDEX tb ON t(b);");
  const std::vector<std::string> statements = {
      "SELECT * FROM t",
      "SELECT a, (SELECT count(*) FROM u) FROM t WHERE b LIKE 'x%' ORDER BY a LIMIT 3",
      "WITH c AS (SELECT a FROM t) SELECT * FROM c",
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) SELECT x FROM n",
      "VALUES (1), (2)",
      "SELECT * FROM v",
      "EXPLAIN SELECT * FROM t",
      "EXPLAIN QUERY PLAN SELECT * FROM t WHERE b = 'x'",
      "PRAGMA optimize",
      "PRAGMA incremental_vacuum",
      "PRAGMA wal_checkpoint",
      "PRAGMA shrink_memory",
      "PRAGMA locking_mode",
      "PRAGMA page_count",
      "PRAGMA freelist_count",
      "PRAGMA data_version",
      "PRAGMA auto_vacuum",
      "PRAGMA secure_delete",
      "PRAGMA temp_store",
      "PRAGMA synchronous",
      "PRAGMA encoding",
      "PRAGMA legacy_alter_table",
      "PRAGMA collation_list",
      "PRAGMA database_list",
      "PRAGMA function_list",
      "PRAGMA compile_options",
      "PRAGMA max_page_count",
      "PRAGMA mmap_size",
      "PRAGMA busy_timeout",
      "PRAGMA application_id",
      "PRAGMA writable_schema",
      "PRAGMA recursive_triggers",
      "PRAGMA page_size",
      "PRAGMA cache_spill",
      "INSERT INTO t VALUES (1, 'a')",
      "INSERT OR REPLACE INTO t VALUES (1, 'a')",
      "REPLACE INTO t VALUES (1, 'a')",
      "INSERT INTO t VALUES (1, 'a') ON CONFLICT (a) DO UPDATE SET b = excluded.b",
      "INSERT INTO u SELECT * FROM t",
      "UPDATE t SET b = 'x' WHERE a = 1",
      "UPDATE t SET b = 'x'",
      "DELETE FROM t WHERE a = 1",
      "DELETE FROM t",
      "WITH c AS (SELECT 1) DELETE FROM t WHERE a IN (SELECT * FROM c)",
      "WITH c AS (SELECT 1) INSERT INTO u SELECT 1, 2 FROM c",
      "CREATE TABLE w(a)",
      "CREATE TEMP TABLE w(a)",
      "CREATE TABLE w AS SELECT * FROM t",
      "CREATE INDEX ub ON u(y)",
      "CREATE VIEW w AS SELECT 1",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u; END",
      "DROP TABLE u",
      "DROP VIEW v",
      "DROP INDEX tb",
      "ALTER TABLE t ADD COLUMN c",
      "ALTER TABLE t RENAME TO t2",
      "ALTER TABLE t DROP COLUMN b",
      "ANALYZE",
      "ANALYZE t",
      "VACUUM",
      "REINDEX",
      "PRAGMA table_info(t)",
      "PRAGMA main.table_info(t)",
      "PRAGMA index_list(t)",
      "PRAGMA integrity_check",
      "PRAGMA quick_check(t)",
      "PRAGMA foreign_key_check",
      "PRAGMA user_version",
      "PRAGMA user_version = 3",
      "PRAGMA foreign_keys = ON",
      "PRAGMA query_only",
      "PRAGMA query_only = 0",
      "PRAGMA wal_checkpoint(TRUNCATE)",
      "PRAGMA cache_size(100)",
      "PRAGMA schema_version",
      "PRAGMA table_list",
      "BEGIN",
      "COMMIT",
      "ROLLBACK",
      "SAVEPOINT s",
      "RELEASE s",
      "END",
      "ATTACH ':memory:' AS aux",
      "DETACH aux",
      "SELECT 1 FROM t WHERE a = 1 UNION SELECT 2",
      "SELECT max(a) FROM t GROUP BY b HAVING count(*) > 1",
  };
  int reads = 0;
  for (const std::string& sql : statements) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "does not prepare: " << sql << ": " << sqlite3_errmsg(db);
      continue;
    }
    const bool readonly = sqlite3_stmt_readonly(st) != 0;
    sqlite3_finalize(st);
    Stmt s = Classify(Dialect::SQLite, sql);
    if (s.Kind == Kind::KindRead) {
      reads++;
      EXPECT_TRUE(readonly) << "classified as a read, but SQLite would write: " << sql;
    }
  }
  EXPECT_GT(reads, 10);  // the corpus holds reads of many forms
  sqlite3_close(db);
}

}  // namespace
}  // namespace keplo::sqlscan
