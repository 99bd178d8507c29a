// The PostgreSQL adapter's tests run against a real server: a throwaway
// cluster started by tests/servers/up.sh in a temporary folder when the test
// program starts (or the one KP_DBTEST_ENV describes), stopped when it ends.
// Without the server binaries the server tests skip, or fail when CI is set.
//
// The program first isolates itself from the machine: HOME points at an
// empty folder (no ~/.pgpass, ~/.postgresql), every PG* variable is removed;
// SIGPIPE is ignored, as in keplo.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "base/testing.h"
#include "dbx/servers_testing.h"
#include "dbx/dbx.h"
#include "dbx/pg/pg.h"
#include "dbx/resultbuf/resultbuf.h"

extern char** environ;

namespace keplo::dbx::pg::testing {

using PgServerInfo = ::keplo::dbx::testing::ServerInfo;
inline PgServerInfo& PgServerState() { return ::keplo::dbx::testing::ServerState(); }

// Skips (or fails on CI) a test that needs the server.
#define KP_REQUIRE_PG()                                                      \
  do {                                                                       \
    const auto& pg_state = ::keplo::dbx::pg::testing::PgServerState();       \
    if (!pg_state.started) {                                                 \
      if (std::getenv("CI")) FAIL() << "no PostgreSQL server: " << pg_state.why; \
      GTEST_SKIP() << "no PostgreSQL server: " << pg_state.why;              \
    }                                                                        \
  } while (0)

class FixedSecret final : public SecretSource {
 public:
  explicit FixedSecret(std::string pw) : pw_(std::move(pw)) {}
  Result<std::string> Secret(const Context&, const SecretKind& kind) override {
    ++asked;
    return kind == "password" ? pw_ : std::string();
  }
  std::atomic<int> asked{0};

 private:
  std::string pw_;
};

// A TCP configuration of the test server for role ("owner", "reader",
// "super") in the test database.
inline ConnConfig TcpConfig(const std::string& role = "owner") {
  const PgServerInfo& s = PgServerState();
  ConnConfig cfg;
  cfg.ID = "test";
  cfg.Kind = "postgres";
  cfg.Host = "127.0.0.1";
  cfg.Port = s.Port();
  cfg.Database = s.Get("KP_PG_DB");
  cfg.User = role == "super" ? s.Get("KP_PG_SUPER") : role == "reader" ? s.Get("KP_PG_READER") : s.Get("KP_PG_OWNER");
  return cfg;
}

inline std::string PasswordOf(const std::string& role) {
  const PgServerInfo& s = PgServerState();
  return role == "super" ? s.Get("KP_PG_SUPERPW") : role == "reader" ? s.Get("KP_PG_READERPW") : s.Get("KP_PG_OWNERPW");
}

// The superuser over the Unix socket (trusted, no password).
inline ConnConfig SocketConfig() {
  const PgServerInfo& s = PgServerState();
  ConnConfig cfg;
  cfg.ID = "test-socket";
  cfg.Kind = "postgres";
  cfg.Socket = s.Get("KP_PG_SOCKDIR");
  cfg.Port = s.Port();
  cfg.Database = s.Get("KP_PG_DB");
  cfg.User = s.Get("KP_PG_SUPER");
  return cfg;
}

struct OpenedPg {
  std::unique_ptr<FixedSecret> secret;
  std::unique_ptr<Conn> conn;
};

inline Result<OpenedPg> OpenPg(const ConnConfig& cfg, const std::string& password) {
  OpenedPg out;
  out.secret = std::make_unique<FixedSecret>(password);
  Result<std::unique_ptr<Conn>> c = NewEngine()->Open(Context(), cfg, *out.secret, {});
  if (!c) return Fail(c.error());
  out.conn = std::move(*c);
  return out;
}

// All rows of a result's first page (up to 1000).
inline std::vector<std::vector<Value>> PgRows(const ResultHandle& res) {
  Result<dbx::Page> page = res.Page(0, 1000, {});
  std::vector<std::vector<Value>> rows;
  if (!page) return rows;
  size_t n = page->Data.empty() ? 0 : page->Data[0].size();
  for (size_t r = 0; r < n; ++r) {
    std::vector<Value> row;
    for (const auto& col : page->Data) row.push_back(col[r]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The single value of a one-row, one-column query on pool, or monostate.
inline Value PgScalar(Conn& conn, const std::string& sql) {
  Result<std::shared_ptr<ResultHandle>> r = conn.Pool().Run(Context(), Statement{sql, {}, ""}, RunOptions());
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().message();
    return Value();
  }
  auto rows = PgRows(**r);
  (void)(*r)->Close();
  return rows.empty() || rows[0].empty() ? Value() : rows[0][0];
}

inline std::string PgCode(const keplo::Error& err) {
  const dbx::Error* rec = As<dbx::Error>(err);
  return rec ? rec->Code : "";
}

// A name with a random suffix, so tests may share the server.
inline std::string PgUniqueName(const std::string& base) {
  static std::atomic<int> n{0};
  std::random_device rd;
  return base + "_" + std::to_string(rd() % 100000) + "_" + std::to_string(n++);
}

}  // namespace keplo::dbx::pg::testing
