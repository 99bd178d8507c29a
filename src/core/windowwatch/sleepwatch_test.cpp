#include "core/windowwatch/sleepwatch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/testing.h"
#include "core/windowwatch/windowstate.h"
#include "store/store.h"

namespace keplo::core::windowwatch {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SleepDetector, JumpsBetweenTheClocks) {
  struct Case {
    const char* name;
    Duration wallStep, steadyStep;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"steady run", seconds(5), seconds(5), std::nullopt},
      {"an hour asleep", hours(1) + seconds(5), seconds(5), hours(1)},
      {"a 15 s stall of the process moves both clocks", seconds(20), seconds(20), std::nullopt},
      {"a 15 s gap between the clocks is within tolerance", seconds(20), seconds(5), std::nullopt},
      {"the clock set back 30 s", seconds(-25), seconds(5), seconds(-30)},
  };
  for (const Case& c : cases) {
    Detector d;
    const Time t0 = Time::Date(2026, 12, 18);
    EXPECT_EQ(d.observe(t0, seconds(0)), std::nullopt) << c.name;
    EXPECT_EQ(d.observe(t0.Add(c.wallStep), c.steadyStep), c.want) << c.name;
  }
}

TEST(SleepDetector, RoundsToWholeSeconds) {
  EXPECT_EQ(RoundToSecond(milliseconds(1499)), seconds(1));
  EXPECT_EQ(RoundToSecond(milliseconds(1500)), seconds(2));
  EXPECT_EQ(RoundToSecond(milliseconds(-1500)), seconds(-2));
  EXPECT_EQ(DurationString(RoundToSecond(milliseconds(125400))), "2m5s");
  EXPECT_EQ(DurationString(RoundToSecond(Duration::zero())), "0s");
}

TEST(SleepWatch, AWallClockJumpReachesTheCallback) {
  FakeClock clock;
  std::vector<Duration> jumps;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, c = ctx] { RunSleepWatch(c, clock, [&](Duration d) { jumps.push_back(d); }); });
  clock.BlockUntilSleepers(1);
  clock.Advance(seconds(5));
  clock.BlockUntilSleepers(1);
  clock.Set(clock.Now().Add(hours(1)));  // the machine slept: only the wall clock moved
  clock.Advance(seconds(5));
  clock.BlockUntilSleepers(1);
  cancel();
  t.join();
  EXPECT_EQ(jumps, std::vector<Duration>{hours(1)});
}

TEST(Heartbeat, EveryFifteenSecondsNotAtOnce) {
  FakeClock clock;
  std::vector<Time> beats;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, c = ctx] { RunHeartbeat(c, clock, [&](Time at) { beats.push_back(at); }); });
  clock.BlockUntilSleepers(1);
  EXPECT_TRUE(beats.empty());
  const Time start = clock.Now();
  clock.Advance(seconds(15));
  clock.BlockUntilSleepers(1);
  cancel();
  t.join();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0], start.Add(seconds(15)));
}

TEST(Waker, OneHandlingPerBurstInOrder) {
  auto clock = std::make_shared<FakeClock>();
  std::vector<std::string> did;
  WakeSteps steps{
      .log = [&](std::string_view l) { did.emplace_back(l); },
      .events = [] { return int64_t{42}; },
      .resyncWatch = [&] { did.emplace_back("resync"); },
      .scanProcesses = [&] { did.emplace_back("scan"); },
      .refresh = [&] { did.emplace_back("refresh"); },
      .closeIdleConsoles = [&] { did.emplace_back("consoles"); },
      .resumed = [&](std::string_view reason, Duration slept) {
        did.push_back(Sprintf("resumed %s %d", reason, std::chrono::duration_cast<milliseconds>(slept).count()));
      },
      .paintCheck = [&] { did.emplace_back("paint"); },
  };
  Waker w(clock, steps);
  EXPECT_TRUE(w.wake("didWake", Duration::zero()));
  clock->Advance(milliseconds(900));
  EXPECT_FALSE(w.wake("screensWoke", Duration::zero()));
  EXPECT_EQ(did, (std::vector<std::string>{"wake: reason=didWake slept=0s events=42", "resync", "scan", "refresh",
                                           "consoles", "resumed didWake 0", "paint"}));
  did.clear();
  // An hour later by the wall clock, though the steady clock barely moved.
  clock->Set(clock->Now().Add(hours(1)));
  EXPECT_TRUE(w.wake("clock", hours(1) + milliseconds(300)));
  EXPECT_EQ(did.front(), "wake: reason=clock slept=1h0m0s events=42");
  EXPECT_EQ(did[5], "resumed clock 3600300");

  // Without process scanning or a window those steps are left out.
  did.clear();
  steps.scanProcesses = nullptr;
  steps.paintCheck = nullptr;
  Waker bare(clock, steps);
  EXPECT_TRUE(bare.wake("resume", Duration::zero()));
  EXPECT_EQ(did, (std::vector<std::string>{"wake: reason=resume slept=0s events=42", "resync", "refresh", "consoles",
                                           "resumed resume 0"}));
}

TEST(WindowState, ObservedAndStart) {
  const WindowState saved{.width = 1000, .height = 700, .x = 10, .y = 20, .placed = true};
  struct Case {
    const char* name;
    WindowState::Observation obs;
    WindowState want;
  };
  const Case cases[] = {
      {"full screen keeps the geometry", {.width = 1920, .height = 1080, .fullscreen = true},
       {.width = 1000, .height = 700, .x = 10, .y = 20, .placed = true, .fullscreen = true}},
      {"minimised keeps everything", {.width = 1, .height = 1, .minimised = true}, saved},
      {"maximised keeps the geometry",
       {.width = 1920, .height = 1080, .maximised = true},
       {.width = 1000, .height = 700, .x = 10, .y = 20, .placed = true, .maximised = true}},
      {"normal takes the window's", {.width = 800, .height = 600, .x = 5, .y = 6},
       {.width = 800, .height = 600, .x = 5, .y = 6, .placed = true}},
  };
  for (const Case& c : cases) EXPECT_EQ(saved.Observed(c.obs), c.want) << c.name;
  WindowState full = saved.Observed({.fullscreen = true});
  EXPECT_EQ(full.Start(true), "maximised");
  EXPECT_EQ(full.Start(false), "normal");
  EXPECT_EQ(saved.Start(true), "normal");
}

TEST(WindowState, StoredOnlyFrom640By400) {
  ScopedTempDir dir;
  Result<std::unique_ptr<store::Store>> st = store::Open(Context(), dir.Join("keplo.db"));
  ASSERT_OK(st);
  store::Settings& settings = (*st)->Settings;

  EXPECT_EQ(LoadWindowState(Context(), settings).second, false);
  // Too small: not saved, no error.
  ASSERT_OK(SaveWindowState(Context(), settings, WindowState{.width = 600, .height = 800}));
  EXPECT_FALSE(settings.GetRaw(Context(), kWindowStateKey)->has_value());

  const WindowState good{.width = 640, .height = 400, .x = -3, .y = 7, .placed = true, .maximised = true};
  ASSERT_OK(SaveWindowState(Context(), settings, good));
  auto [loaded, counts] = LoadWindowState(Context(), settings);
  EXPECT_TRUE(counts);
  EXPECT_EQ(loaded, good);

  // A stored state that is too small or unreadable gives a zero state.
  for (const char* raw : {R"({"width":600,"height":800})", R"({"width":"wide","height":800})", R"([1,2])"}) {
    ASSERT_OK(settings.PutRaw(Context(), kWindowStateKey, raw));
    auto [s, ok] = LoadWindowState(Context(), settings);
    EXPECT_FALSE(ok) << raw;
    EXPECT_EQ(s, WindowState{}) << raw;
  }
}

}  // namespace
}  // namespace keplo::core::windowwatch
