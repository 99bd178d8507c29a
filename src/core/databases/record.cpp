#include "core/databases/record.h"

#include "core/databases/open.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/netaddr.h"
#include "core/databases/credcmd.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/pageerr/errors.h"

namespace keplo::core::databases {

namespace {

using ojson = nlohmann::ordered_json;

struct DbEngineRow {
  std::string_view id, name;
  int port, tls_port;
};
constexpr DbEngineRow kDbEngines[] = {
    {"postgres", "PostgreSQL", 5432, 5432},  {"mysql", "MySQL", 3306, 3306},
    {"mariadb", "MariaDB", 3306, 3306},      {"sqlite", "SQLite", 0, 0},
    {"mssql", "SQL Server", 1433, 1433},     {"oracle", "Oracle", 1521, 2484},
    {"clickhouse", "ClickHouse", 9000, 9440}, {"mongodb", "MongoDB", 27017, 27017},
    {"elasticsearch", "Elasticsearch", 9200, 9200}, {"opensearch", "OpenSearch", 9200, 9200},
};

const DbEngineRow* dbEngineRow(std::string_view engine) {
  for (const DbEngineRow& r : kDbEngines) {
    if (r.id == engine) return &r;
  }
  return nullptr;
}

Error dbInvalid(std::string detail) { return apiError(contract::code::kInvalidArgument, std::move(detail)); }

// Lenient readers: a wrong type reads as the zero value.
std::string dbStr(const ojson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t dbInt(const ojson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}
bool dbBool(const ojson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
const ojson& dbObj(const ojson& j, const char* key) {
  static const ojson empty = ojson::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}
std::vector<std::string> dbStrList(const ojson& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const ojson& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}
DbOptions dbOptionMap(const ojson& j, const char* key) {
  DbOptions out;
  const ojson& o = dbObj(j, key);
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}
DbTLS dbReadTLS(const ojson& o) { return DbTLS{dbStr(o, "mode"), dbStr(o, "caFile"), dbStr(o, "certFile"), dbStr(o, "keyFile")}; }
DbTimeouts dbReadTimeouts(const ojson& o) {
  return DbTimeouts{dbInt(o, "connectSec"), dbInt(o, "statementSec"), dbInt(o, "idleSec")};
}
DbSSH dbReadSSH(const ojson& o) {
  return DbSSH{dbBool(o, "enabled"), dbStr(o, "host"), dbInt(o, "port"), dbStr(o, "user"),
               dbStr(o, "auth"),     dbStr(o, "keyFile"), dbStr(o, "proxyJump")};
}

// The texts of a %q detail: Go's strconv.Quote.
std::string dbQ(std::string_view s) { return Quote(s); }

std::string dbTrim(std::string_view s) { return std::string(TrimSpace(s)); }

// The first n code points of s (an invalid byte counts as one).
std::string dbCutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += std::max<size_t>(1, DecodeRune(s.substr(i)).width);
  return std::string(s.substr(0, i));
}

constexpr std::string_view kDbDeniedAll[] = {
    "host",       "mode",         "port",        "user",          "dbname",       "socket",
    "sslcrl",     "sslkey",       "options",     "service",       "sslcert",      "sslmode",
    "hostaddr",   "passfile",     "password",    "autocommit",    "servicefile",  "sql_log_bin",
    "sslpassword", "sslrootcert", "tx_read_only", "allowallfiles", "multistatements", "allowoldpasswords",
    "interpolateparams", "max_execution_time", "max_statement_time", "target_session_attrs",
    "transaction_read_only", "allowcleartextpasswords"};
constexpr std::string_view kDbDeniedDriver[] = {
    "key",        "pwd",          "ssl",         "tls",          "uid",           "cert",
    "tlsca",      "cacert",       "cafile",      "secure",       "ssl_ca",        "tlskey",
    "userid",     "encrypt",      "keyfile",     "profile",      "ssl_key",       "user_id",
    "tlscert",    "tlsmode",      "readonly",    "ssl_cert",     "username",      "certfile",
    "database",   "allow_ddl",    "ssl_verify",  "tls_config",   "skip_verify",   "databasename",
    "initial_catalog", "wallet_location", "wallet_password", "settings_profile", "applicationintent",
    "servercertificate", "multisubnetfailover", "hostnameincertificate", "trustservercertificate",
    "allow_introspection_functions"};

}  // namespace

// ---- JSON --------------------------------------------------------------

std::string encodeDbConfig(const DbConfig& c) {
  ojson j = ojson::object();
  if (!c.host.empty()) j["host"] = c.host;
  if (c.port != 0) j["port"] = c.port;
  if (!c.socket.empty()) j["socket"] = c.socket;
  if (!c.file.empty()) j["file"] = c.file;
  if (!c.database.empty()) j["database"] = c.database;
  if (!c.schema.empty()) j["schema"] = c.schema;
  if (!c.user.empty()) j["user"] = c.user;
  j["credentialSource"] = c.credentialSource;
  if (!c.credentialCommand.empty()) j["credentialCommand"] = c.credentialCommand;
  if (c.hasPassword) j["hasPassword"] = true;
  j["tls"] = ojson{{"mode", c.tls.mode}, {"caFile", c.tls.caFile}, {"certFile", c.tls.certFile}, {"keyFile", c.tls.keyFile}};
  j["timeouts"] = ojson{{"connectSec", c.timeouts.connectSec},
                        {"statementSec", c.timeouts.statementSec},
                        {"idleSec", c.timeouts.idleSec}};
  if (!c.startupSql.empty()) j["startupSql"] = c.startupSql;
  if (!c.options.empty()) {
    ojson o = ojson::object();
    for (const auto& [k, v] : c.options) o[k] = v;
    j["options"] = o;
  }
  j["ssh"] = ojson{{"enabled", c.ssh.enabled}, {"host", c.ssh.host},       {"port", c.ssh.port},
                   {"user", c.ssh.user},       {"auth", c.ssh.auth},       {"keyFile", c.ssh.keyFile},
                   {"proxyJump", c.ssh.proxyJump}};
  if (c.hasSshSecret) j["hasSshSecret"] = true;
  if (c.secretGen != 0) j["secretGen"] = c.secretGen;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DbConfig parseDbConfig(std::string_view json) {
  DbConfig c;
  ojson j = ojson::parse(json, nullptr, false);
  if (j.is_object()) {
    c.host = dbStr(j, "host");
    c.port = dbInt(j, "port");
    c.socket = dbStr(j, "socket");
    c.file = dbStr(j, "file");
    c.database = dbStr(j, "database");
    c.schema = dbStr(j, "schema");
    c.user = dbStr(j, "user");
    c.credentialSource = dbStr(j, "credentialSource");
    c.credentialCommand = dbStr(j, "credentialCommand");
    c.hasPassword = dbBool(j, "hasPassword");
    c.tls = dbReadTLS(dbObj(j, "tls"));
    c.timeouts = dbReadTimeouts(dbObj(j, "timeouts"));
    c.startupSql = dbStrList(j, "startupSql");
    c.options = dbOptionMap(j, "options");
    c.ssh = dbReadSSH(dbObj(j, "ssh"));
    c.hasSshSecret = dbBool(j, "hasSshSecret");
    c.secretGen = dbInt(j, "secretGen");
  }
  if (c.credentialSource.empty()) c.credentialSource = "stored";
  return c;
}

Result<DbConnectionInput> parseDbInput(std::string_view json) {
  ojson j = ojson::parse(json, nullptr, false);
  if (!j.is_object()) return Fail(dbInvalid("the connection is not a JSON object"));
  DbConnectionInput in;
  in.id = dbStr(j, "id");
  in.name = dbStr(j, "name");
  in.folder = dbStr(j, "folder");
  in.color = dbStr(j, "color");
  in.engine = dbStr(j, "engine");
  in.environment = dbStr(j, "environment");
  in.host = dbStr(j, "host");
  in.port = dbInt(j, "port");
  in.socket = dbStr(j, "socket");
  in.file = dbStr(j, "file");
  in.database = dbStr(j, "database");
  in.schema = dbStr(j, "schema");
  in.user = dbStr(j, "user");
  in.password = dbStr(j, "password");
  in.credentialSource = dbStr(j, "credentialSource");
  in.credentialCommand = dbStr(j, "credentialCommand");
  in.readOnly = dbBool(j, "readOnly");
  in.tls = dbReadTLS(dbObj(j, "tls"));
  in.ssh = dbReadSSH(dbObj(j, "ssh"));
  in.timeouts = dbReadTimeouts(dbObj(j, "timeouts"));
  in.startupSql = dbStrList(j, "startupSql");
  in.options = dbOptionMap(j, "options");
  in.sshSecret = dbStr(j, "sshSecret");
  if (auto it = j.find("projects"); it != j.end() && it->is_array()) in.projects = dbStrList(j, "projects");
  in.imported = dbBool(j, "imported");
  return in;
}

// ---- Engines -----------------------------------------------------------

bool dbKnownEngine(std::string_view engine) { return dbEngineRow(engine) != nullptr; }

std::string dbEngineName(std::string_view engine) {
  const DbEngineRow* r = dbEngineRow(engine);
  return std::string(r ? r->name : engine);
}

int dbDefaultPort(std::string_view engine) {
  const DbEngineRow* r = dbEngineRow(engine);
  return r && r->port ? r->port : 5432;
}

bool dbMySQLLike(std::string_view engine) { return engine == "mysql" || engine == "mariadb"; }

sqlscan::Dialect dbDialect(std::string_view engine) {
  if (engine == "postgres") return sqlscan::Dialect::Postgres;
  if (engine == "mysql") return sqlscan::Dialect::MySQL;
  if (engine == "mariadb") return sqlscan::Dialect::MariaDB;
  if (engine == "sqlite") return sqlscan::Dialect::SQLite;
  return sqlscan::Dialect::Generic;
}

// ---- Shared rules ------------------------------------------------------

bool dbIsLocal(std::string_view host) {
  if (host.empty() || host.front() == '/') return true;
  if (ToLowerASCII(host) == "localhost") return true;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return IsLoopbackIP(host);
}

std::string dbHostKey(std::string_view host, int64_t port) {
  if (port == 0) port = 5432;
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

namespace {
bool dbUsesTLSPort(std::string_view engine, std::string_view host, std::string_view mode) {
  if (engine != "clickhouse" && engine != "oracle") return false;
  if (!mode.empty()) return mode != "disable";
  return !dbIsLocal(host);
}
}  // namespace

int64_t dbPortTLS(std::string_view engine, int64_t port, std::string_view host, std::string_view tls_mode) {
  if (port != 0) return port;
  if (dbUsesTLSPort(engine, host, tls_mode)) return engine == "clickhouse" ? 9440 : 2484;
  return dbDefaultPort(engine);
}

void dbSecurePort(DbConnectionInput& in) {
  if (in.port == 0 && dbUsesTLSPort(in.engine, in.host, in.tls.mode)) in.port = in.engine == "clickhouse" ? 9440 : 2484;
}

std::string effectiveTLS(std::string_view engine, const DbConfig& c) {
  if (engine == "sqlite") return "disable";
  if (!c.tls.mode.empty()) return c.tls.mode;
  if ((engine == "clickhouse" || engine == "oracle") && dbIsLocal(c.host)) return "disable";
  if (!c.socket.empty() || dbIsLocal(c.host)) return "prefer";
  return "verify-full";
}

bool dbDeniedOption(std::string_view key) {
  if (std::find(std::begin(kDbDeniedAll), std::end(kDbDeniedAll), key) != std::end(kDbDeniedAll)) return true;
  return key.find("pass") != std::string_view::npos || key.find("secret") != std::string_view::npos ||
         key.find("token") != std::string_view::npos;
}

bool dbOptionDenied(std::string_view engine, std::string_view key) {
  if (dbDeniedOption(key)) return true;
  if (engine == "mssql" || engine == "oracle" || engine == "clickhouse") {
    return std::find(std::begin(kDbDeniedDriver), std::end(kDbDeniedDriver), key) != std::end(kDbDeniedDriver);
  }
  return false;
}

std::pair<std::string, bool> normalizeFingerprint(std::string_view text) {
  std::string out;
  for (char c : TrimSpace(text)) {
    if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  bool ok = out.size() == 64 && std::all_of(out.begin(), out.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  return {out, ok};
}

Result<std::string> expandPath(std::string_view p) {
  std::string path(p);
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail(Error::New("the home folder is not known"));
    path = std::string(home) + path.substr(1);
  }
  Result<std::string> abs = keplo::path::Abs(path);
  if (!abs) return Fail(abs.error());
  std::string out = keplo::path::Clean(*abs);
  return out;
}

std::string dbOracleSchema(std::string_view name) {
  std::string t = dbTrim(name);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string inner = t.substr(1, t.size() - 2);
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return out;
  }
  return ToUpperASCII(t);
}

std::string dbEngineNotice(std::string_view name, std::string_view product, std::string_view version,
                           std::string_view engine) {
  size_t end = 0;
  while (end < version.size() && ((version[end] >= '0' && version[end] <= '9') || version[end] == '.')) ++end;
  std::string v(version.substr(0, end));
  size_t first = v.find('.');
  size_t second = first == std::string::npos ? std::string::npos : v.find('.', first + 1);
  if (second != std::string::npos) v = v.substr(0, second);
  std::string server = dbTrim(std::string(product) + " " + v);
  return std::string(name) + ": the server is " + server + " — saved as " +
         (engine == "mariadb" ? "MariaDB" : "MySQL") + ".";
}

// ---- Input checks ------------------------------------------------------

Error validateDbStartup(const DbConnectionInput& in) {
  static constexpr std::string_view kChecked[] = {"postgres", "mysql", "mariadb", "sqlite",
                                                  "mssql",    "oracle", "clickhouse"};
  if (!in.readOnly) return {};
  if (std::find(std::begin(kChecked), std::end(kChecked), in.engine) == std::end(kChecked)) return {};
  dbx::ConnConfig cfg;
  cfg.ReadOnly = true;
  cfg.StartupSQL = in.startupSql;
  Error err = dbx::CheckStartup(dbDialect(in.engine), cfg);
  if (!err) return {};
  if (const dbx::StartupError* se = As<dbx::StartupError>(err)) {
    std::string first = "startup statement " + std::to_string(se->Index) +
                        " would write or change read-only on a read-only connection";
    return dbInvalid(first + ": a read-only connection runs only startup statements that read or set up the session");
  }
  return err;
}

Error validateDbEngineFields(const DbConnectionInput& in) {
  if (in.engine == "oracle" && in.database.empty()) return dbInvalid("a service name");
  if (in.engine == "mssql") {
    auto it = in.options.find("instance");
    if (it != in.options.end() && !it->second.empty() && in.port == 0 && in.ssh.enabled) {
      return dbInvalid("SQL Server Browser does not work through an SSH tunnel; enter the instance's port");
    }
  }
  return {};
}

Result<NormalizedDbInput> normalizeDbInput(DbConnectionInput in, const DbInputHooks& hooks) {
  if (!dbKnownEngine(in.engine)) return Fail(dbInvalid("unknown database engine " + dbQ(in.engine)));
  for (std::string* f : {&in.name, &in.folder, &in.color, &in.environment, &in.host, &in.socket, &in.file,
                         &in.database, &in.schema, &in.user}) {
    *f = dbTrim(*f);
  }
  if (in.engine == "oracle") in.schema = dbOracleSchema(in.schema);
  if (RuneCount(in.name) > 80) return Fail(dbInvalid("the name has more than 80 characters"));
  if (RuneCount(in.folder) > 80) return Fail(dbInvalid("the folder has more than 80 characters"));
  if (in.color.size() > 32) return Fail(dbInvalid("the colour is too long"));
  static const re2::RE2 colour("^(neutral|group-([1-9]|1[0-2])|#[0-9a-f]{6})$");
  if (!in.color.empty() && !re2::RE2::FullMatch(in.color, colour)) {
    return Fail(dbInvalid("unknown colour " + dbQ(in.color)));
  }
  if (RuneCount(in.environment) > 32) return Fail(dbInvalid("the environment has more than 32 characters"));
  if (in.password.size() > 2000) return Fail(dbInvalid("the password is too long for the keychain"));
  for (const std::string* f : {&in.host, &in.socket, &in.file, &in.database, &in.schema, &in.user}) {
    if (f->size() > 1024) return Fail(dbInvalid("a field has more than 1024 characters"));
  }
  if (in.environment.empty()) in.environment = "development";
  if (in.credentialSource.empty()) in.credentialSource = "stored";
  if (in.credentialSource != "stored" && in.credentialSource != "ask" && in.credentialSource != "command") {
    return Fail(dbInvalid("unknown credential source " + dbQ(in.credentialSource)));
  }
  if (hooks.credentialCommand) {
    if (Error err = hooks.credentialCommand(in)) return Fail(err);
  } else if (Error err = normalizeCredentialCommand(in)) {
    return Fail(err);
  }
  static constexpr std::string_view kModes[] = {"", "prefer", "disable", "require", "verify-ca", "verify-full"};
  if (std::find(std::begin(kModes), std::end(kModes), in.tls.mode) == std::end(kModes)) {
    return Fail(dbInvalid("unknown TLS mode " + dbQ(in.tls.mode)));
  }
  for (int64_t t : {in.timeouts.connectSec, in.timeouts.statementSec, in.timeouts.idleSec}) {
    if (t < 0 || t > 86400) return Fail(dbInvalid("timeouts are 0–86400 seconds"));
  }
  std::vector<std::string> startup;
  for (const std::string& s : in.startupSql) {
    std::string t = dbTrim(s);
    if (t.empty()) continue;
    if (t.size() > 16384) return Fail(dbInvalid("a startup statement is longer than 16 KB"));
    startup.push_back(std::move(t));
  }
  if (startup.size() > 20) return Fail(dbInvalid("at most 20 startup statements"));
  in.startupSql = std::move(startup);
  if (Error err = validateDbStartup(in)) return Fail(err);

  static const re2::RE2 option_key("^[a-z][a-z0-9_]{0,63}$");
  DbOptions options;
  for (const auto& [k, v] : in.options) {
    std::string key = ToLowerASCII(TrimSpace(k));
    if (!re2::RE2::FullMatch(key, option_key) || dbOptionDenied(in.engine, key) || v.size() > 1024) continue;
    options[key] = v;
  }
  if (options.size() > 32) return Fail(dbInvalid("at most 32 options"));
  in.options = std::move(options);

  if (in.engine == "sqlite") {
    in.host.clear();
    in.port = 0;
    in.socket.clear();
    in.user.clear();
    in.password.clear();
    in.schema.clear();
    in.tls = DbTLS();
    in.credentialCommand.clear();
    in.credentialSource = "stored";
    if (in.file.empty()) return Fail(dbInvalid("a database file"));
    Result<std::string> file = expandPath(in.file);
    if (!file) return Fail(dbInvalid("the database file path is not valid"));
    in.file = *file;
    if (in.name.empty()) in.name = keplo::path::Base(in.file);
  } else {
    in.file.clear();
    if (in.host.empty() && in.socket.empty()) return Fail(dbInvalid("a host or a socket"));
    if (in.port > 65535 || in.port < 0) return Fail(dbInvalid("the port is 1–65535"));
    dbSecurePort(in);
    bool bad_host = in.engine == "mongodb" ? in.host.find_first_of("/ ") != std::string::npos
                                           : in.host.find_first_of(",/ ") != std::string::npos;
    if (bad_host) return Fail(dbInvalid("one host name or address"));
    if (in.engine == "mysql" || in.engine == "mariadb" || in.engine == "mongodb" || in.engine == "clickhouse") {
      in.schema.clear();
    }
    if (Error err = validateDbEngineFields(in)) return Fail(err);
    if (in.engine == "elasticsearch" || in.engine == "opensearch") {
      if (!in.socket.empty()) return Fail(dbInvalid("Elasticsearch and OpenSearch connect over HTTP: a host, not a socket"));
      auto it = in.options.find("auth");
      std::string auth = it == in.options.end() ? "" : ToLowerASCII(it->second);
      if (!auth.empty() && auth != "none" && auth != "basic" && auth != "apikey" && auth != "bearer") {
        return Fail(dbInvalid("auth is basic, apikey, bearer or none"));
      }
      in.schema.clear();
    }
    if (in.name.empty()) {
      std::string where = in.host.empty() ? "local socket" : in.host;
      in.name = (in.database.empty() ? dbEngineName(in.engine) : in.database) + " on " + where;
    }
  }
  if (RuneCount(in.name) > 80) in.name = dbCutRunes(in.name, 80);
  if (hooks.ssh) {
    if (Error err = hooks.ssh(in)) return Fail(err);
  } else if (Error err = normalizeDbSSH(in)) {
    return Fail(err);
  }

  NormalizedDbInput out;
  DbConfig& c = out.config;
  c.host = in.host;
  c.port = in.port;
  c.socket = in.socket;
  c.file = in.file;
  c.database = in.database;
  c.schema = in.schema;
  c.user = in.user;
  c.credentialSource = in.credentialSource;
  c.credentialCommand = in.credentialCommand;
  c.tls = in.tls;
  c.timeouts = in.timeouts;
  c.startupSql = in.startupSql;
  c.options = in.options;
  c.ssh = in.ssh;
  out.input = std::move(in);
  return out;
}

// ---- Engine settings ---------------------------------------------------

dbx::ConnConfig engineConfig(std::string_view id, std::string_view engine, bool read_only, bool with_startup,
                             const DbConfig& c, std::string_view pin) {
  dbx::ConnConfig cfg;
  cfg.ID = std::string(id);
  cfg.Kind = std::string(engine);
  cfg.Host = c.host;
  cfg.Socket = c.socket;
  cfg.File = c.file;
  cfg.Database = c.database;
  cfg.Schema = c.schema;
  cfg.User = c.user;
  int64_t port = c.port;
  bool instance = engine == "mssql" && c.options.contains("instance") && !c.options.at("instance").empty();
  if (port == 0 && c.socket.empty() && engine != "sqlite" && !instance) {
    port = dbPortTLS(engine, 0, c.host, c.tls.mode);
  }
  cfg.Port = static_cast<int>(port);
  cfg.ReadOnly = read_only;
  cfg.TLS.Mode = c.tls.mode;
  cfg.TLS.CAFile = c.tls.caFile;
  cfg.TLS.CertFile = c.tls.certFile;
  cfg.TLS.KeyFile = c.tls.keyFile;
  cfg.TLS.PinnedSHA256 = std::string(pin);
  cfg.ConnectTimeout = c.timeouts.connectSec > 0 ? Duration(std::chrono::seconds(c.timeouts.connectSec))
                                                 : Duration(std::chrono::seconds(15));
  if (c.timeouts.statementSec > 0) cfg.StatementTimeout = std::chrono::seconds(c.timeouts.statementSec);
  if (c.timeouts.idleSec > 0) cfg.IdleTimeout = std::chrono::seconds(c.timeouts.idleSec);
  if (with_startup) cfg.StartupSQL = c.startupSql;
  cfg.Options = c.options;
  return cfg;
}

}  // namespace keplo::core::databases
