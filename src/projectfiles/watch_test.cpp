#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "projectfiles/files.h"

namespace keplo::projectfiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reported paths, in order.
class seen {
 public:
  void add(std::string_view p) {
    std::lock_guard lock(mu_);
    got_.emplace_back(p);
    cv_.notify_all();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool waitFor(const std::string& p, Duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(got_.begin(), got_.end(), p) != got_.end(); });
  }
  void clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// A directory-watch facility driven by the test.
struct fakeFacility {
  std::mutex mu;
  fswatch::Handlers h;
  std::vector<std::string> added;
};

class fakeDirWatcher final : public fswatch::Watcher {
 public:
  explicit fakeDirWatcher(std::shared_ptr<fakeFacility> f) : f_(std::move(f)) {}
  Error Add(std::string_view p) override {
    std::lock_guard lock(f_->mu);
    f_->added.emplace_back(p);
    return {};
  }
  Error Remove(std::string_view) override { return {}; }
  void Close() override {}

 private:
  std::shared_ptr<fakeFacility> f_;
};

class TreeWatchBatching : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    root_ = fs::canonical(tmp_.path()).string();
    Options o;
    o.clock = clock_;
    o.watcher = [f = fac_](fswatch::Handlers h) -> Result<std::unique_ptr<fswatch::Watcher>> {
      {
        std::lock_guard lock(f->mu);
        f->h = std::move(h);
      }
      return std::unique_ptr<fswatch::Watcher>(std::make_unique<fakeDirWatcher>(f));
    };
    svc_ = std::make_unique<Service>(std::move(o));
    Result<std::function<void()>> stop = svc_->Watch(Background(), root_, [this](std::string_view p) { seen_.add(p); });
    ASSERT_TRUE(stop) << stop.error().message();
    stop_ = *stop;
  }
  void TearDown() override {
    if (stop_) stop_();
  }
  void write(const std::string& name) { fac_->h.OnEvent(fswatch::Event{.Path = root_ + "/" + name, .Ops = fswatch::kWrite}); }
  // The loop handles pushed events on its own thread; give it a moment.
  static void settle() { std::this_thread::sleep_for(150ms); }

  ScopedTempDir tmp_{"projectfiles-batch-"};
  std::string root_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<fakeFacility> fac_ = std::make_shared<fakeFacility>();
  std::unique_ptr<Service> svc_;
  std::function<void()> stop_;
  seen seen_;
};

TEST_F(TreeWatchBatching, OneSortedBatchPerDebounce) {
  std::vector<std::string> want;
  for (int i = 49; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", i);
    write(name);
    write(name);  // duplicates collapse
    want.emplace_back(name);
  }
  std::sort(want.begin(), want.end());
  clock_->BlockUntilTimers(1);
  settle();
  clock_->Advance(150ms);
  write("late");
  settle();
  EXPECT_TRUE(seen_.all().empty());
  clock_->Advance(50ms);
  want.insert(want.begin(), "late");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen_.all(), want);
  // Attribute-only changes are ignored; a lost queue reports the root.
  seen_.clear();
  fac_->h.OnEvent(fswatch::Event{.Path = root_ + "/a", .Ops = fswatch::kAttribute});
  fac_->h.OnError(Error::New("fswatch: inotify queue overflow: events were lost"));
  clock_->BlockUntilTimers(1);
  settle();
  clock_->Advance(200ms);
  EXPECT_EQ(seen_.all(), std::vector<std::string>{""});
  // After stop nothing is delivered; stop may be called again.
  seen_.clear();
  write("x");
  clock_->BlockUntilTimers(1);
  stop_();
  stop_();
  clock_->Advance(1s);
  EXPECT_TRUE(seen_.all().empty());
}

class TreeWatchInotify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    root_ = fs::canonical(tmp_.path()).string() + "/p";
    fs::create_directories(root_);
  }
  std::function<void()> watch(Options o = {}) {
    svc_ = std::make_unique<Service>(std::move(o));
    Result<std::function<void()>> stop = svc_->Watch(Background(), root_, [this](std::string_view p) { seen_.add(p); });
    EXPECT_TRUE(stop) << stop.error().message();
    return stop ? *stop : std::function<void()>([] {});
  }
  void put(const std::string& rel, std::string_view text = "x") { ASSERT_OK(WriteFileAtomic(root_ + "/" + rel, text, 0644)); }

  ScopedTempDir tmp_{"projectfiles-watch-"};
  std::string root_;
  std::unique_ptr<Service> svc_;
  seen seen_;
};

TEST_F(TreeWatchInotify, RenamedFolderReportsItsNewName) {
  auto stop = watch();
  fs::create_directories(root_ + "/d");
  ASSERT_TRUE(seen_.waitFor("d"));
  put("d/f.txt");
  ASSERT_TRUE(seen_.waitFor("d/f.txt"));
  fs::rename(root_ + "/d", root_ + "/e");
  ASSERT_TRUE(seen_.waitFor("e"));
  seen_.clear();
  put("e/g.txt");
  ASSERT_TRUE(seen_.waitFor("e/g.txt"));
  for (const std::string& p : seen_.all()) EXPECT_FALSE(p.starts_with("d/")) << p;
  // Removing a folder reports it.
  fs::create_directories(root_ + "/e/sub");
  ASSERT_TRUE(seen_.waitFor("e/sub"));
  fs::remove_all(root_ + "/e");
  ASSERT_TRUE(seen_.waitFor("e"));
  // A link to a folder is not descended.
  fs::create_directories(root_ + "/../outside");
  fs::create_symlink(root_ + "/../outside", root_ + "/link");
  ASSERT_TRUE(seen_.waitFor("link"));
  seen_.clear();
  ASSERT_OK(WriteFileAtomic(root_ + "/../outside/o.txt", "x", 0644));
  put("marker");
  ASSERT_TRUE(seen_.waitFor("marker"));
  EXPECT_FALSE(seen_.waitFor("link/o.txt", 300ms));
  stop();
  stop();
}

TEST_F(TreeWatchInotify, IgnoredFoldersAndGitEntries) {
  const std::string git = LookPath("git").value_or("");
  if (git.empty()) GTEST_SKIP() << "git is not installed";
  Command c;
  c.dir = root_;
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  ASSERT_TRUE(RunShell(Background(), "git init -q . && printf 'node_modules/\\n*.log\\n' > .gitignore", c));
  fs::create_directories(root_ + "/node_modules/pkg");
  auto stop = watch(Options{.gitPath = git});
  put("node_modules/pkg/i.js");
  put("app.log");
  ASSERT_TRUE(seen_.waitFor("app.log"));
  put(".git/description", "changed");
  fs::rename(root_ + "/.git", root_ + "/.git2");
  ASSERT_TRUE(seen_.waitFor(".git"));
  fs::create_directories(root_ + "/wt");
  ASSERT_TRUE(seen_.waitFor("wt"));
  put("wt/.git", "gitdir: /x");
  ASSERT_TRUE(seen_.waitFor("wt/.git"));
  put("end");
  ASSERT_TRUE(seen_.waitFor("end"));
  for (const std::string& p : seen_.all()) {
    EXPECT_FALSE(p.starts_with("node_modules/")) << p;
    EXPECT_FALSE(p.starts_with(".git/")) << p;
  }
  stop();
}

TEST_F(TreeWatchInotify, FolderCap) {
  fs::create_directories(root_ + "/a");  // with the root, two of three
  auto stop = watch(Options{.maxWatchDirs = 3});
  fs::create_directories(root_ + "/c");  // the third: watched
  ASSERT_TRUE(seen_.waitFor("c"));
  fs::create_directories(root_ + "/d");  // the fourth: not watched
  ASSERT_TRUE(seen_.waitFor("d"));
  put("d/f");
  put("c/f");
  ASSERT_TRUE(seen_.waitFor("c/f"));
  EXPECT_FALSE(seen_.waitFor("d/f", 300ms));
  // A removal frees room.
  fs::remove_all(root_ + "/a");
  ASSERT_TRUE(seen_.waitFor("a"));
  fs::create_directories(root_ + "/e");
  ASSERT_TRUE(seen_.waitFor("e"));
  put("e/f");
  ASSERT_TRUE(seen_.waitFor("e/f"));
  stop();
}

TEST_F(TreeWatchInotify, StopFromTwoThreadsAndNoLateCallbacks) {
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  svc_ = std::make_unique<Service>();
  Result<std::function<void()>> stop = svc_->Watch(Background(), root_, [&](std::string_view) {
    if (stopped.load()) late.fetch_add(1);
  });
  ASSERT_TRUE(stop);
  for (int i = 0; i < 20; ++i) put("f" + std::to_string(i));
  std::thread t1(*stop), t2(*stop);
  t1.join();
  t2.join();
  stopped = true;
  for (int i = 0; i < 20; ++i) put("g" + std::to_string(i));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace keplo::projectfiles
