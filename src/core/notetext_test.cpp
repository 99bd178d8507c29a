#include <gtest/gtest.h>

#include "connectors/secrets.h"
#include "core/hubtest.h"

namespace keplo::core {
namespace {

class NoteTextTest : public testing::HubFixture {};

TEST_F(NoteTextTest, FollowsTheUILanguage) {
  Start();
  EXPECT_EQ(core_->noteText("Finished its turn"), "Finished its turn");  // "en" until the page says
  core_->uiLanguage().set("de");
  EXPECT_EQ(core_->noteText("Finished its turn"), "Finished its turn");
  core_->uiLanguage().set("cs");
  EXPECT_EQ(core_->noteText("Finished its turn"), "Tah dokončen");
  EXPECT_EQ(core_->noteText("an agent's own words"), "an agent's own words");
}

TEST_F(NoteTextTest, VaultsOverTheHostStore) {
  auto mem = std::make_shared<connectors::MemorySecrets>();
  Options o = Base();
  auto co = std::make_shared<ConnectorOptions>();
  co->Secrets = mem;
  o.Connectors = co;
  Start(std::move(o));
  const connectors::Vaults& v = core_->vaults();
  EXPECT_TRUE(v.databases->Set("c", connectors::Secret{.Kind = "password", .Token = "pw"}));
  EXPECT_TRUE(v.databaseSSH->Set("c", connectors::Secret{.Kind = "ssh", .Token = "key"}));
  EXPECT_TRUE(mem->Has("database:c"));
  EXPECT_TRUE(mem->Has("database-ssh:c"));
  EXPECT_TRUE(v.connectors->Persistent());
}

TEST_F(NoteTextTest, VaultsWithoutAStoreAreRunOnly) {
  Start();
  EXPECT_FALSE(core_->vaults().connectors->Persistent());
  EXPECT_FALSE(core_->vaults().connectors->Set("c", connectors::Secret{.Kind = "oauth", .Token = "t"}));
  EXPECT_EQ(core_->vaults().connectors->Get("c")->Token, "t");
}

}  // namespace
}  // namespace keplo::core
