// Agent accounts in the running hub: default folders from the agents'
// environment, lookups by id and folder over a real store, and the account
// folders discovery is given.
#include "core/hubtest.h"

namespace keplo::core {
namespace {

class AccountsHubTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    Options o = Base();
    o.services.accounts = nullptr;  // the hub's own
    o.Env = {"PATH=/usr/bin:/bin", "HOME=/home/u", "CLAUDE_CONFIG_DIR=/cfg/claude", "CLAUDE_CONFIG_DIR="};
    Start(std::move(o));
    for (const store::AgentAccount& a : {
             store::AgentAccount{.ID = "claude:work", .Agent = "claude", .Name = "Work", .Root = "/home/u/.claude-work"},
             store::AgentAccount{.ID = "codex:work", .Agent = "codex", .Name = "Work", .Root = "/home/u/.codex-work/"},
             store::AgentAccount{.ID = "claude:work-2", .Agent = "claude", .Name = "work!", .Root = "/data/w",
                                 .Position = 2},
         }) {
      ASSERT_OK(st().Accounts.PutAgentAccount(ctx(), a));
    }
  }
};

TEST_F(AccountsHubTest, DefaultFolders) {
  // An empty value counts as absent, and the last occurrence wins.
  EXPECT_EQ(core_->defaultRoot("claude"), "/home/u/.claude");
  EXPECT_EQ(core_->defaultRoot("codex"), "/home/u/.codex");
  EXPECT_EQ(core_->defaultRoot("grok"), "");
  EXPECT_TRUE(core_->isDefaultRoot("codex", "/home/u/.codex/"));
  EXPECT_FALSE(core_->isDefaultRoot("codex", "/home/u/.codex-work"));
  EXPECT_FALSE(core_->isDefaultRoot("grok", ""));
}

TEST_F(AccountsHubTest, LookupsByIdAndFolder) {
  Result<store::AgentAccount> a = core_->storedAccount(ctx(), "claude:work-2");
  ASSERT_OK(a);
  EXPECT_EQ(a->Root, "/data/w");
  struct Case {
    std::string id, want;
  } cases[] = {
      {"claude:default", "invalid_argument: the default account cannot be changed"},
      {"claude:nope", R"(not_found: account "claude:nope")"},
  };
  for (const Case& c : cases) {
    Result<store::AgentAccount> r = core_->storedAccount(ctx(), c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.want);
  }

  Result<Core::AccountRef> def = core_->accountByID(ctx(), "codex:default");
  ASSERT_OK(def);
  EXPECT_EQ(def->agent, "codex");
  EXPECT_EQ(def->root, "");
  EXPECT_EQ(def->name, "Default");
  Result<Core::AccountRef> grok = core_->accountByID(ctx(), "grok:default");
  ASSERT_FALSE(grok);
  EXPECT_EQ(grok.error().message(), R"(not_found: account "grok:default")");
  Result<Core::AccountRef> work = core_->accountByID(ctx(), "codex:work");
  ASSERT_OK(work);
  EXPECT_EQ(work->root, "/home/u/.codex-work");
  EXPECT_EQ(work->name, "Work");

  struct Known {
    std::string agent, folder;
    bool known;
  } known[] = {
      {"codex", "", true},
      {"codex", "/home/u/.codex-work/", true},
      {"codex", "/home/u/.Codex-work", false},
      {"claude", "/home/u/.codex-work", false},
      {"claude", "/data/./w", true},
  };
  for (const Known& k : known) {
    Result<bool> r = core_->knownAccount(ctx(), k.agent, k.folder);
    ASSERT_OK(r);
    EXPECT_EQ(*r, k.known) << k.agent << " " << k.folder;
  }
}

TEST_F(AccountsHubTest, AccountRootsInStoreOrder) {
  std::map<std::string, std::vector<std::string>> roots = core_->accountRoots(ctx());
  EXPECT_EQ(roots, (std::map<std::string, std::vector<std::string>>{
                       {"claude", {"/home/u/.claude-work", "/data/w"}},
                       {"codex", {"/home/u/.codex-work"}},
                   }));
}

}  // namespace
}  // namespace keplo::core
