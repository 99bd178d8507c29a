// The template git layer against real repositories made with the git
// program, in a home folder of their own with no user or system settings.
#include "templates/git.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::templates {
namespace {

class TemplateGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(WriteFileAtomic(home_.Join(".gitconfig"),
                              "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n", 0644));
    g_.env = std::vector<std::string>{"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
                                      "GIT_CONFIG_GLOBAL=" + home_.Join(".gitconfig")};
  }
  // A repository with one commit at dir.
  void makeRepo(const std::string& dir) {
    ASSERT_OK(MkdirAll(dir, 0755));
    ASSERT_OK(g_.run(ctx_, dir, {"init", "-q", "-b", "main"}));
    ASSERT_OK(g_.run(ctx_, dir, {"commit", "-q", "--allow-empty", "-m", "first"}));
  }
  ScopedTempDir home_{"keplo-tgit-home-"};
  ScopedTempDir dir_{"keplo-tgit-"};
  Context ctx_;
  Git g_;
};

TEST_F(TemplateGitTest, BranchChecksRefuseBeforeGitRuns) {
  // A git that leaves a mark shows whether it ran.
  std::string spy = dir_.Join("spy-git");
  ASSERT_OK(WriteFileAtomic(spy, "#!/bin/sh\ntouch \"" + dir_.Join("ran") + "\"\nexit 1\n", 0755));
  Git g = g_;
  g.program = spy;
  for (std::string name : {"", "-x"}) {
    Error e = g.CheckBranch(ctx_, dir_.path(), name);
    EXPECT_EQ(e.message(), "branch name \"" + name + "\"");
  }
  struct stat st {};
  EXPECT_NE(::lstat(dir_.Join("ran").c_str(), &st), 0);
}

TEST_F(TemplateGitTest, WorktreesOnNewBranches) {
  std::string repo = dir_.Join("repo");
  makeRepo(repo);
  EXPECT_EQ(g_.CheckBranch(ctx_, repo, "bad..name").message(), "branch name \"bad..name\" is not valid");
  EXPECT_EQ(g_.AddWorktree(ctx_, repo, dir_.Join("w0"), "b0", "-x").message(), "base \"-x\"");

  ASSERT_OK(g_.AddWorktree(ctx_, repo, dir_.Join("w1"), "feature", ""));
  EXPECT_OK(Stat(dir_.Join("w1/.git")));
  // The same branch again: refused, and no second folder appears.
  EXPECT_EQ(g_.AddWorktree(ctx_, repo, dir_.Join("w2"), "feature", "").message(), "branch feature exists already");
  EXPECT_FALSE(Stat(dir_.Join("w2")).has_value());

  auto root = g_.RepoRoot(ctx_, dir_.Join("w1"));
  ASSERT_OK(root);
  EXPECT_EQ(*root, dir_.Join("w1"));
}

TEST_F(TemplateGitTest, FailuresNameTheFolderOrGitsFirstLine) {
  auto root = g_.RepoRoot(ctx_, dir_.path());
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(Is(root.error(), ErrNotRepository));
  EXPECT_EQ(root.error().message(), "not a git repository: " + dir_.path());

  std::string noisy = dir_.Join("noisy-git");
  ASSERT_OK(WriteFileAtomic(noisy, "#!/bin/sh\necho ' first line ' >&2\necho second >&2\nexit 3\n", 0755));
  Git g = g_;
  g.program = noisy;
  auto r = g.run(ctx_, dir_.path(), {"status"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "git status: exit status 3: first line");
}

TEST_F(TemplateGitTest, InitRepoWithoutAnIdentityStillSucceeds) {
  // Without an identity (and with useConfigOnly) the first commit fails.
  ASSERT_OK(WriteFileAtomic(home_.Join(".gitconfig"), "[user]\n\tuseConfigOnly = true\n", 0644));
  g_.env->push_back("EMAIL=");
  std::vector<std::string> lines;
  std::string dir = dir_.Join("fresh");
  ASSERT_OK(MkdirAll(dir, 0755));
  ASSERT_OK(g_.InitRepo(ctx_, dir, [&](const std::string& l) { lines.push_back(l); }));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "templates: initial commit skipped (exit 128)");
  EXPECT_FALSE(g_.run(ctx_, dir, {"rev-parse", "--verify", "--quiet", "HEAD"}).has_value());
  EXPECT_EQ(*g_.run(ctx_, dir, {"symbolic-ref", "--short", "HEAD"}), "main");

  // With an identity the commit is made and nothing is logged.
  ASSERT_OK(WriteFileAtomic(home_.Join(".gitconfig"), "[user]\n\tname = T\n\temail = t@example.com\n", 0644));
  lines.clear();
  std::string dir2 = dir_.Join("fresh2");
  ASSERT_OK(MkdirAll(dir2, 0755));
  ASSERT_OK(g_.InitRepo(ctx_, dir2, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
  EXPECT_OK(g_.run(ctx_, dir2, {"rev-parse", "--verify", "--quiet", "HEAD"}));
}

TEST_F(TemplateGitTest, FreeFoldersCountUp) {
  std::string root = dir_.Join("app");
  auto p = WorktreePath(root, "x");
  ASSERT_OK(p);
  EXPECT_EQ(*p, dir_.Join("app-x"));
  ASSERT_OK(MkdirAll(dir_.Join("app-x"), 0755));
  // A dangling symbolic link counts as taken too.
  ASSERT_EQ(::symlink("/nonexistent", dir_.Join("app-x-2").c_str()), 0);
  EXPECT_EQ(*WorktreePath(root + "/", "x"), dir_.Join("app-x-3"));
  EXPECT_EQ(*ProjectWorktreePath(root, "x"), dir_.Join("app/_wt/x"));
}

TEST_F(TemplateGitTest, FreeFolderSearchEndsWhereNothingCanBeLookedAt) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every folder";
  std::string locked = dir_.Join("locked");
  ASSERT_OK(MkdirAll(locked, 0755));
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  auto p = ProjectWorktreePath(locked, "x");
  ::chmod(locked.c_str(), 0755);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "no free folder for " + locked + "/_wt/x");
}

}  // namespace
}  // namespace keplo::templates
