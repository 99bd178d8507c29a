// The worktree page service on its own: a real repository with a linked
// worktree, a real store, and neighbours that record what the service asks
// of them. The page calls through the whole hub are tested with the hub
// (core/worktreepage_test.cpp).
#include "core/worktreepage/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "store/store.h"
#include "worktrees/gitfixture.h"

namespace keplo::core::worktreepage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WorktreePageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.Join("repo");
    feature_ = dir_.Join("repo-feature");
    env_ = worktrees::testing::HermeticEnv(dir_.Join("githome"));
    git_ = worktrees::testing::TestGit(dir_.Join("githome"));
    ASSERT_OK(MkdirAll(repo_, 0700));
    worktrees::testing::Sh(repo_,
                           "git init -q -b main . && echo a > a.txt && git add a.txt && git commit -q -m init && "
                           "git worktree add -q -b feature " + feature_,
                           env_);
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    svc_ = std::make_unique<Service>(Neighbours{
        .store = st_.get(),
        .ctx = ctx_,
        .log = [this](std::string_view line) { asked_.push_back("log " + std::string(line)); },
        .git = [this]() -> const worktrees::Git& { return git_; },
        .ownWorktree = [this](std::string_view folder) { return folder == feature_; },
        .liveSessions = [this](const Context&) -> Result<std::vector<contract::SessionView>> { return live_; },
        .forgetResolved = [this] { asked_.push_back("forget"); },
    });
  }
  // What the service asked of its neighbours since the last call.
  std::vector<std::string> Asked() { return std::exchange(asked_, {}); }

  ScopedTempDir dir_{"keplo-worktree-page-"};
  Context ctx_ = Background();
  std::string repo_, feature_;
  std::vector<std::string> env_;
  worktrees::Git git_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
  std::vector<contract::SessionView> live_;
  std::vector<std::string> asked_;
};

TEST_F(WorktreePageServiceTest, ListsTheAppsWorktreesAndGuardsTheirRemoval) {
  Result<contract::WorktreeViews> views = svc_->ListWorktrees(feature_);
  ASSERT_OK(views);
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].kind, "main");
  EXPECT_EQ((*views)[1].kind, "keplo");  // the neighbour says the app made it
  EXPECT_TRUE((*views)[1].projectId.has_value());

  // A live session's subagent working in it keeps it.
  contract::SessionView parent;
  parent.id = "claude:p";
  parent.title = "Parent";
  parent.subagents.push_back(contract::SubagentView{.status = "working", .worktree = feature_});
  live_ = {parent};
  Result<void> kept = svc_->RemoveWorktree(feature_, true);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), R"(conflict: a subagent of "Parent" is still running in it)");
  EXPECT_THAT(Asked(), IsEmpty());

  live_.clear();
  ASSERT_OK(svc_->RemoveWorktree(feature_, false));
  EXPECT_FALSE(Stat(feature_));
  ASSERT_EQ(Asked().size(), 2u);  // the resolutions forgotten, the removal logged
  Result<int64_t> pruned = svc_->PruneWorktrees(repo_);
  ASSERT_OK(pruned);
  EXPECT_EQ(*pruned, 0);
  EXPECT_THAT(Asked(), ElementsAre("forget", "log worktree: pruned 0"));
}

TEST_F(WorktreePageServiceTest, WithoutGitEveryCallSaysSo) {
  git_.Path.clear();
  EXPECT_EQ(svc_->ListWorktrees(repo_).error().message(), "unavailable: git is not installed");
  EXPECT_EQ(svc_->PruneWorktrees(repo_).error().message(), "unavailable: git is not installed");
  EXPECT_EQ(svc_->RemoveWorktree(feature_, true).error().message(), "unavailable: git is not installed");
  EXPECT_TRUE(Stat(feature_));
}

TEST(GitErr, Texts) {
  auto gitFailure = [](std::string stderr_text) {
    return Error::WithPayload("git worktree remove: exit status 128",
                              worktrees::GitError{.Args = {"worktree"}, .Code = 128, .Stderr = std::move(stderr_text)});
  };
  struct Case {
    Error in;
    std::string want;
  } cases[] = {
      {gitFailure("fatal: 'x' is a main working tree\nmore\n"), "internal: git: 'x' is a main working tree"},
      {gitFailure("  fatal: not a git repository (or any parent)\n"), "invalid_argument: not a git repository"},
      {gitFailure("error: unable to lock\n"), "internal: git: error: unable to lock"},
      {Errorf("plain failure"), "internal: plain failure"},
  };
  for (const Case& c : cases) EXPECT_EQ(gitErr(c.in).message(), c.want);
}

}  // namespace
}  // namespace keplo::core::worktreepage
