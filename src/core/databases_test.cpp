// The saved database connections through the whole hub: the gate reads the
// stored flag, the engine settings read the hub's store.
#include <gtest/gtest.h>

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
  ASSERT_OK(core_->settingService().update(ctx(), [](contract::Settings& s) { s.flags["databases.section"] = false; }));
  EXPECT_TRUE(Call("ConnectDb", R"(["lite"])").starts_with("error: feature_off: "));
}

}  // namespace
}  // namespace keplo::core
