#include "core/accounts/model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::core::accounts {
namespace {

using Env = std::vector<std::string>;

TEST(AccountModel, Slugs) {
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"Work", "work"},
      {"Client B / EU", "client-b-eu"},
      {"\xC4\x8C" "e\xC5\xA1tina", "e-tina"},  // Čeština
      {"!!! ...", ""},
      {"\xE4\xBB\x95\xE4\xBA\x8B", ""},  // 仕事
      {"\xF0\x9F\x9A\x80 Rocket", "rocket"},
      {"work!", "work"},
      {"  Spaces  around  ", "spaces-around"},
      {"default", "default"},
      {"A\xFF" "B", "a-b"},  // an invalid byte is a separator
  };
  for (const Case& c : cases) EXPECT_EQ(AccountSlug(c.name), c.slug) << c.name;
  EXPECT_EQ(CodePoints("\xC4\x8C" "e\xC5\xA1tina"), 7u);
}

TEST(AccountModel, IdsTakeTheFirstFreeNumberAcrossAgents) {
  std::set<std::string, std::less<>> taken = {"claude:work", "codex:home"};
  auto isTaken = [&](std::string_view id) { return taken.contains(id); };
  // Work and work! share one slug: the second gets -2.
  EXPECT_EQ(NextAccountID("claude", AccountSlug("work!"), isTaken), "claude:work-2");
  taken.insert("claude:work-2");
  EXPECT_EQ(NextAccountID("claude", "work", isTaken), "claude:work-3");
  EXPECT_EQ(NextAccountID("codex", "work", isTaken), "codex:work");
}

TEST(AccountModel, WithAccountAndOverrides) {
  const Env base = {"PATH=/bin", "CODEX_HOME=/a", "X=1", "CODEX_HOME=/b", "CODEX_HOMEX=keep"};
  EXPECT_EQ(WithAccount(base, "codex", "/home/u/.codex-work/"),
            (Env{"PATH=/bin", "X=1", "CODEX_HOMEX=keep", "CODEX_HOME=/home/u/.codex-work"}));
  EXPECT_EQ(WithAccount(base, "claude", "/c"), (Env{"PATH=/bin", "CODEX_HOME=/a", "X=1", "CODEX_HOME=/b",
                                                   "CODEX_HOMEX=keep", "CLAUDE_CONFIG_DIR=/c"}));
  EXPECT_EQ(WithAccount(base, "agy", "/x"), base);
  EXPECT_EQ(WithAccount(base, "codex", ""), base);

  const Env abc = {"A=1", "B=2", "C"};
  EXPECT_EQ(OverrideEnv(abc, Env{"B=9", "C=x"}), (Env{"A=1", "B=9", "C=x"}));
  EXPECT_EQ(OverrideEnv(abc, Env{}), abc);
}

TEST(AccountModel, DefaultRootFollowsTheEnvironment) {
  auto env = [](std::string claude) {
    return [claude](std::string_view name) { return name == "CLAUDE_CONFIG_DIR" ? claude : std::string(); };
  };
  EXPECT_EQ(DefaultRoot("claude", env("/cfg/claude"), "/home/u"), "/cfg/claude");
  EXPECT_EQ(DefaultRoot("claude", env(""), "/home/u"), "/home/u/.claude");
  EXPECT_EQ(DefaultRoot("codex", env("/cfg/claude"), "/home/u"), "/home/u/.codex");
  EXPECT_EQ(DefaultRoot("grok", env(""), "/home/u"), "");
}

TEST(AccountModel, SameRootThroughLinksAndCase) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  const std::string real = dir.Join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir.Join("link").c_str()), 0);
  EXPECT_TRUE(SameRoot(dir.Join("link"), real));
  EXPECT_TRUE(SameRoot(dir.Join("link") + "/", real + "/./"));
  // A folder not made yet under a linked parent.
  EXPECT_TRUE(SameRoot(dir.Join("link/.codex-work"), real + "/.codex-work"));
  EXPECT_EQ(ResolveRoot(dir.Join("link/.codex-work")), ResolveRoot(real) + "/.codex-work");
  EXPECT_FALSE(SameRoot(real + "/a", real + "/b"));
  // Nothing resolves: the cleaned texts.
  EXPECT_EQ(ResolveRoot("/no/such/place/x/"), "/no/such/place/x");
  // Letter case: one folder only where the file system folds case.
  EXPECT_FALSE(SameRoot(real + "/.Codex-work", real + "/.codex-work", false));
  EXPECT_TRUE(SameRoot(real + "/.Codex-work", real + "/.codex-work", true));
  EXPECT_FALSE(SameRoot(real + "/stra\xC3\x9F" "e", real + "/strasse", true));  // ß is not ss
}

}  // namespace
}  // namespace keplo::core::accounts
