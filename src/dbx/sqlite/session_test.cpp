#include <future>

#include "dbx/sqlite/sqlite_testing.h"

namespace keplo::dbx::sqlite {
namespace {

using testing::MakeDB;
using testing::OpenFile;
using testing::ReadInt;

constexpr std::string_view kSessionEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

Statement SessionStmt(std::string_view text) {
  Statement st;
  st.Text = std::string(text);
  return st;
}

struct SessionFixture {
  ScopedTempDir dir;
  std::string path;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Session> s;

  explicit SessionFixture(bool read_only = false) {
    path = dir.Join("s.db");
    MakeDB(path, "CREATE TABLE t(a);");
    Result<std::unique_ptr<Conn>> c = OpenFile(path, read_only);
    EXPECT_OK(c);
    if (!c) return;
    conn = std::move(*c);
    Result<std::unique_ptr<Session>> sess = conn->NewSession(Context(), {});
    EXPECT_OK(sess);
    if (sess) s = std::move(*sess);
  }
};

TEST(SqliteSession, TransactionStateFollowsTheStatements) {
  SessionFixture f;
  ASSERT_TRUE(f.s);
  struct Step {
    std::string sql;  // "commit" and "rollback" call the methods
    bool open;
    int64_t statements;
  };
  const Step steps[] = {
      {"SELECT 1", false, 0},
      {"BEGIN", true, 0},
      {"INSERT INTO t VALUES (1)", true, 1},
      {"SELECT * FROM t", true, 2},
      {"COMMIT", false, 0},
      {"SAVEPOINT a", true, 0},
      {"INSERT INTO t VALUES (2)", true, 1},
      {"RELEASE a", false, 0},
      {"BEGIN;", true, 0},
      {"INSERT INTO t VALUES (3)", true, 1},
      {"rollback", false, 0},
      {"begin immediate", true, 0},
      {"commit", false, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.sql);
    if (st.sql == "commit") {
      ASSERT_OK(f.s->Commit(Context()));
    } else if (st.sql == "rollback") {
      ASSERT_OK(f.s->Rollback(Context()));
    } else {
      ASSERT_OK(f.s->Run(Context(), SessionStmt(st.sql), {}));
    }
    TxState tx = f.s->Tx();
    EXPECT_EQ(tx.Open, st.open);
    EXPECT_EQ(tx.Statements, st.statements);
    EXPECT_FALSE(tx.Failed);
  }
  EXPECT_EQ(ReadInt(f.path, "SELECT count(*) FROM t"), 2);
}

TEST(SqliteSession, TimeoutAndCancelInterruptAndTheSessionStaysUsable) {
  SessionFixture f;
  ASSERT_TRUE(f.s);
  RunOptions opts;
  opts.Timeout = std::chrono::milliseconds(200);
  auto r = f.s->Run(Context(), SessionStmt(kSessionEndless), opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sqlite: statement interrupted: ")) << r.error().message();
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  ASSERT_OK(f.s->Run(Context(), SessionStmt("SELECT 1"), {}));

  // Cancel from another thread; it has an effect only once the run started,
  // so it is repeated until the run ends.
  auto fut = std::async(std::launch::async, [&] { return f.s->Run(Context(), SessionStmt(kSessionEndless), {}); });
  while (fut.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) ASSERT_OK(f.s->Cancel(Context()));
  auto c = fut.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("sqlite: statement interrupted: ")) << c.error().message();
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
  auto after = f.s->Run(Context(), SessionStmt("SELECT 7"), {});
  ASSERT_OK(after);
  EXPECT_EQ((*after)->Rows(), 1);
}

TEST(SqliteSession, RefusalsAndClose) {
  SessionFixture f;
  ASSERT_TRUE(f.s);
  ASSERT_OK(f.s->Run(Context(), SessionStmt("BEGIN"), {}));
  RunOptions ro;
  ro.ReadOnlyTx = true;
  auto r = f.s->Run(Context(), SessionStmt("SELECT 1"), ro);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotSupported));
  EXPECT_EQ(r.error().message(), "dbx: not supported by this engine: a read-only run inside an open transaction");
  ASSERT_OK(f.s->Rollback(Context()));
  // Outside a transaction a read-only run refuses writes and leaves the session writable.
  auto w = f.s->Run(Context(), SessionStmt("INSERT INTO t VALUES (1)"), ro);
  ASSERT_FALSE(w);
  EXPECT_EQ(testing::CodeOf(w.error()), "8");
  ASSERT_OK(f.s->Run(Context(), SessionStmt("INSERT INTO t VALUES (1)"), {}));
  EXPECT_EQ(ReadInt(f.path, "SELECT count(*) FROM t"), 1);

  auto two = f.s->Run(Context(), SessionStmt("SELECT 1; SELECT 2"), {});
  ASSERT_FALSE(two);
  EXPECT_TRUE(Is(two.error(), ErrNotSupported));

  ASSERT_OK(f.s->Close());
  ASSERT_OK(f.s->Close());
  auto closed = f.s->Run(Context(), SessionStmt("SELECT 1"), {});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
  EXPECT_TRUE(Is(f.s->Commit(Context()), ErrClosed));
}

TEST(SqliteSession, CloseDuringARunEndsIt) {
  SessionFixture f;
  ASSERT_TRUE(f.s);
  auto fut = std::async(std::launch::async, [&] { return f.s->Run(Context(), SessionStmt(kSessionEndless), {}); });
  // Close waits for the run it interrupts; a Close before the run began
  // makes the run fail as closed instead.
  ASSERT_OK(f.s->Close());
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed) || Is(r.error(), ErrCanceled)) << r.error().message();
}

TEST(SqliteSession, ReadOnlyConnectionSession) {
  SessionFixture f(/*read_only=*/true);
  ASSERT_TRUE(f.s);
  auto w = f.s->Run(Context(), SessionStmt("INSERT INTO t VALUES (1)"), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(testing::CodeOf(w.error()), "8");
  // A read-only run leaves query_only on for a read-only connection.
  RunOptions ro;
  ro.ReadOnlyTx = true;
  ASSERT_OK(f.s->Run(Context(), SessionStmt("SELECT 1"), ro));
  auto again = f.s->Run(Context(), SessionStmt("CREATE TEMP TABLE x(a)"), {});
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace keplo::dbx::sqlite
