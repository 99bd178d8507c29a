#include "discovery/apply.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "store/store.h"
#include "store/teststore.h"

namespace keplo::discovery {
namespace {

Time applyT(int minutes) { return Time::Date(2025, 3, 1, 10, 0, 0).Add(minutes * kMinute); }

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() {
    // Every store write gets a later update time, as a real clock would.
    st_->now = [this] { return applyT(0).Add(++ticks_ * kSecond); };
  }
  // A row discovery alone knows: started at minute 0, last active at 10.
  void Pure(const std::string& native) {
    ASSERT_OK(st_->Sessions.InsertDiscovered(Context(), "claude", native,
                                             store::SessionMeta{.Title = "old",
                                                                .Model = "m1",
                                                                .StartedAt = applyT(0),
                                                                .LastActivityAt = applyT(10),
                                                                .EndedAt = applyT(10)}));
  }
  store::Session Row(const std::string& id) {
    Result<store::Session> r = st_->Sessions.Get(Context(), id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : store::Session{};
  }

  store::testing::TestStore st_;
  int64_t ticks_ = 0;
};

TEST(ApplyFingerprintTest, AllSevenFactsCount) {
  const agents::DiscoveredSession s{.Agent = "claude", .NativeID = "a", .Cwd = "/w", .Title = "t", .Model = "m",
                                    .AgentVersion = "1", .StartedAt = applyT(0), .LastActivityAt = applyT(1),
                                    .TranscriptPath = "/t.jsonl"};
  EXPECT_EQ(fingerprintOf(s), fingerprintOf(s));
  for (auto change : std::vector<std::function<void(agents::DiscoveredSession&)>>{
           [](auto& x) { x.Cwd = "/v"; }, [](auto& x) { x.Title = "u"; }, [](auto& x) { x.Model = ""; },
           [](auto& x) { x.AgentVersion = "2"; }, [](auto& x) { x.TranscriptPath = ""; },
           [](auto& x) { x.StartedAt = Time(); }, [](auto& x) { x.LastActivityAt = applyT(2); }}) {
    agents::DiscoveredSession other = s;
    change(other);
    EXPECT_NE(fingerprintOf(s), fingerprintOf(other));
  }
  // The zero time has a value of its own, apart from the Unix epoch.
  agents::DiscoveredSession zero = s, epoch = s;
  zero.StartedAt = Time();
  epoch.StartedAt = Time::FromUnix(0);
  EXPECT_NE(fingerprintOf(zero), fingerprintOf(epoch));
}

TEST_F(ApplyTest, APureRowTakesTheAgentsFacts) {
  struct pureCase {
    std::string name;
    agents::DiscoveredSession s;
    Time started, last, ended;
    std::string title;
  };
  for (const pureCase& c : std::vector<pureCase>{
           {"later activity moves ended too", {.Title = "new", .LastActivityAt = applyT(20)}, applyT(0), applyT(20),
            applyT(20), "new"},
           {"earlier start moves the start back", {.StartedAt = applyT(-5)}, applyT(-5), applyT(10), applyT(10),
            "old"},
           {"later start and earlier activity change nothing",
            {.StartedAt = applyT(3), .LastActivityAt = applyT(5)},
            applyT(0),
            applyT(10),
            applyT(10),
            "old"},
           {"no activity: the start counts", {.StartedAt = applyT(30)}, applyT(0), applyT(30), applyT(30), "old"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string native = "p" + std::to_string(ticks_);
    Pure(native);
    const std::string id = "claude:" + native;
    const bool changes = c.started != applyT(0) || c.last != applyT(10) || c.title != "old";
    Result<bool> changed = mergeDiscovered(Context(), *st_.get(), id, true, "", "", c.s);
    ASSERT_OK(changed);
    EXPECT_EQ(*changed, changes);
    store::Session row = Row(id);
    EXPECT_EQ(row.StartedAt, c.started);
    EXPECT_EQ(row.LastActivityAt, c.last);
    EXPECT_EQ(row.EndedAt, c.ended);
    EXPECT_EQ(row.Title, c.title);
    EXPECT_EQ(row.Model, "m1");  // an empty value never overwrites
  }
}

TEST_F(ApplyTest, AHookTouchedRowOnlyGetsItsGapsFilled) {
  ASSERT_OK(st_->Sessions.Upsert(Context(), store::SessionRecord{.Agent = "claude",
                                                                .NativeID = "h",
                                                                .Origin = "external",
                                                                .Status = "complete",
                                                                .StatusSource = "hook",
                                                                .Title = "mine",
                                                                .LastActivityAt = applyT(10),
                                                                .EndedAt = applyT(11),
                                                                .LastEventAt = applyT(10)}));
  const agents::DiscoveredSession s{.Title = "agent's", .Model = "m2", .StartedAt = applyT(-1),
                                    .LastActivityAt = applyT(40), .TranscriptPath = "/t/h.jsonl"};
  Result<bool> changed = mergeDiscovered(Context(), *st_.get(), "claude:h", false, "", "", s);
  ASSERT_OK(changed);
  EXPECT_TRUE(*changed);
  store::Session row = Row("claude:h");
  EXPECT_EQ(row.Title, "mine");
  EXPECT_EQ(row.Model, "m2");
  EXPECT_EQ(row.TranscriptPath, "/t/h.jsonl");
  EXPECT_EQ(row.StartedAt, applyT(-1));
  EXPECT_EQ(row.LastActivityAt, applyT(10));
  EXPECT_EQ(row.EndedAt, applyT(11));
  // Nothing left to fill: unchanged.
  changed = mergeDiscovered(Context(), *st_.get(), "claude:h", false, "", "", s);
  ASSERT_OK(changed);
  EXPECT_FALSE(*changed);
}

TEST_F(ApplyTest, ARowThatKeepsChangingEndsTheMerge) {
  Pure("r");
  int races = 0;
  auto other_writer = [&] {
    races++;
    store::Session row = Row("claude:r");
    ASSERT_OK(st_->Sessions.Upsert(Context(), row));  // a later update time
  };
  Result<bool> changed =
      mergeDiscovered(Context(), *st_.get(), "claude:r", true, "", "", {.Title = "new"}, other_writer);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "update: session kept changing (3 attempts)");
  EXPECT_EQ(races, 3);
  EXPECT_EQ(Row("claude:r").Title, "old");
  // A missing row is a load error.
  changed = mergeDiscovered(Context(), *st_.get(), "claude:none", true, "", "", {});
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().message().starts_with("load: ")) << changed.error().message();
}

}  // namespace
}  // namespace keplo::discovery
