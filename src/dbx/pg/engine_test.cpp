// The engine against a real PostgreSQL server: open, ping, TLS and pins,
// run-time parameters, pooled runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "dbx/pg/pg_testing.h"

namespace keplo::dbx::pg {
namespace {

using testing::OpenPg;
using testing::PasswordOf;
using testing::PgCode;
using testing::PgRows;
using testing::PgScalar;
using testing::PgServerState;
using testing::TcpConfig;

TEST(PgEngine, PingReportsServerAndWriteRight) {
  KP_REQUIRE_PG();
  struct Case {
    std::string role, can_write;
  };
  for (const Case& c : {Case{"owner", "yes"}, Case{"reader", "no"}, Case{"super", "yes"}}) {
    SCOPED_TRACE(c.role);
    ConnConfig cfg = TcpConfig(c.role);
    cfg.TLS.Mode = "disable";
    Result<testing::OpenedPg> pg = OpenPg(cfg, PasswordOf(c.role));
    ASSERT_OK(pg);
    Result<ServerInfo> info = pg->conn->Ping(Context());
    ASSERT_OK(info);
    EXPECT_EQ(info->Product, "PostgreSQL");
    EXPECT_TRUE(info->Version.starts_with("15")) << info->Version;
    EXPECT_EQ(info->User, cfg.User);
    EXPECT_EQ(info->CanWrite, c.can_write);
    EXPECT_FALSE(info->TLS.Enabled);
    // The password is asked for each new server connection, never kept.
    EXPECT_GE(pg->secret->asked.load(), 1);
  }
  // A wrong password fails the open; nothing stays open.
  Result<testing::OpenedPg> bad = OpenPg(TcpConfig("owner"), "wrong");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("password authentication failed"), std::string::npos) << bad.error().message();
}

TEST(PgEngine, TLSModesAndPins) {
  KP_REQUIRE_PG();
  const auto& s = PgServerState();
  struct Case {
    std::string name, host, mode, ca, pin;
    bool ok;
    bool verified;
    std::string err;  // part of the error
  };
  const std::string ca = s.Get("KP_TLS_CA");
  const std::string other = s.Get("KP_TLS_OTHER_CRT");
  const std::string pin = s.Get("KP_TLS_PG_SHA256");
  const std::string wrong = s.Get("KP_TLS_OTHER_SHA256");
  const Case cases[] = {
      {"verify-full by name", "localhost", "verify-full", ca, "", true, true, ""},
      {"verify-full by address not in the certificate", "127.0.0.1", "verify-full", ca, "", false, false, ""},
      {"verify-ca by address", "127.0.0.1", "verify-ca", ca, "", true, false, ""},
      {"require with the CA checks the chain", "127.0.0.1", "require", ca, "", true, false, ""},
      {"require with another CA fails", "127.0.0.1", "require", other, "", false, false, ""},
      {"require without a CA takes any certificate", "127.0.0.1", "require", "", "", true, false, ""},
      {"trusted pin, no CA", "127.0.0.1", "verify-full", "", pin, true, true, ""},
      {"wrong pin", "127.0.0.1", "verify-full", "", wrong, false, false,
       "pg: server certificate does not match the trusted fingerprint"},
      // No plaintext retry under prefer once a pin is set.
      {"wrong pin under prefer", "127.0.0.1", "prefer", "", wrong, false, false,
       "pg: server certificate does not match the trusted fingerprint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnConfig cfg = TcpConfig("owner");
    cfg.Host = c.host;
    cfg.TLS.Mode = c.mode;
    cfg.TLS.CAFile = c.ca;
    cfg.TLS.PinnedSHA256 = c.pin;
    Result<testing::OpenedPg> pg = OpenPg(cfg, PasswordOf("owner"));
    ASSERT_EQ(pg.has_value(), c.ok) << (pg ? "" : pg.error().message());
    if (!pg) {
      if (!c.err.empty()) {
        EXPECT_EQ(pg.error().message(), c.err);
      }
      continue;
    }
    Result<ServerInfo> info = pg->conn->Ping(Context());
    ASSERT_OK(info);
    EXPECT_TRUE(info->TLS.Enabled);
    EXPECT_EQ(info->TLS.Protocol, "TLS 1.3");
    EXPECT_EQ(info->TLS.Verified, c.verified);
  }

  // A socket never uses TLS, even under verify-full.
  ConnConfig sock = testing::SocketConfig();
  sock.TLS.Mode = "verify-full";
  Result<testing::OpenedPg> pg = OpenPg(sock, "");
  ASSERT_OK(pg);
  Result<ServerInfo> info = pg->conn->Ping(Context());
  ASSERT_OK(info);
  EXPECT_FALSE(info->TLS.Enabled);
}

TEST(PgEngine, RunTimeParametersCannotUndoReadOnly) {
  KP_REQUIRE_PG();
  ConnConfig cfg = TcpConfig("owner");
  cfg.TLS.Mode = "disable";
  cfg.ReadOnly = true;
  // Values that try to add switches of their own stay one value each.
  cfg.Options = {{"kp.note", "a b -c default_transaction_read_only=off"},
                 {"kp.other", "1s\\ -c default_transaction_read_only=off"},
                 {"timezone", "Asia/Tokyo"},
                 {"application_name", "someone else"},
                 {"search_path", "pg_temp"},
                 {"sslrootcert", "/nonexistent"}};
  cfg.StartupSQL = {"SELECT 1"};
  Result<testing::OpenedPg> pg = OpenPg(cfg, PasswordOf("owner"));
  ASSERT_OK(pg);
  Conn& c = *pg->conn;
  EXPECT_EQ(PgScalar(c, "SHOW default_transaction_read_only"), Value(std::string("on")));
  EXPECT_EQ(PgScalar(c, "SHOW timezone"), Value(std::string("Asia/Tokyo")));
  EXPECT_EQ(PgScalar(c, "SHOW kp.note"), Value(std::string("a b -c default_transaction_read_only=off")));
  EXPECT_EQ(PgScalar(c, "SHOW kp.other"), Value(std::string("1s\\ -c default_transaction_read_only=off")));
  EXPECT_EQ(PgScalar(c, "SHOW search_path"), Value(std::string("\"$user\", public")));
  EXPECT_EQ(PgScalar(c, "SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()"),
            Value(std::string("Keplo metadata")));
  Result<std::shared_ptr<ResultHandle>> ins =
      c.Pool().Run(Context(), Statement{"INSERT INTO kp_fixed VALUES (99, 'no')", {}, ""}, RunOptions());
  ASSERT_FALSE(ins.has_value());
  EXPECT_EQ(PgCode(ins.error()), "25006");

  // A start-up statement that would write is refused before connecting.
  cfg.StartupSQL = {"SELECT 1", "SET default_transaction_read_only = off"};
  Result<testing::OpenedPg> refused = OpenPg(cfg, PasswordOf("owner"));
  ASSERT_FALSE(refused.has_value());
  const StartupError* se = As<StartupError>(refused.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Index, 2);
}

class PgRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KP_REQUIRE_PG();
    ConnConfig cfg = TcpConfig("owner");
    cfg.TLS.Mode = "disable";
    Result<testing::OpenedPg> pg = OpenPg(cfg, PasswordOf("owner"));
    ASSERT_OK(pg);
    pg_ = std::move(*pg);
    table_ = testing::PgUniqueName("kp_run");
    ASSERT_OK(run("CREATE TABLE " + table_ + " (n int)"));
    ASSERT_OK(run("INSERT INTO " + table_ + " SELECT generate_series(1, 25)"));
  }
  void TearDown() override {
    if (pg_.conn) (void)run("DROP TABLE IF EXISTS " + table_);
  }
  Result<std::shared_ptr<ResultHandle>> run(const std::string& sql, RunOptions opts = {},
                                            std::vector<Value> args = {}) {
    return pg_.conn->Pool().Run(Context(), Statement{sql, std::move(args), ""}, opts);
  }
  testing::OpenedPg pg_;
  std::string table_;
};

TEST_F(PgRunTest, CapsAndAffectedCounts) {
  struct Case {
    std::string sql;
    int64_t max_rows, max_bytes;
    int64_t rows;
    bool capped;
  };
  const std::string t = table_;
  const Case cases[] = {
      {"SELECT n FROM " + t + " ORDER BY n", 10, 0, 10, true},
      {"SELECT n FROM " + t + " WHERE n <= 10", 10, 0, 10, false},
      {"SELECT n FROM " + t, 0, 0, 25, false},
      // Each int costs 16 estimated bytes: the row that reaches 40 is kept.
      {"SELECT n FROM " + t + " ORDER BY n", 0, 40, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + " " + std::to_string(c.max_rows) + "/" + std::to_string(c.max_bytes));
    RunOptions opts;
    opts.MaxRows = c.max_rows;
    opts.MaxBytes = c.max_bytes;
    Result<std::shared_ptr<ResultHandle>> r = run(c.sql, opts);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->Rows(), c.rows);
    EXPECT_EQ((*r)->Capped(), c.capped);
    EXPECT_EQ((*r)->Affected(), -1);
    ASSERT_EQ((*r)->Columns().size(), 1u);
    EXPECT_EQ((*r)->Columns()[0].DataType, "int4");
    (void)(*r)->Close();
  }
  struct Tag {
    std::string sql;
    int64_t affected;
  };
  for (const Tag& c : {Tag{"UPDATE " + t + " SET n = n WHERE n <= 5", 5}, Tag{"INSERT INTO " + t + " VALUES (1), (2), (3)", 3},
                       Tag{"DELETE FROM " + t + " WHERE n < 0", 0}, Tag{"CREATE TEMP TABLE kp_tmp_x (a int)", 0},
                       Tag{"SELECT 1 WHERE false", -1}}) {
    SCOPED_TRACE(c.sql);
    Result<std::shared_ptr<ResultHandle>> r = run(c.sql);
    ASSERT_OK(r);
    EXPECT_EQ((*r)->Affected(), c.affected);
    (void)(*r)->Close();
  }
}

TEST_F(PgRunTest, ValuesAndArguments) {
  Result<std::shared_ptr<ResultHandle>> r =
      run("SELECT 9007199254740993::int8, 9007199254740991::int8, 'NaN'::float8, 'Infinity'::float8, "
          "'-Infinity'::float8, NULL::text, true, 1.25::float8, $1::text, $2::int8 + 1, $3::float8, $4::bool IS NULL",
          {}, {Value(std::string("a b")), Value(int64_t{41}), Value(1.5e-5), Value()});
  ASSERT_OK(r);
  auto rows = PgRows(**r);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<Value> want = {Value(std::string("9007199254740993")),
                             Value(int64_t{9007199254740991}),
                             Value(std::string("NaN")),
                             Value(std::string("Infinity")),
                             Value(std::string("-Infinity")),
                             Value(),
                             Value(true),
                             Value(1.25),
                             Value(std::string("a b")),
                             Value(int64_t{42}),
                             Value(1.5e-5),
                             Value(true)};
  EXPECT_EQ(rows[0], want);
  // Two statements in one run are refused by the server (one statement a run).
  Result<std::shared_ptr<ResultHandle>> two = run("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(PgCode(two.error()), "42601");
  // A server error carries its position.
  Result<std::shared_ptr<ResultHandle>> bad = run("SELECT nosuchcolumn FROM " + table_);
  ASSERT_FALSE(bad.has_value());
  const dbx::Error* rec = As<dbx::Error>(bad.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Code, "42703");
  EXPECT_EQ(rec->Position, 8);
}

TEST_F(PgRunTest, SpillsPastTheMemoryCap) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  RunOptions opts;
  opts.SpillDir = dir.path();
  int64_t progress_calls = 0, last = 0;
  opts.Progress = [&](int64_t n) {
    ++progress_calls;
    last = n;
  };
  Result<std::shared_ptr<ResultHandle>> r = run("SELECT generate_series(1, 100001)", opts);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->Rows(), 100001);
  EXPECT_FALSE((*r)->Capped());
  EXPECT_EQ(last, 100001);
  EXPECT_EQ(progress_calls, 11);
  Result<dbx::Page> page = (*r)->Page(99999, 5, {});
  ASSERT_OK(page);
  ASSERT_EQ(page->Data[0].size(), 2u);
  EXPECT_EQ(page->Data[0][0], Value(int64_t{100000}));
  EXPECT_EQ(page->Data[0][1], Value(int64_t{100001}));
  (void)(*r)->Close();
}

TEST_F(PgRunTest, ReadOnlyRunsAndTimeouts) {
  RunOptions ro;
  ro.ReadOnlyTx = true;
  Result<std::shared_ptr<ResultHandle>> ins = run("INSERT INTO " + table_ + " VALUES (100)", ro);
  ASSERT_FALSE(ins.has_value());
  EXPECT_EQ(PgCode(ins.error()), "25006");
  EXPECT_EQ(PgScalar(*pg_.conn, "SELECT count(*) FROM " + table_), Value(int64_t{25}));
  // The pooled connections came back idle: a fresh write works.
  ASSERT_OK(run("INSERT INTO " + table_ + " VALUES (100)"));

  RunOptions slow;
  slow.Timeout = std::chrono::seconds(1);
  auto t0 = std::chrono::steady_clock::now();
  Result<std::shared_ptr<ResultHandle>> sleep = run("SELECT pg_sleep(10)", slow);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(sleep.has_value());
  EXPECT_EQ(PgCode(sleep.error()), "57014");
  EXPECT_LT(took, std::chrono::seconds(8));
  slow.ReadOnlyTx = true;
  sleep = run("SELECT pg_sleep(10)", slow);
  ASSERT_FALSE(sleep.has_value());
  EXPECT_EQ(PgCode(sleep.error()), "57014");

  // A statement that leaves a transaction open does not hand it to the next.
  ASSERT_OK(run("BEGIN"));
  Value open_tx;
  for (int i = 0; i < 50; ++i) {  // the closed connection's server process ends on its own time
    open_tx = PgScalar(*pg_.conn,
                       "SELECT count(*) FROM pg_stat_activity WHERE usename = current_user "
                       "AND state LIKE 'idle in transaction%'");
    if (open_tx == Value(int64_t{0})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(open_tx, Value(int64_t{0}));
}

TEST(PgEngine, PoolStaysWithinFourConnections) {
  KP_REQUIRE_PG();
  ConnConfig cfg = TcpConfig("owner");
  cfg.TLS.Mode = "disable";
  Result<testing::OpenedPg> pg = OpenPg(cfg, PasswordOf("owner"));
  ASSERT_OK(pg);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Result<std::shared_ptr<ResultHandle>> r =
          pg->conn->Pool().Run(Context(), Statement{"SELECT pg_sleep(0.2)", {}, ""}, RunOptions());
      if (!r) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pg->secret->asked.load(), 4);
}

}  // namespace
}  // namespace keplo::dbx::pg
