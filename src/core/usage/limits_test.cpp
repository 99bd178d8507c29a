// The rate-limit intake over a real store: which status-line reports are
// believed, replacing and persisting windows, plans and window labels.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "core/usage/service.h"
#include "store/errors.h"
#include "store/store.h"
#include "store/teststore.h"

namespace keplo::core::usage {
namespace {

using store::testing::TestStore;

class countingEmitter final : public contract::Emitter {
 public:
  void Emit(std::string_view name, const contract::Payload&) override { n += name == "usage:update"; }
  std::atomic<int> n{0};
};

const Time kT0 = Time::Date(2024, 5, 1, 12);

ipc::RateLimitWindow win(std::string name, double pct, std::optional<Time> resets = std::nullopt) {
  ipc::RateLimitWindow w;
  w.window = std::move(name);
  w.usedPercent = pct;
  w.resetsAt = resets;
  return w;
}

ipc::Message report(std::string agent, std::string native, Time at, std::vector<ipc::RateLimitWindow> windows,
                    std::optional<int64_t> api = std::nullopt, std::string plan = "") {
  ipc::RateLimitsMessage r;
  r.agent = agents::ID(agent);
  r.nativeSessionId = std::move(native);
  r.observedAt = at;
  r.windows = json::List<ipc::RateLimitWindow>(std::move(windows));
  r.apiDurationMs = api;
  r.plan = std::move(plan);
  ipc::Message m;
  m.type = std::string(ipc::kTypeRateLimits);
  m.rateLimits = std::optional<ipc::RateLimitsMessage>(std::move(r));
  return m;
}

class IntakeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    svc_ = std::make_unique<Service>(db_.get(), &reg_, &em_, Options{.Logf = [this](std::string_view l) {
                                                                  logs_.emplace_back(l);
                                                                }});
  }
  // The account's rows as "window pct reset".
  std::vector<std::string> rows(std::string_view agent, std::string_view account = "default") {
    std::vector<std::string> out;
    Result<std::vector<store::RateLimit>> all = db_->RateLimits.List(Context());
    EXPECT_OK(all);
    for (const store::RateLimit& r : *all) {
      if (r.Agent != agent || r.Account != account) continue;
      out.push_back(r.Window + " " + std::to_string(static_cast<int>(r.UsedPercent)) + " " +
                    (r.ResetsAt.IsZero() ? "-" : r.ResetsAt.FormatRFC3339()));
    }
    return out;
  }
  void seed(std::string agent, std::string window, double pct, Time reset, Time at) {
    ASSERT_OK(db_->RateLimits.Upsert(Context(), store::RateLimit{.Agent = agent, .Window = window, .UsedPercent = pct,
                                                                  .ResetsAt = reset, .ObservedAt = at}));
  }
  std::string setting(std::string_view key) {
    Result<std::optional<std::string>> v = db_->Settings.GetRaw(Context(), key);
    return v && v->has_value() ? **v : "<none>";
  }
  int logged(std::string_view prefix) {
    int n = 0;
    for (const std::string& l : logs_) n += l.starts_with(prefix);
    return n;
  }

  TestStore db_;
  Registry reg_;
  countingEmitter em_;
  std::vector<std::string> logs_;
  std::unique_ptr<Service> svc_;
};

TEST_F(IntakeFixture, ClaudeReportsAreBelievedWhenTheirApiTimeGrew) {
  const Time reset5 = Time::Date(2024, 5, 1, 15), reset7 = Time::Date(2024, 5, 6);
  seed("claude", "5h", 10, reset5, kT0.Add(-std::chrono::hours(1)));
  seed("claude", "7d", 20, reset7, kT0.Add(-std::chrono::hours(1)));
  seed("claude", "seven_day_opus", 30, Time(), kT0.Add(-std::chrono::hours(1)));

  // The first report of a session is stale: known windows with the same
  // reset times are not written.
  svc_->HandleMessage(report("claude", "s1", kT0, {win("5h", 42, reset5), win("7d", 12.5, reset7)}, 1000));
  EXPECT_EQ(rows("claude"), (std::vector<std::string>{"5h 10 2024-05-01T15:00:00Z", "7d 20 2024-05-06T00:00:00Z",
                                                      "seven_day_opus 30 -"}));
  EXPECT_EQ(logs_, std::vector<std::string>{"usage: claude limits session=s1 5h=42 7d=12.5 stale"});
  EXPECT_EQ(em_.n, 0);

  // A larger API time: fresh; both replaced, "seven_day_" survives.
  svc_->HandleMessage(report("claude", "s1", kT0.Add(kSecond), {win("5h", 42, reset5), win("7d", 12.5, reset7)}, 2000));
  EXPECT_EQ(rows("claude"), (std::vector<std::string>{"5h 42 2024-05-01T15:00:00Z", "7d 12 2024-05-06T00:00:00Z",
                                                      "seven_day_opus 30 -"}));
  EXPECT_EQ(logs_.back(), "usage: claude limits session=s1 5h=42 7d=12.5 accepted");
  EXPECT_EQ(em_.n, 1);

  // The same line again is not logged again.
  svc_->HandleMessage(report("claude", "s1", kT0.Add(2 * kSecond), {win("5h", 42, reset5), win("7d", 12.5, reset7)},
                             3000));
  EXPECT_EQ(logged("usage: claude limits"), 2);

  // Stale: only a rolled-over window and a window never stored are written.
  const Time later5 = Time::Date(2024, 5, 1, 20);
  svc_->HandleMessage(report("claude", "s2", kT0.Add(3 * kSecond),
                             {win("5h", 3, later5), win("7d", 99, reset7), win("extra", 7)}, 10));
  EXPECT_EQ(rows("claude"), (std::vector<std::string>{"5h 3 2024-05-01T20:00:00Z", "7d 12 2024-05-06T00:00:00Z",
                                                      "extra 7 -", "seven_day_opus 30 -"}));
  EXPECT_EQ(logs_.back(), "usage: claude limits session=s2 5h=3 7d=99 accepted");
}

TEST_F(IntakeFixture, FreshReportsReplaceButNeverMoveBack) {
  seed("agy", "gemini-pro-5h", 50, Time(), kT0.Add(-std::chrono::hours(1)));
  svc_->HandleMessage(report("agy", "", kT0, {win("gemini-flash-5h", 5)}));
  EXPECT_EQ(rows("agy"), std::vector<std::string>{"gemini-flash-5h 5 -"});
  EXPECT_EQ(em_.n, 1);
  // An older fresh report changes nothing.
  svc_->HandleMessage(report("agy", "", kT0.Add(-std::chrono::minutes(5)), {win("gemini-pro-5h", 1)}));
  EXPECT_EQ(rows("agy"), std::vector<std::string>{"gemini-flash-5h 5 -"});
}

TEST_F(IntakeFixture, PlansAndTheLogMap) {
  // A plan without windows: stored, Notify once.
  svc_->HandleMessage(report("claude", "s", kT0, {}, std::nullopt, "max"));
  EXPECT_EQ(em_.n, 1);
  EXPECT_EQ(setting("usage.plan.claude.default"),
            R"({"plan":"max","observedAt":"2024-05-01T12:00:00Z"})");
  // An earlier plan is not written; the same time or later is.
  ASSERT_OK(PersistPlan(Context(), db_.get(), "claude", "", "pro", kT0.Add(-kSecond)));
  EXPECT_NE(setting("usage.plan.claude.default").find("max"),
            std::string::npos);
  const Time nanos = kT0.Add(std::chrono::nanoseconds(123450000));
  ASSERT_OK(PersistPlan(Context(), db_.get(), "claude", "", "pro", nanos));
  ASSERT_OK(PersistPlan(Context(), db_.get(), "claude", "", "team", nanos.Add(-std::chrono::nanoseconds(1))));
  EXPECT_EQ(setting("usage.plan.claude.default"),
            R"({"plan":"pro","observedAt":"2024-05-01T12:00:00.12345Z"})");
  // A bare plan name from earlier builds is replaced.
  ASSERT_OK(db_->Settings.PutRaw(Context(), "usage.plan.codex./acc", "\"plus\""));
  ASSERT_OK(PersistPlan(Context(), db_.get(), "codex", "/acc", "pro", kT0));
  EXPECT_EQ(setting("usage.plan.codex./acc"),
            R"({"plan":"pro","observedAt":"2024-05-01T12:00:00Z"})");

  // The log's memory is forgotten at 4096 sessions: the first line shows again.
  svc_->HandleMessage(report("claude", "first", kT0, {win("5h", 1)}));
  for (int i = 0; i < 4096; ++i) svc_->HandleMessage(report("claude", "s" + std::to_string(i), kT0, {win("5h", 1)}));
  const int before = logged("usage: claude limits session=first ");
  svc_->HandleMessage(report("claude", "first", kT0, {win("5h", 1)}));
  EXPECT_EQ(logged("usage: claude limits session=first "), before + 1);
}

TEST_F(IntakeFixture, StorageHelpers) {
  // Window labels: none labelled leaves the setting alone; labelled writes
  // once; an identical report does not write again.
  std::vector<agents::RateLimit> plain = {{.Window = "5h", .UsedPercent = 1}};
  ASSERT_OK(ReplaceRateLimits(Context(), db_.get(), "codex", "", kT0, plain));
  EXPECT_FALSE(loadWindowNames(Context(), db_.get(), "codex", "").has_value());
  std::vector<agents::RateLimit> labelled = {{.Window = "5h", .UsedPercent = 1, .Label = "Five hours"},
                                             {.Window = "7d", .UsedPercent = 2}};
  ASSERT_OK(ReplaceRateLimits(Context(), db_.get(), "codex", "", kT0.Add(kSecond), labelled));
  const std::string stored = setting("usage.windows.codex.default");
  EXPECT_EQ(stored, R"({"observedAt":"2024-05-01T12:00:01Z","windows":[{"window":"5h","label":"Five hours"},)"
                    R"({"window":"7d"}]})");
  ASSERT_OK(ReplaceRateLimits(Context(), db_.get(), "codex", "", kT0.Add(2 * kSecond), labelled));
  EXPECT_EQ(setting("usage.windows.codex.default"), stored);
  std::optional<WindowNames> names = loadWindowNames(Context(), db_.get(), "codex", "");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->labels, (std::map<std::string, std::string>{{"5h", "Five hours"}}));
  EXPECT_EQ(names->order, (std::map<std::string, int>{{"5h", 0}, {"7d", 1}}));

  // Persist joins every failure.
  std::vector<agents::RateLimit> bad = {{.Window = ""}, {.Window = "ok", .UsedPercent = 3}, {.Window = ""}};
  Error err = PersistRateLimits(Context(), db_.get(), "codex", "/acc", kT0, bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, store::ErrInvalid));
  EXPECT_EQ(err.message(), "store: invalid argument: rate limit needs agent, window and time\n"
                           "store: invalid argument: rate limit needs agent, window and time");
  EXPECT_EQ(rows("codex", "/acc"), std::vector<std::string>{"ok 3 -"});

  EXPECT_EQ(shortDecimal(42), "42");
  EXPECT_EQ(shortDecimal(12.5), "12.5");
  EXPECT_EQ(shortDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(shortDecimal(0.1), "0.1");
}

}  // namespace
}  // namespace keplo::core::usage
