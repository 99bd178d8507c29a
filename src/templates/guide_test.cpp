#include <gtest/gtest.h>

#include <functional>

#include "templates/internal.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

using testing::MessageOf;
using testing::Opt;
using testing::Question;

TEST(GuideTest, ParseText) {
  struct Case {
    std::string text;
    std::vector<segment> want;
    std::string err;
  } cases[] = {
      {"{{{{x}}", {{"{{x}}", ""}}, ""},
      {"a }} b", {{"a }} b", ""}}, ""},
      {"Hi {{ name }}!", {{"Hi ", ""}, {"", "name"}, {"!", ""}}, ""},
      {"{{a}}{{b_2}}", {{"", "a"}, {"", "b_2"}}, ""},
      {"{{agent.name}}", {{"", "agent.name"}}, ""},
      {"{{{x}}", {}, "placeholder \"{x\" is not a name"},
      {"{{Name}}", {}, "placeholder \"Name\" is not a name"},
      {"{{}}", {}, "placeholder \"\" is not a name"},
      {"{{1x}}", {}, "placeholder \"1x\" is not a name"},
      {"{{agent.foo}}", {}, "placeholder \"agent.foo\" is not a name"},
      {"text {{ without", {}, "{{ without }}"},
      {"{{" + std::string(40, 'X') + "}}", {}, "placeholder \"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX…\" is not a name"},
  };
  for (const auto& c : cases) {
    auto got = parseText(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_FALSE(Is(got.error(), ErrInvalid));
    }
  }
  auto names = Placeholders("{{b}} {{a}} {{ b }}");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "a"}));
}

TEST(GuideTest, AgentVarsAndInstructionPlaceholders) {
  auto claude = AgentVars("claude", "Claude Code");
  EXPECT_EQ(claude["agent.name"], "Claude Code");
  EXPECT_EQ(claude["agent.instructionsFile"], "CLAUDE.md");
  EXPECT_EQ(AgentVars("codex", "  ")["agent.name"], "the agent");
  EXPECT_EQ(AgentVars("gpt", "GPT")["agent.name"], "the agent");
  EXPECT_EQ(AgentVars("gpt", "GPT")["agent.instructionsFile"], "the agent's instructions file");
  EXPECT_EQ(AgentVars("grok", "Grok")["agent.instructionsFile"], "AGENTS.md");
  EXPECT_NE(AgentVars("cursor", "")["agent.mcpRegister"].find("\"mcpServers\""), std::string::npos);

  EXPECT_TRUE(checkAgentVars("instructions", "Read {{  agent.instructionsFile }} and {{question}}").ok());
  EXPECT_EQ(MessageOf(checkAgentVars("instructions", "ok {{agent.name}} then {{ agent.colour }}")),
            "invalid template: instructions: unknown placeholder {{agent.colour}}");
}

TEST(GuideTest, UsesV3) {
  Body b = testing::PlainBody();
  EXPECT_FALSE(UsesV3(b));
  b.i18n["cs"] = *json::RawJson::Make(R"({"name":"x"})");
  EXPECT_FALSE(UsesV3(b));
  Body brief = testing::PlainBody();
  brief.brief = "x";
  EXPECT_TRUE(UsesV3(brief));
  Body agentless = testing::PlainBody();
  agentless.sessions = {TemplateSession{}};
  EXPECT_TRUE(UsesV3(agentless));
  Body flow = testing::PlainBody();
  TemplateWorkflowStep step;
  step.id = "a";
  step.kind = "agent";
  step.agent = "claude";
  flow.workflow = TemplateWorkflow{};
  flow.workflow->steps = {step};
  EXPECT_FALSE(UsesV3(flow));
  flow.workflow->steps[0].agent.reset();
  flow.workflow->steps[0].agentRole = "builder";
  EXPECT_TRUE(UsesV3(flow));
}

// A body whose guide holds one used choice question, plus the edit under test.
Body GuideBody(const std::function<void(Body&)>& edit) {
  Body b = testing::PlainBody();
  b.guide = {Question("style", "choice", {Opt("a", "A"), Opt("b", "B")})};
  b.brief = "Style: {{style}}";
  edit(b);
  return b;
}

TEST(GuideTest, ValidateV3Table) {
  auto questions = [](int n) {
    List<TemplateQuestion> l;
    for (int i = 0; i < n; ++i) l.push_back(Question("q" + std::to_string(i), "text"));
    return l;
  };
  auto palette = [](std::vector<std::string> colors) {
    TemplateQuestion q = Question("pal", "palette", {Opt("warm", "Warm"), Opt("cold", "Cold")});
    q.options[0].colors = List<std::string>(colors);
    q.options[1].colors = {"#000000", "#111111", "#222222"};
    return q;
  };
  struct Case {
    const char* what;
    std::function<void(Body&)> edit;
    std::string want;
  } cases[] = {
      {"baseline", [](Body&) {}, "<ok>"},
      {"24 questions", [&](Body& b) { b.guide = questions(24); b.brief = ""; for (auto& q : b.guide) b.brief += "{{" + q.id + "}}"; }, "<ok>"},
      {"25 questions before per-question checks",
       [&](Body& b) { b.guide = questions(25); b.guide[0].id = "BAD"; }, "25 questions, at most 24"},
      {"page gap", [](Body& b) { b.guide.push_back(Question("later", "text")); b.guide[1].page = 3; b.brief += "{{later}}"; },
       "the guide skips page 2"},
      {"duplicate", [](Body& b) { b.guide.push_back(b.guide[0]); }, "duplicate question style"},
      {"builtin id", [](Body& b) { b.guide[0].id = "project"; }, "question project: the id is a builtin variable"},
      {"id 41", [](Body& b) { b.guide[0].id = std::string(41, 'a'); },
       "question id \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…\""},
      {"page 9", [](Body& b) { b.guide[0].page = 9; }, "question style: page 9, must be 1-8"},
      {"one option", [](Body& b) { b.guide[0].options = {Opt("a", "A")}; }, "question style: 1 options, must be 2-16"},
      {"multi custom", [](Body& b) { b.guide[0].kind = "multi"; b.guide[0].allowCustom = true; },
       "question style: a multi question has no custom answer"},
      {"palette custom", [&](Body& b) { b.guide[0] = palette({"#ABCDEF", "#000000", "#ffffff"}); b.guide[0].allowCustom = true; b.brief = "{{pal}}"; normalizeV3(b); }, "<ok>"},
      {"palette short colour", [&](Body& b) { b.guide[0] = palette({"#abc", "#000000", "#ffffff"}); b.brief = "{{pal}}"; },
       "question pal: palette warm color \"#abc\" is not #rrggbb"},
      {"palette two colours", [&](Body& b) { b.guide[0] = palette({"#000000", "#ffffff"}); b.brief = "{{pal}}"; },
       "question pal: palette warm needs 3-6 colors"},
      {"colours off palette", [](Body& b) { b.guide[0].options[0].colors = {"#000000"}; },
       "question style: option a has colors, only a palette may"},
      {"option value", [](Body& b) { b.guide[0].options[1].value = "a"; }, "question style: option value \"a\""},
      {"toggle Yes", [](Body& b) { b.guide[0] = Question("style", "toggle"); b.guide[0].default_ = {"Yes"}; },
       "question style: the default of a toggle is yes or no"},
      {"toggle yes", [](Body& b) { b.guide[0] = Question("style", "toggle"); b.guide[0].default_ = {"yes"}; }, "<ok>"},
      {"ticket default", [](Body& b) { b.guide[0] = Question("style", "ticket"); b.guide[0].default_ = {"ABC-1"}; },
       "question style: a ticket question has no default"},
      {"text options", [](Body& b) { b.guide[0].kind = "text"; }, "question style: a text question has no options"},
      {"kind", [](Body& b) { b.guide[0].kind = "Choice"; }, "question style: kind \"Choice\""},
      {"choice default custom", [](Body& b) { b.guide[0].allowCustom = true; b.guide[0].default_ = {"c"}; },
       "question style: default \"c\" is not an option"},
      {"choice two defaults", [](Body& b) { b.guide[0].default_ = {"a", "b"}; }, "question style: one default at most"},
      {"brief 16384", [](Body& b) { b.brief = "{{style}}" + std::string(16384 - 9, 'x'); }, "<ok>"},
      {"brief 16385", [](Body& b) { b.brief = "{{style}}" + std::string(16385 - 9, 'x'); }, "brief at most 16384 bytes of UTF-8"},
      {"combined 65537",
       [](Body& b) { b.brief = "{{style}}" + std::string(16000 - 9, 'x'); b.instructions = std::string(65537 - 16000 - 1, 'i'); },
       "instructions, rules and brief are 65537 bytes together, at most 65536"},
      {"brief parse error", [](Body& b) { b.brief = "{{style"; }, "brief: {{ without }}"},
      {"brief unknown", [](Body& b) { b.brief = "{{style}} {{colour}}"; }, "brief: unknown placeholder {{colour}}"},
      {"prompt unknown", [](Body& b) { b.sessions = {TemplateSession{.agent = "claude", .start = "auto"}}; b.sessions[0].prompt = "{{nope}}"; },
       "session 1 prompt: unknown placeholder {{nope}}"},
      {"rule agent var", [](Body& b) { b.rules = {TemplateRule{"Style", "{{agent.x}}"}}; }, "rule Style: unknown placeholder {{agent.x}}"},
      {"used only by instructions", [](Body& b) { b.brief = "none"; b.instructions = "{{style}}"; }, "unused question style"},
      {"used only by a terminal condition",
       [](Body& b) {
         b.brief = "none";
         TemplateTerminal t{.name = "t", .cwd = "project", .start = "auto"};
         t.when = TemplateWhen{"style", "a"};
         b.terminals = {t};
       },
       "unused question style"},
  };
  for (const auto& c : cases) {
    Body b = GuideBody(c.edit);
    std::string want = c.want == "<ok>" ? c.want : "invalid template: " + c.want;
    EXPECT_EQ(MessageOf(Validate(b)), want) << c.what;
  }
}

TEST(GuideTest, NormaliseTrimsAndPages) {
  Body b = testing::PlainBody();
  TemplateQuestion q = Question("  style  ", "choice", {Opt("a", " A "), Opt("b", "B")});
  q.page = 0;
  q.options[0].colors = {" #ABCDEF "};
  q.default_ = {};
  b.guide = {q};
  normalizeV3(b);
  EXPECT_EQ(b.guide[0].id, "style");
  EXPECT_EQ(b.guide[0].page, 1);
  EXPECT_EQ(b.guide[0].options[0].label, "A");
  EXPECT_EQ(b.guide[0].options[0].colors[0], "#abcdef");
  EXPECT_TRUE(b.guide[0].default_.filled());
  Body again = b;
  normalizeV3(again);
  EXPECT_EQ(again.guide[0].id, b.guide[0].id);
  EXPECT_EQ(again.guide[0].options[0].colors[0], b.guide[0].options[0].colors[0]);
}

}  // namespace
}  // namespace keplo::templates
