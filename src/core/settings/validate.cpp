// The settings checks: the fixed order of validSettings and the editor and
// assistant sections.
#include "core/settings/validate.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "agents/models.h"
#include "base/format.h"
#include "core/contract/errors.h"
#include "core/settings/record.h"
#include "pagestate/flags.h"

namespace keplo::core::settings {

namespace {

Error validateInvalid(std::string detail) { return contract::Coded(contract::code::kInvalidArgument, std::move(detail)); }

bool validateOneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

bool validateIntIn(int64_t v, std::initializer_list<int64_t> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// "[0 15 30]": a list of integers as the messages print it.
std::string validateIntList(std::initializer_list<int64_t> list) {
  std::string out = "[";
  for (int64_t v : list) {
    if (out.size() > 1) out += ' ';
    out += std::to_string(v);
  }
  return out + "]";
}

// The number of code points of UTF-8 text (bytes that do not continue a
// character).
int64_t validateCodePoints(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool validateFontName(std::string_view f) {
  if (validateCodePoints(f) > 128) return false;
  for (unsigned char c : f) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

constexpr std::initializer_list<int64_t> kDayChoices = {0, 1, 3, 7, 14, 30};
constexpr std::initializer_list<int64_t> kSleepChoices = {0, 15, 30, 60, 120, 240};
constexpr std::initializer_list<int64_t> kScaleChoices = {90, 100, 110, 125, 150};

// Page errors pass through; a plain "invalid_argument: ..." of the shared
// page-state checks becomes a coded one with the same detail.
Error validateCoded(Error err) {
  if (!err) return err;
  if (contract::FindCoded(err)) return err;
  std::string text = err.String();
  constexpr std::string_view prefix = "invalid_argument: ";
  if (text.starts_with(prefix)) return validateInvalid(text.substr(prefix.size()));
  return validateInvalid(text);
}

}  // namespace

bool knownAgent(std::string_view id) {
  return std::find(std::begin(kKnownAgents), std::end(kKnownAgents), id) != std::end(kKnownAgents);
}

Error validEditor(const contract::EditorSettings& e) {
  if (!validateIntIn(e.tabSize, {0, 2, 4, 8})) {
    return validateInvalid(Sprintf("editor.tabSize must be one of %s", validateIntList({2, 4, 8})));
  }
  if (e.fontSize != 0 && (e.fontSize < 8 || e.fontSize > 32)) {
    return validateInvalid(Sprintf("editor.fontSize must be %d..%d", 8, 32));
  }
  if (e.lineHeight != 0 && (e.lineHeight < 1 || e.lineHeight > 2)) {
    return validateInvalid(Sprintf("editor.lineHeight must be %.1f..%.1f", 1.0, 2.0));
  }
  if (!validateFontName(e.fontFamily)) {
    return validateInvalid(Sprintf("editor.fontFamily %q is no font family name", e.fontFamily));
  }
  if (!validateFontName(e.fallbackFont)) {
    return validateInvalid(Sprintf("editor.fallbackFont %q is no font family name", e.fallbackFont));
  }
  return {};
}

Error validSettings(const contract::Settings& s) {
  if (!validateOneOf(s.theme, {"dark", "light", "system"})) return validateInvalid(Sprintf("theme %q", s.theme));
  if (!validateOneOf(s.darkTheme, {"", "dark", "dark-soft", "dark-indigo", "dark-graphite"})) {
    return validateInvalid(Sprintf("dark theme %q", s.darkTheme));
  }
  if (!validateOneOf(s.terminalTheme, {"dark", "light", "follow", "dark-graphite"})) {
    return validateInvalid(Sprintf("terminal theme %q", s.terminalTheme));
  }
  if (!validateOneOf(s.language, {"", "cs", "en", "system"})) return validateInvalid(Sprintf("language %q", s.language));
  if (!validateOneOf(s.agentLabels, {"", "icon", "text"})) {
    return validateInvalid(Sprintf("agentLabels %q", s.agentLabels));
  }
  if (!validateOneOf(s.homeScreen, {"", "overview", "lastFenrow"})) {
    return validateInvalid(Sprintf("homeScreen %q", s.homeScreen));
  }
  if (!validateOneOf(s.sessionView, {"", "activity", "terminal", "terminal-only"})) {
    return validateInvalid(Sprintf("sessionView %q", s.sessionView));
  }
  if (!validateOneOf(s.newSessionWindow, {"", "tab", "window"})) {
    return validateInvalid(Sprintf("newSessionWindow %q", s.newSessionWindow));
  }
  if (!validateOneOf(s.workspaceView, {"", "table", "windows"})) {
    return validateInvalid(Sprintf("workspaceView %q", s.workspaceView));
  }
  if (!validateIntIn(s.archiveEndedAfterDays, kDayChoices)) {
    return validateInvalid(Sprintf("archiveEndedAfterDays must be one of %s", validateIntList(kDayChoices)));
  }
  if (!validateIntIn(s.sleepIdleAfterMin, kSleepChoices)) {
    return validateInvalid(Sprintf("sleepIdleAfterMin must be one of %s", validateIntList(kSleepChoices)));
  }
  if (!validateIntIn(s.notificationRetentionDays, kDayChoices)) {
    return validateInvalid(Sprintf("notificationRetentionDays must be one of %s", validateIntList(kDayChoices)));
  }
  if (Error err = validDelivery(s.notifications)) return err;
  if (Error err = validEditor(s.editor)) return err;
  if (s.uiScale != 0 && !validateIntIn(s.uiScale, kScaleChoices)) {
    return validateInvalid(Sprintf("uiScale must be one of %s", validateIntList(kScaleChoices)));
  }
  if (s.terminalFontSize < 8 || s.terminalFontSize > 32) return validateInvalid("terminalFontSize must be 8..32");
  if (s.defaultAgent && !knownAgent(*s.defaultAgent)) return validateInvalid(Sprintf("agent %q", *s.defaultAgent));
  for (const auto& [agent, model] : s.lastModelByAgent) {
    if (!knownAgent(agent)) return validateInvalid(Sprintf("agent %q", std::string_view(agent)));
  }
  if (Error err = validateCoded(pagestate::validKeymap(s))) return err;
  if (Error err = validIsolation(s)) return err;
  if (validateCodePoints(s.resumeContinueMessage) > kMaxResumeMessage) {
    return validateInvalid(Sprintf("resumeContinueMessage longer than %d characters", kMaxResumeMessage));
  }
  if (Error err = validateCoded(pagestate::validFlags(s))) return err;
  return {};
}

Error validAssistant(const contract::AssistantSettings& a, const AssistantLookup& lookup) {
  if (a.agent.empty()) {
    if (a.enabled) return validateInvalid("assistant: pick an agent to turn it on");
    if (!a.model.empty() || !a.effort.empty() || !a.searchModel.empty() || !a.searchEffort.empty()) {
      return validateInvalid("assistant: a model or effort needs an agent");
    }
    return {};
  }
  if (!validateOneOf(a.agent, {"claude", "codex", "agy"})) {
    return validateInvalid(Sprintf("assistant: agent %q cannot run the AI assistant", a.agent));
  }
  if (!a.model.empty()) {
    if (Error err = agents::ValidateModelID(a.model)) return validateInvalid(Sprintf("assistant: %v", err));
  }
  if (!a.searchModel.empty()) {
    if (Error err = agents::ValidateModelID(a.searchModel)) {
      return validateInvalid(Sprintf("assistant: search model: %v", err));
    }
  }
  if (a.effort.empty() && a.searchEffort.empty()) return {};
  std::optional<AssistantAgent> facts = lookup ? lookup(a.agent) : std::nullopt;
  std::string name = facts ? facts->displayName : a.agent;
  for (const std::string* effort : {&a.effort, &a.searchEffort}) {
    if (effort->empty()) continue;
    bool offered = facts && std::find(facts->efforts.begin(), facts->efforts.end(), *effort) != facts->efforts.end();
    if (!offered) return validateInvalid(Sprintf("assistant: %s has no effort %q", name, *effort));
  }
  return {};
}

}  // namespace keplo::core::settings
