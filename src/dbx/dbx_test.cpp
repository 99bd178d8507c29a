#include "dbx/dbx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing.h"

namespace keplo::dbx {
namespace {

// A stand-in engine: its connection answers pings and nothing else.
class RegistryTestConn final : public Conn, public AgentOpener {
 public:
  keplo::Error Close() override { return {}; }
  Result<MetaNode> Introspect(const Context&, const IntrospectRequest&) override { return Fail(ErrNotSupported); }
  Result<std::unique_ptr<Session>> NewSession(const Context&, const SessionOptions&) override {
    return Fail(ErrNotSupported);
  }
  Result<ServerInfo> Ping(const Context&) override { return ServerInfo{.Product = "Double", .CanWrite = "no"}; }
  dbx::Pool& Pool() override { std::abort(); }
  Result<std::unique_ptr<AgentConn>> OpenAgent(const Context&) override { return Fail(ErrAgentUnsupported); }
};

class RegistryTestEngine final : public Engine {
 public:
  explicit RegistryTestEngine(std::string kind) : kind_(std::move(kind)) {}
  Caps Capabilities() const override { return CapsOf(kind_); }
  EngineKind Kind() const override { return kind_; }
  Result<std::unique_ptr<Conn>> Open(const Context&, const ConnConfig& cfg, SecretSource&, const DialFunc&) override {
    if (keplo::Error err = CheckStartup(sqlscan::Dialect::SQLite, cfg)) return Fail(err);
    return std::make_unique<RegistryTestConn>();
  }

 private:
  std::string kind_;
};

class RegistryTestSecrets final : public SecretSource {
 public:
  Result<std::string> Secret(const Context&, const SecretKind&) override { return std::string(); }
};

TEST(Registry, DoubleRegistersOpensAndPings) {
  // Registered once per process (the test may be repeated).
  static const keplo::Error registered =
      DefaultRegistry().Register("sqlite", std::make_shared<RegistryTestEngine>("sqlite"));
  ASSERT_OK(registered);
  Result<std::shared_ptr<Engine>> eng = DefaultRegistry().Get("sqlite");
  ASSERT_OK(eng);
  EXPECT_EQ((*eng)->Capabilities().ExplainFormats, std::vector<std::string>{"query-plan"});
  RegistryTestSecrets secrets;
  Result<std::unique_ptr<Conn>> conn = (*eng)->Open(Context(), ConnConfig{.Kind = "sqlite"}, secrets, nullptr);
  ASSERT_OK(conn);
  Result<ServerInfo> info = (*conn)->Ping(Context());
  ASSERT_OK(info);
  EXPECT_EQ(info->Product, "Double");
  // Optional interfaces are found by asking the connection.
  auto* opener = dynamic_cast<AgentOpener*>(conn->get());
  ASSERT_NE(opener, nullptr);
  EXPECT_TRUE(Is(opener->OpenAgent(Context()).error(), ErrAgentUnsupported));
  EXPECT_EQ(dynamic_cast<ScopedWriteChecker*>(conn->get()), nullptr);

  // A read-only configuration with a writing start-up statement is refused by Open.
  ConnConfig ro{.Kind = "sqlite", .ReadOnly = true, .StartupSQL = {"PRAGMA query_only = 0"}};
  Result<std::unique_ptr<Conn>> refused = (*eng)->Open(Context(), ro, secrets, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrReadOnly));
}

TEST(Registry, Failures) {
  Registry reg;
  ASSERT_OK(reg.Register("postgres", std::make_shared<RegistryTestEngine>("postgres")));
  struct Case {
    std::string kind;
    std::shared_ptr<Engine> engine;
    std::string want;
    bool unknown;
  };
  std::vector<Case> cases = {
      {"db2", std::make_shared<RegistryTestEngine>("db2"), "dbx: unknown engine: \"db2\"", true},
      {"Postgres", std::make_shared<RegistryTestEngine>("Postgres"), "dbx: unknown engine: \"Postgres\"", true},
      {"mysql", nullptr, "dbx: nil engine for mysql", false},
      {"mariadb", std::make_shared<RegistryTestEngine>("mysql"), "dbx: engine of kind \"mysql\" registered as \"mariadb\"",
       false},
      {"postgres", std::make_shared<RegistryTestEngine>("postgres"), "dbx: engine \"postgres\" registered twice", false},
  };
  for (const Case& c : cases) {
    keplo::Error err = reg.Register(c.kind, c.engine);
    EXPECT_EQ(err.message(), c.want) << c.kind;
    EXPECT_EQ(Is(err, ErrUnknownEngine), c.unknown) << c.kind;
  }
  // Known but never registered, and a kind with quotes that %q escapes.
  for (auto [kind, want] : std::vector<std::pair<std::string, std::string>>{
           {"oracle", "dbx: unknown engine: \"oracle\""}, {"a\"b\n", "dbx: unknown engine: \"a\\\"b\\n\""}}) {
    Result<std::shared_ptr<Engine>> got = reg.Get(kind);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    EXPECT_TRUE(Is(got.error(), ErrUnknownEngine));
  }
}

TEST(Registry, GetsWhileRegistering) {
  Registry reg;
  ASSERT_OK(reg.Register("postgres", std::make_shared<RegistryTestEngine>("postgres")));
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!reg.Get("postgres")) misses.fetch_add(1);
        (void)reg.Get("mysql");
      }
    });
  }
  for (std::string_view k : {"sqlite", "mysql", "mariadb", "mssql", "oracle", "clickhouse", "mongodb"}) {
    EXPECT_OK(reg.Register(k, std::make_shared<RegistryTestEngine>(std::string(k))));
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_OK(reg.Get("mongodb"));
}

TEST(CheckStartup, Table) {
  using sqlscan::Dialect;
  struct Case {
    Dialect dialect;
    bool read_only;
    std::vector<std::string> sql;
    int want;  // 0: passes
  };
  std::vector<Case> cases = {
      {Dialect::Postgres, false, {"SET ROLE admin", "DROP TABLE t"}, 0},
      {Dialect::Postgres, true, {"SET ROLE admin", "SELECT 1"}, 1},
      {Dialect::Postgres, true, {"SELECT 1", "select 1; update t set a = 1"}, 2},
      {Dialect::Postgres, true, {"SET search_path TO x"}, 0},
      {Dialect::Postgres, true, {"SELECT 'transaction_read_only'"}, 0},
      {Dialect::Postgres, true, {"SELECT 1", "set\n  LOCAL\trole x"}, 2},
      {Dialect::Postgres, true, {"SET SESSION AUTHORIZATION bob"}, 1},
      {Dialect::Postgres, true, {"set session characteristics as transaction read write"}, 1},
      {Dialect::Postgres, true, {"RESET ALL"}, 1},
      {Dialect::Postgres, true, {"DISCARD ALL"}, 1},
      {Dialect::Postgres, true, {"SET default_transaction_read_only = off"}, 1},
      {Dialect::Postgres, true, {"SET x.my_transaction_read_only_flag = 1"}, 0},
      {Dialect::MySQL, true, {"SET SESSION sql_mode = ''"}, 1},
      {Dialect::MySQL, true, {"SET NAMES utf8mb4", "SET tx_read_only = 0"}, 2},
      {Dialect::SQLite, true, {"PRAGMA query_only = 0"}, 1},
      {Dialect::Postgres, true, {"SELECT 1 -- set role admin"}, 0},
      {Dialect::Postgres, true, {"BEGIN READ WRITE"}, 1},
  };
  for (const Case& c : cases) {
    ConnConfig cfg{.ReadOnly = c.read_only, .StartupSQL = c.sql};
    keplo::Error err = CheckStartup(c.dialect, cfg);
    if (c.want == 0) {
      EXPECT_OK(err) << c.sql.back();
      continue;
    }
    ASSERT_TRUE(err) << c.sql.back();
    const StartupError* se = As<StartupError>(err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Index, c.want) << c.sql.back();
    EXPECT_EQ(err.message(), Sprintf("startup statement %d would write or change read-only on a read-only connection",
                                     c.want));
    EXPECT_TRUE(Is(err, ErrReadOnly));
  }
  // The refusal still compares equal to ErrReadOnly through a wrap.
  keplo::Error wrapped = Errorf("pg: open: %w", StartupErrorOf(2));
  EXPECT_TRUE(Is(wrapped, ErrReadOnly));
  EXPECT_EQ(As<StartupError>(wrapped)->Index, 2);
  EXPECT_FALSE(Is(wrapped, ErrClosed));
}

TEST(Contract, SharedTextsAndHelpers) {
  keplo::Error srv = ServerError({.Code = "42P01", .Message = "relation \"x\" does not exist", .Position = 15});
  EXPECT_EQ(srv.message(), "dbx: server error 42P01");
  ASSERT_NE(As<Error>(Errorf("run: %w", srv)), nullptr);
  EXPECT_EQ(As<Error>(srv)->Position, 15);
  EXPECT_EQ(Errorf("%w: a read-only run inside an open transaction", ErrNotSupported).message(),
            "dbx: not supported by this engine: a read-only run inside an open transaction");

  EXPECT_TRUE(Known("clickhouse"));
  EXPECT_FALSE(Known("ClickHouse"));
  EXPECT_FALSE(Known(""));
  EXPECT_EQ(CapsOf("oracle").ReadOnly, ReadOnlyLevel::ReadOnlyChecked);
  EXPECT_FALSE(CapsOf("clickhouse").Transactions);
  EXPECT_TRUE(CapsOf("opensearch").ExplainFormats.empty());
  EXPECT_EQ(CapsOf("nope"), Caps{});

  struct TLSCase {
    std::string mode, host, socket, want;
  };
  for (const TLSCase& c : std::vector<TLSCase>{{"", "", "", "prefer"},
                                               {"", "db.example.com", "", "verify-full"},
                                               {"", "db.example.com", "/run/pg.sock", "prefer"},
                                               {"", "/var/run/postgresql", "", "prefer"},
                                               {"", "LocalHost", "", "prefer"},
                                               {"", "127.3.0.1", "", "prefer"},
                                               {"", "::1", "", "prefer"},
                                               {"", "10.0.0.1", "", "verify-full"},
                                               {"require", "127.0.0.1", "", "require"}}) {
    EXPECT_EQ(DefaultTLSMode(c.mode, c.host, c.socket), c.want) << c.host;
  }

  EXPECT_TRUE(AgentSystemSchema("  Information_Schema \t"));
  EXPECT_TRUE(AgentSystemSchema("SYS"));
  EXPECT_FALSE(AgentSystemSchema("information"));
  for (std::string_view f : {"password", "DB_PASSWD", "apiKey", "api_key", "AccessKey", "client_secret", "otpseed",
                             "TOTP", "credentials", "my_pwd"}) {
    EXPECT_TRUE(SecretName(f)) << f;
  }
  for (std::string_view f : {"name", "pass", "api", "key", "user_id"}) EXPECT_FALSE(SecretName(f)) << f;
  EXPECT_EQ(SessionResetNotice().Code, "kp-session-reset");
}

}  // namespace
}  // namespace keplo::dbx
