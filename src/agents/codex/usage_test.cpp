// Exact usage from rollout files written the way the Codex CLI writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/codex/adapter.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents::codex {
namespace {

using UsageJ = nlohmann::ordered_json;

// A token_count event line with the four totals (input, cached, cache
// write, output) and optional limits.
std::string usageCount(std::string_view at, int64_t in, int64_t cached, int64_t cw, int64_t out,
                       UsageJ limits = nullptr) {
  UsageJ p = {{"type", "token_count"},
              {"info", {{"total_token_usage", {{"input_tokens", in}, {"cached_input_tokens", cached},
                                               {"cache_write_input_tokens", cw}, {"output_tokens", out}}}}},
              {"rate_limits", std::move(limits)}};
  return UsageJ{{"timestamp", at}, {"type", "event_msg"}, {"payload", std::move(p)}}.dump();
}
std::string usageModel(std::string_view at, std::string_view model) {
  return UsageJ{{"timestamp", at}, {"type", "turn_context"}, {"payload", {{"cwd", "/w"}, {"model", model}}}}.dump();
}

class CodexUsage : public ::testing::Test {
 protected:
  std::string Rollout(std::string_view stamp, std::string_view id, const std::vector<std::string>& lines) {
    const std::string folder = dir_.Join("sessions/2026/01/02");
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/rollout-" + std::string(stamp) + "-" + std::string(id) + ".jsonl";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) out << l << "\n";
    return path;
  }
  Result<UsageReport> Read(std::string_view id, std::string path = "") {
    Adapter a;
    a.Root = dir_.path();
    return a.Usage(Context(), KnownSession{.Agent = "codex", .NativeID = std::string(id), .TranscriptPath = path});
  }
  static std::string Figures(const UsageMessage& m) {
    return std::to_string(m.Input) + "/" + std::to_string(m.Output) + "/" + std::to_string(m.CacheRead) + "/" +
           std::to_string(m.CacheWrite);
  }
  static std::string Totals(const UsageReport& r) {
    return std::to_string(r.InputTokens) + "/" + std::to_string(r.OutputTokens) + "/" +
           std::to_string(r.CacheReadTokens) + "/" + std::to_string(r.CacheWriteTokens);
  }
  ScopedTempDir dir_{"keplo-codex-usage-"};
};

TEST_F(CodexUsage, CountsRepliesFromRunningTotals) {
  const UsageJ limits = {{"primary", {{"used_percent", 12.5}, {"window_minutes", 300}, {"resets_at", 1767600000}}},
                         {"secondary", {{"used_percent", 40}, {"window_minutes", 10080}, {"resets_at", 0}}},
                         {"plan_type", "pro"}};
  const std::string path =
      Rollout("2026-01-02T10-00-00", "s1",
              {usageModel("2026-01-02T10:00:01Z", "gpt-5.5"), "",
               usageCount("2026-01-02T10:00:02Z", 1000, 200, 0, 50),
               // An event without totals changes nothing, its limits included.
               UsageJ{{"timestamp", "2026-01-02T10:00:03Z"}, {"type", "event_msg"},
                      {"payload", {{"type", "token_count"}, {"info", nullptr}, {"rate_limits", {{"plan_type", "x"}}}}}}
                   .dump(),
               usageCount("2026-01-02T10:00:04Z", 1500, 900, 0, 80, limits),
               usageCount("2026-01-02T10:00:05Z", 1500, 900, 0, 80, limits)});
  for (int pass = 0; pass < 2; ++pass) {
    Result<UsageReport> r = Read("s1", path);
    ASSERT_OK(r);
    EXPECT_EQ(r->Kind, "exact");
    EXPECT_EQ(r->Model, "gpt-5.5");
    ASSERT_EQ(r->Messages.size(), 2u);  // equal totals give no third message
    EXPECT_EQ(r->Messages[0].ID, "codex:s1:3");  // the blank line counts
    EXPECT_EQ(Figures(r->Messages[0]), "800/50/200/0");
    EXPECT_EQ(r->Messages[0].At, Time::Date(2026, 1, 2, 10, 0, 2));
    EXPECT_EQ(r->Messages[0].Model, "gpt-5.5");
    EXPECT_EQ(r->Messages[1].ID, "codex:s1:5");
    EXPECT_EQ(Figures(r->Messages[1]), "0/30/700/0");
    EXPECT_EQ(Totals(*r), "600/80/900/0");
    ASSERT_EQ(r->RateLimits.size(), 2u);
    EXPECT_EQ(r->RateLimits[0].Window, "5h");
    EXPECT_EQ(r->RateLimits[0].UsedPercent, 12.5);
    EXPECT_EQ(r->RateLimits[0].ResetsAt, Time::FromUnix(1767600000));
    EXPECT_EQ(r->RateLimits[1].Window, "7d");
    EXPECT_FALSE(r->RateLimits[1].ResetsAt.has_value());
    EXPECT_EQ(r->RateLimitsAt, Time::Date(2026, 1, 2, 10, 0, 5));
    EXPECT_EQ(r->Plan, "pro");
  }
}

TEST_F(CodexUsage, FallingTotalsClampWithinAFile) {
  const std::string path = Rollout("2026-01-02T10-00-00", "s2",
                                   {usageCount("2026-01-02T10:00:02Z", 1000, 500, 10, 50),
                                    usageCount("2026-01-02T10:00:03Z", 900, 600, 5, 70)});
  Result<UsageReport> r = Read("s2", path);
  ASSERT_OK(r);
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(Figures(r->Messages[1]), "0/20/100/0");
  EXPECT_EQ(Totals(*r), "300/70/600/5");
}

TEST_F(CodexUsage, LaterRolloutsRestartOrContinue) {
  Rollout("2026-01-02T10-00-00", "s3", {usageCount("2026-01-02T10:00:02Z", 1000, 0, 0, 100)});
  Rollout("2026-01-02T11-00-00", "s3", {"", usageCount("2026-01-02T11:00:02Z", 300, 0, 0, 10)});
  Result<UsageReport> r = Read("s3");
  ASSERT_OK(r);
  EXPECT_EQ(Totals(*r), "1300/110/0/0");
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->Messages[0].ID, "codex:s3:1");
  EXPECT_EQ(r->Messages[1].ID, "codex:s3:1:2");
  EXPECT_EQ(Figures(r->Messages[1]), "300/10/0/0");  // its whole totals

  Rollout("2026-01-02T10-00-00", "s4", {usageCount("2026-01-02T10:00:02Z", 1000, 0, 0, 100)});
  Rollout("2026-01-02T11-00-00", "s4", {usageCount("2026-01-02T11:00:02Z", 1200, 0, 0, 100)});
  r = Read("s4");
  ASSERT_OK(r);
  EXPECT_EQ(Totals(*r), "1200/100/0/0");
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(Figures(r->Messages[1]), "200/0/0/0");
}

TEST_F(CodexUsage, PlansWithoutCountsAndMissingFiles) {
  for (const auto& [plan, want] : std::vector<std::pair<std::string, std::string>>{
           {"plus", "plus"}, {"team_2-x", "team_2-x"}, {"Pro", ""}, {"a b", ""}, {std::string(33, 'a'), ""}}) {
    const std::string path =
        Rollout("2026-01-02T10-00-00", "p", {usageCount("2026-01-02T10:00:02Z", 1, 0, 0, 1, {{"plan_type", plan}})});
    Result<UsageReport> r = Read("p", path);
    ASSERT_OK(r);
    EXPECT_EQ(r->Plan, want) << plan;
    EXPECT_TRUE(r->RateLimits.empty());
  }

  const std::string quiet = Rollout("2026-01-02T10-00-00", "q", {usageModel("2026-01-02T10:00:01Z", "o3")});
  Result<UsageReport> r = Read("q", quiet);
  ASSERT_OK(r);
  EXPECT_EQ(r->Kind, "none");
  EXPECT_EQ(r->Model, "o3");
  EXPECT_TRUE(r->Messages.empty());

  // A transcript path that is gone fails, although the id has a rollout.
  r = Read("q", dir_.Join("gone.jsonl"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSessionFilesNotFound));
  EXPECT_EQ(r.error().message(), "codex q: agents: session files not found");
  r = Read("nobody");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSessionFilesNotFound));
}

}  // namespace
}  // namespace keplo::agents::codex
