#include "core/contexteconomy/compactwatch.h"

#include <gtest/gtest.h>

namespace keplo::core::contexteconomy {
namespace {

const Time kWatchStart = Time::Date(2026, 3, 1, 10, 0, 0);

agents::Event watchEvent(std::string native, Duration after, bool subagent = false) {
  agents::Event e;
  e.agent = "claude";
  e.nativeSessionId = "s1";
  e.nativeEvent = std::move(native);
  e.observedAt = kWatchStart.Add(after);
  e.subagent = subagent;
  return e;
}

agents::Event watchCompacting(std::string trigger) {
  agents::Event e = watchEvent("PreCompact", Duration(0));
  e.compacting = true;
  e.compactTrigger = std::move(trigger);
  return e;
}

TEST(CompactWatchTest, HookEventsEndAStart) {
  struct tc {
    const char* name;
    agents::Event ev;
    bool running;
  };
  agents::Event closed = watchEvent("Notification", std::chrono::seconds(5));
  closed.signal = std::string(agents::kSignalClosed);
  const std::vector<tc> cases = {
      {"subagent's tool call", watchEvent("PreToolUse", std::chrono::seconds(5), true), true},
      {"main agent's tool call", watchEvent("PreToolUse", std::chrono::seconds(5)), false},
      {"tool call at the start time", watchEvent("PreToolUse", Duration(0)), true},
      {"Stop", watchEvent("Stop", std::chrono::seconds(5)), false},
      {"StopFailure", watchEvent("StopFailure", std::chrono::seconds(5)), false},
      {"lower-case sessionstart", watchEvent("sessionstart", std::chrono::seconds(5)), false},
      {"closing signal", closed, false},
      {"other event", watchEvent("UserPromptSubmit", std::chrono::seconds(5)), true},
  };
  for (const tc& c : cases) {
    CompactWatch w;
    w.note(watchCompacting("auto"));
    w.note(c.ev);
    EXPECT_EQ(w.running("claude:s1", kWatchStart.Add(std::chrono::seconds(6))), c.running) << c.name;
  }
}

TEST(CompactWatchTest, TranscriptTimesAndTheTwentyMinutes) {
  CompactWatch w;
  w.start("a", "manual", kWatchStart);
  w.endedAt("a", kWatchStart.Add(-std::chrono::seconds(3)));
  EXPECT_TRUE(w.running("a", kWatchStart));
  w.endedAt("a", kWatchStart.Add(-std::chrono::seconds(1)));
  EXPECT_FALSE(w.running("a", kWatchStart));

  w.start("b", "", kWatchStart);
  EXPECT_TRUE(w.running("b", kWatchStart.Add(std::chrono::minutes(20))));
  EXPECT_FALSE(w.running("b", kWatchStart.Add(std::chrono::minutes(20) + std::chrono::seconds(1))));
  EXPECT_FALSE(w.running("nobody", kWatchStart));
}

TEST(CompactWatchTest, DecorateAppendsARunningEntry) {
  CompactWatch w;
  std::vector<agents::PreviewEntry> entries(1);
  entries[0].At = kWatchStart.Add(-std::chrono::minutes(1));
  Time now = kWatchStart.Add(std::chrono::seconds(30));
  // No start: unchanged.
  EXPECT_EQ(w.decorate("a", entries, [] { return int64_t{0}; }, now).size(), 1u);

  w.start("a", "", kWatchStart);
  auto out = w.decorate("a", entries, [] { return int64_t{100'000}; }, now);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[1].Compact);
  EXPECT_TRUE(out[1].Compact->Running);
  EXPECT_EQ(out[1].Compact->Trigger, "auto");
  EXPECT_EQ(out[1].Compact->Before, 100'000);
  EXPECT_EQ(out[1].Compact->EstimateMs, 16'764);
  EXPECT_EQ(out[1].At, kWatchStart);
  EXPECT_EQ(CompactEstimateMs(50'000), 15'000);

  // The agent went on after the start: the start is cleared.
  auto later = entries;
  later.emplace_back().At = kWatchStart.Add(std::chrono::seconds(10));
  EXPECT_EQ(w.decorate("a", later, [] { return int64_t{1}; }, now).size(), 2u);
  EXPECT_FALSE(w.running("a", now));

  // A finished compaction entry that reaches the start ends it.
  w.start("a", "manual", kWatchStart);
  auto done = entries;
  agents::PreviewEntry& c = done.emplace_back();
  c.At = kWatchStart.Add(-std::chrono::seconds(10));
  c.Compact = agents::CompactEntry{.DurationMs = 10'000};
  EXPECT_EQ(w.decorate("a", done, [] { return int64_t{1}; }, now).size(), 2u);
  EXPECT_FALSE(w.running("a", now));

  // Past 20 minutes: cleared, nothing appended.
  w.start("a", "manual", kWatchStart);
  EXPECT_EQ(w.decorate("a", entries, [] { return int64_t{1}; }, kWatchStart.Add(std::chrono::minutes(21))).size(), 1u);
  EXPECT_FALSE(w.running("a", kWatchStart));
}

TEST(CompactWatchTest, ANewerStartSurvivesTheClearOfTheOld) {
  CompactWatch w;
  w.start("a", "manual", kWatchStart);
  // decorate read the start at kWatchStart; a hook replaced it before its clear.
  w.start("a", "auto", kWatchStart.Add(std::chrono::seconds(1)));
  w.clear("a", kWatchStart);
  EXPECT_TRUE(w.running("a", kWatchStart.Add(std::chrono::seconds(2))));
  w.clear("a", kWatchStart.Add(std::chrono::seconds(1)));
  EXPECT_FALSE(w.running("a", kWatchStart.Add(std::chrono::seconds(2))));
}

}  // namespace
}  // namespace keplo::core::contexteconomy
