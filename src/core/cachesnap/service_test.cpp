#include "core/cachesnap/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::core::cachesnap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A cache holding one text; its snapshot file is written through the real
// Snapshot when the text changed.
struct cacheText {
  std::shared_ptr<agents::Snapshot> snap;
  std::string text;
  Error fail;
  void set(std::string t) {
    text = std::move(t);
    if (snap) snap->Changed();
  }
  Cache cache(std::string name) {
    return Cache{
        .name = std::move(name),
        .attach = [this](std::shared_ptr<agents::Snapshot> s) { snap = std::move(s); },
        .save = [this]() -> Result<bool> {
          if (fail) return Fail(fail);
          return snap->Save([this](agents::SnapshotEncoder& e) { return e.Put(text); });
        },
    };
  }
};

struct cacheHarness {
  explicit cacheHarness(bool persist) {
    EXPECT_OK(dir);
    n.persist = persist;
    n.setDir = [this](std::string d) {
      dirs.push_back(d);
      agents::SetSnapshotDir(d);
    };
    n.saveAgents = [] { return agents::SaveAllResult{}; };
    n.caches = {audit.cache("audit"), artifacts.cache("artifacts"), memory.cache("memory")};
    n.clock = clock;
    n.log = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      cv.notify_all();
    };
  }
  // Waits for the n-th log line of the saving task.
  void waitLines(size_t count) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return lines.size() >= count; });
  }
  ~cacheHarness() { agents::SetSnapshotDir(""); }
  ScopedTempDir dir;
  cacheText audit, artifacts, memory;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Neighbours n;
  std::vector<std::string> dirs, lines;
  std::mutex mu;
  std::condition_variable cv;
};

TEST(CacheSnapshots, OffAttachesAndSavesNothing) {
  cacheHarness h(false);
  Service s(h.n);
  EXPECT_FALSE(s.persist(h.dir.path()));
  s.saveCaches();
  EXPECT_THAT(h.dirs, IsEmpty());
  EXPECT_EQ(h.audit.snap, nullptr);
  EXPECT_THAT(h.lines, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(h.dir.Join("cache")));
}

TEST(CacheSnapshots, OnlyChangedCachesAreWritten) {
  cacheHarness h(true);
  Service s(h.n);
  ASSERT_TRUE(s.persist(h.dir.path()));
  EXPECT_THAT(h.dirs, ElementsAre(h.dir.Join("cache/transcripts")));
  ASSERT_NE(h.audit.snap, nullptr);
  EXPECT_EQ(h.audit.snap->Version, 1);
  s.saveCaches();  // nothing changed
  EXPECT_THAT(h.lines, IsEmpty());
  h.audit.set("a");
  h.memory.set("m");
  s.saveCaches();
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0], "cache: saved=2 ms=0");
  EXPECT_TRUE(std::filesystem::exists(h.audit.snap->file(h.dir.Join("cache/transcripts"))));
  EXPECT_FALSE(std::filesystem::exists(h.artifacts.snap->file(h.dir.Join("cache/transcripts"))));
  s.saveCaches();
  EXPECT_EQ(h.lines.size(), 1u);
}

TEST(CacheSnapshots, OneFailureDoesNotStopTheOthers) {
  cacheHarness h(true);
  h.n.saveAgents = [] { return agents::SaveAllResult{.saved = 1, .err = Error::New("claude tail: disk full")}; };
  Service s(h.n);
  ASSERT_TRUE(s.persist(h.dir.path()));
  h.audit.fail = Error::New("audit: disk full");
  h.memory.set("m");
  s.saveCaches();
  EXPECT_THAT(h.lines, ElementsAre("cache: save: claude tail: disk full\naudit: disk full", "cache: saved=2 ms=0"));
}

TEST(CacheSnapshots, SavesEveryFiveMinutesUntilTheContextEnds) {
  cacheHarness h(true);
  Service s(h.n);
  ASSERT_TRUE(s.persist(h.dir.path()));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, c = ctx] { s.runSaves(c); });
  h.clock->BlockUntilSleepers(1);
  h.audit.set("a");
  h.clock->Advance(4 * kMinute);
  h.clock->BlockUntilSleepers(1);
  h.clock->Advance(kMinute);
  h.waitLines(1);
  h.clock->BlockUntilSleepers(1);
  cancel();
  loop.join();
  std::lock_guard lock(h.mu);
  EXPECT_THAT(h.lines, ElementsAre("cache: saved=1 ms=0"));
}

}  // namespace
}  // namespace keplo::core::cachesnap
