// Saved database connections: the settings record kept as JSON in a
// connection row (DbConfig), the page's input record (DbConnectionInput),
// the rules that trim, check and complete an input per engine before it is
// tested or saved (normalizeDbInput), and the small shared rules (engines and
// their ports, local hosts, host keys, effective TLS mode, option deny lists,
// fingerprints, the engine-correction notice). Everything here is plain data
// work: no network, no store, no process.
//
// Refusals are coded page errors (apiError) with the code invalid_argument
// and a detail the page shows as it is.
//
// Thread-safety: pure functions over values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbx/dbx.h"

namespace keplo::core::databases {

// ---- Records -----------------------------------------------------------

struct DbTLS {
  std::string mode;  // "", "disable", "prefer", "require", "verify-ca", "verify-full"
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  friend bool operator==(const DbTLS&, const DbTLS&) = default;
};

struct DbTimeouts {
  int64_t connectSec = 0;
  int64_t statementSec = 0;
  int64_t idleSec = 0;
  friend bool operator==(const DbTimeouts&, const DbTimeouts&) = default;
};

struct DbSSH {
  bool enabled = false;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string auth;
  std::string keyFile;
  std::string proxyJump;
  friend bool operator==(const DbSSH&, const DbSSH&) = default;
};

// Free driver options, keys lower-case, in byte order of the keys.
using DbOptions = std::map<std::string, std::string>;

// The JSON settings of a saved connection (the row's ConfigJSON). Never
// holds a secret: only whether one was stored.
struct DbConfig {
  std::string host;
  int64_t port = 0;
  std::string socket;
  std::string file;
  std::string database;
  std::string schema;
  std::string user;
  std::string credentialSource;  // "stored", "ask", "command"
  std::string credentialCommand;
  bool hasPassword = false;
  DbTLS tls;
  DbTimeouts timeouts;
  std::vector<std::string> startupSql;
  DbOptions options;
  DbSSH ssh;
  bool hasSshSecret = false;
  int64_t secretGen = 0;
  friend bool operator==(const DbConfig&, const DbConfig&) = default;
};

// What the page sends to test or save a connection.
struct DbConnectionInput {
  std::string id;
  std::string name;
  std::string folder;
  std::string color;
  std::string engine;
  std::string environment;
  std::string host;
  int64_t port = 0;
  std::string socket;
  std::string file;
  std::string database;
  std::string schema;
  std::string user;
  std::string password;
  std::string credentialSource;
  std::string credentialCommand;
  bool readOnly = false;
  DbTLS tls;
  DbSSH ssh;
  DbTimeouts timeouts;
  std::vector<std::string> startupSql;
  DbOptions options;
  std::string sshSecret;
  std::optional<std::vector<std::string>> projects;  // absent: links stay as they are
  bool imported = false;
  friend bool operator==(const DbConnectionInput&, const DbConnectionInput&) = default;
};

// ---- JSON --------------------------------------------------------------

// The settings as stored: credentialSource, tls, timeouts and ssh always
// (with all their fields); hasPassword, hasSshSecret only when true;
// secretGen and port only when not 0; the other fields only when not empty.
// Keys in the record's field order.
std::string encodeDbConfig(const DbConfig& c);
// Reads a row's settings leniently: what cannot be decoded stays empty, and
// an empty credential source reads as "stored". Never fails.
DbConfig parseDbConfig(std::string_view json);
// The page's input record from its JSON (unknown keys ignored).
Result<DbConnectionInput> parseDbInput(std::string_view json);

// ---- Engines -----------------------------------------------------------

// Whether engine is one of the ten engine identifiers.
bool dbKnownEngine(std::string_view engine);
// "PostgreSQL", "SQL Server", ...; the engine itself when unknown.
std::string dbEngineName(std::string_view engine);
// The default port (5432 for an engine without one, SQLite).
int dbDefaultPort(std::string_view engine);
bool dbMySQLLike(std::string_view engine);
// The statement dialect of an engine's start-up SQL.
sqlscan::Dialect dbDialect(std::string_view engine);

// ---- Shared rules ------------------------------------------------------

// Empty, a path, "localhost" in any case, or a loopback address (brackets
// trimmed). Never resolves a name.
bool dbIsLocal(std::string_view host);
// "host:port" with the port 0 as 5432; an IPv6 host in brackets.
std::string dbHostKey(std::string_view host, int64_t port);
// The dial port: port itself when set; else the TLS port of ClickHouse
// (9440) and Oracle (2484) when they use TLS; else the engine's default.
int64_t dbPortTLS(std::string_view engine, int64_t port, std::string_view host, std::string_view tls_mode);
// Writes the TLS port into a ClickHouse or Oracle input that uses TLS and
// has none.
void dbSecurePort(DbConnectionInput& in);
// The TLS mode in force: "disable" for SQLite, the saved mode, "disable" for
// a local ClickHouse or Oracle, "prefer" for a socket or local host, else
// "verify-full".
std::string effectiveTLS(std::string_view engine, const DbConfig& c);
// Option keys no engine takes from the user (they would override a setting
// the application makes, or carry a secret).
bool dbDeniedOption(std::string_view key);
bool dbOptionDenied(std::string_view engine, std::string_view key);
// A fingerprint as 64 lower-case hex digits, and whether it is a SHA-256.
std::pair<std::string, bool> normalizeFingerprint(std::string_view text);
// "~" and "~/..." under HOME; the result absolute and lexically clean.
Result<std::string> expandPath(std::string_view path);
// Oracle's schema rule: a double-quoted name loses its quotes (a doubled
// quote inside becomes one); any other name is upper-cased.
std::string dbOracleSchema(std::string_view name);
// "Orders: the server is MariaDB 10.11 — saved as MariaDB."
std::string dbEngineNotice(std::string_view name, std::string_view product, std::string_view version,
                           std::string_view engine);

// ---- Input checks ------------------------------------------------------

// The read-only check of a read-only input's start-up SQL.
Error validateDbStartup(const DbConnectionInput& in);
// Per-engine field rules (Oracle service name, SQL Server Browser).
Error validateDbEngineFields(const DbConnectionInput& in);

// Steps that belong to other features, with defaults that let an input pass:
// the credential command's check and the SSH settings' check.
struct DbInputHooks {
  // Checks the credential command; the default is
  // normalizeCredentialCommand (credcmd.h).
  std::function<Error(DbConnectionInput&)> credentialCommand;
  // Checks and completes the SSH settings; the default is normalizeDbSSH
  // (open.h).
  std::function<Error(DbConnectionInput&)> ssh;
};

struct NormalizedDbInput {
  DbConnectionInput input;
  DbConfig config;
};
// Trims, checks and completes in per engine; the first refusal is an
// invalid_argument page error with its detail.
Result<NormalizedDbInput> normalizeDbInput(DbConnectionInput in, const DbInputHooks& hooks = {});

// ---- Engine settings ---------------------------------------------------

// The engine contract's settings of a connection: ports, TLS with pin,
// time-outs (15 s connect by default), start-up SQL only when asked for,
// options copied.
dbx::ConnConfig engineConfig(std::string_view id, std::string_view engine, bool read_only, bool with_startup,
                             const DbConfig& c, std::string_view pin);

}  // namespace keplo::core::databases
