// The saved connection's input rules, settings JSON and shared rules.
#include "core/databases/record.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/testing.h"
#include "base/text.h"
#include "core/pageerr/errors.h"

namespace keplo::core::databases {
namespace {

DbConnectionInput RecordPg(std::string host = "db1") {
  DbConnectionInput in;
  in.engine = "postgres";
  in.host = std::move(host);
  return in;
}

// The detail of an invalid_argument refusal, or "" when it passed.
std::string RecordDetail(const Result<NormalizedDbInput>& r) {
  if (r) return "";
  EXPECT_EQ(errCode(r.error()), "invalid_argument") << r.error().message();
  std::string text = r.error().message();
  return text.starts_with("invalid_argument: ") ? text.substr(18) : text;
}

TEST(DbInputRules, Refusals) {
  struct Case {
    std::string name;
    std::function<void(DbConnectionInput&)> edit;
    std::string detail;  // "" = passes
  };
  std::string long_sql(16385, 'x');
  const Case cases[] = {
      {"unknown engine", [](auto& in) { in.engine = "db2"; }, "unknown database engine \"db2\""},
      {"upper-case colour", [](auto& in) { in.color = "#FFFFFF"; }, "unknown colour \"#FFFFFF\""},
      {"lower-case colour", [](auto& in) { in.color = "#ffffff"; }, ""},
      {"neutral", [](auto& in) { in.color = "neutral"; }, ""},
      {"group-12", [](auto& in) { in.color = "group-12"; }, ""},
      {"group-0", [](auto& in) { in.color = "group-0"; }, "unknown colour \"group-0\""},
      {"group-13", [](auto& in) { in.color = "group-13"; }, "unknown colour \"group-13\""},
      {"port 0", [](auto& in) { in.port = 0; }, ""},
      {"port -1", [](auto& in) { in.port = -1; }, "the port is 1–65535"},
      {"port 70000", [](auto& in) { in.port = 70000; }, "the port is 1–65535"},
      {"host list on PostgreSQL", [](auto& in) { in.host = "a:27017,b:27017"; }, "one host name or address"},
      {"host list on MongoDB",
       [](auto& in) {
         in.engine = "mongodb";
         in.host = "a:27017,b:27017";
       },
       ""},
      {"no host", [](auto& in) { in.host = " \u00a0"; }, "a host or a socket"},
      {"name of 81 code points", [](auto& in) { in.name = std::string(81, 'n'); }, "the name has more than 80 characters"},
      {"name of 80 multibyte code points", [](auto& in) {
         in.name.clear();
         for (int i = 0; i < 80; ++i) in.name += "é";
       }, ""},
      {"environment of 33", [](auto& in) { in.environment = std::string(33, 'e'); },
       "the environment has more than 32 characters"},
      {"password too long", [](auto& in) { in.password = std::string(2001, 'p'); },
       "the password is too long for the keychain"},
      {"credential source", [](auto& in) { in.credentialSource = "vault"; }, "unknown credential source \"vault\""},
      {"TLS mode", [](auto& in) { in.tls.mode = "strict"; }, "unknown TLS mode \"strict\""},
      {"time-out", [](auto& in) { in.timeouts.idleSec = 86401; }, "timeouts are 0–86400 seconds"},
      {"20 statements and blanks", [](auto& in) {
         in.startupSql.assign(20, "SET x = 1");
         in.startupSql.insert(in.startupSql.end(), 5, "  ");
       }, ""},
      {"21 statements", [](auto& in) { in.startupSql.assign(21, "SET x = 1"); }, "at most 20 startup statements"},
      {"16 KB + 1", [long_sql](auto& in) { in.startupSql = {long_sql}; }, "a startup statement is longer than 16 KB"},
      {"read-only start-up write",
       [](auto& in) {
         in.readOnly = true;
         in.startupSql = {"SET search_path = app", "INSERT INTO t VALUES (1)"};
       },
       "startup statement 2 would write or change read-only on a read-only connection: a read-only connection "
       "runs only startup statements that read or set up the session"},
      {"the same, writable",
       [](auto& in) { in.startupSql = {"SET search_path = app", "INSERT INTO t VALUES (1)"}; }, ""},
      {"33 options",
       [](auto& in) {
         for (int i = 0; i < 33; ++i) in.options["opt" + std::to_string(i)] = "v";
       },
       "at most 32 options"},
      {"Oracle without a service", [](auto& in) { in.engine = "oracle"; }, "a service name"},
      {"SQL Server Browser through a tunnel",
       [](auto& in) {
         in.engine = "mssql";
         in.options["instance"] = "SQLEXPRESS";
         in.ssh.enabled = true;
       },
       "SQL Server Browser does not work through an SSH tunnel; enter the instance's port"},
      {"search engine on a socket",
       [](auto& in) {
         in.engine = "opensearch";
         in.host.clear();
         in.socket = "/tmp/s";
       },
       "Elasticsearch and OpenSearch connect over HTTP: a host, not a socket"},
      {"search auth", [](auto& in) {
         in.engine = "elasticsearch";
         in.options["auth"] = "kerberos";
       }, "auth is basic, apikey, bearer or none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbConnectionInput in = RecordPg();
    c.edit(in);
    EXPECT_EQ(RecordDetail(normalizeDbInput(in)), c.detail);
  }
}

TEST(DbInputRules, CompletesPerEngine) {
  // Options: keys trimmed and lower-cased, bad and denied keys dropped silently.
  DbConnectionInput in = RecordPg();
  in.options = {{" SSLMode", "disable"}, {"Password2", "x"}, {"9lives", "x"}, {std::string(65, 'k'), "x"},
                {"Application_Name", " Mine "}, {"big", std::string(1025, 'v')}};
  for (int i = 0; i < 30; ++i) in.options["keep" + std::to_string(i)] = "v";
  for (int i = 0; i < 10; ++i) in.options["secret" + std::to_string(i)] = "v";
  Result<NormalizedDbInput> r = normalizeDbInput(in);
  ASSERT_OK(r);
  EXPECT_EQ(r->config.options.size(), 31u);
  EXPECT_EQ(r->config.options.at("application_name"), " Mine ");
  EXPECT_EQ(r->input.environment, "development");
  EXPECT_EQ(r->config.credentialSource, "stored");

  struct Named {
    std::string host, socket, database, want;
  };
  for (const Named& n : {Named{"db1", "", "orders", "orders on db1"}, Named{"db1", "", "", "PostgreSQL on db1"},
                         Named{"", "/run/postgresql", "", "PostgreSQL on local socket"}}) {
    DbConnectionInput x = RecordPg(n.host);
    x.socket = n.socket;
    x.database = n.database;
    Result<NormalizedDbInput> got = normalizeDbInput(x);
    ASSERT_OK(got);
    EXPECT_EQ(got->input.name, n.want);
  }
  // A made-up name is cut to 80 code points, never inside one.
  DbConnectionInput wide = RecordPg("db1");
  for (int i = 0; i < 100; ++i) wide.database += "数";
  Result<NormalizedDbInput> cut = normalizeDbInput(wide);
  ASSERT_OK(cut);
  EXPECT_EQ(RuneCount(cut->input.name), 80u);
  EXPECT_TRUE(wide.database.starts_with(cut->input.name));

  // SQLite: the file under the home folder, the server fields gone.
  ScopedTempDir home;
  ASSERT_OK(home);
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  DbConnectionInput lite;
  lite.engine = "sqlite";
  lite.file = " ~/data/app.db ";
  lite.host = "db1";
  lite.user = "me";
  lite.password = "pw";
  lite.tls.mode = "require";
  Result<NormalizedDbInput> l = normalizeDbInput(lite);
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_OK(l);
  EXPECT_EQ(l->config.file, home.path() + "/data/app.db");
  EXPECT_EQ(l->input.name, "app.db");
  EXPECT_EQ(l->config.host, "");
  EXPECT_EQ(l->config.user, "");
  EXPECT_EQ(l->input.password, "");
  EXPECT_EQ(l->config.tls, DbTLS());

  // Oracle schemas.
  DbConnectionInput ora = RecordPg();
  ora.engine = "oracle";
  ora.database = "ORCL";
  ora.schema = "hr";
  ASSERT_OK(normalizeDbInput(ora));
  EXPECT_EQ(normalizeDbInput(ora)->config.schema, "HR");
  ora.schema = "\"Hr\"";
  EXPECT_EQ(normalizeDbInput(ora)->config.schema, "Hr");
  EXPECT_EQ(dbOracleSchema("\"a\"\"b\""), "a\"b");
}

TEST(DbInputRules, PortsAndTLS) {
  DbConnectionInput ch = RecordPg("ch.example.com");
  ch.engine = "clickhouse";
  Result<NormalizedDbInput> remote = normalizeDbInput(ch);
  ASSERT_OK(remote);
  EXPECT_EQ(remote->config.port, 9440);
  ch.host = "localhost";
  Result<NormalizedDbInput> local = normalizeDbInput(ch);
  ASSERT_OK(local);
  EXPECT_EQ(local->config.port, 0);
  EXPECT_EQ(engineConfig("id", "clickhouse", false, false, local->config, "").Port, 9000);
  EXPECT_EQ(effectiveTLS("clickhouse", local->config), "disable");

  struct Mode {
    std::string host, socket, want;
  };
  for (const Mode& m : {Mode{"127.0.0.1", "", "prefer"}, Mode{"[::1]", "", "prefer"}, Mode{"db1", "", "verify-full"},
                        Mode{"", "/run/pg", "prefer"}}) {
    DbConfig c;
    c.host = m.host;
    c.socket = m.socket;
    EXPECT_EQ(effectiveTLS("postgres", c), m.want) << m.host;
  }
  EXPECT_EQ(effectiveTLS("sqlite", DbConfig()), "disable");
  EXPECT_EQ(dbHostKey("::1", 0), "[::1]:5432");
  EXPECT_EQ(dbHostKey("db1", 6000), "db1:6000");
  EXPECT_EQ(dbPortTLS("oracle", 0, "ora.example.com", ""), 2484);
  EXPECT_EQ(dbPortTLS("oracle", 0, "ora.example.com", "disable"), 1521);
  EXPECT_EQ(dbPortTLS("sqlite", 0, "", ""), 5432);

  auto [fp, ok] = normalizeFingerprint(" " + [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += (i ? ":" : "") + std::string("AB");
    return s;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(fp, std::string(32 * 2, 'a').replace(0, 64, [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }()));
  std::string pairs31;
  for (int i = 0; i < 31; ++i) pairs31 += (i ? ":" : "") + std::string("AB");
  EXPECT_FALSE(normalizeFingerprint(pairs31).second);

  EXPECT_EQ(dbEngineNotice("Orders", "MariaDB", "10.11.6-MariaDB-log", "mariadb"),
            "Orders: the server is MariaDB 10.11 — saved as MariaDB.");
  EXPECT_EQ(dbEngineNotice("Shop", "MySQL", "8.0", "mariadb"), "Shop: the server is MySQL 8.0 — saved as MariaDB.");
}

TEST(DbConfigJSON, KeysAndLenientReads) {
  DbConfig c;
  c.host = "db1";
  EXPECT_EQ(encodeDbConfig(c),
            "{\"host\":\"db1\",\"credentialSource\":\"\",\"tls\":{\"mode\":\"\",\"caFile\":\"\",\"certFile\":\"\","
            "\"keyFile\":\"\"},\"timeouts\":{\"connectSec\":0,\"statementSec\":0,\"idleSec\":0},\"ssh\":{\"enabled\":"
            "false,\"host\":\"\",\"port\":0,\"user\":\"\",\"auth\":\"\",\"keyFile\":\"\",\"proxyJump\":\"\"}}");
  c.port = 6000;
  c.credentialSource = "ask";
  c.hasPassword = true;
  c.secretGen = 3;
  c.options = {{"b", "2"}, {"a", "1"}};
  c.startupSql = {"SET a = 1"};
  c.ssh.enabled = true;
  c.tls.mode = "require";
  c.timeouts.connectSec = 5;
  EXPECT_EQ(parseDbConfig(encodeDbConfig(c)), c);
  std::string text = encodeDbConfig(c);
  EXPECT_LT(text.find("\"a\":\"1\""), text.find("\"b\":\"2\""));
  EXPECT_NE(text.find("\"secretGen\":3"), std::string::npos);

  DbConfig empty;
  empty.credentialSource = "stored";
  EXPECT_EQ(parseDbConfig("not json"), empty);
  EXPECT_EQ(parseDbConfig(""), empty);
  DbConfig half = parseDbConfig(R"({"host":"db2","port":"x","tls":7,"options":{"a":"1","b":2},"credentialSource":""})");
  EXPECT_EQ(half.host, "db2");
  EXPECT_EQ(half.port, 0);
  EXPECT_EQ(half.options, (DbOptions{{"a", "1"}}));
  EXPECT_EQ(half.credentialSource, "stored");

  Result<DbConnectionInput> in = parseDbInput(R"({"engine":"postgres","projects":[]})");
  ASSERT_OK(in);
  ASSERT_TRUE(in->projects.has_value());
  EXPECT_TRUE(in->projects->empty());
  in = parseDbInput(R"({"engine":"postgres"})");
  ASSERT_OK(in);
  EXPECT_FALSE(in->projects.has_value());
}

}  // namespace
}  // namespace keplo::core::databases
