// The merge precheck on real repositories: both methods, the skipped answer,
// and that the trial merge leaves nothing behind, even when cancelled.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "worktrees/git.h"
#include "worktrees/gitfixture.h"
#include "worktrees/testutil.h"

namespace keplo::worktrees {
namespace {

using testing::TempDir;

class PrecheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::HermeticEnv(tmp_.path());
    git_ = testing::TestGit(tmp_.path());
    repo_ = tmp_.file("repo");
    scratch_ = tmp_.file("wt/.precheck");
    // "clean" merges without conflict; "clash" changes one.txt and two.txt
    // as main does after it.
    testing::Sh(tmp_.path(), R"(
      git init -q -b main repo && cd repo
      printf 'a\nb\nc\n' > one.txt && printf 'x\ny\n' > two.txt && git add . && git commit -q -m first
      git branch clean && git branch clash
      git checkout -q clean && echo n > new.txt && git add . && git commit -q -m clean
      git checkout -q clash && printf 'A\nb\nc\n' > one.txt && printf 'X\ny\n' > two.txt && git commit -qam clash
      git checkout -q main && printf 'a1\nb\nc\n' > one.txt && printf 'x1\ny\n' > two.txt && git commit -qam main
    )",
                env_);
  }
  // Worktrees git lists, and precheck folders left in the scratch folder.
  size_t worktrees() { return git_.List(bg_, repo_)->size(); }
  int leftovers() {
    std::error_code ec;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(scratch_, ec)) {
      if (e.path().filename().string().starts_with("precheck-")) n++;
    }
    return n;
  }

  TempDir tmp_;
  std::vector<std::string> env_;
  Git git_;
  std::string repo_, scratch_;
  Context bg_;
};

TEST_F(PrecheckTest, BothMethodsAnswerAlikeAndTheTrialLeavesNothing) {
  const std::vector<std::string> both{"one.txt", "two.txt"};
  struct Case {
    std::string branch;
    bool force;
    Precheck want;
  };
  const Case cases[] = {
      {"clean", false, {"mergeTree", {}, ""}},
      {"clash", false, {"mergeTree", both, ""}},
      {"clean", true, {"trialMerge", {}, ""}},
      {"clash", true, {"trialMerge", both, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(git_.PrecheckMerge(bg_, repo_, "main", c.branch, scratch_, c.force), c.want)
        << c.branch << (c.force ? " forced" : "");
    EXPECT_EQ(worktrees(), 1u);
    EXPECT_EQ(leftovers(), 0);
  }
  // The user's checkout is untouched.
  EXPECT_EQ(testing::Sh(repo_, "git status --porcelain; git rev-parse --abbrev-ref HEAD", env_), "main\n");
}

TEST_F(PrecheckTest, FailuresEndInSkippedWithTheFirstLineOfTheError) {
  std::string long_name = "missing-" + std::string(300, 'x');
  Precheck p = git_.PrecheckMerge(bg_, repo_, "main", long_name, scratch_, false);
  EXPECT_EQ(p.Method, "skipped");
  EXPECT_TRUE(p.Conflicts.empty());
  const std::string head = "Could not check for conflicts first (";
  const std::string tail = "); the merge stops if it conflicts.";
  ASSERT_TRUE(p.Warning.starts_with(head)) << p.Warning;
  ASSERT_TRUE(p.Warning.ends_with(tail)) << p.Warning;
  EXPECT_EQ(p.Warning.size() - head.size() - tail.size(), 160u);
  EXPECT_EQ(p.Warning.find('\n'), std::string::npos);

  // A trial merge that fails without unmerged files: the worktree's
  // post-checkout hook leaves an untracked file that the branch also adds.
  testing::WriteScript(repo_ + "/.git/hooks/post-checkout", "#!/bin/sh\necho stray > new.txt\n");
  p = git_.PrecheckMerge(bg_, repo_, "main", "clean", scratch_, true);
  EXPECT_EQ(p.Method, "skipped");
  EXPECT_NE(p.Warning.find("exit status 2: error: The following untracke"), std::string::npos) << p.Warning;
  EXPECT_EQ(worktrees(), 1u);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(PrecheckTest, ACancelledTrialStillCleansUp) {
  // A git that stops at the merge until it is killed, after saying so.
  std::string marker = tmp_.file("merging");
  std::string wrapper = tmp_.file("bin/git");
  testing::WriteScript(wrapper, "#!/bin/sh\nfor a; do [ \"$a\" = merge ] && { touch '" + marker +
                                    "'; sleep 60; }; done\nexec '" + git_.Path + "' \"$@\"\n");
  Git slow = git_;
  slow.Path = wrapper;
  auto [ctx, cancel] = WithCancel(bg_);
  std::thread stopper([&, cancel = cancel] {
    while (!Lstat(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  Precheck p = slow.PrecheckMerge(ctx, repo_, "main", "clash", scratch_, true);
  stopper.join();
  EXPECT_EQ(p.Method, "skipped");
  EXPECT_EQ(worktrees(), 1u);
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace keplo::worktrees
