// Console sessions against a real PostgreSQL server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <csignal>
#include <thread>

#include "dbx/pg/pg_testing.h"
#include "dbx/pg/session_testing.h"

namespace keplo::dbx::pg {
namespace {

using testing::OpenPg;
using testing::PasswordOf;
using testing::PgCode;
using testing::PgRows;
using testing::PgScalar;
using testing::TcpConfig;

class PgSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KP_REQUIRE_PG();
    ConnConfig cfg = TcpConfig("owner");
    cfg.TLS.Mode = "disable";
    Result<testing::OpenedPg> pg = OpenPg(cfg, PasswordOf("owner"));
    ASSERT_OK(pg);
    pg_ = std::move(*pg);
    table_ = testing::PgUniqueName("kp_sess");
    Result<std::shared_ptr<ResultHandle>> r =
        pg_.conn->Pool().Run(Context(), Statement{"CREATE TABLE " + table_ + " (n int)", {}, ""}, {});
    ASSERT_OK(r);
    ConnConfig super = testing::SocketConfig();
    Result<testing::OpenedPg> admin = OpenPg(super, "");
    ASSERT_OK(admin);
    admin_ = std::move(*admin);
    Result<std::unique_ptr<Session>> s = pg_.conn->NewSession(Context(), SessionOptions());
    ASSERT_OK(s);
    session_ = std::move(*s);
  }
  void TearDown() override {
    if (session_) (void)session_->Close();
    if (pg_.conn) (void)pg_.conn->Pool().Run(Context(), Statement{"DROP TABLE IF EXISTS " + table_, {}, ""}, {});
  }
  Result<std::shared_ptr<ResultHandle>> run(const std::string& sql, RunOptions opts = {}) {
    return session_->Run(Context(), Statement{sql, {}, ""}, opts);
  }
  SessionProbe& probe() { return *dynamic_cast<SessionProbe*>(session_.get()); }
  // Ends the session's server process from the superuser connection and
  // waits until it is gone.
  void terminateBackend() {
    int pid = probe().BackendPID();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(PgScalar(*admin_.conn, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), Value(true));
  }
  std::vector<std::string> codes(const ResultHandle& r) {
    std::vector<std::string> out;
    for (const Notice& n : r.Notices()) out.push_back(n.Code);
    return out;
  }

  testing::OpenedPg pg_;
  testing::OpenedPg admin_;
  std::unique_ptr<Session> session_;
  std::string table_;
};

TEST_F(PgSessionTest, TransactionView) {
  ASSERT_OK(run("BEGIN"));
  TxState tx = session_->Tx();
  EXPECT_TRUE(tx.Open);
  EXPECT_EQ(tx.Statements, 0);
  ASSERT_OK(run("INSERT INTO " + table_ + " VALUES (1)"));
  ASSERT_OK(run("INSERT INTO " + table_ + " VALUES (2)"));
  EXPECT_EQ(session_->Tx().Statements, 2);
  EXPECT_FALSE(session_->Tx().Failed);
  EXPECT_FALSE(run("SELECT 1/0").has_value());
  EXPECT_TRUE(session_->Tx().Failed);
  keplo::Error err = session_->Commit(Context());
  EXPECT_EQ(PgCode(err), "25P02");
  const dbx::Error* rec = As<dbx::Error>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Message, "The transaction had failed and was rolled back.");
  EXPECT_FALSE(session_->Tx().Open);
  EXPECT_EQ(PgScalar(*pg_.conn, "SELECT count(*) FROM " + table_), Value(int64_t{0}));

  // COMMIT and ROLLBACK typed as text end it too; Commit keeps the rows.
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    ASSERT_OK(run("START TRANSACTION"));
    ASSERT_OK(run("INSERT INTO " + table_ + " VALUES (3)"));
    EXPECT_TRUE(session_->Tx().Open);
    ASSERT_OK(run(end));
    EXPECT_FALSE(session_->Tx().Open) << end;
  }
  ASSERT_OK(run("BEGIN"));
  ASSERT_OK(run("INSERT INTO " + table_ + " VALUES (4)"));
  ASSERT_OK(session_->Commit(Context()));
  EXPECT_FALSE(session_->Tx().Open);
  EXPECT_EQ(PgScalar(*pg_.conn, "SELECT count(*) FROM " + table_), Value(int64_t{2}));
  EXPECT_OK(session_->Rollback(Context()));  // nothing open: the server only warns
}

TEST_F(PgSessionTest, ReconnectsOnceWithTheResetNotice) {
  ASSERT_OK(run("SET work_mem = '7MB'"));
  terminateBackend();
  Result<std::shared_ptr<ResultHandle>> r = run("SHOW work_mem");
  ASSERT_OK(r);
  ASSERT_FALSE(codes(**r).empty());
  EXPECT_EQ(codes(**r)[0], "kp-session-reset");
  EXPECT_EQ(PgRows(**r)[0][0], Value(std::string("4MB")));  // the old session's settings are gone
  r = run("SELECT 1");
  ASSERT_OK(r);
  EXPECT_TRUE(codes(**r).empty());

  // With a transaction open, the loss is reported once; the next run reconnects.
  ASSERT_OK(run("BEGIN"));
  ASSERT_OK(run("INSERT INTO " + table_ + " VALUES (1)"));
  terminateBackend();
  r = run("SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTxLost)) << r.error().message();
  EXPECT_FALSE(session_->Tx().Open);
  r = run("SELECT 1");
  ASSERT_OK(r);
  ASSERT_FALSE(codes(**r).empty());
  EXPECT_EQ(codes(**r)[0], "kp-session-reset");
  EXPECT_EQ(PgScalar(*pg_.conn, "SELECT count(*) FROM " + table_), Value(int64_t{0}));

  // Commit without a live connection does not reconnect.
  ASSERT_OK(run("BEGIN"));
  terminateBackend();
  EXPECT_EQ(session_->Commit(Context()).message(),
            "pg: the session is disconnected; the server rolled the transaction back");
  EXPECT_FALSE(session_->Tx().Open);
}

TEST_F(PgSessionTest, StatementTimeoutIsSentOnlyWhenItChanges) {
  auto with = [](int sec) {
    RunOptions o;
    o.Timeout = std::chrono::seconds(sec);
    return o;
  };
  struct Step {
    std::string sql;
    int timeout;
    int sets_after;
  };
  const Step steps[] = {
      {"SELECT 1", 5, 1}, {"SELECT 1", 5, 1}, {"SELECT 1", 10, 2}, {"BEGIN", 10, 2},
      {"COMMIT", 10, 2},  // the transaction ended: the next time-out is sent again
      {"SELECT 1", 5, 3}, {"SELECT 1", 0, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql + " " + std::to_string(s.timeout));
    ASSERT_OK(run(s.sql, with(s.timeout)));
    EXPECT_EQ(probe().TimeoutSets(), s.sets_after);
  }
  Result<std::shared_ptr<ResultHandle>> r = run("SHOW statement_timeout");
  ASSERT_OK(r);
  EXPECT_EQ(PgRows(**r)[0][0], Value(std::string("5s")));
}

TEST_F(PgSessionTest, CancelSecondRunAndClose) {
  auto first = std::async(std::launch::async, [&] { return run("SELECT pg_sleep(30)"); });
  // Wait until the statement runs on the server.
  for (int i = 0; i < 200; ++i) {
    Value v = PgScalar(*admin_.conn, "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' "
                                     "AND state = 'active'");
    if (v == Value(int64_t{1})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Result<std::shared_ptr<ResultHandle>> second = run("SELECT 1");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "pg: a statement is already running in this session");
  EXPECT_EQ(session_->Commit(Context()).message(), "pg: a statement is running in this session");
  TxState tx = session_->Tx();  // answers at once
  EXPECT_FALSE(tx.Open);
  ASSERT_OK(session_->Cancel(Context()));
  Result<std::shared_ptr<ResultHandle>> r = first.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(PgCode(r.error()), "57014");
  // A run right after the cancel starts only when the server had time to
  // settle; it works on the same connection.
  ASSERT_OK(run("SELECT 1"));
  ASSERT_OK(session_->Cancel(Context()));  // nothing runs: nothing sent

  auto slow = std::async(std::launch::async, [&] { return run("SELECT pg_sleep(30)"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_OK(session_->Close());
  r = slow.get();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(Is(run("SELECT 1").error(), ErrClosed));
  EXPECT_OK(session_->Close());
}

TEST_F(PgSessionTest, ServerThatIgnoresTheCancelIsCutOff) {
  // A stopped server process cannot act on the cancel request: the call's
  // end cuts the connection instead, and the next run reconnects.
  probe().SetAbortAfter(std::chrono::milliseconds(200));
  int pid = probe().BackendPID();
  ASSERT_GT(pid, 0);
  auto [ctx, cancel] = WithCancel(Context());
  auto running = std::async(std::launch::async, [&, c = ctx] {
    return session_->Run(c, Statement{"SELECT pg_sleep(30)", {}, ""}, {});
  });
  for (int i = 0; i < 200; ++i) {
    Value v = PgScalar(*admin_.conn, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                                         " AND state = 'active'");
    if (v == Value(int64_t{1})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  cancel();
  Result<std::shared_ptr<ResultHandle>> r = running.get();
  ::kill(pid, SIGCONT);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(PgCode(r.error()), "") << r.error().message();  // the client's error, not the server's
  Result<std::shared_ptr<ResultHandle>> next = run("SELECT 1");
  ASSERT_OK(next);
  ASSERT_FALSE(codes(**next).empty());
  EXPECT_EQ(codes(**next)[0], "kp-session-reset");
}

TEST_F(PgSessionTest, NoticesAndReadOnlyRuns) {
  Result<std::shared_ptr<ResultHandle>> r =
      run("DO $$ BEGIN RAISE NOTICE 'hello %', 42 USING ERRCODE = 'P0001'; END $$");
  ASSERT_OK(r);
  std::vector<Notice> want = {Notice{"NOTICE", "P0001", "hello 42"}};
  EXPECT_EQ((*r)->Notices(), want);
  r = run("SELECT 1");
  ASSERT_OK(r);
  EXPECT_TRUE((*r)->Notices().empty());

  RunOptions ro;
  ro.ReadOnlyTx = true;
  r = run("INSERT INTO " + table_ + " VALUES (1)", ro);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(PgCode(r.error()), "25006");
  EXPECT_FALSE(session_->Tx().Open);
  ASSERT_OK(run("BEGIN"));
  r = run("SELECT 1", ro);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotSupported));
  EXPECT_TRUE(session_->Tx().Open);
  ASSERT_OK(session_->Rollback(Context()));
}

TEST_F(PgSessionTest, OptionsNameTheSession) {
  SessionOptions opts;
  opts.Database = "postgres";
  opts.Schema = "kp \"odd\"";
  opts.Label = "export";
  Result<std::unique_ptr<Session>> s = pg_.conn->NewSession(Context(), opts);
  ASSERT_OK(s);
  Result<std::shared_ptr<ResultHandle>> r = (*s)->Run(
      Context(), Statement{"SELECT current_database(), current_setting('application_name'), current_setting('search_path')", {}, ""},
      {});
  ASSERT_OK(r);
  std::vector<Value> want = {Value(std::string("postgres")), Value(std::string("Keplo export")),
                             Value(std::string("\"kp \"\"odd\"\"\", public"))};
  EXPECT_EQ(PgRows(**r)[0], want);
  r = run("SELECT current_setting('application_name')");
  ASSERT_OK(r);
  EXPECT_EQ(PgRows(**r)[0][0], Value(std::string("Keplo console")));
}

}  // namespace
}  // namespace keplo::dbx::pg
