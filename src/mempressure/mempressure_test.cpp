#include "mempressure/mempressure.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::mempressure {
namespace {

TEST(MemPressure, ClassifyWithHysteresis) {
  struct tc {
    double avail, some, full;
    Level prev, want;
  };
  const tc cases[] = {
      {50, 0, 0, Level::kNormal, Level::kNormal},
      {9, 0, 0, Level::kNormal, Level::kWarn},
      {50, 10, 0, Level::kNormal, Level::kWarn},
      {4, 0, 0, Level::kNormal, Level::kCritical},
      {50, 12, 10, Level::kWarn, Level::kCritical},
      {12, 0, 0, Level::kWarn, Level::kWarn},          // between 10 and 15 % the level holds
      {12, 0, 0, Level::kNormal, Level::kNormal},
      {16, 6, 0, Level::kWarn, Level::kWarn},          // stall not yet under 5
      {16, 4, 0, Level::kWarn, Level::kNormal},
      {7, 0, 0, Level::kCritical, Level::kWarn},       // easing from critical
      {12, 0, 0, Level::kCritical, Level::kWarn},
      {-1, -1, -1, Level::kWarn, Level::kNormal},      // nothing readable
  };
  for (const tc& c : cases) {
    Readings r{c.avail, c.some, c.full};
    EXPECT_EQ(Classify(r, c.prev), c.want) << c.avail << " " << c.some << " " << c.full << " from "
                                           << LevelName(c.prev);
  }
}

// The poller reads fake files (a container may lack PSI) and delivers
// changes only; the cgroup limit counts when tighter than the system's.
TEST(MemPressure, PollerOverFakeFiles) {
  ScopedTempDir d;
  ASSERT_OK(d.error());
  Paths p{.psi = d.Join("psi"), .meminfo = d.Join("meminfo"), .cgroup = d.Join("cg")};
  ASSERT_OK(MkdirAll(p.cgroup, 0700));
  auto set = [&](int avail_kb, std::string_view some, std::string_view cg_current) {
    ASSERT_OK(WriteFileAtomic(p.meminfo, Sprintf("MemTotal:       1000 kB\nMemFree: 1 kB\nMemAvailable:   %d kB\n", avail_kb), 0600));
    ASSERT_OK(WriteFileAtomic(p.psi, Sprintf("some avg10=%s avg60=0.00 avg300=0.00 total=1\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", some), 0600));
    ASSERT_OK(WriteFileAtomic(path::Join(p.cgroup, "memory.current"), cg_current, 0600));
  };
  ASSERT_OK(WriteFileAtomic(path::Join(p.cgroup, "memory.max"), "max\n", 0600));
  Poller poll(p);
  Level got = Level::kNormal;
  set(500, "0.00", "10");
  EXPECT_FALSE(poll.Step(&got));
  set(80, "0.00", "10");
  ASSERT_TRUE(poll.Step(&got));
  EXPECT_EQ(got, Level::kWarn);
  EXPECT_FALSE(poll.Step(&got));  // same level: nothing delivered
  set(130, "0.00", "10");
  EXPECT_FALSE(poll.Step(&got));  // 13 %: holds
  set(200, "6.00", "10");
  EXPECT_FALSE(poll.Step(&got));  // stall still at 6
  set(200, "1.00", "10");
  ASSERT_TRUE(poll.Step(&got));
  EXPECT_EQ(got, Level::kNormal);
  // A cgroup limit of 100 bytes with 97 in use: 3 % available.
  ASSERT_OK(WriteFileAtomic(path::Join(p.cgroup, "memory.max"), "100\n", 0600));
  set(900, "0.00", "97");
  ASSERT_TRUE(poll.Step(&got));
  EXPECT_EQ(got, Level::kCritical);
}

TEST(MemPressure, MemLine) {
  Sample prev{.at = Time::Date(2024, 1, 1), .cpuAvailSec = 100, .gcSec = 0, .cpuIdleSec = 90};
  Sample now{.at = Time::Date(2024, 1, 1).Add(std::chrono::seconds(10)),
             .rssBytes = 3 * 1048576 + 524288,
             .heapBytes = 1048576,
             .stackBytes = 8 * 1048576,
             .threads = 7,
             .cpuAvailSec = 180,
             .gcSec = 0,
             .cpuIdleSec = 165};
  EXPECT_EQ(MemLine(now, 50 * 1048576, &prev, "every5m"),
            "memory: every5m rssMB=3.5 heapMB=1.0 stacksMB=8.0 threads=7 cpu=50.0% gcCPU=0.0% maxRSSMB=50");
  EXPECT_EQ(MemLine(now, -1, nullptr, "at-pressure"),
            "memory: at-pressure rssMB=3.5 heapMB=1.0 stacksMB=8.0 threads=7 cpu=0.0% gcCPU=0.0% maxRSSMB=0");
  Sample real = ReadMem(*RealClock::Shared());
  EXPECT_GT(real.rssBytes, 0u);
  EXPECT_GT(real.threads, 0);
  EXPECT_GT(MaxRSSBytes(), 0);
}

TEST(MemPressure, HeapReportReplacesItsFile) {
  ScopedTempDir d;
  ASSERT_OK(d.error());
  Result<std::string> first = WriteHeapReport(d.path());
  ASSERT_OK(first);
  EXPECT_EQ(*first, d.Join("logs/heap-spike.txt"));
  Result<std::string> text = ReadFile(*first);
  ASSERT_OK(text);
  EXPECT_NE(text->find("<malloc"), std::string::npos);
  ASSERT_OK(WriteHeapReport(d.path()));
  Result<FileInfo> dir = Stat(d.Join("logs"));
  ASSERT_OK(dir);
  EXPECT_EQ(dir->perm, 0700u);
}

// The watcher's thread delivers the first change and stops when asked.
TEST(MemPressure, WatchDeliversAndStops) {
  ScopedTempDir d;
  ASSERT_OK(d.error());
  WatchOptions o{.paths = {.psi = d.Join("psi"), .meminfo = d.Join("meminfo"), .cgroup = d.Join("none")},
                 .every = std::chrono::milliseconds(10),
                 .trigger = false};
  ASSERT_OK(WriteFileAtomic(o.paths.meminfo, "MemTotal: 100 kB\nMemAvailable: 2 kB\n", 0600));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Level> seen;
  std::function<void()> stop = Watch(
      [&](Level l) {
        std::lock_guard lock(mu);
        seen.push_back(l);
        cv.notify_all();
      },
      o);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !seen.empty(); });
    EXPECT_EQ(seen[0], Level::kCritical);
  }
  stop();
  stop();
}

}  // namespace
}  // namespace keplo::mempressure
