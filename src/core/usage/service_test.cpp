// The usage service over a real store file: windows, the kind of each
// figure, summaries and their events, and the window cache against the
// direct computation.
#include "core/usage/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "agents/fake_adapter.h"
#include "base/testing.h"
#include "core/pageerr/shared.h"
#include "json/codec.h"
#include "store/teststore.h"

namespace keplo::core::usage {
namespace {

using store::testing::TestStore;

class kindAdapter final : public agents::testing::FakeAdapter {
 public:
  kindAdapter(std::string id, std::string kind) : FakeAdapter(std::move(id)), kind_(std::move(kind)) {}
  agents::Capabilities Capabilities() const override { return {.Usage = kind_}; }

 private:
  std::string kind_;
};

class recordingEmitter final : public contract::Emitter {
 public:
  void Emit(std::string_view name, const contract::Payload& p) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), p.Json());
  }
  // The "usage:update" events (the report's own are counted apart).
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events) {
      if (e.first == "usage:update") out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.first == "usage:report") out.push_back(e.second);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// Midnight UTC: the tests' time zone.
Time utcDayStart(Time t) { return Time::FromUnix(t.Unix() - ((t.Unix() % 86400) + 86400) % 86400); }

const Time kNoon = Time::Date(2024, 5, 1, 12);

class UsageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    reg_["claude"] = std::make_shared<kindAdapter>("claude", "exact");
    reg_["codex"] = std::make_shared<kindAdapter>("codex", "exact");
    reg_["cursor"] = std::make_shared<kindAdapter>("cursor", "estimate");
    reg_["agy"] = std::make_shared<kindAdapter>("agy", "none");
    makeService({});
  }
  void makeService(Options o) {
    if (!o.DayStart) o.DayStart = utcDayStart;
    o.Logf = [this](std::string_view l) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(l);
    };
    svc_ = std::make_unique<Service>(db_.get(), &reg_, &em_, std::move(o));
    svc_->SetClock(clock_);
  }
  // A session of agent with the given last activity and stored usage.
  std::string session(std::string agent, std::string native, Time last, store::Usage u = {},
                      std::string project = "") {
    store::SessionRecord r{.Agent = agent, .NativeID = native, .ProjectID = project, .Origin = "external",
                           .Status = "complete", .StartedAt = last, .LastActivityAt = last};
    EXPECT_OK(db_->Sessions.Upsert(Context(), r));
    const std::string id = agent + ":" + native;
    if (!u.Kind.empty()) {
      EXPECT_OK(db_->Sessions.UpdateUsage(Context(), id, u));
    }
    return id;
  }
  void reply(std::string id, std::string session, Time at, int64_t in, int64_t out = 0) {
    const std::string agent = session.substr(0, session.find(':'));
    std::vector<store::UsageMessage> rows = {store::UsageMessage{.ID = id, .SessionID = session, .Agent = agent,
                                                                 .At = at, .Input = in, .Output = out}};
    ASSERT_OK(db_->UsageMessages.Upsert(Context(), rows));
  }
  void project(std::string id) {
    db_.exec("INSERT INTO projects (id, path, display_name, source, created_at) VALUES (?, ?, ?, 'manual', "
             "'2024-01-01T00:00:00Z')",
             id, "/" + id, id);
  }
  std::string summaryJson(std::string_view window) {
    Result<Summary> s = svc_->Summary(Context(), window);
    if (!s) return "error: " + s.error().message();
    return json::ToJson(*s);
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  TestStore db_;
  Registry reg_;
  recordingEmitter em_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kNoon);
  std::unique_ptr<Service> svc_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(UsageFixture, WindowStarts) {
  EXPECT_EQ(*svc_->Start("5h", kNoon), Time::Date(2024, 5, 1, 7));
  EXPECT_EQ(*svc_->Start("7d", kNoon), Time::Date(2024, 4, 24, 12));
  EXPECT_EQ(*svc_->Start("today", kNoon), Time::Date(2024, 5, 1));
  Result<Time> bad = svc_->Start("1h", kNoon);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ports::ErrUsageInvalid));
  EXPECT_EQ(bad.error().message(), "invalid_argument: usage window \"1h\"");
  EXPECT_EQ(summaryJson("1h"), "error: invalid_argument: usage window \"1h\"");
  EXPECT_EQ(formatTime(Time::FromUnix(1714564800, 123456789)), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(formatTime(Time::FromUnix(1714564800).In(7200)), "2024-05-01T12:00:00.000Z");
}

TEST(UsageLocalDay, LocalMidnightFollowsTheZone) {
  // Daylight saving ends in Prague on 2024-10-27: that day is 25 hours long.
  ::setenv("TZ", "Europe/Prague", 1);
  ::tzset();
  const Time evening = Time::Date(2024, 10, 27, 20);  // 21:00 local (UTC+1)
  EXPECT_EQ(LocalDayStart(evening), Time::Date(2024, 10, 26, 22));  // 00:00 local (UTC+2)
  const Time summer = Time::Date(2024, 7, 1, 21, 30);  // 23:30 local
  EXPECT_EQ(LocalDayStart(summer), Time::Date(2024, 6, 30, 22));
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(UsageFixture, KindOfMatrix) {
  struct Case {
    std::string agent, stored, want;
  } cases[] = {
      {"claude", "exact", "exact"},      {"claude", "estimate", "estimate"}, {"claude", "none", "none"},
      {"claude", "", "none"},            {"cursor", "exact", "estimate"},    {"cursor", "estimate", "estimate"},
      {"cursor", "none", "none"},        {"agy", "exact", ""},               {"agy", "estimate", ""},
      {"ghost", "exact", "estimate"},    {"ghost", "estimate", "estimate"},  {"ghost", "none", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(svc_->kindOf(c.agent, store::Usage{.Kind = c.stored}), c.want) << c.agent << " " << c.stored;
  }
}

TEST_F(UsageFixture, EmptySummaryWritesListsAndNulls) {
  EXPECT_EQ(summaryJson("today"),
            R"({"window":"today","byAgent":[],"byProject":[],"total":{"kind":"none","input":0,"output":0,)"
            R"("cacheRead":0,"cacheWrite":0,"costUsdMicros":null},"rateLimits":[]})");
}

TEST_F(UsageFixture, SummaryCountsKindsProjectsAndLimits) {
  project("p1");
  project("p2");
  const Time morning = Time::Date(2024, 5, 1, 9);
  // Whole-session usage (no replies stored): counted whole, cost kept.
  session("claude", "a", morning, {.Kind = "exact", .Input = 100, .Output = 50, .CostUSDMicros = 7}, "p1");
  // An idle session of kind none turns claude's figure into an estimate.
  session("claude", "idle", morning, {.Kind = "none"}, "p1");
  // Replies: one inside the window, one yesterday; the stored cost is dropped.
  const std::string c = session("codex", "b", morning, {.Kind = "exact", .Input = 999, .CostUSDMicros = 5}, "p2");
  reply("r1", c, Time::Date(2024, 5, 1, 8), 40, 10);
  reply("r0", c, Time::Date(2024, 4, 30, 8), 1000, 1000);
  // Replies but none in the window: zero tokens, but its kind counts.
  const std::string d = session("cursor", "d", morning, {.Kind = "estimate", .Input = 5000}, "p2");
  reply("r2", d, Time::Date(2024, 4, 29, 8), 5000);
  // An agent without usage never counts; a session before the window neither.
  session("agy", "s", morning, {.Kind = "exact", .Input = 77});
  session("claude", "old", Time::Date(2024, 4, 30, 9), {.Kind = "exact", .Input = 3000});
  // Equal sums go by id: "codex" and "copilot" both at 50 tokens.
  session("copilot", "e", morning, {.Kind = "estimate", .Input = 50});

  // Limits: one expired, one without a reset time, one current.
  store::RateLimit live{.Agent = "claude", .Window = "5h", .UsedPercent = 12.5,
                        .ResetsAt = Time::Date(2024, 5, 1, 15), .ObservedAt = Time::Date(2024, 5, 1, 11)};
  ASSERT_OK(db_->RateLimits.Upsert(Context(), live));
  ASSERT_OK(db_->RateLimits.Upsert(Context(), store::RateLimit{.Agent = "claude", .Window = "7d", .UsedPercent = 1,
                                                                .ResetsAt = Time::Date(2024, 5, 1, 11),
                                                                .ObservedAt = Time::Date(2024, 5, 1, 10)}));
  ASSERT_OK(db_->RateLimits.Upsert(Context(), store::RateLimit{.Agent = "codex", .Account = "/acc", .Window = "5h",
                                                                .UsedPercent = 3, .ObservedAt = kNoon}));

  EXPECT_EQ(
      summaryJson("today"),
      R"({"window":"today","byAgent":[)"
      R"({"kind":"estimate","input":100,"output":50,"cacheRead":0,"cacheWrite":0,"costUsdMicros":7,"agent":"claude"},)"
      R"({"kind":"exact","input":40,"output":10,"cacheRead":0,"cacheWrite":0,"costUsdMicros":null,"agent":"codex"},)"
      R"({"kind":"estimate","input":50,"output":0,"cacheRead":0,"cacheWrite":0,"costUsdMicros":null,"agent":"copilot"}],)"
      R"("byProject":[)"
      R"({"kind":"estimate","input":100,"output":50,"cacheRead":0,"cacheWrite":0,"costUsdMicros":7,"projectId":"p1"},)"
      R"({"kind":"estimate","input":40,"output":10,"cacheRead":0,"cacheWrite":0,"costUsdMicros":null,"projectId":"p2"}],)"
      R"("total":{"kind":"estimate","input":190,"output":60,"cacheRead":0,"cacheWrite":0,"costUsdMicros":7},)"
      R"("rateLimits":[)"
      R"({"agent":"claude","account":"default","window":"5h","usedPercent":12.5,"resetsAt":"2024-05-01T15:00:00.000Z",)"
      R"("observedAt":"2024-05-01T11:00:00.000Z"},)"
      R"({"agent":"codex","account":"/acc","window":"5h","usedPercent":3,"resetsAt":null,)"
      R"("observedAt":"2024-05-01T12:00:00.000Z"}]})");
  // The 7 days see yesterday's replies and the older session too.
  Result<Summary> week = svc_->Summary(Context(), "7d");
  ASSERT_OK(week);
  EXPECT_EQ(week->total.input, 100 + 1040 + 5000 + 3000 + 50);
}

TEST_F(UsageFixture, NotifySendsOnlyChanges) {
  svc_->Notify(Context());
  ASSERT_EQ(em_.all().size(), 1u);
  EXPECT_EQ(em_.all()[0].first, "usage:update");
  svc_->Notify(Context());
  EXPECT_EQ(em_.all().size(), 1u);

  // Two threads with the same new summary: one event.
  session("claude", "a", Time::Date(2024, 5, 1, 9), {.Kind = "exact", .Input = 10});
  std::thread t1([this] { svc_->Notify(Context()); });
  std::thread t2([this] { svc_->Notify(Context()); });
  t1.join();
  t2.join();
  ASSERT_EQ(em_.all().size(), 2u);
  EXPECT_NE(em_.all()[1].second.find(R"("input":10,)"), std::string::npos) << em_.all()[1].second;
}

// ---- The window cache

// The store reads, counted.
class spySource final : public WindowSource {
 public:
  explicit spySource(store::Store* st) : real_(StoreWindowSource(st)) {}
  uint64_t sessionToken() override { return real_->sessionToken(); }
  store::ChangeSet sessionsChanged(uint64_t t) override { return real_->sessionsChanged(t); }
  uint64_t usageToken() override { return real_->usageToken(); }
  store::ChangeSet usageChanged(uint64_t t) override { return real_->usageChanged(t); }
  Result<std::vector<store::Session>> list(const Context& ctx, Time from) override {
    ++lists;
    return real_->list(ctx, from);
  }
  Result<store::Session> get(const Context& ctx, std::string_view id) override {
    ++gets;
    return real_->get(ctx, id);
  }
  Result<std::unordered_map<std::string, store::Usage>> window(const Context& ctx, Time from) override {
    return real_->window(ctx, from);
  }
  Result<std::unordered_set<std::string>> withReplies(const Context& ctx, std::span<const std::string> ids) override {
    return real_->withReplies(ctx, ids);
  }
  Result<store::SessionWindowUsage> sessionWindow(const Context& ctx, std::string_view id, Time from) override {
    ++sums;
    return real_->sessionWindow(ctx, id, from);
  }
  void reset() { lists = gets = sums = 0; }
  int lists = 0, gets = 0, sums = 0;

 private:
  std::unique_ptr<WindowSource> real_;
};

// A session row as the comparison sees it.
std::set<std::string> rowSet(const std::vector<store::Session>& rows) {
  std::set<std::string> out;
  for (const store::Session& s : rows) {
    out.insert(s.ID + " " + s.Usage.Kind + " " + std::to_string(s.Usage.Input) + "/" + std::to_string(s.Usage.Output) +
               " " + (s.Usage.CostUSDMicros ? std::to_string(*s.Usage.CostUSDMicros) : "-"));
  }
  return out;
}

TEST_F(UsageFixture, WindowCacheMatchesTheDirectRows) {
  auto spy = std::make_shared<spySource>(db_.get());
  makeService({.Source = spy});
  const Time today = Time::Date(2024, 5, 1);
  auto check = [&](std::string_view step) {
    SCOPED_TRACE(step);
    Result<std::vector<store::Session>> cached = svc_->cachedWindow(Context(), today);
    ASSERT_OK(cached);
    Result<std::vector<store::Session>> direct = svc_->windowSessions(Context(), today);
    ASSERT_OK(direct);
    EXPECT_EQ(rowSet(*cached), rowSet(*direct));
  };
  const Time morning = Time::Date(2024, 5, 1, 9);
  session("claude", "a", morning, {.Kind = "exact", .Input = 5, .CostUSDMicros = 3});
  check("first lookup");
  EXPECT_EQ(svc_->windowReloads(), 1);

  spy->reset();
  ASSERT_OK(svc_->cachedWindow(Context(), today));
  EXPECT_EQ(spy->lists, 0) << "nothing changed: no listing";
  EXPECT_EQ(spy->gets, 0);

  const std::string b = session("codex", "b", morning, {.Kind = "exact"});
  check("a new session");
  reply("r1", b, Time::Date(2024, 5, 1, 10), 30, 3);
  spy->reset();
  check("new replies");
  EXPECT_EQ(spy->sums, 1) << "one re-read of the changed session";
  EXPECT_EQ(spy->lists, 1) << "only the direct computation lists";

  // Replies today of a session whose activity lies before today.
  const std::string c = session("claude", "c", Time::Date(2024, 4, 30, 9), {.Kind = "exact"});
  reply("r2", c, Time::Date(2024, 5, 1, 1), 7);
  check("replies of a session active before today");
  // A cached session whose activity moves before the window.
  session("claude", "a", Time::Date(2024, 4, 29, 9), {.Kind = "exact", .Input = 5});
  check("activity before from");
  EXPECT_EQ(svc_->windowReloads(), 1);
  ASSERT_OK(db_->Sessions.Delete(Context(), b));
  check("a deleted session");
  int64_t reloads = svc_->windowReloads();

  // More than 4096 changed ids: the change log overflows, a full reload.
  for (int i = 0; i < 4100; ++i) {
    std::vector<store::UsageMessage> rows = {store::UsageMessage{.ID = "m" + std::to_string(i),
                                                                 .SessionID = "claude:x" + std::to_string(i),
                                                                 .Agent = "claude", .At = morning, .Input = 1}};
    ASSERT_OK(db_->UsageMessages.Upsert(Context(), rows));
  }
  check("overflowed change log");
  EXPECT_EQ(svc_->windowReloads(), ++reloads);
  // Pruning marks everything changed.
  session("codex", "f", morning, {.Kind = "exact", .Input = 2});
  ASSERT_OK(db_->UsageMessages.Prune(Context(), Time::Date(2024, 1, 1)));
  check("pruning");
  EXPECT_EQ(svc_->windowReloads(), ++reloads);

  // The memory trim empties the cache; the next lookup reloads.
  EXPECT_EQ(svc_->ReleaseWindow(), 1u);
  EXPECT_EQ(svc_->ReleaseWindow(), 0u);
  check("after a release");
  EXPECT_EQ(svc_->windowReloads(), ++reloads);

  // Midnight moves from: a full reload for the new start.
  spy->reset();
  ASSERT_OK(svc_->cachedWindow(Context(), Time::Date(2024, 5, 2)));
  EXPECT_EQ(spy->lists, 1);
  EXPECT_EQ(svc_->windowReloads(), ++reloads);
}

TEST_F(UsageFixture, WindowCacheOverFiveThousandRowsReloadsEveryTime) {
  db_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO sessions (id, agent, native_id, origin, status, started_at, last_activity_at, updated_at, "
      "usage_kind, tokens_input) SELECT 'claude:n' || i, 'claude', 'n' || i, 'external', 'complete', ?1, ?1, ?1, "
      "'exact', 1 FROM n",
      "2024-05-01T09:00:00.000000000Z");
  for (int i = 0; i < 2; ++i) {
    Result<std::vector<store::Session>> rows = svc_->cachedWindow(Context(), Time::Date(2024, 5, 1));
    ASSERT_OK(rows);
    EXPECT_EQ(rows->size(), 5001u);
  }
  EXPECT_EQ(svc_->windowReloads(), 2);
}

}  // namespace
}  // namespace keplo::core::usage
