#include "agents/models.h"

#include <gtest/gtest.h>

#include "agents/agents.h"
#include "base/testing.h"

namespace keplo::agents {
namespace {

TEST(ValidateModelID, LengthAndShape) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"claude-sonnet-4-5[1m]", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"-x", false},
      {".x", false},
      {"a b", false},
      {"", false},
      {"x[" + std::string(64, 'b') + "]", true},
      {"x[" + std::string(65, 'b') + "]", false},
      {"x[]", false},
      {"gpt-5.1-codex:high", true},
      {"org/model", true},
  };
  for (const Case& c : cases) {
    Error err = ValidateModelID(c.id);
    EXPECT_EQ(!err, c.ok) << c.id;
    if (err) {
      EXPECT_TRUE(Is(err, ErrInvalidModelID));
    }
  }
  EXPECT_EQ(ValidateModelID("a b").message(), R"(agents: invalid model id: "a b")");
  EXPECT_EQ(ValidateModelID(std::string(70, ' ')).message(),
            "agents: invalid model id: \"" + std::string(64, ' ') + "…\"");
}

TEST(ModelArgs, Flags) {
  auto none = ModelArgs("--model", "");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  auto two = ModelArgs("--model", "opus");
  ASSERT_OK(two);
  EXPECT_EQ(*two, (std::vector<std::string>{"--model", "opus"}));
  EXPECT_TRUE(Is(ModelArgs("--model", "bad id").error(), ErrInvalidModelID));
}

TEST(ModelSet, AddsValidOnce) {
  ModelSet s;
  s.Add("opus", "Opus", true, "the big one", {"low", "high"}, "claude-opus-4");
  s.Add("opus", "Other", false);
  s.Add("bad id", "Bad", false);
  s.Add("haiku", "", false);
  ASSERT_EQ(s.Models.size(), 2u);
  EXPECT_EQ(s.Models[0].label, "Opus");
  EXPECT_EQ(s.Models[1].label, "haiku");
  EXPECT_EQ(s.Models[0].efforts->size(), 2u);
  EXPECT_EQ(*s.Models[0].resolved, "claude-opus-4");
}

TEST(Groups, VendorAndFamily) {
  struct Case {
    std::string_view id, want;
  } cases[] = {
      {"cursor-gpt-5", "GPT"}, {"Default", ""},     {"cursor-auto", ""},  {"AUTO", ""},
      {"sonnet", "other"},     {"claude-4", "Claude"}, {"o3-mini", "GPT"}, {"codex-mini", "GPT"},
      {"gemini-2.5", "Gemini"}, {"grok-4", "Grok"}, {" cursor-claude ", "Claude"}, {"cursor-", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(VendorGroup(c.id), c.want) << c.id;
  EXPECT_EQ(FamilyGroup("  Sonnet 4.5 (new)"), "Sonnet");
  EXPECT_EQ(FamilyGroup("Opus"), "Opus");
}

TEST(ModelIDForLabel, Ambiguity) {
  std::vector<ModelOption> opts(3);
  opts[0].id = "a";
  opts[0].label = "Sonnet  4";
  opts[1].id = "b";
  opts[1].label = "sonnet 4";
  opts[2].id = "c";
  opts[2].label = "Opus";
  EXPECT_EQ(ModelIDForLabel(opts, "SONNET 4"), "");
  opts[1].id = "a";
  EXPECT_EQ(ModelIDForLabel(opts, " sonnet\t4 "), "a");
  EXPECT_EQ(ModelIDForLabel(opts, "opus"), "c");
  EXPECT_EQ(ModelIDForLabel(opts, "  "), "");
  EXPECT_EQ(ModelIDForLabel(opts, "haiku"), "");
}

TEST(ListingText, Clean) {
  EXPECT_EQ(CleanListingLine("\x1b[32m  gpt-5\u200b (default)\x1b[0m\r"), "gpt-5 (default)");
  EXPECT_EQ(CleanListingLine("a\u00adb\u202ec\x7f\td"), "abc\td");
  EXPECT_EQ(CleanListingLine("bad \xff byte"), "bad \xff byte");
  EXPECT_EQ(CollapseSpaces("  a \t b\n\u3000c  "), "a b c");
}

}  // namespace
}  // namespace keplo::agents
