#include <gtest/gtest.h>

#include "templates/internal.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

TEST(FormatTest, ParseSteps) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"null", "invalid template: not a keplo-template file"},
      {"[]", "invalid template: not a template file: the value is not a JSON object"},
      {R"({"format":"keplo-template","v":2.5,"name":"x"})", "invalid template: format version 2.5"},
      {R"({"format":"keplo-template","v":"2","name":"x"})", "invalid template: format version 2"},
      {R"({"format":"keplo-template","v":0,"name":"x"})", "invalid template: format version 0"},
      {R"({"format":"keplo-template","name":"x"})", "invalid template: format version <nil>"},
      {R"({"format":"keplo-template","v":4,"name":"x"})", "template made by a newer Keplo (format version 4; this one reads 3)"},
      {R"({"format":"keplo-template","v":1,"name":"x","workflow":{"steps":[]}})",
       "invalid template: a workflow section needs format version 2"},
      {R"({"format":"keplo-template","v":2,"name":"x","brief":"b"})",
       "invalid template: a catalog, guide, brief or session without an agent needs format version 3"},
      {R"({"format":"keplo-template","v":1,"name":"x","layout":{"collapsed":{"foo":"1"}}})",
       "invalid template: layout collapsed key \"foo\""},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.doc);
    ASSERT_FALSE(p.has_value()) << c.doc;
    EXPECT_TRUE(p.error().message().starts_with(c.want)) << c.doc << ": " << p.error().message();
  }
  auto newer = Parse(R"({"format":"keplo-template","v":4})");
  EXPECT_TRUE(Is(newer.error(), ErrNewer));
  EXPECT_FALSE(Is(newer.error(), ErrInvalid));
  auto big = Parse(std::string(1048577, ' '));
  EXPECT_EQ(big.error().message(), "invalid template: file is 1048577 bytes, at most 1048576");
}

TEST(FormatTest, UnknownKeysAndDefaults) {
  auto p = Parse(R"({"format":"keplo-template","v":3,"name":" Demo ","extra":1,
    "sessions":[{"agent":"claude","colour":"red"},{"agent":"codex","colour":"blue"}],
    "terminals":[{"name":" t ","cwd":".","when":{"answer":" ","is":""}}],
    "layout":{"widgets":[" tasks ","bogus","tasks","git"]},
    "i18n":{"cs":{"questions":{"q1":{"options":{"x":{"label":"X"}}}}}}})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->unknownKeys, (std::vector<std::string>{"extra", "sessions.colour"}));
  const Body& b = p->body;
  EXPECT_EQ(b.name, "Demo");
  EXPECT_EQ(b.color, "neutral");
  EXPECT_EQ(b.terminals[0].cwd, "project");
  EXPECT_FALSE(b.terminals[0].when.has_value());
  EXPECT_EQ(b.layout.widgets.items(), (std::vector<std::string>{"tasks", "git"}));
  EXPECT_EQ(b.project.binding, "ask");
  EXPECT_EQ(b.worktree.branchPattern, "fenrow/{slug}");
  EXPECT_EQ(b.worktree.base, "HEAD");
}

TEST(FormatTest, RelCwdAndCombined) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"project", ""},
      {"./web/", "web"},
      {"web\\app", "web/app"},
      {"a/..", ""},
      {"../x", "!cwd \"../x\" leaves the project"},
      {"/tmp", "!cwd \"/tmp\" must be relative to the project"},
      {"~/x", "!cwd \"~/x\" must be relative to the project"},
      {"C:\\x", "!cwd \"C:\\\\x\" must be relative to the project"},
  };
  for (const auto& c : cases) {
    auto got = RelCwd(c.in);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  Body b = testing::PlainBody();
  EXPECT_EQ(Combined(b), "");
  b.rules = {TemplateRule{"Style", "  Use tabs.  "}};
  EXPECT_EQ(Combined(b), "## Style\n\nUse tabs.\n");
  b.instructions = "Intro\n\n";
  EXPECT_EQ(Combined(b), "Intro\n\n## Style\n\nUse tabs.\n");
}

}  // namespace
}  // namespace keplo::templates
