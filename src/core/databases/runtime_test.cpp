// The live connection runtime over a real store file with fake engines: one
// open per connection however many callers, retry after a forget, failed
// opens, the engine correction of MySQL-family servers, console sessions
// and their reset flag, error codes and ids.
#include "core/databases/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/testing.h"
#include "core/databases/service.h"
#include "core/pageerr/errors.h"
#include "dbx/pg/pg.h"
#include "dbx/servers_testing.h"
#include "store/store.h"

namespace keplo::core::databases {
namespace {

class RtSession final : public dbx::Session {
 public:
  Error Cancel(const Context&) override { return {}; }
  Error Close() override {
    closed = true;
    return {};
  }
  Error Commit(const Context&) override { return {}; }
  Error Rollback(const Context&) override { return {}; }
  Result<std::shared_ptr<dbx::ResultHandle>> Run(const Context&, const dbx::Statement&,
                                                 const dbx::RunOptions&) override {
    return Fail(dbx::ErrNotSupported);
  }
  dbx::TxState Tx() const override {
    std::lock_guard lk(mu);
    return tx;
  }
  mutable std::mutex mu;
  dbx::TxState tx;
  std::atomic<bool> closed{false};
};

class RtPool final : public dbx::Pool {
 public:
  Result<std::shared_ptr<dbx::ResultHandle>> Run(const Context&, const dbx::Statement&,
                                                 const dbx::RunOptions&) override {
    return Fail(dbx::ErrNotSupported);
  }
  int Size() const override { return 2; }
};

struct RtLog {
  std::mutex mu;
  std::vector<dbx::ConnConfig> opens;
  std::vector<dbx::SessionOptions> sessions;
  std::vector<RtSession*> made;
  int closes = 0;
};

class RtConn final : public dbx::Conn {
 public:
  RtConn(RtLog* log, std::function<Result<dbx::ServerInfo>()> ping) : log_(log), ping_(std::move(ping)) {}
  Error Close() override {
    std::lock_guard lk(log_->mu);
    ++log_->closes;
    return {};
  }
  Result<dbx::MetaNode> Introspect(const Context&, const dbx::IntrospectRequest&) override {
    return Fail(dbx::ErrNotSupported);
  }
  Result<std::unique_ptr<dbx::Session>> NewSession(const Context&, const dbx::SessionOptions& o) override {
    auto s = std::make_unique<RtSession>();
    std::lock_guard lk(log_->mu);
    log_->sessions.push_back(o);
    log_->made.push_back(s.get());
    return std::unique_ptr<dbx::Session>(std::move(s));
  }
  Result<dbx::ServerInfo> Ping(const Context&) override { return ping_ ? ping_() : dbx::ServerInfo{}; }
  dbx::Pool& Pool() override { return pool_; }

 private:
  RtLog* log_;
  std::function<Result<dbx::ServerInfo>()> ping_;
  RtPool pool_;
};

class RtEngine final : public dbx::Engine {
 public:
  explicit RtEngine(std::string kind) : kind_(std::move(kind)) {}
  dbx::Caps Capabilities() const override { return {}; }
  dbx::EngineKind Kind() const override { return kind_; }
  Result<std::unique_ptr<dbx::Conn>> Open(const Context&, const dbx::ConnConfig& cfg, dbx::SecretSource&,
                                          const dbx::DialFunc&) override {
    {
      std::unique_lock lk(gateMu);
      entered = true;
      gateCv.notify_all();
      gateCv.wait(lk, [&] { return open; });
    }
    {
      std::lock_guard lk(log.mu);
      log.opens.push_back(cfg);
    }
    if (refuse) return Fail(dbx::ServerError(dbx::Error{"28P01", "password authentication failed", "", 0}));
    return std::unique_ptr<dbx::Conn>(std::make_unique<RtConn>(&log, ping));
  }
  void hold() {
    std::lock_guard lk(gateMu);
    open = false;
    entered = false;
  }
  void waitEntered() {
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [&] { return entered; });
  }
  void letGo() {
    std::lock_guard lk(gateMu);
    open = true;
    gateCv.notify_all();
  }
  size_t opens() {
    std::lock_guard lk(log.mu);
    return log.opens.size();
  }

  RtLog log;
  std::function<Result<dbx::ServerInfo>()> ping;
  std::atomic<bool> refuse{false};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = true;
  bool entered = false;

 private:
  std::string kind_;
};

class DbRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> st = store::Open(Context(), dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    auto opts = std::make_shared<DatabaseOptions>();
    opts->Engines["postgres"] = realPg_ ? dbx::pg::NewEngine() : pg_;
    opts->Engines["mysql"] = my_;
    opts->Engines["sqlite"] = lite_;
    svc_ = std::make_unique<Service>(Neighbours{
        .flag = {},
        .trusted = {},
        .vault = nullptr,
        .sshVault = nullptr,
        .log = {},
        .connections = [this](const Context& ctx) { return st_->Databases.ListConnections(ctx); },
        .connection = [this](const Context& ctx, std::string_view id) { return st_->Databases.GetConnection(ctx, id); },
        .agentGrants = [this](const Context& ctx) { return st_->Databases.AgentGrants(ctx); },
        .emit = [this](std::string_view name, std::string json) { record(name, std::move(json)); },
    });
    rt_ = std::make_unique<Runtime>(*svc_, RuntimeDeps{
                                               .options = opts,
                                               .settings = [](const Context&) {
                                                 contract::DbSettings s;
                                                 s.idleDisconnectMin = 7;
                                                 s.statementTimeoutSec = 42;
                                                 return s;
                                               },
                                               .putConnection = [this](const Context& ctx, const store::DbConnection& row)
                                                   -> Error {
                                                 Result<store::DbConnection> put = st_->Databases.PutConnection(ctx, row);
                                                 return put ? Error() : put.error();
                                               },
                                               .fingerprint = {},
                                               .log = [this](std::string_view line) {
                                                 std::lock_guard lk(mu_);
                                                 logs_.emplace_back(line);
                                               },
                                               .emit = [this](std::string_view name,
                                                              std::string json) { record(name, std::move(json)); },
                                               .registry = &registry_,
                                           });
  }

  void record(std::string_view name, std::string json) {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(name), std::move(json));
  }
  std::vector<std::string> events(std::string_view name) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [n, j] : events_) {
      if (n == name) out.push_back(j);
    }
    return out;
  }

  void save(std::string id, std::string engine, DbConfig c, std::string name = "Orders") {
    store::DbConnection row;
    row.ID = std::move(id);
    row.Name = std::move(name);
    row.Engine = std::move(engine);
    row.ConfigJSON = encodeDbConfig(c);
    ASSERT_OK(st_->Databases.PutConnection(Context(), row));
  }
  static DbConfig server(std::string host) {
    DbConfig c;
    c.host = std::move(host);
    c.credentialSource = "stored";
    return c;
  }

  bool realPg_ = false;
  ScopedTempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<RtEngine> pg_ = std::make_shared<RtEngine>("postgres");
  std::shared_ptr<RtEngine> my_ = std::make_shared<RtEngine>("mysql");
  std::shared_ptr<RtEngine> lite_ = std::make_shared<RtEngine>("sqlite");
  dbx::Registry registry_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Runtime> rt_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> logs_;
};

TEST_F(DbRuntimeTest, ManyCallersOpenOnceAndAForgetMakesWaitersRetry) {
  save("c1", "postgres", server("db1"));
  pg_->hold();
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<DbLive>> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      Result<std::shared_ptr<DbLive>> live = rt_->getLive(Context(), "c1");
      if (live) got[i] = *live;
    });
  }
  pg_->waitEntered();
  pg_->letGo();
  for (auto& t : ts) t.join();
  EXPECT_EQ(pg_->opens(), 1u);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(events("db:link").size(), 1u);
  EXPECT_EQ(events("db:link")[0], R"({"connectionId":"c1","connected":true,"reason":"connect"})");
  ASSERT_TRUE(got[0]->conn);
  EXPECT_EQ(got[0]->queue->freeSlots(), 2);
  EXPECT_EQ(got[0]->idle, std::chrono::minutes(7));

  // A caller waiting on the open lock of a record that is forgotten starts
  // again and opens a fresh record with the new settings.
  rt_->dbForget("c1", false);
  EXPECT_EQ(pg_->log.closes, 1);
  pg_->hold();
  std::shared_ptr<DbLive> first, second;
  std::thread a([&] { first = *rt_->getLive(Context(), "c1"); });
  pg_->waitEntered();
  std::shared_ptr<DbLive> old = rt_->peekLive("c1");
  std::thread b([&] { second = *rt_->getLive(Context(), "c1"); });
  // b holds the old record once its count rises past the map, a and us.
  while (old.use_count() < 4) std::this_thread::yield();
  std::thread forget([&] { rt_->dbForget("c1", false); });
  while (rt_->peekLive("c1") == old) std::this_thread::yield();
  save("c1", "postgres", server("db2"));
  pg_->hold();
  pg_->letGo();
  pg_->waitEntered();  // the retry's open
  pg_->letGo();
  a.join();
  b.join();
  forget.join();
  EXPECT_EQ(first, old);
  EXPECT_FALSE(old->conn);  // closed by the forget
  ASSERT_TRUE(second);
  EXPECT_NE(second, old);
  EXPECT_EQ(second, rt_->peekLive("c1"));
  EXPECT_EQ(second->cfg.Host, "db2");
}

TEST_F(DbRuntimeTest, FailedOpensAndRefusals) {
  save("c1", "postgres", server("db1"));
  pg_->refuse = true;
  Result<std::shared_ptr<DbLive>> live = rt_->getLive(Context(), "c1");
  ASSERT_FALSE(live);
  EXPECT_EQ(errCode(live.error()), "unavailable");
  std::shared_ptr<DbLive> rec = rt_->peekLive("c1");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->conn);
  EXPECT_EQ(rec->idle, Duration::zero());
  EXPECT_TRUE(events("db:link").empty());
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_TRUE(logs_[0].starts_with("databases: connect c1 failed (auth 28P01) in ")) << logs_[0];
    EXPECT_TRUE(logs_[0].ends_with("ms")) << logs_[0];
  }
  pg_->refuse = false;
  ASSERT_OK(rt_->getLive(Context(), "c1"));
  EXPECT_EQ(pg_->opens(), 2u);

  // "ask" without a typed password; SQLite never asks.
  DbConfig ask = server("db1");
  ask.credentialSource = "ask";
  save("c2", "postgres", ask);
  Result<std::shared_ptr<DbLive>> noPw = rt_->getLive(Context(), "c2");
  ASSERT_FALSE(noPw);
  EXPECT_EQ(noPw.error().message(),
            "unavailable: enter the password of this connection first: it asks for it every time");
  svc_->setAskedPassword("c2", "typed-secret");
  EXPECT_OK(rt_->getLive(Context(), "c2"));
  DbConfig lite;
  lite.file = dir_.Join("x.db");
  lite.credentialSource = "ask";
  save("c3", "sqlite", lite);
  EXPECT_OK(rt_->getLive(Context(), "c3"));

  // No engine for the kind; an unknown id.
  save("c4", "oracle", server("db1"));
  Result<std::shared_ptr<DbLive>> later = rt_->getLive(Context(), "c4");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "later_version: this database engine is supported in a later version");
  EXPECT_EQ(errCode(rt_->getLive(Context(), "nope").error()), "not_found");
  std::lock_guard lk(mu_);
  for (const std::string& l : logs_) EXPECT_EQ(l.find("typed-secret"), std::string::npos) << l;
}

TEST_F(DbRuntimeTest, MySQLFamilyEngineIsCorrectedFromTheServer) {
  save("m1", "mysql", server("db1"), "Shop");
  my_->ping = [] { return dbx::ServerInfo{.Product = "MariaDB", .Version = "10.11.6-MariaDB-log"}; };
  std::shared_ptr<DbLive> live = *rt_->getLive(Context(), "m1");
  EXPECT_EQ(st_->Databases.GetConnection(Context(), "m1")->Engine, "mariadb");
  EXPECT_EQ(live->engine, "mariadb");
  EXPECT_EQ(events("db:connections").size(), 1u);
  ASSERT_EQ(events("db:notice").size(), 1u);
  EXPECT_EQ(events("db:notice")[0],
            R"({"connectionId":"m1","text":")" + dbEngineNotice("Shop", "MariaDB", "10.11.6-MariaDB-log", "mariadb") +
                R"("})");
  {
    std::lock_guard lk(mu_);
    EXPECT_NE(std::find(logs_.begin(), logs_.end(), "databases: engine of m1 corrected=true"), logs_.end());
  }

  // Unknown products change nothing; a row edited meanwhile is not written.
  save("m2", "mysql", server("db1"));
  my_->ping = [] { return dbx::ServerInfo{.Product = "SingleStore"}; };
  ASSERT_OK(rt_->getLive(Context(), "m2"));
  EXPECT_EQ(st_->Databases.GetConnection(Context(), "m2")->Engine, "mysql");
  save("m3", "mysql", server("db1"));
  my_->ping = [this] {
    save("m3", "postgres", server("db1"));
    return dbx::ServerInfo{.Product = "MariaDB", .Version = "11.4"};
  };
  ASSERT_OK(rt_->getLive(Context(), "m3"));
  EXPECT_EQ(st_->Databases.GetConnection(Context(), "m3")->Engine, "postgres");
  EXPECT_EQ(events("db:notice").size(), 1u);
}

TEST_F(DbRuntimeTest, ConsoleSessionsResetAndClose) {
  save("c1", "postgres", server("db1"));
  std::shared_ptr<DbConsoleRT> con = rt_->dbConsoleRT("k1", "c1");
  EXPECT_EQ(rt_->dbConsoleRT("k1", "other"), con);
  EXPECT_EQ(con->connID, "c1");

  Result<Runtime::SessionOnce> s1 = rt_->dbSession(Context(), con, "app", "public");
  ASSERT_OK(s1);
  EXPECT_FALSE(s1->reset);
  ASSERT_EQ(pg_->log.sessions.size(), 1u);
  EXPECT_EQ(pg_->log.sessions[0].Label, "console");
  EXPECT_EQ(pg_->log.sessions[0].Database, "app");
  EXPECT_EQ(pg_->log.sessions[0].StatementTimeout, std::chrono::seconds(42));
  EXPECT_EQ(rt_->dbSession(Context(), con, "", "")->sess, s1->sess);  // kept, no new session
  EXPECT_EQ(pg_->log.sessions.size(), 1u);

  // An open transaction keeps the session unless forced.
  RtSession* fs = pg_->log.made[0];
  {
    std::lock_guard lk(fs->mu);
    fs->tx = dbx::TxState{.Open = true, .Failed = false, .Statements = 3, .Since = Time::FromUnix(1740821400, 0)};
  }
  DbTxView view = dbTx(s1->sess.get(), Time::FromUnix(1740821460, 0));
  EXPECT_EQ(view, (DbTxView{true, false, 3, "2025-03-01T09:30:00Z", "2025-03-01T09:31:00Z"}));
  EXPECT_EQ(dbTx(nullptr, Time()), DbTxView{});
  EXPECT_FALSE(rt_->dbCloseSession(con, false));
  EXPECT_FALSE(fs->closed);
  rt_->emitDbConsole(con, "tx-idle");
  ASSERT_EQ(events("db:console").size(), 1u);
  EXPECT_NE(events("db:console")[0].find(R"("statements":3)"), std::string::npos);
  EXPECT_NE(events("db:console")[0].find(R"("notice":"tx-idle")"), std::string::npos);
  EXPECT_TRUE(rt_->dbCloseSession(con, true));
  EXPECT_TRUE(fs->closed);
  EXPECT_FALSE(rt_->dbCloseSession(con, true));

  Result<Runtime::SessionOnce> s2 = rt_->dbSession(Context(), con, "", "");
  ASSERT_OK(s2);
  EXPECT_TRUE(s2->reset);
  rt_->dbCloseSession(con, false);  // idle: closes
  Result<Runtime::SessionOnce> s3 = rt_->dbSession(Context(), con, "", "");
  EXPECT_TRUE(s3->reset);
  EXPECT_FALSE(rt_->dbSession(Context(), con, "", "")->reset);

  // A forget with force closes the console's session and the connection.
  rt_->dbForget("c1", true);
  EXPECT_TRUE(pg_->log.made.back()->closed);
  EXPECT_EQ(pg_->log.closes, 1);
  EXPECT_FALSE(rt_->peekLive("c1"));
}

TEST_F(DbRuntimeTest, PooledRunsAndHolds) {
  save("c1", "postgres", server("db1"));
  std::shared_ptr<DbLive> live = *rt_->getLive(Context(), "c1");
  Time before = live->lastUse;
  int calls = 0;
  EXPECT_OK(rt_->dbPoolRun(Context(), *live, dbPrioAgent, [&](dbx::Conn&) {
    ++calls;
    EXPECT_EQ(live->queue->freeSlots(), 1);
    return Error();
  }));
  EXPECT_FALSE(live->agentUse.IsZero());
  Error failed = rt_->dbPoolRun(Context(), *live, dbPrioBackground, [&](dbx::Conn&) { return dbx::ErrNotSupported; });
  EXPECT_TRUE(Is(failed, dbx::ErrNotSupported));
  EXPECT_EQ(live->queue->freeSlots(), 2);
  EXPECT_FALSE(live->lastUse < before);

  std::function<void()> release = rt_->dbHold(live);
  EXPECT_EQ(live->busy, 1);
  release();
  release();  // once only
  EXPECT_EQ(live->busy, 0);

  // Work holding a forgotten record gets "dbx: closed".
  rt_->dbForget("c1", false);
  EXPECT_TRUE(Is(rt_->dbPoolRun(Context(), *live, 0, [&](dbx::Conn&) { return Error(); }), dbx::ErrClosed));
  EXPECT_EQ(calls, 1);
}

TEST_F(DbRuntimeTest, ConnectionTestRefusalsAreResults) {
  auto input = [](std::string engine) {
    DbConnectionInput in;
    in.name = "T";
    in.engine = std::move(engine);
    in.host = "db1";
    in.user = "app";
    return in;
  };
  struct Case {
    const char* name;
    DbConnectionInput in;
    std::string code, message;
  };
  DbConnectionInput missingFile = input("sqlite");
  missingFile.file = dir_.Join("nope.db");
  DbConnectionInput ask = input("postgres");
  ask.credentialSource = "ask";
  DbConnectionInput badTls = input("postgres");
  badTls.tls.mode = "Require";
  Case cases[] = {
      {"unknown engine", input("db2"), "invalid", "unknown database engine \"db2\""},
      {"bad TLS word", badTls, "invalid", "unknown TLS mode \"Require\""},
      {"missing SQLite file", missingFile, "not-found", "The database file does not exist."},
      {"asks without a password", ask, "password-required",
       "Enter the password: this connection asks for it every time."},
      {"engine of a later version", input("mariadb"), "unsupported",
       "This database engine is supported in a later version."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DbTestResult r = rt_->testDbConnection(Context(), k.in);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, k.code);
    EXPECT_EQ(r.message, k.message);
    EXPECT_EQ(r.canWrite, "unknown");
  }
  EXPECT_EQ(pg_->opens(), 0u);  // nothing was dialled

  // A typed password for "ask" dials; the test's connection is its own and closed.
  ask.password = "typed-secret";
  pg_->ping = [] { return dbx::ServerInfo{.Product = "PostgreSQL", .Version = "16.4", .User = "app", .CanWrite = "yes"}; };
  DbTestResult ok = rt_->testDbConnection(Context(), ask);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.product, "PostgreSQL");
  EXPECT_EQ(ok.canWrite, "yes");
  EXPECT_EQ(pg_->log.closes, 1);
  EXPECT_FALSE(rt_->peekLive(""));
  std::lock_guard lk(mu_);
  ASSERT_FALSE(logs_.empty());
  EXPECT_TRUE(logs_.back().starts_with("databases: test new ok in ")) << logs_.back();
  for (const std::string& l : logs_) EXPECT_EQ(l.find("typed-secret"), std::string::npos) << l;
}

class DbRuntimePgTest : public DbRuntimeTest {
 protected:
  DbRuntimePgTest() { realPg_ = true; }
};

TEST_F(DbRuntimePgTest, RealPostgreSQLEndToEnd) {
  KP_REQUIRE_SERVER("KP_PG_PORT");
  const auto& s = dbx::testing::ServerState();
  DbConfig c;
  c.host = "127.0.0.1";
  c.port = s.IntOf("KP_PG_PORT");
  c.database = s.Get("KP_PG_DB");
  c.user = s.Get("KP_PG_OWNER");
  c.credentialSource = "ask";
  save("pg", "postgres", c);
  svc_->setAskedPassword("pg", s.Get("KP_PG_OWNERPW"));

  std::shared_ptr<DbLive> live = *rt_->getLive(Context(), "pg");
  EXPECT_EQ(events("db:link").size(), 1u);
  EXPECT_EQ(live->queue->freeSlots(), live->conn->Pool().Size());
  for (int prio : {dbPrioInteractive, dbPrioCompletion, dbPrioBackground, dbPrioAgent}) {
    EXPECT_OK(rt_->dbPoolRun(Context(), *live, prio, [](dbx::Conn& conn) -> Error {
      Result<std::shared_ptr<dbx::ResultHandle>> r = conn.Pool().Run(Context(), dbx::Statement{"SELECT 1"}, {});
      return r ? Error() : r.error();
    }));
  }
  ASSERT_OK(rt_->getLive(Context(), "pg"));
  EXPECT_EQ(events("db:link").size(), 1u);  // already open: no second event

  std::shared_ptr<DbConsoleRT> con = rt_->dbConsoleRT("k1", "pg");
  Result<Runtime::SessionOnce> sess = rt_->dbSession(Context(), con, "", "");
  ASSERT_OK(sess);
  Result<std::shared_ptr<dbx::ResultHandle>> name =
      sess->sess->Run(Context(), dbx::Statement{"SELECT current_setting('application_name')"}, {});
  ASSERT_OK(name);
  Result<dbx::Page> page = (*name)->Page(0, 1, {0});
  ASSERT_OK(page);
  EXPECT_EQ(std::get<std::string>(page->Data.at(0).at(0)), "Keplo console");

  ASSERT_OK(sess->sess->Run(Context(), dbx::Statement{"BEGIN"}, {}));
  rt_->dbForget("pg", false);  // the open transaction keeps its session
  EXPECT_TRUE(sess->sess->Tx().Open);
  EXPECT_FALSE(live->conn);
  rt_->dbForget("pg", true);
  EXPECT_TRUE(Is(sess->sess->Run(Context(), dbx::Statement{"SELECT 1"}, {}).error(), dbx::ErrClosed));
  Result<Runtime::SessionOnce> again = rt_->dbSession(Context(), con, "", "");
  ASSERT_OK(again);
  EXPECT_TRUE(again->reset);
  EXPECT_NE(rt_->peekLive("pg"), live);
}

TEST_F(DbRuntimePgTest, ConnectionTestOnRealPostgreSQL) {
  KP_REQUIRE_SERVER("KP_PG_PORT");
  const auto& s = dbx::testing::ServerState();
  DbConnectionInput in;
  in.name = "Orders";
  in.engine = "postgres";
  in.host = "127.0.0.1";
  in.port = s.IntOf("KP_PG_PORT");
  in.database = s.Get("KP_PG_DB");
  in.user = s.Get("KP_PG_OWNER");
  in.password = s.Get("KP_PG_OWNERPW");
  DbTestResult ok = rt_->testDbConnection(Context(), in);
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.product, "PostgreSQL");
  EXPECT_EQ(ok.user, s.Get("KP_PG_OWNER"));
  EXPECT_TRUE(encodeDbTestResult(ok).starts_with(R"({"ok":true,"product":"PostgreSQL",)"));

  // A saved "ask" connection: its id brings the password typed this run.
  DbConfig c;
  c.host = in.host;
  c.port = in.port;
  c.database = in.database;
  c.user = in.user;
  c.credentialSource = "ask";
  save("pg", "postgres", c);
  svc_->setAskedPassword("pg", in.password);
  in.id = "pg";
  in.password.clear();
  in.credentialSource = "ask";
  EXPECT_TRUE(rt_->testDbConnection(Context(), in).ok);

  in.id.clear();
  in.password = "wrong-secret";
  DbTestResult bad = rt_->testDbConnection(Context(), in);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.errorCode, "auth");
  EXPECT_EQ(bad.serverCode, "28P01");
  std::lock_guard lk(mu_);
  EXPECT_TRUE(logs_.back().starts_with("databases: test new failed (auth 28P01) password=true in ")) << logs_.back();
  for (const std::string& l : logs_) EXPECT_EQ(l.find(s.Get("KP_PG_OWNERPW")), std::string::npos) << l;
}

TEST(DbRuntimeHelpers, ErrorCodesAndIds) {
  struct Case {
    Error err;
    std::string code;
  } cases[] = {
      {Error(), "ok"},
      {Errorf("run: %w", dbx::ServerError(dbx::Error{"42P01", "no table", "", 0})), "42P01"},
      {Errorf("wait: %w", ErrCanceled), "cancelled"},
      {ErrDeadlineExceeded, "timeout"},
      {dbx::ErrClosed, "closed"},
      {dbx::ErrNotSupported, "unsupported"},
      {Error::New("boom"), "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbErrCode(c.err), c.code) << c.err.message();
  std::string a = newDbID(), b = newDbID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace keplo::core::databases
