#include "toolchain/requirement.h"

#include <gtest/gtest.h>

namespace keplo::toolchain {
namespace {

TEST(RequirementTest, CanonicalForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"node>=22", "node>=22"},
      {" node >= 22.12 ", "node>=22.12"},
      {"android-sdk|xcode", "android-sdk|xcode"},
      {"android-sdk | xcode", "android-sdk|xcode"},
      {"account:stripe", "account:stripe"},
      {"api-key:openai", "api-key:openai"},
      {"postgres-docker", "postgres-docker"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequirement(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->String(), c.want) << c.in;
  }
}

TEST(RequirementTest, Refusals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"   ", "requirement must be 1 to 80 characters"},
      {std::string(81, 'a'), "requirement must be 1 to 80 characters"},
      {"node|go|rust|java|php", "requirement \"node|go|rust|java|php\" has 5 alternatives, at most 4"},
      {"account:stripe|node", "requirement \"account:stripe|node\": an account or API key has no alternatives"},
      {"Node", "requirement \"Node\": \"Node\" is not an id, \"id>=N\" or \"id>=N.M\""},
      {"node>=1.2.3", "requirement \"node>=1.2.3\": \"node>=1.2.3\" is not an id, \"id>=N\" or \"id>=N.M\""},
      {"nodejs", "requirement \"nodejs\": unknown tool \"nodejs\""},
      {"node|node>=20", "requirement \"node|node>=20\" names \"node\" twice"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "requirement \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\": unknown tool \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…\""},
  };
  for (const auto& c : cases) {
    auto r = ParseRequirement(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace keplo::toolchain
