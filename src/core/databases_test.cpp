// The saved database connections through the whole hub: the gate reads the
// stored flag, the engine settings read the hub's store.
#include <gtest/gtest.h>

#include <fstream>

#include "core/hubtest.h"
#include "core/databases/options.h"
#include "core/pageerr/errors.h"
#include "dbx/sqlite/sqlite.h"

namespace keplo::core {
namespace {

class DatabasesHubTest : public testing::HubFixture {};

TEST_F(DatabasesHubTest, GateAndEngineSettings) {
  Start();
  databases::Service& db = core_->databaseService();
  EXPECT_OK(db.dbOn(ctx()));
  ASSERT_OK(core_->settingService().update(ctx(), [](contract::Settings& s) { s.flags["databases.section"] = false; }));
  EXPECT_EQ(errCode(db.dbOn(ctx())), "feature_off");
  ASSERT_OK(core_->settingService().update(ctx(), [](contract::Settings& s) { s.flags["databases.section"] = true; }));
  EXPECT_OK(db.dbOn(ctx()));

  std::string fp(64, 'e');
  ASSERT_OK(st().Databases.Trust(ctx(), "tls", "[::1]:5432", fp));
  databases::DbConfig c;
  c.host = "::1";
  store::DbConnection row;
  row.ID = "c1";
  row.Engine = "postgres";
  row.ConfigJSON = databases::encodeDbConfig(c);
  dbx::ConnConfig cfg = db.dbConnConfig(ctx(), row);
  EXPECT_EQ(cfg.TLS.PinnedSHA256, fp);
  EXPECT_EQ(cfg.Port, 5432);
  // The hub's vaults are the feature's.
  EXPECT_EQ(db.vault(), core_->vaults().databases.get());
  EXPECT_EQ(db.sshVault(), core_->vaults().databaseSSH.get());
  // One SSH trust store, its own file in the data folder.
  ASSERT_EQ(db.knownHosts(), db.knownHosts());
  EXPECT_EQ(db.knownHosts()->AppFile, core_->root() + "/known_hosts");
}

TEST_F(DatabasesHubTest, CredentialCommandRunsWithTheHubsEnvironment) {
  Start();
  databases::Service& db = core_->databaseService();
  databases::DbConfig c;
  c.credentialSource = "command";
  c.credentialCommand = "printf '%s' \"${PATH:+path-set}\"";
  std::unique_ptr<databases::DbSecretSource> src = db.dbSecrets("", "", true, c);
  Result<std::string> pw = src->Secret(ctx(), "password");
  ASSERT_OK(pw);
  EXPECT_EQ(*pw, "path-set");
  // Not approved: no process, the shared refusal.
  EXPECT_TRUE(Is(db.dbSecrets("", "", false, c)->Secret(ctx(), "password").error(),
                 databases::ErrCredCmdNotApproved));
}

TEST_F(DatabasesHubTest, ConnectionListThroughThePageCall) {
  Start();
  databases::DbConfig c;
  c.host = "db.example";
  c.hasPassword = true;
  store::DbConnection row;
  row.ID = "c1";
  row.Name = "Orders";
  row.Engine = "postgres";
  row.ConfigJSON = databases::encodeDbConfig(c);
  ASSERT_OK(st().Databases.PutConnection(ctx(), row));
  Result<contract::Json> list = core_->ListDbConnections();
  ASSERT_OK(list);
  const std::string& text = list->text();
  EXPECT_NE(text.find("\"id\":\"c1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"secret\":\"missing\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"keychain\":"), std::string::npos) << text;
  ASSERT_OK(core_->settingService().update(ctx(), [](contract::Settings& s) { s.flags["databases.section"] = false; }));
  Result<contract::Json> off = core_->ListDbConnections();
  ASSERT_FALSE(off);
  EXPECT_EQ(errCode(off.error()), "feature_off");
}

TEST_F(DatabasesHubTest, ConnectOpensTheLiveConnectionOnce) {
  Options o = Base();
  auto dbs = std::make_shared<DatabaseOptions>();
  dbs->Engines["sqlite"] = dbx::sqlite::NewEngine();
  o.Databases = dbs;
  Start(std::move(o));
  databases::DbConfig c;
  c.file = dir_.Join("shop.db");
  std::ofstream(c.file).close();  // an empty file is an empty SQLite database
  store::DbConnection row;
  row.ID = "lite";
  row.Name = "Shop";
  row.Engine = "sqlite";
  row.ConfigJSON = databases::encodeDbConfig(c);
  ASSERT_OK(st().Databases.PutConnection(ctx(), row));

  EXPECT_EQ(Call("ConnectDb", R"(["lite"])"), "null");
  EXPECT_EQ(Call("ConnectDb", R"(["lite"])"), "null");
  std::vector<std::string> links;
  for (const auto& [name, json] : em_->Events()) {
    if (name == "db:link") links.push_back(json);
  }
  EXPECT_EQ(links, std::vector<std::string>{R"({"connectionId":"lite","connected":true,"reason":"connect"})"});
  EXPECT_TRUE(Logged("databases: connected lite in "));
  std::shared_ptr<databases::DbLive> live = core_->dbRuntime().peekLive("lite");
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->conn);

  EXPECT_TRUE(Call("ConnectDb", R"(["nope"])").starts_with("error: not_found: ")) << Call("ConnectDb", R"(["nope"])");

  // The form's test: the file exists, a missing one is a result, bad JSON an error.
  std::string input = R"([{"engine":"sqlite","file":")" + dir_.Join("shop.db") + R"("}])";
  std::string tested = Call("TestDbConnection", input);
  EXPECT_TRUE(tested.starts_with(R"({"ok":true,"product":"SQLite",)")) << tested;
  std::string missing = Call("TestDbConnection", R"([{"engine":"sqlite","file":")" + dir_.Join("gone.db") + R"("}])");
  EXPECT_NE(missing.find(R"("errorCode":"not-found")"), std::string::npos) << missing;
  EXPECT_TRUE(Call("TestDbConnection", R"([[]])").starts_with("error: invalid_argument: "));
  EXPECT_TRUE(Logged("databases: test new ok in "));

  // Deleting drops the live connection first, then the row.
  EXPECT_EQ(Call("DeleteDbConnection", R"(["lite", true])"), "null");
  EXPECT_FALSE(core_->dbRuntime().peekLive("lite"));
  EXPECT_FALSE(live->conn);
  EXPECT_TRUE(Is(st().Databases.GetConnection(ctx(), "lite").error(), store::ErrNotFound));
  EXPECT_TRUE(Logged("databases: deleted lite in "));
  EXPECT_TRUE(Call("DeleteDbConnection", R"(["lite", true])").starts_with("error: not_found: "));
  ASSERT_OK(core_->settingService().update(ctx(), [](contract::Settings& s) { s.flags["databases.section"] = false; }));
  EXPECT_TRUE(Call("ConnectDb", R"(["lite"])").starts_with("error: feature_off: "));
}

TEST_F(DatabasesHubTest, TrustApproveAndLinkCalls) {
  Start();
  auto put = [&](std::string id, std::string engine, databases::DbConfig c, bool approved) {
    store::DbConnection row;
    row.ID = std::move(id);
    row.Name = row.ID;
    row.Engine = std::move(engine);
    row.ConfigJSON = databases::encodeDbConfig(c);
    row.ApprovedCode = approved;
    ASSERT_OK(st().Databases.PutConnection(ctx(), row));
  };
  databases::DbConfig server;
  server.host = "db.example";
  server.startupSql = {"SET search_path = audit"};
  put("a", "postgres", server, false);
  server.startupSql.clear();
  server.port = 5432;
  put("b", "postgres", server, true);
  databases::DbConfig lite;
  lite.file = dir_.Join("x.db");
  put("lite", "sqlite", lite, true);
  databases::DbConfig sock;
  sock.host = "db.example";
  sock.socket = "/run/postgresql";
  put("sock", "postgres", sock, true);

  // One trust per host and port: both connections show it.
  std::string hex(64, 'a');
  std::string colons;
  for (size_t i = 0; i < 64; i += 2) colons += (i ? ":" : "") + std::string("AA");
  std::string view = Call("TrustDbCertificate", R"(["a", ")" + colons + R"("])");
  EXPECT_NE(view.find(R"("trustedFingerprint":")" + hex + R"(")"), std::string::npos) << view;
  std::string list = core_->ListDbConnections()->text();
  std::string pin = R"("trustedFingerprint":")" + hex + R"(")";
  size_t first = list.find(pin);
  ASSERT_NE(first, std::string::npos) << list;
  EXPECT_NE(list.find(pin, first + 1), std::string::npos) << list;  // "a" and "b"
  EXPECT_EQ(st().Databases.Trusted(ctx(), "tls", "db.example:5432")->front(), hex);
  EXPECT_TRUE(Logged("databases: trusted a certificate for a"));
  for (const char* id : {"lite", "sock"}) {
    EXPECT_EQ(Call("TrustDbCertificate", std::string(R"([")") + id + R"(", ")" + hex + R"("])"),
              "error: invalid_argument: only a connection over TCP has a certificate to trust");
  }
  EXPECT_EQ(Call("TrustDbCertificate", R"(["a", "MD5:zz"])"),
            "error: invalid_argument: the fingerprint is not a SHA-256 in hex");

  // Approval of the start-up SQL.
  EXPECT_NE(Call("ApproveDbStartupSQL", R"(["a"])").find(R"("startupApproved":true)"), std::string::npos);
  EXPECT_TRUE(st().Databases.GetConnection(ctx(), "a")->ApprovedCode);
  EXPECT_TRUE(Logged("databases: approved the startup SQL and credential command of a"));
  EXPECT_EQ(Call("ApproveDbStartupSQL", R"(["nope"])"), "error: not_found: database connection \"nope\"");
  EXPECT_TRUE(Call("LinkDbProject", R"(["nope", "p1", true])").starts_with("error: not_found: "));
}

}  // namespace
}  // namespace keplo::core
