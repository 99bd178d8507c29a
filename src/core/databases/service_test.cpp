// The saved-connection service over a real store file: the gate, the pin
// from the trusted fingerprints, the engine settings of a saved row.
#include "core/databases/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing.h"
#include "core/pageerr/errors.h"
#include "store/store.h"

namespace keplo::core::databases {
namespace {

class DbServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> st = store::Open(Context(), dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    svc_ = std::make_unique<Service>(Neighbours{
        .flag = [this](const Context&, std::string_view f) { return f == kSectionFlag ? section_ : true; },
        .trusted = [this](const Context& ctx, std::string_view kind, std::string_view host)
            -> Result<std::vector<std::string>> {
          if (broken_) return Fail(Error::New("store: closed"));
          return st_->Databases.Trusted(ctx, kind, host);
        },
        .vault = nullptr,
        .sshVault = nullptr,
        .log = {},
    });
  }
  ScopedTempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
  bool section_ = true;
  bool broken_ = false;
};

TEST_F(DbServiceTest, GateFollowsTheFlag) {
  EXPECT_OK(svc_->dbOn(Context()));
  section_ = false;
  Error err = svc_->dbOn(Context());
  EXPECT_EQ(errCode(err), "feature_off");
  EXPECT_EQ(err.message(), "feature_off: databases: turned off in Settings → Labs");
}

TEST_F(DbServiceTest, EngineSettingsOfASavedRow) {
  std::string older(64, 'a'), newer(64, 'b');
  ASSERT_OK(st_->Databases.Trust(Context(), "tls", "db1:5432", older));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // trust times are whole milliseconds
  ASSERT_OK(st_->Databases.Trust(Context(), "tls", "db1:5432", newer));
  ASSERT_OK(st_->Databases.Trust(Context(), "ssh", "db1:5432", std::string(64, 'c')));

  DbConfig c;
  c.host = "db1";
  c.startupSql = {"SET search_path = app"};
  c.options = {{"timezone", "UTC"}};
  c.timeouts.statementSec = 30;
  store::DbConnection row;
  row.ID = "c1";
  row.Engine = "postgres";
  row.ConfigJSON = encodeDbConfig(c);
  row.ReadOnly = true;

  dbx::ConnConfig cfg = svc_->dbConnConfig(Context(), row);
  EXPECT_EQ(cfg.ID, "c1");
  EXPECT_EQ(cfg.Kind, "postgres");
  EXPECT_EQ(cfg.Port, 5432);
  EXPECT_TRUE(cfg.ReadOnly);
  EXPECT_EQ(cfg.TLS.PinnedSHA256, newer);
  EXPECT_EQ(cfg.ConnectTimeout, std::chrono::seconds(15));
  EXPECT_EQ(cfg.StatementTimeout, std::chrono::seconds(30));
  EXPECT_EQ(cfg.IdleTimeout, Duration::zero());
  EXPECT_TRUE(cfg.StartupSQL.empty());  // not approved: never handed to the engine
  EXPECT_EQ(cfg.Options.at("timezone"), "UTC");

  row.ApprovedCode = true;
  EXPECT_EQ(svc_->dbConnConfig(Context(), row).StartupSQL, c.startupSql);

  // A store error gives no pin; so does a socket.
  broken_ = true;
  EXPECT_EQ(svc_->dbConnConfig(Context(), row).TLS.PinnedSHA256, "");
  broken_ = false;
  c.socket = "/run/pg";
  row.ConfigJSON = encodeDbConfig(c);
  EXPECT_EQ(svc_->dbConnConfig(Context(), row).TLS.PinnedSHA256, "");
  EXPECT_EQ(svc_->dbConnConfig(Context(), row).Port, 0);

  // SQL Server with a named instance keeps port 0 for the Browser service.
  DbConfig ms;
  ms.host = "sql1";
  ms.options = {{"instance", "SQLEXPRESS"}};
  row.Engine = "mssql";
  row.ConfigJSON = encodeDbConfig(ms);
  EXPECT_EQ(svc_->dbConnConfig(Context(), row).Port, 0);
  ms.options.clear();
  row.ConfigJSON = encodeDbConfig(ms);
  EXPECT_EQ(svc_->dbConnConfig(Context(), row).Port, 1433);
}

TEST_F(DbServiceTest, AskedPasswordsStayInMemory) {
  EXPECT_EQ(svc_->askedPassword("c1"), "");
  svc_->setAskedPassword("c1", "typed");
  EXPECT_EQ(svc_->askedPassword("c1"), "typed");
  EXPECT_EQ(svc_->askedPassword("c2"), "");
}

}  // namespace
}  // namespace keplo::core::databases
