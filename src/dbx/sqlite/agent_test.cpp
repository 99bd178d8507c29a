#include <sqlite3.h>

#include <cmath>

#include "dbx/sqlite/sqlite_testing.h"

namespace keplo::dbx::sqlite {
namespace {

using testing::CodeOf;
using testing::MakeDB;
using testing::OpenFile;
using testing::ReadInt;

struct AgentFixture {
  ScopedTempDir dir;
  std::string path;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<AgentConn> agent;

  AgentFixture() {
    path = dir.Join("a.db");
    MakeDB(path,
           "CREATE TABLE t(id INTEGER PRIMARY KEY, big, f REAL, at DATE NOT NULL DEFAULT '2024-05-06');"
           "INSERT INTO t(big, f) VALUES (9007199254740993, 1e308*10), (-9223372036854775808, -1e308*10);");
    // A writable saved connection: the agent's connection is read-only anyway.
    Result<std::unique_ptr<Conn>> c = OpenFile(path, false);
    EXPECT_OK(c);
    if (!c) return;
    conn = std::move(*c);
    auto* opener = dynamic_cast<AgentOpener*>(conn.get());
    EXPECT_NE(opener, nullptr);
    Result<std::unique_ptr<AgentConn>> a = opener->OpenAgent(Context());
    EXPECT_OK(a);
    if (a) agent = std::move(*a);
  }

  // Runs text, collecting columns and rows.
  Result<AgentOutcome> Query(std::string text, std::vector<Column>* cols = nullptr,
                             std::vector<std::vector<Value>>* rows = nullptr, Duration timeout = Duration::zero(),
                             int stop_after = -1) {
    AgentQuery q;
    q.Text = std::move(text);
    q.Timeout = timeout;
    q.Columns = [cols](const std::vector<Column>& c) {
      if (cols) *cols = c;
    };
    q.Row = [rows, stop_after, n = 0](const std::vector<Value>& r) mutable {
      if (rows) rows->push_back(r);
      return ++n != stop_after;
    };
    return agent->Query(Context(), q);
  }
};

TEST(SqliteAgent, ValuesArriveAsSQLiteHoldsThem) {
  AgentFixture f;
  ASSERT_TRUE(f.agent);
  std::vector<Column> cols;
  std::vector<std::vector<Value>> rows;
  auto out = f.Query("SELECT big, f, at, big + 0 AS e FROM t ORDER BY id", &cols, &rows);
  ASSERT_OK(out);
  EXPECT_FALSE(out->Stopped);
  EXPECT_EQ(cols, (std::vector<Column>{{"big", "", true}, {"f", "REAL", true}, {"at", "DATE", false}, {"e", "", true}}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value(int64_t{9007199254740993}));
  EXPECT_EQ(rows[1][0], Value(INT64_MIN));
  ASSERT_TRUE(std::holds_alternative<double>(rows[0][1]));
  EXPECT_TRUE(std::isinf(std::get<double>(rows[0][1])) && std::get<double>(rows[0][1]) > 0);
  EXPECT_TRUE(std::isinf(std::get<double>(rows[1][1])) && std::get<double>(rows[1][1]) < 0);
  EXPECT_EQ(rows[0][2], Value(std::string("2024-05-06")));
}

TEST(SqliteAgent, WritesAndScriptsAreRefusedAndTheConnectionStaysUsable) {
  AgentFixture f;
  ASSERT_TRUE(f.agent);
  auto ins = f.Query("INSERT INTO t(big) VALUES (1)");
  ASSERT_FALSE(ins);
  EXPECT_EQ(CodeOf(ins.error()), std::to_string(SQLITE_READONLY)) << ins.error().message();
  // The open mode keeps it read-only even with query_only switched off.
  (void)f.Query("PRAGMA query_only=0");
  auto ins2 = f.Query("INSERT INTO t(big) VALUES (1)");
  EXPECT_FALSE(ins2);
  // Another file of the machine cannot be attached.
  MakeDB(f.dir.Join("other.db"), "CREATE TABLE secret(a);");
  auto attach = f.Query("ATTACH '" + f.dir.Join("other.db") + "' AS other");
  ASSERT_FALSE(attach);
  EXPECT_EQ(CodeOf(attach.error()), std::to_string(SQLITE_ERROR)) << attach.error().message();
  auto two = f.Query("SELECT 1; DELETE FROM t");
  ASSERT_FALSE(two);
  EXPECT_TRUE(Is(two.error(), ErrNotSupported));
  EXPECT_TRUE(f.agent->Usable());
  EXPECT_EQ(ReadInt(f.path, "SELECT count(*) FROM t"), 2);
  std::vector<std::vector<Value>> rows;
  ASSERT_OK(f.Query("SELECT count(*) FROM t", nullptr, &rows));
  EXPECT_EQ(rows, (std::vector<std::vector<Value>>{{Value(int64_t{2})}}));
}

TEST(SqliteAgent, TooBigTimeoutAndStop) {
  AgentFixture f;
  ASSERT_TRUE(f.agent);
  auto big = f.Query("SELECT hex(zeroblob(600000))");
  ASSERT_FALSE(big);
  EXPECT_EQ(CodeOf(big.error()), std::to_string(SQLITE_TOOBIG)) << big.error().message();
  ASSERT_OK(f.Query("SELECT hex(zeroblob(500000))"));

  auto slow = f.Query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c", nullptr,
                      nullptr, std::chrono::milliseconds(100));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), ErrDeadlineExceeded) << slow.error().message();
  EXPECT_TRUE(f.agent->Usable());

  std::vector<std::vector<Value>> rows;
  auto stopped = f.Query("SELECT id FROM t ORDER BY id", nullptr, &rows, Duration::zero(), 1);
  ASSERT_OK(stopped);
  EXPECT_TRUE(stopped->Stopped);
  EXPECT_EQ(rows.size(), 1u);
  rows.clear();
  ASSERT_OK(f.Query("SELECT id FROM t", nullptr, &rows));
  EXPECT_EQ(rows.size(), 2u);

  f.agent->Close();
  EXPECT_FALSE(f.agent->Usable());
  auto closed = f.Query("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
}

}  // namespace
}  // namespace keplo::dbx::sqlite
