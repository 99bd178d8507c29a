#include "ctxecon/windows.h"

#include <gtest/gtest.h>

namespace keplo::ctxecon {
namespace {

TEST(WindowsTest, WindowOfTable) {
  struct tc {
    std::string model;
    ModelWindows user;
    int64_t tokens;
    std::string source;
  };
  const std::vector<tc> cases = {
      {" Claude-Opus-4-7-20260101 ", {}, 1'000'000, "table"},
      {"claude-opus-4-1", {}, 200'000, "table"},
      {"claude-sonnet-4-5[1m]", {}, 1'000'000, "table"},
      {"claude-opus-4-7", {{"claude-opus", 500'000}}, 500'000, "setting"},
      {"claude-opus-4-7", {{" CLAUDE-OPUS ", 500'000}}, 500'000, "setting"},
      // The longest user key wins; a key longer than the name never matches.
      {"claude-opus-4-7", {{"claude", 1}, {"claude-opus", 2}, {"claude-opus-4-7-extra-long", 3}}, 2, "setting"},
      {"claude-opus-4-7", {{"   ", 7}}, 1'000'000, "table"},
      // Keys equal after trimming and folding: the first in key order wins.
      {"gpt-5", {{" gpt", 1}, {"GPT", 2}}, 1, "setting"},
      {"", {{"claude", 5}}, 200'000, "default"},
      {"   ", {}, 200'000, "default"},
      {"mystery-model", {}, 200'000, "default"},
      {"gpt-5.1-codex", {}, 272'000, "table"},
      {"gpt-4.1-mini", {}, 1'000'000, "table"},
      {"grok-code-fast", {}, 256'000, "table"},
  };
  for (const tc& c : cases) {
    auto [tokens, source] = WindowOf(c.model, c.user);
    EXPECT_EQ(tokens, c.tokens) << c.model;
    EXPECT_EQ(source, c.source) << c.model;
  }
}

TEST(WindowsTest, OpenAI30m) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gpt-5", false},  {"gpt-5.5", false}, {"gpt-5.6", true},     {"GPT-5.10-codex", true},
      {"gpt-6", true},   {"gpt-4.1", false}, {"o3", false},         {" gpt-5.6 ", true},
      {"xgpt-6", false}, {"gpt-", false},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(openAI30m(model), want) << model;
}

agents::ContextFacts windowsFacts(std::string model, Duration ttl) {
  agents::ContextFacts f;
  f.Model = std::move(model);
  f.CacheTTL = ttl;
  f.AddTurn(Time::Date(2026, 3, 1, 9, 5, 7, 250'000'000), 1000, 10, 5);
  return f;
}

TEST(WindowsTest, CacheOfRules) {
  PriceFunc price = [](std::string_view model) {
    if (model == "priced") return Price{.found = true, .input = 3, .cacheWrite = 3.75, .cacheRead = 0.3};
    return Price{};
  };
  agents::ContextFacts h1 = windowsFacts("priced", std::chrono::hours(1));
  auto c = CacheOf("claude", &h1, "", 1'000'000, price);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rule, "claude-1h");
  EXPECT_EQ(c->ttlSeconds, 3600);
  EXPECT_TRUE(c->certain);
  EXPECT_EQ(c->lastAt, "2026-03-01T09:05:07.250Z");
  EXPECT_DOUBLE_EQ(*c->coldCostUsd, 6.0);
  EXPECT_DOUBLE_EQ(*c->warmCostUsd, 0.3);

  agents::ContextFacts m5 = windowsFacts("priced", std::chrono::minutes(5));
  c = CacheOf("claude", &m5, "", 500'000, price);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rule, "claude-5m");
  EXPECT_DOUBLE_EQ(*c->coldCostUsd, 3.75 / 2);

  // The facts' model wins over the given one; codex on gpt-5.6 is inferred.
  agents::ContextFacts codex = windowsFacts("gpt-5.6", Duration(0));
  c = CacheOf("codex", &codex, "gpt-5.5", 100, price);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rule, "openai-30m");
  EXPECT_FALSE(c->certain);
  // An unpriced model keeps rule, lifetime and tokens without costs.
  EXPECT_EQ(c->rereadTokens, 100);
  EXPECT_FALSE(c->coldCostUsd);
  EXPECT_FALSE(c->warmCostUsd);

  agents::ContextFacts m10 = windowsFacts("priced", std::chrono::minutes(10));
  EXPECT_FALSE(CacheOf("claude", &m10, "", 100, price));
  EXPECT_FALSE(CacheOf("copilot", &h1, "", 100, price));
  agents::ContextFacts old = windowsFacts("gpt-5.5", Duration(0));
  EXPECT_FALSE(CacheOf("codex", &old, "", 100, price));
  EXPECT_FALSE(CacheOf("claude", &h1, "", 0, price));
  EXPECT_FALSE(CacheOf("claude", nullptr, "", 100, price));
  agents::ContextFacts untimed;
  untimed.CacheTTL = std::chrono::hours(1);
  EXPECT_FALSE(CacheOf("claude", &untimed, "", 100, price));
}

TEST(WindowsTest, BriefBudgetAndTime) {
  EXPECT_EQ(BriefBudget(1'000'000, 0), 40'000);
  EXPECT_EQ(BriefBudget(128'000, 0), 8'000);
  EXPECT_EQ(BriefBudget(272'000, 0), 10'880);
  EXPECT_EQ(BriefBudget(0, 0), 8'000);
  EXPECT_EQ(BriefBudget(1'000'000, 1234), 1234);
  EXPECT_EQ(FormatTime(Time()), "");
  EXPECT_EQ(FormatTime(Time::Date(2026, 3, 1, 10, 5, 7, 0, 3600)), "2026-03-01T09:05:07.000Z");
  EXPECT_DOUBLE_EQ(AutoCompactFraction("copilot"), 0.8);
  EXPECT_DOUBLE_EQ(AutoCompactFraction("someone"), 0.95);
}

}  // namespace
}  // namespace keplo::ctxecon
