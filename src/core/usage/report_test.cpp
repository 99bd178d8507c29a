// The usage report over a real store file: billing modes and hints, the
// rate-limit windows' labels and order, account boxes, fenrow shares, and
// the debounced "usage:report" event on a fake clock.
#include <gtest/gtest.h>

#include <mutex>

#include "agents/fake_adapter.h"
#include "base/testing.h"
#include "core/usage/service.h"
#include "json/codec.h"
#include "store/teststore.h"

namespace keplo::core::usage {
namespace {

using store::testing::TestStore;

class usageAdapter final : public agents::testing::FakeAdapter {
 public:
  explicit usageAdapter(std::string id) : FakeAdapter(std::move(id)) {}
  agents::Capabilities Capabilities() const override { return {.Usage = std::string(agents::kUsageExact)}; }
};

class reportEmitter final : public contract::Emitter {
 public:
  void Emit(std::string_view name, const contract::Payload& p) override {
    std::lock_guard lock(mu);
    if (name == "usage:report") reports.push_back(p.Json());
  }
  size_t count() {
    std::lock_guard lock(mu);
    return reports.size();
  }
  std::mutex mu;
  std::vector<std::string> reports;
};

const Time kReportNoon = Time::Date(2024, 5, 1, 12);
Time reportDayStart(Time t) { return Time::FromUnix(t.Unix() - ((t.Unix() % 86400) + 86400) % 86400); }

class ReportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    for (const char* a : {"claude", "codex", "copilot", "cursor", "agy", "grok"}) {
      reg_[a] = std::make_shared<usageAdapter>(a);
    }
    make({});
  }
  void make(Options o) {
    o.DayStart = reportDayStart;
    o.Logf = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    };
    svc_ = std::make_unique<Service>(db_.get(), &reg_, &em_, std::move(o));
    svc_->SetClock(clock_);
  }
  // A session with tokens (none when in is 0) under an account folder.
  std::string session(std::string agent, std::string native, Time last, int64_t in, std::string account = "",
                      std::string model = "") {
    store::SessionRecord r{.Agent = agent, .NativeID = native, .Origin = "external", .Status = "complete",
                           .StartedAt = last, .LastActivityAt = last};
    r.Model = model;
    EXPECT_OK(db_->Sessions.Upsert(Context(), r));
    const std::string id = agent + ":" + native;
    EXPECT_OK(db_->Sessions.UpdateUsage(Context(), id, store::Usage{.Kind = "exact", .Input = in}));
    if (!account.empty()) {
      EXPECT_OK(db_->Sessions.SetAccount(Context(), id, account));
    }
    return id;
  }
  void limit(std::string agent, std::string window, Time observed, Time resets = {}, std::string account = "") {
    ASSERT_OK(db_->RateLimits.Upsert(Context(), store::RateLimit{.Agent = agent, .Account = account,
                                                                  .Window = window, .UsedPercent = 10,
                                                                  .ResetsAt = resets, .ObservedAt = observed}));
  }
  void account(std::string id, std::string agent, std::string name, std::string root) {
    ASSERT_OK(db_->Accounts.PutAgentAccount(Context(), store::AgentAccount{.ID = id, .Agent = agent, .Name = name,
                                                                           .Root = root}));
  }
  UsageReport report(std::string_view window = "today") {
    Result<UsageReport> r = svc_->Report(Context(), window);
    EXPECT_OK(r);
    return r ? *r : UsageReport{};
  }
  static const ProviderUsage* box(const UsageReport& r, std::string_view agent) {
    for (const ProviderUsage& p : r.providers) {
      if (p.agent == agent) return &p;
    }
    return nullptr;
  }
  static std::vector<std::string> windows(const json::List<PlanLimit>& ls) {
    std::vector<std::string> out;
    for (const PlanLimit& l : ls) out.push_back(l.window + "=" + l.label);
    return out;
  }

  TestStore db_;
  Registry reg_;
  reportEmitter em_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kReportNoon);
  std::unique_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST(UsageLabels, LabelsAndRanks) {
  struct Case {
    std::string agent, window, label;
  } cases[] = {
      {"claude", "5h", "5-hour session"},  {"codex", "5h", "5-hour"},
      {"codex", "7d", "Weekly"},           {"claude", "1d", "Daily"},
      {"grok", "spend_limit", "Spend limit"},
      {"claude", "five_hour_opus", "5-hour (Opus)"},
      {"claude", "seven_day_oauth_apps", "Weekly (Oauth apps)"},
      {"claude", "seven_day_", "seven_day_"}, {"claude", "five_hour_", "five_hour_"},
      {"codex", "05m", "5-minute"},         {"codex", "2h", "2-hour"},
      {"codex", "14d", "14-day"},           {"codex", "000d", "0-day"},
      {"codex", "99999999999999999999999h", "99999999999999999999999-hour"},
      {"agy", "gemini-5h", "Gemini 5h"},    {"agy", "gemini-argon-wtu-weekly", "Gemini Argon weekly"},
      {"agy", "3p-weekly", "Claude and GPT models weekly"},
      {"codex", "gemini-5h", "gemini-5h"},  {"codex", "mystery", "mystery"},
  };
  for (const Case& c : cases) EXPECT_EQ(LimitLabel(c.agent, c.window), c.label) << c.agent << " " << c.window;
  EXPECT_EQ(titleWords("\xC4\x8D" "esky_text"), "\xC4\x8C" "esky text");
  std::vector<std::string> agy = {"3p-5h", "gemini-weekly", "gemini-5h", "gemini-pro-5h"};
  std::stable_sort(agy.begin(), agy.end(), [](const std::string& a, const std::string& b) {
    return windowRank(a) < windowRank(b);
  });
  EXPECT_EQ(agy, (std::vector<std::string>{"gemini-5h", "gemini-weekly", "gemini-pro-5h", "3p-5h"}));
}

TEST_F(ReportFixture, AnEmptyWindowHasEmptyListsAndAnUnknownWindowFails) {
  EXPECT_EQ(json::ToJson(report()),
            R"({"window":"today","computedAt":"2024-05-01T12:00:00.000Z","providers":[],"fenrows":[]})");
  Result<UsageReport> bad = svc_->Report(Context(), "1h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid_argument: usage window \"1h\"");
}

TEST_F(ReportFixture, ClaudeModesAndHints) {
  session("claude", "a", kReportNoon.Add(-std::chrono::hours(1)), 100);
  session("claude", "b", kReportNoon.Add(-std::chrono::hours(1)), 0);
  struct Case {
    bool askable, relay;
    std::string mode, hint;
  } cases[] = {
      {false, false, "unknown", "enable_claude_statusline"},
      {false, true, "unknown", "claude_limits_pending"},
      {true, false, "unknown", ""},
  };
  for (const Case& c : cases) {
    make({.StatuslineInstalled = [&] { return c.relay; },
          .LimitsAskable = [&](std::string_view) { return c.askable; }});
    const UsageReport r = report();
    const ProviderUsage* p = box(r, "claude");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->mode, c.mode);
    EXPECT_EQ(p->hint, c.hint);
    EXPECT_EQ(p->sessions, 2);
    EXPECT_EQ(p->tokens.input, 100);
    EXPECT_FALSE(p->costUsd.has_value());  // only in mode "api"
  }
  // A stored limit, even one that reset: subscription, the reset window hidden.
  limit("claude", "5h", kReportNoon.Add(-std::chrono::hours(2)), kReportNoon.Add(-std::chrono::hours(1)));
  make({.LimitsAskable = [](std::string_view) { return true; }});
  const UsageReport r = report();
  const ProviderUsage* p = box(r, "claude");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->mode, "subscription");
  EXPECT_TRUE(p->limits.empty());
  EXPECT_EQ(p->limitsSource, "none");
  EXPECT_EQ(p->hint, "");  // the sessions carry tokens
}

TEST_F(ReportFixture, CodexAgyGrokCursorModes) {
  const Time recent = kReportNoon.Add(-std::chrono::hours(1));
  session("codex", "c", recent, 500);
  // Limits observed more than a day before the latest activity: "api".
  limit("codex", "5h", Time::Date(2024, 4, 29, 12));
  session("agy", "g", recent, 0);
  session("cursor", "u", recent, 0);
  session("grok", "x", recent, 10, "", "no-such-model");
  make({.AgyStatuslineInstalled = [] { return true; },
        .Billing = [](std::string_view) { return std::string("api"); }});
  UsageReport r = report();
  std::vector<std::string> order;
  for (const ProviderUsage& p : r.providers) order.push_back(p.agent + ":" + p.mode + ":" + p.hint);
  EXPECT_EQ(order, (std::vector<std::string>{"codex:api:", "cursor:subscription:no_data", "agy:unknown:no_data",
                                             "grok:api:"}));
  EXPECT_FALSE(box(r, "grok")->costUsd.has_value());  // an unknown model's price
  EXPECT_TRUE(box(r, "codex")->limits.empty());       // limits only in mode "subscription"

  // A fresh observation makes Codex a subscription with its limits.
  limit("codex", "7d", kReportNoon.Add(-std::chrono::minutes(5)), kReportNoon.Add(std::chrono::hours(100)));
  r = report();
  EXPECT_EQ(box(r, "codex")->mode, "subscription");
  EXPECT_EQ(box(r, "codex")->limitsSource, "rollout");
  EXPECT_EQ(windows(box(r, "codex")->limits), (std::vector<std::string>{"5h=5-hour", "7d=Weekly"}));
}

TEST_F(ReportFixture, LimitOrderFollowsRankThenTheStoredList) {
  const Time obs = kReportNoon.Add(-std::chrono::minutes(1));
  for (const char* w : {"7d", "five_hour_opus", "5h", "zz", "aa"}) limit("claude", w, obs);
  const ProviderUsage* p = nullptr;
  UsageReport r = report();
  p = box(r, "claude");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(windows(p->limits), (std::vector<std::string>{"5h=5-hour session", "7d=Weekly", "aa=aa",
                                                          "five_hour_opus=5-hour (Opus)", "zz=zz"}));
  EXPECT_EQ(p->limitsSource, "statusline");
  EXPECT_EQ(p->limits[0].accountName, "Default");
  // The account's own list orders windows of equal rank; unlisted ones last.
  std::vector<agents::RateLimit> listed = {{.Window = "zz", .Label = "Zed"}, {.Window = "five_hour_opus"}};
  ASSERT_OK(persistWindowNames(Context(), db_.get(), "claude", "", obs, listed));
  r = report();
  EXPECT_EQ(windows(box(r, "claude")->limits),
            (std::vector<std::string>{"5h=5-hour session", "7d=Weekly", "zz=Zed", "five_hour_opus=5-hour (Opus)",
                                      "aa=aa"}));
}

TEST_F(ReportFixture, AccountBoxesVisibilityAndPlans) {
  const Time recent = kReportNoon.Add(-std::chrono::hours(1));
  account("claude:work", "claude", "work", "/home/u/.claude-work");
  account("claude:alpha", "claude", "Alpha", "/home/u/.claude-alpha");
  session("claude", "d", recent, 1);
  session("claude", "w", recent, 2, "/home/u/.claude-work/");
  session("claude", "a", recent, 4, "/home/u/.claude-alpha");
  // A removed account: seen today, it keeps its box; its folder names it.
  session("claude", "r", recent, 8, "/gone/old-acct");
  limit("claude", "5h", recent, kReportNoon.Add(std::chrono::hours(1)), "/home/u/.claude-work");
  ASSERT_OK(PersistPlan(Context(), db_.get(), "claude", "/home/u/.claude-work", "max_20x", recent));
  UsageReport r = report();
  const ProviderUsage* p = box(r, "claude");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> boxes;
  for (const AccountUsage& a : p->accounts) {
    boxes.push_back(a.accountName + "|" + a.account + "|" + std::to_string(a.tokens.input) + "|" + a.plan + "|" +
                    std::to_string(a.limits.size()));
  }
  EXPECT_EQ(boxes, (std::vector<std::string>{"Default||1||0", "Alpha|/home/u/.claude-alpha|4||0",
                                             "old-acct|/gone/old-acct|8||0",
                                             "work|/home/u/.claude-work|2|Max 20x|1"}));

  // Two days on, the removed account's session still falls in a 7-day window
  // but counts under the default account.
  clock_->Advance(std::chrono::hours(48));
  r = report("7d");
  p = box(r, "claude");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->accounts.size(), 3u);
  EXPECT_EQ(p->accounts[0].tokens.input, 9);
}

TEST_F(ReportFixture, OneExtraAccountAloneGivesItsPlanToTheAgent) {
  account("codex:work", "codex", "Work", "/home/u/.codex-work");
  const Time recent = kReportNoon.Add(-std::chrono::hours(1));
  session("codex", "w", recent, 3, "/home/u/.codex-work");
  limit("codex", "5h", recent, kReportNoon.Add(std::chrono::hours(1)), "/home/u/.codex-work");
  ASSERT_OK(PersistPlan(Context(), db_.get(), "codex", "/home/u/.codex-work", "pro", recent));
  const UsageReport r = report();
  const ProviderUsage* p = box(r, "codex");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->accounts.empty());
  EXPECT_EQ(p->plan, "Pro");
  EXPECT_EQ(p->limits[0].accountName, "Work");
}

TEST_F(ReportFixture, FenrowShares) {
  Result<store::Fenrow> f = db_->Fenrows.Create(Context(), "Alpha", "neutral");
  ASSERT_OK(f);
  Result<store::Fenrow> old = db_->Fenrows.Create(Context(), "Old", "neutral");
  ASSERT_OK(old);
  const Time recent = kReportNoon.Add(-std::chrono::hours(1));
  // Codex without fresh limits and with tokens is "api": one known cost, one
  // unknown, so the fenrow's cost is unknown.
  const std::string c1 = session("codex", "c1", recent, 1000000, "", "gpt-5");
  const std::string c2 = session("grok", "g1", recent, 10, "", "no-such-model");
  const std::string c3 = session("claude", "k", recent, 5);
  for (const std::string& id : {c1, c2}) ASSERT_OK(db_->Items.Assign(Context(), "session", id, f->ID));
  ASSERT_OK(db_->Items.Assign(Context(), "session", c3, old->ID));
  ASSERT_OK(db_->Fenrows.Archive(Context(), old->ID, {}));
  make({.Billing = [](std::string_view) { return std::string("api"); }});
  UsageReport r = report();
  ASSERT_EQ(r.fenrows.size(), 2u);
  EXPECT_EQ(r.fenrows[0].name, "Alpha");
  EXPECT_FALSE(r.fenrows[0].costUsd.has_value());
  ASSERT_EQ(r.fenrows[0].byAgent.size(), 2u);
  EXPECT_EQ(r.fenrows[0].byAgent[0].agent, "codex");
  EXPECT_TRUE(r.fenrows[0].byAgent[0].costUsd.has_value());
  EXPECT_FALSE(r.fenrows[0].byAgent[1].costUsd.has_value());
  EXPECT_EQ(r.fenrows[1].fenrowId, old->ID);
  EXPECT_EQ(r.fenrows[1].name, "");
  EXPECT_FALSE(r.fenrows[1].costUsd.has_value());  // claude is not "api"
  EXPECT_FALSE(r.fenrows[1].byAgent[0].costUsd.has_value());
}

TEST_F(ReportFixture, TheEventIsDebouncedAndSentOnlyWhenTheReportChanged) {
  const Context ctx;
  session("claude", "a", kReportNoon, 1);
  svc_->notifyReport(ctx);  // the first one goes at once
  ASSERT_EQ(em_.count(), 1u);

  // Two changes within 5 s of it: one more event, 5 s after the first.
  clock_->Advance(std::chrono::seconds(1));
  session("claude", "b", kReportNoon, 2);
  svc_->notifyReport(ctx);
  clock_->Advance(std::chrono::seconds(1));
  session("claude", "c", kReportNoon, 4);
  svc_->notifyReport(ctx);
  EXPECT_EQ(clock_->PendingTimers(), 1);
  clock_->Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(em_.count(), 1u);
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(em_.count(), 2u);
  EXPECT_NE(em_.reports[1].find(R"("input":7,)"), std::string::npos) << em_.reports[1];

  // The same report again: nothing.
  clock_->Advance(std::chrono::seconds(10));
  svc_->notifyReport(ctx);
  EXPECT_EQ(em_.count(), 2u);

  // A context that ended before the timer fired: nothing.
  session("claude", "d", kReportNoon, 8);
  svc_->notifyReport(ctx);
  ASSERT_EQ(em_.count(), 3u);
  auto [ended, cancel] = WithCancel(ctx);
  session("claude", "e", kReportNoon, 16);
  svc_->notifyReport(ended);
  cancel();
  clock_->Advance(std::chrono::seconds(5));
  EXPECT_EQ(em_.count(), 3u);
  // The next change goes out again.
  svc_->notifyReport(ctx);
  EXPECT_EQ(em_.count(), 4u);
}

TEST_F(ReportFixture, AFailedReportIsLoggedAndTriedAgain) {
  session("claude", "a", kReportNoon, 1);
  db_.exec("DROP TABLE rate_limits");
  svc_->notifyReport(Context());
  EXPECT_EQ(em_.count(), 0u);
  ASSERT_FALSE(logs_.empty());
  EXPECT_TRUE(logs_.back().starts_with("usage: report: ")) << logs_.back();
}

}  // namespace
}  // namespace keplo::core::usage
