// The usage service in the running hub: today's summary reaches the page
// after a refresh kick, and a status line's rate-limit report is stored and
// sent on.
#include <thread>

#include "core/hubtest.h"
#include "core/usage/hub.h"
#include "store/store.h"

namespace keplo::core {
namespace {

class UsageHubTest : public testing::HubFixture {
 protected:
  // Waits until a "usage:update" payload holds every text; the last one.
  std::string awaitUpdate(std::initializer_list<std::string_view> parts) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& [name, payload] : em_->Events()) {
        if (name != "usage:update") continue;
        bool all = true;
        for (std::string_view p : parts) all = all && payload.find(p) != std::string::npos;
        if (all) return payload;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  int updates() {
    int n = 0;
    for (const auto& [name, payload] : em_->Events()) n += name == "usage:update";
    return n;
  }
};

TEST_F(UsageHubTest, SummariesAndRateLimitReportsReachThePage) {
  Options o = Base();
  o.services.usage = usage::RealUsageService();
  Start(std::move(o));

  const Time now = Now();
  store::SessionRecord r{.Agent = "claude", .NativeID = "n1", .Origin = "external", .Status = "complete",
                         .StartedAt = now, .LastActivityAt = now};
  ASSERT_OK(st().Sessions.Upsert(ctx(), r));
  ASSERT_OK(st().Sessions.UpdateUsage(ctx(), "claude:n1", store::Usage{.Kind = "exact", .Input = 1234}));
  core_->kick();
  EXPECT_NE(awaitUpdate({R"("window":"today")", R"("input":1234,)", R"("agent":"claude")"}), "");

  // A status line's report of a Codex account: stored, and sent at once.
  ipc::RateLimitsMessage m;
  m.agent = agents::ID("codex");
  m.observedAt = now;
  ipc::RateLimitWindow w;
  w.window = "5h";
  w.usedPercent = 33;
  w.resetsAt = now.Add(std::chrono::hours(2));
  m.windows = json::List<ipc::RateLimitWindow>({w});
  ipc::Message msg;
  msg.type = std::string(ipc::kTypeRateLimits);
  msg.rateLimits = std::optional<ipc::RateLimitsMessage>(m);
  core_->handleMessage(msg);
  EXPECT_NE(awaitUpdate({R"("rateLimits":[{"agent":"codex","account":"default","window":"5h","usedPercent":33,)"}), "");
  Result<store::RateLimit> row = st().RateLimits.Get(ctx(), "codex", "", "5h");
  ASSERT_OK(row);
  EXPECT_EQ(row->UsedPercent, 33);

  // Nothing changed: another kick sends nothing new.
  const int before = updates();
  core_->kick();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(updates(), before);
}

TEST_F(UsageHubTest, TheUsageReportReachesThePageByCallAndByEvent) {
  Options o = Base();
  o.services.usage = usage::RealUsageService();
  Start(std::move(o));
  EXPECT_EQ(Call("GetUsageReport", R"(["1h"])"), R"(error: invalid_argument: usage window "1h")");

  const Time now = Now();
  store::SessionRecord r{.Agent = "codex", .NativeID = "n2", .Origin = "external", .Status = "complete",
                         .StartedAt = now, .LastActivityAt = now};
  ASSERT_OK(st().Sessions.Upsert(ctx(), r));
  ASSERT_OK(st().Sessions.UpdateUsage(ctx(), "codex:n2", store::Usage{.Kind = "exact", .Input = 4321}));
  const std::string report = Call("GetUsageReport", R"(["7d"])");
  EXPECT_NE(report.find(R"("window":"7d")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("agent":"codex","provider":"OpenAI","mode":"api")"), std::string::npos) << report;

  // A refresh kick sends today's report with the summary.
  core_->kick();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string sent;
  while (sent.empty() && std::chrono::steady_clock::now() < until) {
    for (const auto& [name, payload] : em_->Events()) {
      if (name == "usage:report" && payload.find(R"("input":4321,)") != std::string::npos) sent = payload;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(sent.find(R"("window":"today")"), std::string::npos) << sent;
}

}  // namespace
}  // namespace keplo::core
