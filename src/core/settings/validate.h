// The checks of a settings record as the page sends it, before anything is
// repaired or stored: validSettings runs them in a fixed order and answers
// the first failure; validEditor and validAssistant check the editor and
// the AI-assistant sections.
//
// Every failure is a coded page error invalid_argument whose detail is the
// message the page shows.
//
// Thread-safety: pure functions on records the caller owns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/contract/settings.h"

namespace keplo::core::settings {

// The ids of the agents a settings record may name.
inline constexpr std::string_view kKnownAgents[] = {"claude", "codex", "copilot", "cursor", "agy", "grok"};
bool knownAgent(std::string_view id);

// The longest resumeContinueMessage, in characters (code points).
inline constexpr int64_t kMaxResumeMessage = 2000000;

// The top-level keys in a fixed order, the first failure answered; the
// nested sections go to their own checks (deliveries, editor, key bindings,
// isolation, flags and context). The assistant and databases sections are
// not checked here.
Error validSettings(const contract::Settings& s);

// tabSize 0, 2, 4 or 8; fontSize 0 or 8..32; lineHeight 0 or 1..2; font
// family names of at most 128 characters without a double quote, a
// backslash or a control character.
Error validEditor(const contract::EditorSettings& e);

// What the assistant check needs to know of an agent that has an adapter.
struct AssistantAgent {
  std::string displayName;
  std::vector<std::string> efforts;
};
// The agent's facts; nullopt when it has no adapter.
using AssistantLookup = std::function<std::optional<AssistantAgent>(std::string_view agent)>;

// The assistant section: an agent among claude, codex and agy; valid model
// ids; efforts among those the agent's adapter offers; without an agent,
// neither enabled nor any model or effort.
Error validAssistant(const contract::AssistantSettings& a, const AssistantLookup& lookup);

}  // namespace keplo::core::settings
