#include "core/usage/prices.h"

#include <gtest/gtest.h>

namespace keplo::core::usage {
namespace {

TEST(UsagePrices, NormalisesModelNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Claude-Sonnet-4-5 \t", "claude-sonnet-4-5"},
      {"us.ririzazud.claude-sonnet-4-5-20250929-v1:0", "claude-sonnet-4-5"},
      {"claude-opus-4-1-20250805", "claude-opus-4-1"},
      {"gpt-5-2025-08-07", "gpt-5"},
      {"claude-20250101-sonnet", "claude-20250101-sonnet"},  // a date mid-name stays
      {"claude-sonnet-4-5[1m]", "claude-sonnet-4-5"},
      {"[ririzazud.x]claude-haiku-4-5", ""},  // the bracket comes first
      {"claude-opus-4-5@20251101", "claude-opus-4-5"},
      {"o3", "o3"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeModel(c.in), c.want) << c.in;
}

TEST(UsagePrices, PricesAndCosts) {
  // Exact keys only: a listed key that is a prefix does not match.
  EXPECT_FALSE(PriceOf("claude-opus-4-9").has_value());
  EXPECT_FALSE(PriceOf("gpt-5.4-micro").has_value());
  ASSERT_TRUE(PriceOf("claude-opus-4").has_value());
  EXPECT_EQ(PriceOf("claude-opus-4")->Input, 15);
  EXPECT_EQ(PriceOf("claude-opus-4-1")->CacheWrite, 18.75);
  EXPECT_EQ(PriceOf("o4-mini")->CacheRead, 0.275);

  EXPECT_FALSE(Cost("mystery-model", 1000, 0, 0, 0).has_value());
  EXPECT_EQ(Cost("gpt-5", 0, 0, 0, 0), 0.0);
  EXPECT_EQ(Cost("claude-sonnet-4-5", 1'000'000, 0, 0, 0), 3.0);
  EXPECT_EQ(Cost("claude-sonnet-4-5", 0, 0, 1'000'000, 0), 0.3);
  // Output, cache write and cache read each at their own price.
  EXPECT_DOUBLE_EQ(*Cost("Claude-Sonnet-4-5-20250929", 1000, 2000, 3000, 4000),
                   (1000 * 3.0 + 2000 * 15.0 + 4000 * 3.75 + 3000 * 0.3) / 1e6);
  EXPECT_EQ(ProviderOf("codex"), "OpenAI");
  EXPECT_EQ(ProviderOf("nobody"), "");
}

}  // namespace
}  // namespace keplo::core::usage
