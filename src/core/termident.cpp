#include "core/termident.h"

#include <chrono>

#include "agents/risk_redact.h"
#include "base/text.h"

namespace keplo::core {

namespace {

constexpr int kCommandRunes = 200;

}  // namespace

std::string maskCommand(std::string_view line) {
  size_t end = line.find_first_of("\r\n");
  if (end != std::string_view::npos) line = line.substr(0, end);
  std::string masked = agents::RedactLine(line);
  return ClipRunes(TrimSpace(masked), kCommandRunes);
}

bool termIdent::finish(std::optional<int> exit, Time now) {
  if (started.IsZero()) return false;
  contract::TerminalCommand c;
  c.command = command;
  if (exit) c.exitCode = *exit;
  c.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(started)).count();
  c.endedAt = now.UTC().FormatRFC3339();
  last = std::move(c);
  command.clear();
  started = Time();
  return true;
}

bool termIdent::apply(const std::vector<shellint::Event> &events, Time now) {
  bool changed = false;
  for (const shellint::Event &e : events) {
    if (!integration) {
      integration = true;
      changed = true;
    }
    switch (e.Kind) {
      case shellint::KindCwd:
        if (e.Text != cwd) {
          cwd = e.Text;
          changed = true;
        }
        break;
      case shellint::KindPromptStart:
        if (finish(std::nullopt, now)) changed = true;
        break;
      case shellint::KindCommandLine:
        line = maskCommand(e.Text);
        break;
      case shellint::KindCommandStart:
        command = std::move(line);
        line.clear();
        started = now;
        changed = true;
        break;
      case shellint::KindCommandEnd:
        if (finish(e.Exit, now)) changed = true;
        break;
      case shellint::KindPromptEnd:
        break;
    }
  }
  return changed;
}

void termIdent::fill(contract::TerminalView &v) const {
  v.integration = integration;
  v.cwd = cwd;
  v.command = command;
  if (!started.IsZero()) v.commandStartedAt = started.UTC().FormatRFC3339();
  if (last) v.lastCommand = *last;
}

}  // namespace keplo::core
