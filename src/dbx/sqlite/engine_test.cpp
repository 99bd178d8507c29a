#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "dbx/sqlite/sqlite_testing.h"

namespace keplo::dbx::sqlite {
namespace {

using testing::AllRows;
using testing::CodeOf;
using testing::MakeDB;
using testing::OpenFile;
using testing::ReadInt;

Statement EngineStmt(std::string text, std::vector<Value> args = {}) {
  Statement st;
  st.Text = std::move(text);
  st.Args = std::move(args);
  return st;
}

TEST(SqliteEngine, MissingFileOrFolderIsNotFoundAndNothingIsCreated) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::filesystem::create_directory(dir.Join("folder"));
  for (std::string path : {std::string(), dir.Join("missing.db"), dir.Join("folder"), dir.Join("no/such/x.db")}) {
    SCOPED_TRACE(path);
    for (bool ro : {false, true}) {
      Result<std::unique_ptr<Conn>> c = OpenFile(path, ro);
      ASSERT_FALSE(c);
      EXPECT_TRUE(Is(c.error(), ErrFileNotFound)) << c.error().message();
      EXPECT_EQ(c.error().message(), "sqlite: database file not found");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing.db")));
}

TEST(SqliteEngine, OddFileNameStaysAPathAndReadOnlyStaysReadOnly) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  // A name that would add URI parameters if it were not escaped.
  std::string path = dir.Join("odd ?mode=rw&x#y%41.db");
  MakeDB(path, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  Result<std::unique_ptr<Conn>> c = OpenFile(path, /*read_only=*/true);
  ASSERT_OK(c);
  auto res = (*c)->Pool().Run(Context(), EngineStmt("SELECT count(*) FROM t"), {});
  ASSERT_OK(res);
  EXPECT_EQ(AllRows(**res), (std::vector<std::vector<Value>>{{Value(int64_t{1})}}));
  auto ins = (*c)->Pool().Run(Context(), EngineStmt("INSERT INTO t VALUES (2)"), {});
  ASSERT_FALSE(ins);
  EXPECT_EQ(CodeOf(ins.error()), std::to_string(SQLITE_READONLY)) << ins.error().message();
  EXPECT_EQ(ReadInt(path, "SELECT count(*) FROM t"), 1);

  // The file itself is writable, so Ping says so whatever the connection's mode.
  Result<ServerInfo> info = (*c)->Ping(Context());
  ASSERT_OK(info);
  EXPECT_EQ(info->Product, "SQLite");
  EXPECT_EQ(info->Version, sqlite3_libversion());
  EXPECT_EQ(info->CanWrite, "yes");
  EXPECT_EQ((*c)->Pool().Size(), 4);
  EXPECT_OK((*c)->Close());
}

TEST(SqliteEngine, PingSaysNoForAFileWithoutWriteRights) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any file";
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string path = dir.Join("locked.db");
  MakeDB(path, "CREATE TABLE t(a);");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  Result<std::unique_ptr<Conn>> c = OpenFile(path, true);
  ASSERT_OK(c);
  Result<ServerInfo> info = (*c)->Ping(Context());
  ASSERT_OK(info);
  EXPECT_EQ(info->CanWrite, "no");
}

TEST(SqliteEngine, StartupStatements) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string path = dir.Join("s.db");
  MakeDB(path, "CREATE TABLE t(a);");
  struct Case {
    std::vector<std::string> startup;
    bool read_only;
    std::string fails;  // empty: opens
  };
  const Case cases[] = {
      {{"PRAGMA cache_size=100", "SELECT 1;"}, false, ""},
      {{"SELECT 1; SELECT 2"}, false, "dbx: not supported by this engine: several statements in one run"},
      {{"SELECT nosuch()"}, false, "dbx: server error 1"},
      {{"PRAGMA query_only=0"}, true, "startup statement 1 would write or change read-only on a read-only connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startup[0]);
    Result<std::unique_ptr<Conn>> conn = OpenFile(path, c.read_only, c.startup);
    if (c.fails.empty()) {
      EXPECT_OK(conn);
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.fails);
    }
  }
}

TEST(SqliteEngine, ValuesTypesAndCounts) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string path = dir.Join("v.db");
  MakeDB(path,
         "CREATE TABLE t(id integer PRIMARY KEY, name text NOT NULL, at DATETIME, n);"
         "INSERT INTO t VALUES (1, 'a', '2024-01-02 03:04:05', 9007199254740993),"
         " (2, 'b', 'not a date', 9007199254740991), (3, 'c', NULL, 1e308*10);");
  Result<std::unique_ptr<Conn>> c = OpenFile(path);
  ASSERT_OK(c);
  dbx::Pool& pool = (*c)->Pool();

  auto sel = pool.Run(Context(), EngineStmt("SELECT id, name, at, n, id * 2 AS twice, x'00ff' FROM t ORDER BY id"), {});
  ASSERT_OK(sel);
  EXPECT_EQ((*sel)->Affected(), -1);
  EXPECT_EQ((*sel)->Columns(), (std::vector<Column>{{"id", "INTEGER", true},
                                                    {"name", "TEXT", false},
                                                    {"at", "DATETIME", true},
                                                    {"n", "", true},
                                                    {"twice", "", true},
                                                    {"x'00ff'", "", true}}));
  using V = Value;
  std::vector<std::vector<Value>> want = {
      {V(int64_t{1}), V(std::string("a")), V(std::string("2024-01-02 03:04:05")), V(std::string("9007199254740993")),
       V(int64_t{2}), V(std::string("\\x00ff"))},
      {V(int64_t{2}), V(std::string("b")), V(std::string("not a date")), V(int64_t{9007199254740991}), V(int64_t{4}),
       V(std::string("\\x00ff"))},
      {V(int64_t{3}), V(std::string("c")), V(), V(std::string("Infinity")), V(int64_t{6}), V(std::string("\\x00ff"))},
  };
  EXPECT_EQ(AllRows(**sel), want);

  struct Count {
    std::string sql;
    int64_t affected;
    std::vector<Value> args;
  };
  const Count counts[] = {
      {"UPDATE t SET n = 0", 3},
      {"CREATE TABLE u(a)", 0},
      {"DELETE FROM u", 0},
      {"INSERT INTO u VALUES (?), (?)", 2, {V(int64_t{1}), V(std::string("x"))}},
      {"SELECT * FROM u WHERE 0", -1},
  };
  for (const Count& k : counts) {
    SCOPED_TRACE(k.sql);
    auto r = pool.Run(Context(), EngineStmt(k.sql, k.args), {});
    ASSERT_OK(r);
    EXPECT_EQ((*r)->Affected(), k.affected);
  }
}

TEST(SqliteEngine, RowCapsAndProgress) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string path = dir.Join("cap.db");
  MakeDB(path, "CREATE TABLE t(a); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 25) "
               "INSERT INTO t SELECT x FROM c;");
  Result<std::unique_ptr<Conn>> c = OpenFile(path);
  ASSERT_OK(c);
  for (auto [max, rows, capped] : {std::tuple{10, 10, true}, std::tuple{25, 25, false}, std::tuple{0, 25, false}}) {
    RunOptions opts;
    opts.MaxRows = max;
    int64_t last = -1;
    opts.Progress = [&](int64_t n) { last = n; };
    auto r = (*c)->Pool().Run(Context(), EngineStmt("SELECT a FROM t"), opts);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->Rows(), rows);
    EXPECT_EQ((*r)->Capped(), capped);
    EXPECT_EQ(last, rows);
  }
}

TEST(SqliteEngine, PooledRunsLeaveNoTransactionAndRestoreQueryOnly) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string path = dir.Join("p.db");
  MakeDB(path, "CREATE TABLE t(a);");
  Result<std::unique_ptr<Conn>> c = OpenFile(path);
  ASSERT_OK(c);
  dbx::Pool& pool = (*c)->Pool();
  ASSERT_OK(pool.Run(Context(), EngineStmt("BEGIN"), {}));
  // Had the BEGIN stayed open, this insert would sit in it, unseen outside.
  ASSERT_OK(pool.Run(Context(), EngineStmt("INSERT INTO t VALUES (1)"), {}));
  EXPECT_EQ(ReadInt(path, "SELECT count(*) FROM t"), 1);

  RunOptions ro;
  ro.ReadOnlyTx = true;
  auto refused = pool.Run(Context(), EngineStmt("INSERT INTO t VALUES (2)"), ro);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), std::to_string(SQLITE_READONLY));
  auto read = pool.Run(Context(), EngineStmt("SELECT count(*) FROM t"), ro);
  ASSERT_OK(read);
  // The writable connection is writable again afterwards.
  ASSERT_OK(pool.Run(Context(), EngineStmt("INSERT INTO t VALUES (3)"), {}));
  EXPECT_EQ(ReadInt(path, "SELECT count(*) FROM t"), 2);
}

TEST(SqliteEngine, SeveralStatementsRunNothing) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string path = dir.Join("m.db");
  MakeDB(path, "CREATE TABLE t(a);");
  Result<std::unique_ptr<Conn>> c = OpenFile(path);
  ASSERT_OK(c);
  auto r = (*c)->Pool().Run(Context(), EngineStmt("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotSupported));
  EXPECT_EQ(r.error().message(), "dbx: not supported by this engine: several statements in one run");
  EXPECT_EQ(ReadInt(path, "SELECT count(*) FROM t"), 0);
}

TEST(SqliteEngine, PooledTimeoutInterruptsAndTheConnectionWorksAfter) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string path = dir.Join("t.db");
  MakeDB(path, "CREATE TABLE t(a);");
  Result<std::unique_ptr<Conn>> c = OpenFile(path);
  ASSERT_OK(c);
  RunOptions opts;
  opts.Timeout = std::chrono::milliseconds(100);
  auto r = (*c)->Pool().Run(
      Context(), EngineStmt("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c"), opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  for (int i = 0; i < 5; ++i) ASSERT_OK((*c)->Pool().Run(Context(), EngineStmt("SELECT 1"), {}));
}

TEST(SqliteEngine, WriteBlockedByAnotherWriterFailsBusy) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::string path = dir.Join("b.db");
  MakeDB(path, "CREATE TABLE t(a);");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (9);", nullptr, nullptr, nullptr), SQLITE_OK);
  Result<std::unique_ptr<Conn>> c = OpenFile(path);
  ASSERT_OK(c);
  auto r = (*c)->Pool().Run(Context(), EngineStmt("INSERT INTO t VALUES (1)"), {});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), std::to_string(SQLITE_BUSY)) << r.error().message();
}

}  // namespace
}  // namespace keplo::dbx::sqlite
