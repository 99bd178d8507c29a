// The Codex adapter's reader of its terminal screen: the status row (model,
// effort, Plan mode), the dialogs it asks in (approval, question form,
// folder trust, plan), its pager and picker panels, the output of slash
// commands that print in the transcript, the error cells that refused a
// command, and the first-run welcome screen. Every function is a pure
// function of the rows it is given.
//
// Thread-safety: pure; the patterns are compiled once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/capabilities.h"
#include "agents/records.h"

namespace keplo::agents::codex {

struct statusFacts {
  std::string model;
  std::string effort;
  bool plan = false;
  bool found = false;
};
statusFacts status(const ScreenRows& rows);

// A cleaned option label: cut before a double blank after its first
// character, trimmed, a trailing key hint such as " (y)" or " (esc)" removed.
std::string label(std::string_view raw);

struct optionsResult {
  std::vector<DialogChoice> choices;
  std::string cursor;
};
optionsResult options(const std::vector<std::string>& rows, bool kinds);

std::optional<Dialog> trustDialog(const std::vector<std::string>& rows);
bool cellStart(std::string_view row);

// Whether row matches the option-row pattern; fills the number and raw label.
bool optionRow(std::string_view row, std::string* marker, std::string* number, std::string* raw);

std::string screenMode(const ScreenRows& rows);
std::optional<Dialog> screenDialog(const ScreenRows& rows);
std::vector<std::string> screenPanel(const ScreenRows& rows);
bool localOutputCommand(std::string_view command);
std::vector<std::string> commandOutput(const ScreenRows& rows, std::string_view command);
std::vector<std::string> commandRefusals(const ScreenRows& rows, std::string_view command);
bool screenFirstRun(const ScreenRows& rows);

}  // namespace keplo::agents::codex
