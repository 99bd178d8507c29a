#include "discovery/layout.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/claude/adapter.h"
#include "agents/grok/adapter.h"
#include "agents/fake_adapter.h"
#include "base/testing.h"
#include "worktrees/testutil.h"

namespace keplo::discovery {
namespace {

GetenvFunc layoutEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view k) {
    auto it = vars.find(std::string(k));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(LayoutTest, TableAndRoots) {
  const GetenvFunc home = layoutEnv({{"HOME", "/h"}});
  struct layoutCase {
    std::string name, agent, root;
    Layout want;
  };
  for (const layoutCase& c : std::vector<layoutCase>{
           {"claude default", "claude", "", {"/h/.claude", {{"/h/.claude/projects", 1}}, {}}},
           {"account folder unchanged", "claude", "/acct/none", {"/acct/none", {{"/acct/none/projects", 1}}, {}}},
           {"codex", "codex", "", {"/h/.codex", {{"/h/.codex/sessions", 3}}, {}}},
           {"copilot", "copilot", "/c", {"/c", {{"/c/session-state", 1}}, {}}},
           {"cursor", "cursor", "", {"/h/.cursor", {{"/h/.cursor/chats", 2}}, {}}},
           {"grok", "grok", "", {"/h/.grok", {{"/h/.grok/sessions", 2}}, {}}},
           {"agy: two database files",
            "agy",
            "",
            {"/h/.gemini/antigravity-cli",
             {},
             {"/h/.gemini/antigravity-cli/conversation_summaries.db",
              "/h/.gemini/antigravity-cli/conversation_summaries.db-wal"}}},
           {"unknown agent", "other", "", {}},
       }) {
    EXPECT_EQ(layoutOf(c.agent, c.root, home), c.want) << c.name;
  }
  EXPECT_EQ(layoutOf("claude", "", layoutEnv({{"HOME", ""}})).Root.empty(), HomeDir(layoutEnv({})).empty());

  struct rootCase {
    std::string agent;
    std::map<std::string, std::string> env;
    std::string want;
  };
  for (const rootCase& c : std::vector<rootCase>{
           {"claude", {{"HOME", "/h"}}, "/h/.claude"},
           {"claude", {{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/x/./c/"}}, "/x/c"},
           {"codex", {{"HOME", "/h"}, {"CODEX_HOME", "/x/./c/"}}, "/x/./c/"},  // as set
           {"codex", {{"HOME", "/h"}}, "/h/.codex"},
           {"grok", {{"HOME", "/h"}, {"GROK_HOME", "/x/./g/"}}, "/x/g"},
           {"cursor", {{"HOME", "/h"}}, ""},
       }) {
    EXPECT_EQ(envRoot(c.agent, layoutEnv(c.env)), c.want) << c.agent;
  }
  EXPECT_EQ(processRoot("cursor", "/r"), "/r");
}

TEST(LayoutTest, ConfigureAnAdapterForARoot) {
  auto fake = [](std::string id) { return std::make_shared<agents::testing::FakeAdapter>(std::move(id)); };
  // A root given: a copy on that root and its layout, whether it exists or not.
  Configured c = configure(fake("copilot"), {{"copilot", "/acct/none"}});
  EXPECT_TRUE(c.watched);
  EXPECT_EQ(c.layout, layoutOf("copilot", "/acct/none"));
  const auto* copy = dynamic_cast<const agents::testing::FakeAdapter*>(c.ad.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->root(), "/acct/none");

  // An empty root counts as none: the adapter itself, on the table's default.
  agents::AdapterPtr copilot = fake("copilot");
  c = configure(copilot, {{"copilot", ""}});
  EXPECT_EQ(c.ad, copilot);
  EXPECT_TRUE(c.watched);

  // Claude Code without a root keeps following its environment; the layout
  // takes the data root its own lookup gives (cleaned), or its Root.
  auto claude = std::make_shared<agents::claude::Adapter>();
  claude->HookOptions.Getenv = layoutEnv({{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/x/./c/"}});
  c = configure(claude, {});
  EXPECT_EQ(c.ad, claude);
  EXPECT_EQ(c.layout.Root, "/x/c");
  claude->Root = "/own";
  EXPECT_EQ(configure(claude, {}).layout.Root, "/own");

  // Grok the same: GROK_HOME through the hub's environment, not the process's.
  auto grok = std::make_shared<agents::grok::Adapter>();
  grok->HookOptions.Getenv = layoutEnv({{"HOME", "/h"}, {"GROK_HOME", "/g/./home/"}});
  c = configure(grok, {});
  EXPECT_EQ(c.layout.Root, "/g/home");
  EXPECT_EQ(c.layout.Dirs, (std::vector<WatchDir>{{"/g/home/sessions", 2}}));

  // An adapter the table does not know has no layout and is not watched.
  agents::AdapterPtr other = fake("other");
  c = configure(other, {{"other", "/r"}});
  EXPECT_EQ(c.ad, other);
  EXPECT_FALSE(c.watched);
  EXPECT_EQ(c.layout, Layout{});
}

TEST(LayoutTest, WithinAndSkippedFolders) {
  struct withinCase {
    std::string path, folder;
    bool want;
  };
  for (const withinCase& c : std::vector<withinCase>{
           {"/a/Memories/x.md", "/a/memories", true},  // letter case ignored
           {"/a/b", "/a/b/", true},
           {"/a/bc", "/a/b", false},  // a sibling whose name starts alike
           {"/a", "/a/b", false},
           {"rel/x", "/a", false},  // no relative path
           {"", "/a", false},
           {"/a", "", false},
       }) {
    EXPECT_EQ(within(c.path, c.folder), c.want) << c.path << " in " << c.folder;
  }

  struct skipCase {
    std::string name, folder;
    std::map<std::string, std::string> env;
    bool want;
  };
  for (const skipCase& c : std::vector<skipCase>{
           {"temp root unset: /tmp", "/tmp/clone", {}, true},
           {"macOS temp", "/private/var/folders/x/T/clone", {{"TMPDIR", "/scratch"}}, true},
           {"TMPDIR", "/scratch/t/clone", {{"TMPDIR", "/scratch/t/"}}, true},
           {"TMPDIR / is too short", "/home/u/src/p", {{"TMPDIR", "/"}}, false},
           {"home cache", "/home/u/.cache/x/y", {}, true},
           {"home Library/Caches", "/home/u/Library/Caches/z", {}, true},
           {"home itself", "/home/u", {}, false},
           {"letter case counts", "/home/u/.Cache/x", {}, false},
           {"empty folder", "", {}, false},
       }) {
    EXPECT_EQ(SkippedDir(c.folder, "/home/u/", layoutEnv(c.env)), c.want) << c.name;
  }
}

TEST(LayoutTest, AutomaticProjects) {
  worktrees::testing::TempDir dir;
  ASSERT_OK(dir);
  const std::string home = dir.file("home");
  const std::string skipped = dir.file("scratch");
  // An ordinary repository with a linked worktree under home's cache.
  ASSERT_TRUE(worktrees::testing::MakeRepoWithWorktree(home + "/src/app", home + "/.cache/wt/app-1", "b1"));
  // A clone under the skipped temporary root, with a worktree in the cache.
  ASSERT_TRUE(worktrees::testing::MakeRepoWithWorktree(skipped + "/clone", home + "/.cache/wt/clone-1", "b2"));
  worktrees::testing::WriteFile(home + "/notes/a.txt", "x");
  worktrees::testing::WriteFile(dir.file("outside/a.txt"), "x");

  const store::ProjectRule rule = autoProjectIn(home, {skipped});
  struct projectCase {
    std::string name, folder, root;
    bool allowed;
  };
  for (const projectCase& c : std::vector<projectCase>{
           {"ordinary repository", home + "/src/app/lib", home + "/src/app", true},
           {"clone under a skipped root", skipped + "/clone/x", skipped + "/clone", false},
           {"worktree in the cache of an ordinary repository", home + "/.cache/wt/app-1", home + "/.cache/wt/app-1",
            true},
           {"worktree in the cache of a skipped clone", home + "/.cache/wt/clone-1", home + "/.cache/wt/clone-1",
            false},
           {"no repository below home", home + "/notes", "", false},
           {"no repository at all", dir.file("outside"), "", false},
       }) {
    EXPECT_EQ(rule(c.folder), std::make_pair(c.root, c.allowed)) << c.name;
  }
  // Home itself is never a root, even when it holds a repository.
  ASSERT_EQ(worktrees::testing::Git(home, {"init", "-q"}), 0);
  EXPECT_EQ(rule(home + "/notes"), std::make_pair(std::string(), false));
  EXPECT_EQ(repoRoot(home, home), "");
}

}  // namespace
}  // namespace keplo::discovery
