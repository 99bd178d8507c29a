#include <gtest/gtest.h>

#include "templates/internal.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

using testing::Opt;
using testing::Question;

TEST(RenderTest, AnswerTextByKind) {
  TemplateQuestion choice = Question("style", "choice", {Opt("a", "Alpha"), Opt("b", "Beta")});
  TemplateQuestion custom = choice;
  custom.allowCustom = true;
  TemplateQuestion palette = Question("pal", "palette", {Opt("warm", "Warm"), Opt("cold", "Cold")});
  palette.options[0].colors = {"#ff0000", "#00ff00", "#0000ff"};
  TemplateQuestion multi = Question("parts", "multi", {Opt("x", "Ex"), Opt("y", "Why"), Opt("z", "Zed")});
  TemplateQuestion toggle = Question("ok", "toggle");
  TemplateQuestion text = Question("note", "text");
  std::string c2000(2000, 'c');
  std::string c2001(2001, 'c');
  std::string u2000;
  for (int i = 0; i < 2000; ++i) u2000 += "é";

  struct Case {
    const char* what;
    const TemplateQuestion* q;
    std::vector<std::string> answers;
    std::string want;  // "!" prefix: the failure's reason
  } cases[] = {
      {"unanswered", &choice, {}, std::string(kUnanswered)},
      {"blank only", &text, {"  ", ""}, std::string(kUnanswered)},
      {"choice padded", &choice, {" b "}, "Beta"},
      {"choice two", &choice, {"a", "b"}, "!one answer expected"},
      {"choice unknown", &choice, {"c"}, "!not an option"},
      {"custom lines", &custom, {" first line\r\nsecond\rthird\nfourth "}, "first line second third fourth"},
      {"custom 2000", &custom, {c2000}, c2000},
      {"custom 2001", &custom, {c2001}, "!longer than 2000 characters"},
      {"palette", &palette, {"warm"}, "Warm (#ff0000, #00ff00, #0000ff)"},
      {"multi order and repeats", &multi, {"z", "x", "z"}, "Ex, Zed"},
      {"multi unknown", &multi, {"x", "w"}, "!not an option"},
      {"toggle padded", &toggle, {" yes "}, "yes"},
      {"toggle case", &toggle, {"Yes"}, "!yes or no expected"},
      {"toggle two", &toggle, {"yes", "no"}, "!yes or no expected"},
      {"text first blank", &text, {" ", "value", "ignored"}, "value"},
      {"text 2000 runes", &text, {u2000}, u2000},
      {"text 2001", &text, {c2001}, "!longer than 2000 characters"},
  };
  for (const auto& c : cases) {
    auto got = answerText(c.answers, *c.q);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), "invalid template: answer to " + c.q->id + ": " + c.want.substr(1)) << c.what;
      EXPECT_TRUE(Is(got.error(), ErrInvalid)) << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
  EXPECT_TRUE(ValidAnswer({" b "}, choice));
  EXPECT_FALSE(ValidAnswer({" "}, choice));
  EXPECT_FALSE(ValidAnswer({"c"}, choice));
}

Body RenderBody() {
  Body b = testing::PlainBody();
  b.instructions = "Use {{ agent.instructionsFile }}; {{style}} stays; {{agent.unknown}} stays.";
  b.guide = {Question("style", "choice", {Opt("a", "Alpha"), Opt("b", "Beta")}),
             Question("note", "text")};
  b.brief = "{{project}} / {{fenrow}} / {{style}} / {{note}} / {{{{literal}}";
  TemplateSession s;
  s.agent = "claude";
  s.start = "auto";
  s.prompt = "Agent {{agent.name}} on {{ project }}: {{note}}";
  b.sessions = {s, s};
  b.sessions[1].prompt = "second";
  return b;
}

TEST(RenderTest, RendersVersion3Bodies) {
  Body b = RenderBody();
  Variables vars = AgentVars("codex", "Codex");
  vars["project"] = "  shop ";
  vars["fenrow"] = "  ";
  vars["style"] = "caller value ignored";
  Answers answers = {{"style", {"b"}}, {"note", {"use {{style}} $1 \\0 literally"}}};
  auto r = Render(answers, vars, b);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->instructions, "Use AGENTS.md; {{style}} stays; {{agent.unknown}} stays.\n");
  EXPECT_EQ(r->brief, "  shop  / this fenrow / Beta / use {{style}} $1 \\0 literally / {{literal}}");
  EXPECT_EQ(r->prompts, (std::vector<std::string>{"Agent Codex on   shop : use {{style}} $1 \\0 literally", "second"}));

  auto none = Render({}, {}, b);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->brief, "this project / this fenrow / " + std::string(kUnanswered) + " / " + std::string(kUnanswered) +
                             " / {{literal}}");
  EXPECT_EQ(none->prompts[0], "Agent the agent on this project: " + std::string(kUnanswered));
}

TEST(RenderTest, NonVersion3BodyIsUntouched) {
  Body b = testing::PlainBody();
  b.instructions = "Read {{agent.instructionsFile}}.";
  TemplateSession s;
  s.agent = "claude";
  s.start = "auto";
  s.prompt = "{{project}} {{agent.name}}";
  b.sessions = {s};
  ASSERT_FALSE(UsesV3(b));
  auto r = Render({}, AgentVars("claude", "Claude"), b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->instructions, "Read {{agent.instructionsFile}}.\n");
  EXPECT_EQ(r->prompts[0], "{{project}} {{agent.name}}");
}

TEST(RenderTest, FailuresStopAndWrap) {
  Body b = RenderBody();
  b.guide.push_back(Question("later", "toggle"));
  auto bad = Render({{"style", {"zzz"}}, {"later", {"maybe"}}}, {}, b);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid template: answer to style: not an option");

  Body unchecked = RenderBody();
  unchecked.brief = "{{missing}}";
  auto brief = Render({}, {}, unchecked);
  ASSERT_FALSE(brief.has_value());
  EXPECT_EQ(brief.error().message(), "brief: unknown placeholder {{missing}}");
  EXPECT_FALSE(Is(brief.error(), ErrInvalid));

  unchecked = RenderBody();
  unchecked.sessions[1].prompt = "{{ oops";
  auto prompt = Render({}, {}, unchecked);
  ASSERT_FALSE(prompt.has_value());
  EXPECT_EQ(prompt.error().message(), "session 2 prompt: {{ without }}");
}

TEST(RenderTest, OneLine) {
  EXPECT_EQ(oneLine("  a\r\nb\rc\nd\te  "), "a b c d\te");
  EXPECT_EQ(oneLine("\r\n\n"), "");
}

}  // namespace
}  // namespace keplo::templates
