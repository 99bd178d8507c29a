#include "connectors/keyring/keyring.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "connectors/vault.h"

namespace keplo::connectors {
namespace {

Secret token(std::string t) { return Secret{.Kind = "password", .Token = std::move(t)}; }

TEST(KeyringSecrets, AccountOfEachVault) {
  struct Case {
    std::shared_ptr<Secrets> store;
    const char* want;
  };
  auto app = std::make_shared<KeyringSecrets>();
  const Case cases[] = {
      {app, "connector:c"},
      {DeriveSecrets(app, "database:"), "database:c"},
      {DeriveSecrets(app, "database-ssh:"), "database-ssh:c"},
  };
  for (const Case& c : cases) {
    auto* k = dynamic_cast<KeyringSecrets*>(c.store.get());
    ASSERT_NE(k, nullptr) << "a keychain store keeps its own prefix instead of a wrapper";
    EXPECT_EQ(k->Account("c"), c.want);
  }
}

// No bus address and no bus socket: the answer comes without GLib, so no
// bus is autolaunched, and the vault turns run-only.
TEST(KeyringSecrets, NoSessionBus) {
  ScopedTempDir run;
  auto store = std::make_shared<KeyringSecrets>(KeyringSecrets::Options{
      .Getenv = [&](std::string_view name) { return name == "XDG_RUNTIME_DIR" ? run.path() : std::string(); }});
  EXPECT_TRUE(Is(store->Get("a").error(), ErrNoKeychain));
  EXPECT_TRUE(Is(store->Set("a", token("t")), ErrNoKeychain));
  EXPECT_TRUE(Is(store->Delete("a"), ErrNoKeychain));
  EXPECT_TRUE(Is(store->Set("a", token(std::string(4000, 'x'))), ErrTooLarge));

  Vault v(store);
  EXPECT_TRUE(v.Persistent());
  EXPECT_FALSE(v.Set("a", token("t")));
  EXPECT_FALSE(v.Persistent());
  EXPECT_EQ(v.Get("a")->Token, "t");
}

// A bus address that points at no socket (set by the test's CTest entry):
// every call fails at once, nothing waits for the call time-out.
TEST(DeadBus, AnswersNoKeychain) {
  if (std::getenv("KEPLO_TEST_DEAD_BUS") == nullptr) GTEST_SKIP() << "run by connectors_keyring_deadbus_test";
  KeyringSecrets::Options o;
  o.CallTimeout = std::chrono::hours(1);  // a hang would show as the test's time-out
  auto store = std::make_shared<KeyringSecrets>(o);
  EXPECT_TRUE(Is(store->Get("a").error(), ErrNoKeychain));
  EXPECT_TRUE(Is(store->Set("a", token("t")), ErrNoKeychain));
  EXPECT_TRUE(Is(store->Delete("a"), ErrNoKeychain));
  Vault v(store);
  EXPECT_TRUE(Is(v.Get("a").error(), ErrNoToken));
  EXPECT_FALSE(v.Persistent());
}

// A live session bus on which nothing offers the Secret Service (CTest runs
// this on a private bus without service folders, testdata/with-empty-bus.sh):
// the calls fail at once and the vault keeps secrets for the run.
TEST(EmptyBus, VaultKeepsSecretsForTheRun) {
  if (std::getenv("KEPLO_TEST_EMPTY_BUS") == nullptr) {
    const char* why = std::getenv("KEPLO_TEST_EMPTY_BUS_SKIP");
    GTEST_SKIP() << (why ? why : "run by connectors_keyring_emptybus_test");
  }
  KeyringSecrets::Options o;
  o.CallTimeout = std::chrono::hours(1);  // a hang would show as the test's time-out
  auto store = std::make_shared<KeyringSecrets>(o);
  EXPECT_TRUE(Is(store->Get("a").error(), ErrNoKeychain));
  for (const std::shared_ptr<Vault>& v : {std::make_shared<Vault>(store),
                                          std::make_shared<Vault>(DeriveSecrets(store, "database:"))}) {
    EXPECT_TRUE(v->Persistent());
    EXPECT_FALSE(v->Set("a", token("t")));
    EXPECT_FALSE(v->Persistent());
    Result<Secret> got = v->Get("a");
    ASSERT_OK(got);
    EXPECT_EQ(got->Token, "t");
    EXPECT_OK(v->Delete("a"));
    EXPECT_TRUE(Is(v->Get("a").error(), ErrNoToken));
  }
}

// The tests below need a Secret Service: CTest runs them on a private bus
// with gnome-keyring (testdata/with-keyring.sh).
class LiveKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KEPLO_TEST_KEYRING") == nullptr) {
      const char* why = std::getenv("KEPLO_TEST_KEYRING_SKIP");
      GTEST_SKIP() << (why ? why : "no private keyring: run by connectors_keyring_bus_test");
    }
  }

  // secret-tool, the desktop's own client of the same items.
  static RunResult secretTool(std::vector<std::string> args, std::string in = {}) {
    Command c;
    c.args = std::move(args);
    c.args.insert(c.args.begin(), "secret-tool");
    c.stdin_data = std::move(in);
    c.timeout = std::chrono::seconds(30);
    keplo::Result<RunResult> r = RunCommand(Background(), c);
    EXPECT_OK(r);
    return r ? *r : RunResult{};
  }
};

TEST_F(LiveKeyring, ItemsOfTheThreeVaults) {
  Vaults vs = MakeVaults(std::make_shared<KeyringSecrets>());
  ASSERT_TRUE(vs.connectors->Set("c", token("tracker")));
  ASSERT_TRUE(vs.databases->Set("c", token("db")));
  ASSERT_TRUE(vs.databaseSSH->Set("c", token("ssh")));
  EXPECT_TRUE(vs.databases->Persistent());
  struct Case {
    const char* account;
    const char* want;
  };
  for (const Case& c : {Case{"connector:c", R"({"k":"password","t":"tracker"})"},
                        Case{"database:c", R"({"k":"password","t":"db"})"},
                        Case{"database-ssh:c", R"({"k":"password","t":"ssh"})"}}) {
    RunResult r = secretTool({"lookup", "service", "Keplo", "account", c.account});
    EXPECT_EQ(r.stdout_data, c.want) << c.account << ": " << r.stderr_data;
  }
  EXPECT_EQ(vs.databases->Get("c")->Token, "db");
}

TEST_F(LiveKeyring, SetReplacesAndDeleteRemoves) {
  KeyringSecrets store;
  ASSERT_OK(store.Set("replace", token("one")));
  ASSERT_OK(store.Set("replace", Secret{.Kind = "oauth", .Token = "two", .Refresh = "r"}));
  keplo::Result<Secret> got = store.Get("replace");
  ASSERT_OK(got);
  EXPECT_EQ(got->Token, "two");
  EXPECT_EQ(got->Refresh, "r");
  // One item, not two.
  RunResult r = secretTool({"search", "--all", "service", "Keplo", "account", "connector:replace"});
  size_t items = 0;
  for (size_t p = 0; (p = r.stdout_data.find("[/", p)) != std::string::npos; ++p) ++items;
  EXPECT_EQ(items, 1u) << r.stdout_data;

  ASSERT_OK(store.Delete("replace"));
  EXPECT_TRUE(Is(store.Get("replace").error(), ErrNoToken));
  EXPECT_OK(store.Delete("replace"));  // missing: success
  EXPECT_OK(store.Delete("never-stored"));
}

TEST_F(LiveKeyring, TooLargeIsKeptForTheRun) {
  Vault v(std::make_shared<KeyringSecrets>());
  Secret big = token(std::string(kMaxSecretJSON, 'x'));
  EXPECT_FALSE(v.Set("big", big));
  EXPECT_FALSE(v.Persistent());
  EXPECT_EQ(v.Get("big")->Token, big.Token);
  RunResult r = secretTool({"lookup", "service", "Keplo", "account", "connector:big"});
  EXPECT_EQ(r.stdout_data, "");
}

TEST_F(LiveKeyring, ForeignTextIsNoToken) {
  RunResult r = secretTool({"store", "--label", "by hand", "service", "Keplo", "account", "connector:raw"}, "hunter2");
  ASSERT_TRUE(r.Success()) << r.stderr_data;
  KeyringSecrets store;
  keplo::Result<Secret> got = store.Get("raw");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoToken));
  Vault v(std::make_shared<KeyringSecrets>());
  EXPECT_TRUE(Is(v.Get("raw").error(), ErrNoToken));
  EXPECT_TRUE(v.Persistent());  // a keychain that answered is not a failure
}

}  // namespace
}  // namespace keplo::connectors
