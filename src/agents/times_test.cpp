#include "agents/times.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>

#include "agents/records.h"
#include "agents/screen.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents {
namespace {

TEST(ParseTime, Forms) {
  const Time noon = Time::Date(2025, 3, 1, 12, 0, 0);
  struct {
    std::string in;
    Time want;
  } cases[] = {
      {"2025-03-01T12:00:00Z", noon},
      {"2025-03-01T12:00:00.5Z", noon.Add(500 * kMillisecond)},
      {"2025-03-01T14:00:00+02:00", noon},
      {"2025-03-01 14:00:00+02:00", noon},
      {"2025-03-01 12:00:00Z", noon},
      {"2025-03-01 10:30:00-0130", noon},
      {"2025-03-01 12:00:00", noon},
      {"2025-03-01T12:00:00", noon},
      {"2025-03-01 12:00:00.1234567899", noon.Add(123456789 * kNanosecond)},
      {"2025-03-01 12:00:00,25", noon.Add(250 * kMillisecond)},
      {"2024-02-29 00:00:00", Time::Date(2024, 2, 29)},
      {" 2025-03-01 12:00:00", Time()},
      {"yesterday 12:00:00", Time()},
      {"2025-03-01T14:00:00+0200", Time()},  // RFC 3339 wants the colon
      {"2025-02-29 00:00:00", Time()},
      {"2025-13-01 00:00:00", Time()},
      {"2025-03-01 24:00:00", Time()},
      {"2025-03-01 12:60:00", Time()},
      {"2025-03-01 12:00:60", Time()},
      {"2025-03-01 12:00:00 ", Time()},
      {"2025-03-01 12:00:00+25:00", Time()},
      {"2025-03-01", Time()},
      {"", Time()},
  };
  for (const auto& c : cases) {
    Time got = ParseTime(c.in);
    EXPECT_EQ(got, c.want) << c.in << " -> " << got.FormatRFC3339Nano();
    EXPECT_EQ(got.Offset(), 0) << c.in;
  }
}

TEST(UnixMilli, KeepsMillisecondsAndZero) {
  Time t = UnixMilli(1'700'000'000'123);
  EXPECT_EQ(t.UnixMilli(), 1'700'000'000'123);
  EXPECT_EQ(t.Nanosecond(), 123'000'000);
  EXPECT_TRUE(UnixMilli(0).IsZero());
}

TEST(CutOff, TurnTable) {
  const Time start = Time::Date(2024, 5, 1, 10, 0, 0);
  const Time before = start.Add(-kSecond);
  const Time after = start.Add(kSecond);
  struct Case {
    std::string name;
    Turn turn;
    Time start;
    bool want;
  };
  const Case cases[] = {
      {"began before the process", {.State = "mid_turn", .StartedAt = before}, start, true},
      {"began after it", {.State = "mid_turn", .StartedAt = after}, start, false},
      {"last seen before it", {.State = "mid_turn", .StartedAt = after, .LastAt = before}, start, true},
      {"only a last entry before it", {.State = "mid_turn", .LastAt = before}, start, true},
      {"no times", {.State = "mid_turn"}, start, false},
      {"no process start", {.State = "mid_turn", .StartedAt = before}, Time(), false},
      {"ended turn", {.State = "turn_ended", .StartedAt = before}, start, false},
      {"same instant", {.State = "mid_turn", .StartedAt = start}, start, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CutOff(c.start, c.turn), c.want) << c.name;
}

TEST(WindowName, Table) {
  struct {
    int64_t in;
    std::string want;
  } cases[] = {{10080, "7d"}, {1440, "1d"}, {300, "5h"}, {60, "1h"}, {90, "90m"}, {0, "0m"}, {-60, "-60m"}};
  for (const auto& c : cases) EXPECT_EQ(WindowName(c.in), c.want);
}

TEST(ExpandTimes, WidensAndIgnoresZero) {
  Time first, last;
  const Time a = Time::FromUnix(100), b = Time::FromUnix(200), c = Time::FromUnix(50);
  ExpandTimes(first, last, Time());
  EXPECT_TRUE(first.IsZero());
  ExpandTimes(first, last, a);
  EXPECT_EQ(first, a);
  EXPECT_EQ(last, a);
  ExpandTimes(first, last, b);
  ExpandTimes(first, last, c);
  EXPECT_EQ(first, c);
  EXPECT_EQ(last, b);
}

struct Session {
  std::string NativeID;
  Time StartedAt, LastActivityAt;
};

TEST(KeepSince, ReferenceTime) {
  const Time since = Time::FromUnix(1000);
  EXPECT_TRUE(KeepSince(Time(), Session{}));
  EXPECT_FALSE(KeepSince(since, Session{}));
  EXPECT_TRUE(KeepSince(since, Session{"a", Time::FromUnix(1000), Time()}));
  EXPECT_FALSE(KeepSince(since, Session{"a", Time::FromUnix(5000), Time::FromUnix(999)}));
  EXPECT_TRUE(KeepSince(since, Session{"a", Time(), Time::FromUnix(1001)}));
}

TEST(SortSessions, LatestFirstThenID) {
  std::vector<Session> s = {{"b", {}, Time::FromUnix(5)}, {"z", {}, Time()}, {"c", {}, Time::FromUnix(9)},
                            {"a", {}, Time::FromUnix(5)}};
  SortSessions(s);
  std::vector<std::string> ids;
  for (const Session& x : s) ids.push_back(x.NativeID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "z"}));
}

TEST(WrittenBefore, Files) {
  ScopedTempDir tmp("written-before-");
  ASSERT_OK(tmp);
  const std::string dir = tmp.path();
  const std::string old_file = dir + "/old", new_file = dir + "/new";
  ASSERT_OK(WriteFileAtomic(old_file, "x", 0600));
  ASSERT_OK(WriteFileAtomic(new_file, "y", 0600));
  struct utimbuf at = {1000, 1000};
  ::utime(old_file.c_str(), &at);
  at = {3000, 3000};
  ::utime(new_file.c_str(), &at);
  const std::string missing = dir + "/missing";
  const Time t = Time::FromUnix(2000);

  EXPECT_TRUE(WrittenBefore(t, {old_file, missing}));
  EXPECT_FALSE(WrittenBefore(t, {old_file, new_file}));
  EXPECT_FALSE(WrittenBefore(t, {missing}));
  EXPECT_FALSE(WrittenBefore(Time(), {old_file}));
  EXPECT_FALSE(WrittenBefore(Time::FromUnix(1000), {old_file}));  // not strictly before
}

TEST(HomeRoot, JoinsAndCleans) {
  auto home = [](std::string value) {
    return [value](std::string_view name) { return name == "HOME" ? value : std::string(); };
  };
  EXPECT_EQ(homeRootJoin(home("/home/u/"), {".claude", "projects"}), "/home/u/.claude/projects");
  EXPECT_EQ(homeRootJoin(home("/home/u/"), {}), "/home/u");
  EXPECT_FALSE(homeRootJoin(home(""), {"x"}).empty());  // the password database answers
  EXPECT_EQ(HomeRoot("x"), homeRootJoin(nullptr, {"x"}));
}

}  // namespace
}  // namespace keplo::agents
