// Rule files on a real folder tree, and the instructions arguments.
#include "agents/claude/rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agents/claude/adapter.h"
#include "agents/claude/files_testing.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using testing::writeFile;

class RuleFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    home_ = path::Join(tmp_.path(), "home");
    repo_ = path::Join(home_, "repo");
    cwd_ = path::Join(repo_, "pkg");
    ASSERT_OK(MkdirAll(cwd_, 0700));
  }
  std::string file(std::string_view rel) {
    const std::string p = path::Join(tmp_.path(), std::string(rel));
    writeFile(p, "x");
    return p;
  }
  std::vector<RuleFile> list(std::string goos = "windows") {
    RuleEnv env;
    env.Home = home_;
    env.Cwd = cwd_;
    env.RepoRoot = repo_;
    env.GOOS = std::move(goos);
    Adapter a;
    return a.RuleFiles(env);
  }
  ScopedTempDir tmp_;
  std::string home_, repo_, cwd_;
};

TEST(ManagedRuleFile, BySystem) {
  EXPECT_EQ(managedRuleFile("linux"), "/etc/claude-code/CLAUDE.md");
  EXPECT_EQ(managedRuleFile(""), "/etc/claude-code/CLAUDE.md");
  EXPECT_EQ(managedRuleFile("darwin"), "/Library/Application Support/ClaudeCode/CLAUDE.md");
  EXPECT_EQ(managedRuleFile("windows"), "");
  EXPECT_EQ(managedRuleFile("freebsd"), "");
}

TEST_F(RuleFilesTest, OrderAndScopes) {
  const std::string user = file("home/.claude/CLAUDE.md");
  const std::string user_rule_b = file("home/.claude/rules/b.md");
  const std::string user_rule_a = file("home/.claude/rules/sub/a.MD");
  file("home/.claude/rules/notes.txt");
  const std::string repo_md = file("home/repo/CLAUDE.md");
  const std::string repo_dot = file("home/repo/.claude/CLAUDE.md");
  const std::string repo_local = file("home/repo/CLAUDE.local.md");
  const std::string cwd_md = file("home/repo/pkg/CLAUDE.md");
  const std::string repo_rule = file("home/repo/.claude/rules/style.md");
  file("home/repo/AGENTS.md");  // not listed: CLAUDE.md files were found
  std::vector<RuleFile> want = {
      {user, "global"},       {user_rule_b, "global"}, {user_rule_a, "global"}, {repo_md, "project"},
      {repo_dot, "project"},  {repo_local, "local"},   {cwd_md, "project"},     {repo_rule, "project"},
  };
  EXPECT_EQ(list(), want);
}

TEST_F(RuleFilesTest, AgentsFallback) {
  // Only the user's own file is met on the way down (the working folder is in
  // the home folder): it is listed once, as global, and does not count as a
  // project's CLAUDE.md; a CLAUDE.local.md alone does not stop the fallback.
  const std::string user = file("home/.claude/CLAUDE.md");
  const std::string local = file("home/repo/CLAUDE.local.md");
  const std::string repo_agents = file("home/repo/AGENTS.md");
  const std::string cwd_agents = file("home/repo/pkg/AGENTS.md");
  std::vector<RuleFile> want = {
      {user, "global"}, {local, "local"}, {repo_agents, "project"}, {cwd_agents, "project"}};
  EXPECT_EQ(list(), want);

  // A hard link of a listed file under another name is the same file.
  ASSERT_EQ(::link(user.c_str(), path::Join(repo_, "CLAUDE.md").c_str()), 0);
  EXPECT_EQ(list(), want);
}

TEST_F(RuleFilesTest, RulesFolderIsBounded) {
  for (int i = 0; i < 120; ++i) file(fmt::format("home/repo/.claude/rules/r{:03}.md", i));
  std::vector<RuleFile> got = list();
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front().Path, path::Join(repo_, ".claude/rules/r000.md"));
  EXPECT_EQ(got.back().Path, path::Join(repo_, ".claude/rules/r099.md"));
}

TEST_F(RuleFilesTest, NothingWithoutFolders) {
  RuleEnv env;
  env.GOOS = "windows";
  EXPECT_TRUE(ruleFiles(env).empty());
}

TEST(InstructionArgs, Refusals) {
  ScopedTempDir tmp;
  ASSERT_OK(tmp);
  const std::string f = path::Join(tmp.path(), "fenrow.md");
  writeFile(f, "be brief");
  Adapter a;
  Result<std::vector<std::string>> got = a.InstructionArgs(Command{}, f, "ignored");
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"--append-system-prompt-file", f}));

  got = a.InstructionArgs(Command{}, "rel/fenrow.md", "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrUnsupported));
  EXPECT_EQ(got.error().message(), "agents: unsupported by this agent: instructions need an absolute file");
  ASSERT_FALSE(a.InstructionArgs(Command{}, "", "").has_value());

  got = a.InstructionArgs(Command{}, path::Join(tmp.path(), "missing.md"), "");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrUnsupported));
  EXPECT_TRUE(got.error().message().starts_with("agents: unsupported by this agent: instructions file: "))
      << got.error().message();
  EXPECT_EQ(got.error().causes().size(), 2u);  // the examination error stays reachable
}

}  // namespace
}  // namespace keplo::agents::claude
