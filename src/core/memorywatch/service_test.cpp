#include "core/memorywatch/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/contract/app.h"

namespace keplo::core::memorywatch {
namespace {

struct watchRig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::condition_variable sampled;
  int samples = 0;
  std::vector<std::string> lines, events, paints;
  std::vector<bool> background;
  int folds = 0, previews = 0, profiles = 0;
  uint64_t rss = 100 << 20;

  Neighbours neighbours() {
    Neighbours n;
    n.log = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    n.clock = clock;
    n.sample = [this] {
      std::lock_guard lock(mu);
      samples++;
      sampled.notify_all();
      return mempressure::Sample{.at = clock->Now(), .rssBytes = rss};
    };
    n.maxRSS = [] { return int64_t{0}; };
    n.heapInUse = [] { return uint64_t{1} << 20; };
    n.writeHeapProfile = [this]() -> Result<std::string> {
      std::lock_guard lock(mu);
      profiles++;
      return std::string("/data/logs/heap-spike.txt");
    };
    n.mcpStats = [] { return std::string(" mcpShared=1 mcpClients=2"); };
    n.trims.previews = [this] { return ++previews; };
    n.trims.folds = [this] { return ++folds; };
    n.emit = [this](std::string_view name, const contract::Payload& p) {
      std::lock_guard lock(mu);
      const auto* m = p.As<contract::MemoryPressure>();
      events.push_back(std::string(name) + ":" + (m ? m->level : "?"));
    };
    n.setBackground = [this](bool b) { background.push_back(b); };
    n.paintCheck = [this](std::string_view reason) { paints.emplace_back(reason); };
    return n;
  }
  size_t count(std::string_view prefix) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const std::string& l : lines) n += l.starts_with(prefix);
    return n;
  }
};

TEST(MemoryWatch, PressureTrimsOncePerLevelRise) {
  watchRig rig;
  Service svc(rig.neighbours());
  svc.onLevel(Level::kWarn);  // normal -> warn
  EXPECT_EQ(rig.previews, 1);
  EXPECT_EQ(rig.folds, 0);
  EXPECT_EQ(rig.events, std::vector<std::string>{"app:memory-pressure:warn"});
  EXPECT_EQ(rig.count("memory: pressure warn (was normal)"), 1u);
  EXPECT_EQ(rig.count("memory: at-pressure rssMB=100.0"), 1u);
  EXPECT_EQ(rig.count("memory: pressure warn freed previews=1 artifacts=0"), 1u);

  rig.clock->Advance(std::chrono::seconds(10));
  svc.onLevel(Level::kWarn);  // again within 30 s: nothing at all
  EXPECT_EQ(rig.previews, 1);
  EXPECT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.lines.size(), 3u);

  rig.clock->Advance(std::chrono::seconds(21));
  svc.onLevel(Level::kWarn);  // 31 s after the trim
  EXPECT_EQ(rig.previews, 2);
  EXPECT_EQ(rig.events.size(), 2u);

  svc.onLevel(Level::kCritical);  // a rise trims at once, folds included
  EXPECT_EQ(rig.previews, 3);
  EXPECT_EQ(rig.folds, 1);
  EXPECT_TRUE(rig.paints.empty());

  svc.onLevel(Level::kNormal);  // back after critical: no trim, a paint check
  EXPECT_EQ(rig.previews, 3);
  EXPECT_EQ(rig.events.back(), "app:memory-pressure:normal");
  EXPECT_EQ(rig.paints, std::vector<std::string>{"memory pressure back to normal after critical"});

  svc.onLevel(Level::kWarn);
  svc.onLevel(Level::kNormal);  // warn -> normal: no paint check
  EXPECT_EQ(rig.paints.size(), 1u);
}

TEST(MemoryWatch, BackgroundFlags) {
  watchRig rig;
  Service svc(rig.neighbours());
  EXPECT_FALSE(svc.background());  // no focus report yet
  svc.onLevel(Level::kWarn);
  EXPECT_TRUE(svc.background());  // before any report only pressure counts
  svc.onLevel(Level::kNormal);
  EXPECT_FALSE(svc.background());
  svc.setFocused(false);
  EXPECT_TRUE(svc.background());
  svc.onLevel(Level::kWarn);
  svc.setFocused(true);
  EXPECT_TRUE(svc.background());  // pressure keeps it in the background
  svc.onLevel(Level::kNormal);
  EXPECT_FALSE(svc.background());
  EXPECT_EQ(rig.background.back(), false);
}

// Runs the loop on its own thread and moves the fake clock tick by tick.
void watchTicks(watchRig& rig, Service& svc, int ticks) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&svc, ctx = ctx] { svc.watch(ctx); });
  for (int i = 0; i < ticks; i++) {
    rig.clock->BlockUntilSleepers(1);
    rig.clock->Advance(std::chrono::seconds(15));
    // The loop has left its sleep once it took the tick's sample.
    std::unique_lock lock(rig.mu);
    rig.sampled.wait(lock, [&] { return rig.samples >= i + 2; });
  }
  rig.clock->BlockUntilSleepers(1);
  cancel();
  loop.join();
}

TEST(MemoryWatch, LinesEveryFiveMinutesBelowTheMark) {
  watchRig rig;
  Service svc(rig.neighbours());
  watchTicks(rig, svc, 41);  // 10 min 15 s
  EXPECT_EQ(rig.count("memory: every5m"), 3u);  // at 15 s, 5 min 15 s, 10 min 15 s
  EXPECT_EQ(rig.count("memory: spike"), 0u);
  EXPECT_EQ(rig.profiles, 0);
  EXPECT_NE(rig.lines[0].find(" mcpShared=1 mcpClients=2"), std::string::npos);
}

TEST(MemoryWatch, SpikesEveryTickWithAProfileEveryHalfHour) {
  watchRig rig;
  rig.rss = uint64_t{2} << 30;
  Service svc(rig.neighbours());
  watchTicks(rig, svc, 4 * 60 + 1);  // the first tick and one hour more
  EXPECT_EQ(rig.count("memory: spike"), 241u);
  EXPECT_EQ(rig.profiles, 3);  // at once, after 30 and after 60 minutes
  EXPECT_EQ(rig.count("memory: heap profile written to /data/logs/heap-spike.txt"), 3u);
}

}  // namespace
}  // namespace keplo::core::memorywatch
