#include "core/settings/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "core/contract/errors.h"
#include "core/settings/record.h"
#include "pagestate/flags.h"

namespace keplo::core::settings {
namespace {

// The defaults as the page reads them: the record every case starts from.
contract::Settings validatePageDefaults() {
  contract::Settings s = defaultSettings();
  pagestate::normalizeFlags(s);
  normalizeIsolation(s);
  fillDelivery(s.notifications);
  return s;
}

// n code points of a character of `bytes` bytes.
std::string validateChars(size_t n, std::string_view ch) {
  std::string out;
  out.reserve(n * ch.size());
  for (size_t i = 0; i < n; ++i) out += ch;
  return out;
}

TEST(ValidSettings, FirstFailureWinsWithThePageMessage) {
  using Edit = std::function<void(contract::Settings&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"the defaults", [](contract::Settings&) {}, ""},
      {"empty theme", [](contract::Settings& s) { s.theme = ""; }, R"(theme "")"},
      {"system theme", [](contract::Settings& s) { s.theme = "system"; }, ""},
      {"empty dark theme", [](contract::Settings& s) { s.darkTheme = ""; }, ""},
      {"terminal theme system", [](contract::Settings& s) { s.terminalTheme = "system"; },
       R"(terminal theme "system")"},
      {"empty terminal theme", [](contract::Settings& s) { s.terminalTheme = ""; }, R"(terminal theme "")"},
      {"language", [](contract::Settings& s) { s.language = "de"; }, R"(language "de")"},
      {"workspace view", [](contract::Settings& s) { s.workspaceView = "grid"; }, R"(workspaceView "grid")"},
      {"archive days", [](contract::Settings& s) { s.archiveEndedAfterDays = 2; },
       "archiveEndedAfterDays must be one of [0 1 3 7 14 30]"},
      {"sleep 45", [](contract::Settings& s) { s.sleepIdleAfterMin = 45; },
       "sleepIdleAfterMin must be one of [0 15 30 60 120 240]"},
      {"a delivery", [](contract::Settings& s) { s.notifications.done = "loud"; }, R"(notifications.done "loud")"},
      {"editor tab size", [](contract::Settings& s) { s.editor.tabSize = 3; }, "editor.tabSize must be one of [2 4 8]"},
      {"editor line height", [](contract::Settings& s) { s.editor.lineHeight = 2.5; },
       "editor.lineHeight must be 1.0..2.0"},
      {"editor font with a quote", [](contract::Settings& s) { s.editor.fontFamily = "Mono\"; x"; },
       R"(editor.fontFamily "Mono\"; x" is no font family name)"},
      {"uiScale 0", [](contract::Settings& s) { s.uiScale = 0; }, ""},
      {"uiScale 95", [](contract::Settings& s) { s.uiScale = 95; }, "uiScale must be one of [90 100 110 125 150]"},
      {"theme before uiScale",
       [](contract::Settings& s) {
         s.theme = "neon";
         s.uiScale = 95;
       },
       R"(theme "neon")"},
      {"terminal font 7", [](contract::Settings& s) { s.terminalFontSize = 7; }, "terminalFontSize must be 8..32"},
      {"terminal font 8", [](contract::Settings& s) { s.terminalFontSize = 8; }, ""},
      {"terminal font 32", [](contract::Settings& s) { s.terminalFontSize = 32; }, ""},
      {"terminal font 33", [](contract::Settings& s) { s.terminalFontSize = 33; }, "terminalFontSize must be 8..32"},
      {"default agent", [](contract::Settings& s) { s.defaultAgent = "gemini"; }, R"(agent "gemini")"},
      {"last model of an unknown agent", [](contract::Settings& s) { s.lastModelByAgent["aider"] = "x"; },
       R"(agent "aider")"},
      {"last model of a known agent", [](contract::Settings& s) { s.lastModelByAgent["codex"] = "gpt"; }, ""},
      {"isolation", [](contract::Settings& s) { s.sessionIsolation = "vm"; },
       "isolation must be fenrow, inPlace or worktree (a task's inPlace or worktree)"},
      {"resume message of 2,000,000 three-byte characters",
       [](contract::Settings& s) { s.resumeContinueMessage = validateChars(2000000, "€"); }, ""},
      {"one character more",
       [](contract::Settings& s) { s.resumeContinueMessage = validateChars(2000001, "a"); },
       "resumeContinueMessage longer than 2000000 characters"},
      {"an unknown flag", [](contract::Settings& s) { s.flags["nope"] = true; }, R"(unknown flag "nope")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contract::Settings s = validatePageDefaults();
    c.edit(s);
    Error err = validSettings(s);
    if (c.want.empty()) {
      EXPECT_OK(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(contract::CodeOf(err), "invalid_argument");
    EXPECT_EQ(err.String(), "invalid_argument: " + c.want);
  }
}

TEST(ValidAssistant, AgentModelsAndEfforts) {
  AssistantLookup lookup = [](std::string_view agent) -> std::optional<AssistantAgent> {
    if (agent == "codex") return AssistantAgent{.displayName = "Codex", .efforts = {"low", "medium", "high"}};
    return std::nullopt;
  };
  struct Case {
    std::string name;
    contract::AssistantSettings a;
    std::string want;
  };
  std::vector<Case> cases = {
      {"off and empty", {}, ""},
      {"on without agent", {.enabled = true}, "assistant: pick an agent to turn it on"},
      {"a model without agent", {.model = "gpt-5"}, "assistant: a model or effort needs an agent"},
      {"an agent that cannot", {.agent = "cursor"}, R"(assistant: agent "cursor" cannot run the AI assistant)"},
      {"a bad model", {.agent = "codex", .model = "gpt 5"}, R"(assistant: agents: invalid model id: "gpt 5")"},
      {"a bad search model", {.agent = "codex", .searchModel = "-x"},
       R"(assistant: search model: agents: invalid model id: "-x")"},
      {"an offered effort", {.enabled = true, .agent = "codex", .model = "gpt-5", .effort = "high"}, ""},
      {"an effort not offered", {.agent = "codex", .searchEffort = "max"}, R"(assistant: Codex has no effort "max")"},
      {"an agent without adapter", {.agent = "agy", .effort = "low"}, R"(assistant: agy has no effort "low")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = validAssistant(c.a, lookup);
    if (c.want.empty()) {
      EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.String(), "invalid_argument: " + c.want);
    }
  }
}

}  // namespace
}  // namespace keplo::core::settings
