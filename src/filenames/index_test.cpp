#include "filenames/index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/files.h"
#include "base/testing.h"
#include "worktrees/gitfixture.h"

namespace keplo::filenames {
namespace {

using worktrees::testing::HermeticEnv;
using worktrees::testing::Sh;
using worktrees::testing::TestGit;

class NameIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    home_ = tmp_.Join("home");
    proj_ = tmp_.Join("proj");
    ASSERT_OK(MkdirAll(home_, 0755));
    ASSERT_OK(MkdirAll(proj_, 0755));
    lister_.git = TestGit(home_);
  }
  void TearDown() override {
    if (idx_) idx_->Stop();
  }
  void sh(const std::string& script) { Sh(proj_, script, HermeticEnv(home_)); }
  void make(int maxFiles = 0) {
    NameOptions o;
    o.MaxFiles = maxFiles;
    o.OnStatus = [this](const NameStatus& s) {
      std::lock_guard lock(mu_);
      statuses_.push_back(s.State + " " + std::to_string(s.Files) + (s.Truncated ? " truncated" : ""));
    };
    idx_ = NameIndex::New(lister_, &clock_, proj_, o);
  }
  void waitBuild() {
    if (auto d = idx_->Done()) d->Wait();
  }
  // Lets the quiet time pass and waits for a build it started.
  void settle() {
    clock_.Advance(std::chrono::milliseconds(500));
    waitBuild();
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> find(std::string_view typed, bool ignored = false) {
    NameQuery q = ParseNameQuery(typed);
    q.IncludeIgnored = ignored;
    Result<NameResult> r = idx_->Search(Background(), q);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r) {
      for (const NameHit& h : r->Hits) out.push_back(h.Path + (h.Ignored ? " (ignored)" : ""));
    }
    return out;
  }

  ScopedTempDir tmp_;
  std::string home_, proj_;
  Lister lister_;
  FakeClock clock_;
  std::shared_ptr<NameIndex> idx_;
  std::mutex mu_;
  std::vector<std::string> statuses_;
};

TEST_F(NameIndexTest, Lifecycle) {
  sh("git init -q .\nmkdir src; echo 1 > src/alpha.go; echo 2 > src/beta.go\n");
  make();
  idx_->Changed("src/alpha.go");  // before Start: nothing armed
  EXPECT_EQ(clock_.PendingTimers(), 0);
  EXPECT_EQ(idx_->Status().State, "building");
  Result<NameResult> early = idx_->Search(Background(), ParseNameQuery("alpha"));
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->Building);
  EXPECT_TRUE(early->Hits.empty());

  idx_->Start(Background());
  waitBuild();
  NameStatus st = idx_->Status();
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.Files, 2);
  ASSERT_FALSE(statuses().empty());
  EXPECT_EQ(statuses().front(), "building 2");
  EXPECT_EQ(statuses().back(), "ready 2");
  EXPECT_EQ(find("alp"), (std::vector<std::string>{"src/alpha.go"}));

  idx_->Stop();
  idx_->Changed("");  // after Stop: ignored
  EXPECT_EQ(clock_.PendingTimers(), 0);
  EXPECT_EQ(idx_->Builds(), 1);
}

TEST_F(NameIndexTest, MissingRootIsAnError) {
  lister_.git.Path.clear();
  proj_ += "/gone";
  make();
  idx_->Start(Background());
  waitBuild();
  EXPECT_EQ(idx_->Status().State, "error");
  EXPECT_EQ(statuses().back(), "error 0");
  EXPECT_FALSE(idx_->Search(Background(), ParseNameQuery("x")));
}

// Which reported changes lead to a new listing, judged by the count of builds.
TEST_F(NameIndexTest, ChangeJudgement) {
  for (bool withGit : {true, false}) {
    SCOPED_TRACE(withGit ? "git" : "walk");
    ScopedTempDir d("nameidx-");
    proj_ = d.path();
    if (!withGit) lister_.git.Path.clear();
    sh(std::string(withGit ? "git init -q .\nprintf 'node_modules/\\n' > .gitignore\n" : "") +
       "mkdir -p src/sub node_modules; echo 1 > src/a.go; echo 2 > src/b.go; echo 3 > src/sub/c.go\n");
    make();
    idx_->Start(Background());
    waitBuild();
    int builds = idx_->Builds();
    EXPECT_EQ(find("x.js", true), std::vector<std::string>{});  // caches the ignored snapshot

    struct Step {
      std::string script, changed;
      bool lists;
    };
    const Step steps[] = {
        {"echo saved >> src/a.go", "src/a.go", false},
        {"echo i > node_modules/x.js", "node_modules/x.js", false},
        {"", ".git/index", false},
        {"", "../outside", false},
        {"rm src/b.go", "src/b.go", true},
        {"rm -r src/sub", "src/sub", true},
        {"mkdir empty", "empty", true},
        {"", "", true},
    };
    for (const Step& s : steps) {
      if (!s.script.empty()) sh(s.script);
      idx_->Changed(s.changed);
      settle();
      if (s.lists) ++builds;
      EXPECT_EQ(idx_->Builds(), builds) << s.changed;
    }
    // The new ignored file dropped the cached ignored snapshot.
    EXPECT_EQ(find("x.js", true), (std::vector<std::string>{"node_modules/x.js (ignored)"}));
    EXPECT_EQ(find("b.go"), std::vector<std::string>{});
    idx_->Stop();
    idx_.reset();
  }
}

TEST_F(NameIndexTest, RefreshReportsOnlyNewCounts) {
  sh("git init -q .\necho 1 > a.txt\n");
  make();
  idx_->Start(Background());
  waitBuild();
  size_t n = statuses().size();
  idx_->Changed("");
  settle();
  EXPECT_EQ(idx_->Builds(), 2);
  EXPECT_EQ(statuses().size(), n);  // the same count: nothing more
  sh("echo 2 > b.txt");
  idx_->Changed("b.txt");
  settle();
  EXPECT_EQ(statuses().back(), "ready 2");
  EXPECT_EQ(find("b.txt"), (std::vector<std::string>{"b.txt"}));
}

// Changes reported while a build runs are kept and handled after it ends.
TEST_F(NameIndexTest, ChangesDuringABuildAreRetried) {
  sh("git init -q .\necho 1 > a.txt\n");
  make();
  idx_->Start(Background());
  idx_->Changed("");
  clock_.Advance(std::chrono::milliseconds(500));  // re-armed if the first build still runs
  waitBuild();
  clock_.Advance(std::chrono::milliseconds(500));
  waitBuild();
  EXPECT_EQ(idx_->Builds(), 2);
  EXPECT_EQ(clock_.PendingTimers(), 0);
}

TEST_F(NameIndexTest, IgnoredSnapshotSharesTheCap) {
  sh("git init -q .\necho '*.log' > .gitignore\necho 1 > a.txt; echo 2 > main.log; echo 3 > b.txt\n");
  make(3);  // .gitignore, a.txt, b.txt fill the cap
  idx_->Start(Background());
  waitBuild();
  Result<NameResult> r = [&] {
    NameQuery q = ParseNameQuery("main");
    q.IncludeIgnored = true;
    return idx_->Search(Background(), q);
  }();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Hits.empty());
  EXPECT_TRUE(r->Truncated);
}

// Stop returns once a status callback blocked on another lock (the hub's,
// which the caller of Stop does not hold) goes on: Stop holds no lock of the
// index while it waits for the build.
TEST_F(NameIndexTest, StopWhileTheStatusCallbackWaits) {
  sh("git init -q .\necho 1 > a.txt\n");
  std::mutex hub;
  std::promise<void> entered;
  std::atomic<bool> once{false};
  std::unique_lock<std::mutex> held(hub);
  NameOptions o;
  o.OnStatus = [&](const NameStatus&) {
    if (!once.exchange(true)) entered.set_value();
    std::lock_guard lock(hub);
  };
  idx_ = NameIndex::New(lister_, &clock_, proj_, o);
  idx_->Start(Background());
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { idx_->Stop(); });
  EXPECT_EQ(idx_->Status().State, "building");  // the index's lock is free meanwhile
  held.unlock();
  stopped.get();
  EXPECT_EQ(idx_->Builds(), 1);
}

TEST_F(NameIndexTest, LiveSearch) {
  sh("git init -q .\necho '*.log' > .gitignore\necho 1 > main.go; echo 2 > main.log\n");
  NameQuery q = ParseNameQuery("main");
  q.IncludeIgnored = true;
  Result<NameResult> r = SearchNamesLive(Background(), lister_, proj_, q);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Hits.size(), 2u);
  EXPECT_EQ(r->Hits[0].Path, "main.go");
  EXPECT_TRUE(r->Hits[1].Ignored);
  // A query without a name touches nothing: even a missing root answers.
  Result<NameResult> none = SearchNamesLive(Background(), lister_, proj_ + "/gone", ParseNameQuery(" / "));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Building);
  EXPECT_TRUE(none->Hits.empty());
}

}  // namespace
}  // namespace keplo::filenames
