// Page records of prompt delivery: the held prompt of a session
// (`HeldPrompt`), a terminal panel (`SessionPanel`) and its event
// (`SessionPanelUpdate`), the input suggestion event
// (`SessionInputSuggestion`) and a slash command of a session
// (`SlashCommand`).
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// What GetHeldPrompt answers: whether a prompt the agent did not take still
// sits in the session's input box, and its text.
struct HeldPrompt {
  bool held = false;
  std::string text;
};
KEPLO_RECORD(HeldPrompt, (), (held, text));

// The panel kinds: a menu the agent draws and that waits for keys, or the
// printed output (or refusal) of a local command.
namespace panelkind {
inline constexpr const char* kMenu = "menu";
inline constexpr const char* kOutput = "output";
}  // namespace panelkind

// A panel in a session's terminal.
struct SessionPanel {
  std::string kind;                   // panelkind
  std::string command;                // the slash command last sent, lower case; "" for none
  json::List<std::string> rows = json::List<std::string>::Empty();
  bool refused = false;               // an output panel showing the agent refusing the command

  friend bool operator==(const SessionPanel&, const SessionPanel&) = default;
};
KEPLO_RECORD(SessionPanel, (), (kind, command, rows, refused));
using OptSessionPanel = std::optional<SessionPanel>;

// "session:panel": the session's panel changed; null when it closed.
struct SessionPanelUpdate {
  std::string sessionId;
  std::optional<SessionPanel> panel;
};
KEPLO_RECORD(SessionPanelUpdate, (), (sessionId, panel));

// "session:input-suggestion": the greyed suggestion in the session's input
// box changed; "" when it went away.
struct SessionInputSuggestion {
  std::string sessionId;
  std::string inputSuggestion;
};
KEPLO_RECORD(SessionInputSuggestion, (), (sessionId, inputSuggestion));

// One slash command of a session; every field is always written.
struct SlashCommand {
  std::string name;  // with its slash
  std::string description;
  std::string source;
  std::string argumentHint;
};
KEPLO_RECORD(SlashCommand, (), (name, description, source, argumentHint));
using SlashCommands = json::List<SlashCommand>;

}  // namespace keplo::contract
