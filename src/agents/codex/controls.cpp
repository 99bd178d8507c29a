#include "agents/codex/controls.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "agents/agents.h"
#include "agents/codex/screens.h"
#include "agents/screen.h"
#include "base/text.h"

namespace keplo::agents::codex {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRaiseEffort = "\x1b.";
constexpr std::string_view kLowerEffort = "\x1b,";
constexpr std::string_view kModeCycle = "\x1b[Z";
constexpr std::string_view kEscape = "\x1b";
constexpr auto kEffortStep = 6s;
constexpr auto kPickerWait = 3s;
constexpr auto kPlanToggle = 2s;

const std::vector<std::string>& controlEfforts() {
  static const std::vector<std::string> v = {"low", "medium", "high", "xhigh", "max"};
  return v;
}

template <class... A>
Error controlsUnsupported(std::string_view format, const A&... args) {
  return Errorf("codex: %s: %w", Sprintf(format, args...), ErrUnsupported);
}

int effortIndex(std::string_view e) {
  const auto& v = controlEfforts();
  auto it = std::find(v.begin(), v.end(), e);
  return it == v.end() ? -1 : static_cast<int>(it - v.begin());
}

// The effort shown on the status row; "" when none shows or it reads "default".
std::string shownEffort(const ScreenRows& rows) {
  statusFacts f = status(rows);
  if (!f.found || f.effort == "default") return "";
  return f.effort;
}

std::string pickerLabel(std::string_view mode) {
  if (mode == "default") return "Read Only";
  if (mode == "acceptEdits") return "Ask for approval";
  if (mode == "auto") return "Approve for me";
  if (mode == "bypassPermissions") return "Full Access";
  return "";
}

std::string withoutCurrent(std::string_view label) {
  constexpr std::string_view kCurrent = " (current)";
  if (label.ends_with(kCurrent)) label.remove_suffix(kCurrent.size());
  return std::string(label);
}

Error togglePlan(Tile& tile, bool want) {
  for (int i = 0; i < 3; ++i) {
    if (Error err = tile.Keys(kModeCycle)) return err;
    if (tile.Wait(kPlanToggle, [want](const ScreenRows& rows) {
          statusFacts f = status(rows);
          return f.found && f.plan == want;
        })) {
      return {};
    }
  }
  return controlsUnsupported("Shift+Tab did not toggle Plan mode");
}

}  // namespace

ControlFacts controlFacts() {
  return ControlFacts{
      .Efforts = controlEfforts(),
      .Ultracode = false,
      .RemoteControl = false,
      .Modes = {"default", "acceptEdits", "plan", "auto", "bypassPermissions", "dontAsk"},
      .LiveModes = {"default", "acceptEdits", "plan", "auto", "bypassPermissions"},
      .LiveChange = true,
      .LiveModel = true,
      .LiveEfforts = controlEfforts(),
      .LiveSetsDefault = false,
      .ResumeRunsDefault = false,
      .LiveInTurn = {},
  };
}

std::vector<LateControl> lateControls(const LaunchParams& p) {
  if (p.PermissionMode == "plan") return {LateControl{"mode", "plan"}};
  return {};
}

std::string controlCommand(std::string_view control, std::string_view value) {
  if (control == "rename" && !value.empty()) return "/rename " + std::string(value);
  return "";
}

std::string modeCycleKey() { return std::string(kModeCycle); }

std::vector<std::string> questionKeys(const std::vector<QuestionShape>& shapes,
                                      const std::vector<std::vector<int>>& picks) {
  std::vector<std::string> out;
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i >= picks.size() || picks[i].empty()) continue;
    out.push_back(std::to_string(picks[i].front() + 1));
  }
  return out;
}

std::vector<KeyBinding> keymap() {
  return {
      {"shift+tab", "mode-cycle", "Switch between Default and Plan", false},
      {"esc", "interrupt", "Interrupt the turn", false},
      {"ctrl+c", "interrupt", "Interrupt, or clear the input", false},
      {"esc esc", "rewind", "Edit the previous message (empty prompt)", false},
      {"ctrl+t", "transcript", "Open the transcript", false},
      {"ctrl+r", "search", "Search the prompt history", false},
      {"up", "history", "Previous prompt", false},
      {"ctrl+v", "paste-image", "Paste an image", false},
      {"alt+,", "thinking", "Lower the reasoning effort", false},
      {"alt+.", "thinking", "Raise the reasoning effort", false},
      {"alt+enter", "newline", "New line", false},
      {"ctrl+j", "newline", "New line", false},
      {"ctrl+o", "terminal", "Copy the last output", false},
      {"ctrl+g", "terminal", "Edit the prompt in an editor", false},
      {"ctrl+l", "terminal", "Clear the screen", false},
      {"ctrl+d", "terminal", "Quit (empty prompt)", false},
      {"!", "bash", "Run a shell command", false},
      {"/", "command", "Commands", false},
      {"@", "mention", "Mention a file", false},
      {"?", "help", "Shortcuts", false},
  };
}

std::vector<SettingCommand> settingCommands() {
  return {{"/model", "model_changed", "", false}, {"/plan", "mode_changed", "Plan mode", false}};
}

const std::vector<SlashCommand>& slashCommands() {
  static const std::vector<SlashCommand>* table = [] {
    auto c = [](std::string_view name, std::string_view description) {
      return SlashCommand{.name = std::string(name), .description = std::string(description)};
    };
    std::vector<SlashCommand> all = {
        c("/model", "Choose the model and reasoning effort"),
        c("/permissions", "Choose what Codex may do"),
        c("/review", "Review the current changes"),
        c("/new", "Start a new chat"),
        c("/resume", "Resume a saved chat"),
        c("/fork", "Fork the chat"),
        c("/compact", "Summarize the conversation"),
        c("/plan", "Switch to Plan mode"),
        c("/goal", "Set the goal of a long task"),
        c("/status", "Session settings and token usage"),
        c("/usage", "Account usage"),
        c("/diff", "Show the git diff"),
        c("/init", "Create AGENTS.md"),
        c("/mcp", "List MCP tools"),
        c("/clear", "Clear the terminal and start a new chat"),
        c("/agents", "Manage the agent threads"),
        c("/app", "Open the desktop app"),
        c("/approve", "Approve the pending request"),
        c("/apps", "Browse the connected apps"),
        c("/archive", "Archive the chat"),
        c("/btw", "Side chat (alias of /side)"),
        c("/cd", "Change the working directory"),
        c("/config", "Show the configuration"),
        c("/copy", "Copy the last answer"),
        c("/daemon", "Manage the local background server"),
        c("/daybreak", "Summarize what happened overnight"),
        c("/delete", "Delete the chat"),
        c("/exit", "Exit Codex"),
        c("/experimental", "Toggle experimental features"),
        c("/export", "Export the chat"),
        c("/feedback", "Send feedback"),
        c("/hooks", "Review the hooks"),
        c("/ide", "Connect to an editor"),
        c("/import", "Import setup and chats from Claude Code"),
        c("/keymap", "Show the key bindings"),
        c("/logout", "Sign out of Codex"),
        c("/memories", "Manage the memories"),
        c("/mention", "Mention a file"),
        c("/pets", "Choose a companion"),
        c("/plugins", "Manage the plugins"),
        c("/presets", "Choose a preset"),
        c("/ps", "List background terminals"),
        c("/pwd", "Show the working directory"),
        c("/quit", "Exit Codex"),
        c("/raw", "Toggle raw output"),
        c("/recap", "Recap the chat"),
        c("/rename", "Rename the thread"),
        c("/setup-default-sandbox", "Set up the elevated sandbox (Windows)"),
        c("/side", "Side chat in a temporary fork"),
        c("/skills", "List the skills"),
        c("/statusline", "Choose the status line items"),
        c("/stop", "Stop background terminals"),
        c("/subagents", "List the subagents"),
        c("/theme", "Choose the colour theme"),
        c("/title", "Set the terminal title"),
        c("/tui", "Terminal interface settings"),
        c("/vim", "Toggle Vim keys"),
        c("/voice", "Talk to Codex"),
        c("/warnings", "Show the warnings"),
        c("/worktree", "Work in a git worktree"),
    };
    std::vector<std::string> common;
    for (size_t i = 0; i < 15; ++i) common.push_back(all[i].name);
    return new std::vector<SlashCommand>(BuiltinCommands(common, all));
  }();
  return *table;
}

std::string optionKey(const ScreenRows& rows, std::string_view title,
                      const std::function<bool(std::string_view label)>& test) {
  int top = -1;
  for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) {
    if (rows[static_cast<size_t>(i)].find(title) != std::string::npos) {
      top = i;
      break;
    }
  }
  if (top < 0) return "";
  for (size_t i = static_cast<size_t>(top) + 1; i < rows.size(); ++i) {
    std::string_view row = rows[i];
    if (size_t m = row.find("› "); m != std::string_view::npos && optionRow(row.substr(m), nullptr, nullptr, nullptr)) {
      row = row.substr(m);
    }
    std::string number, raw;
    if (!optionRow(row, nullptr, &number, &raw)) continue;
    if (test(label(raw))) return number;
  }
  return "";
}

Error driveEffort(Tile& tile, std::string_view value) {
  const int want = effortIndex(value);
  if (want < 0) return controlsUnsupported("effort %q is not stepped", value);
  const auto& efforts = controlEfforts();
  for (size_t attempt = 0; attempt < efforts.size(); ++attempt) {
    const int now = effortIndex(shownEffort(tile.Rows()));
    if (now < 0) return controlsUnsupported("the status line shows no effort");
    if (now == want) return {};
    const bool up = want > now;
    const std::string& expect = efforts[static_cast<size_t>(up ? std::min<int>(now + 1, 4) : now - 1)];
    if (Error err = tile.Keys(up ? kRaiseEffort : kLowerEffort)) return err;
    if (!tile.Wait(kEffortStep, [&expect](const ScreenRows& rows) { return shownEffort(rows) == expect; })) {
      return controlsUnsupported("the effort did not move to %s", expect);
    }
  }
  return controlsUnsupported("the effort never reached %s", value);
}

Error driveModel(Tile& tile, std::string_view model) {
  statusFacts f = status(tile.Rows());
  if (!f.found) return controlsUnsupported("the tile does not show its prompt");
  if (f.plan && TileVersionKnownBelow(tile, "0.173.0")) {
    return controlsUnsupported("switch out of Plan mode to change the model");
  }
  if (Error err = tile.Type("/model")) return err;
  auto matches = [model](std::string_view l) { return EqualFold(withoutCurrent(l), model); };
  std::string key;
  tile.Wait(kPickerWait, [&](const ScreenRows& rows) {
    key = optionKey(rows, "Select Model and Effort", matches);
    return !key.empty();
  });
  if (key.empty()) {
    (void)tile.Keys(kEscape);
    return controlsUnsupported("the model picker does not list %s", model);
  }
  if (Error err = tile.Keys(key)) return err;
  if (!tile.Wait(kPickerWait, [](const ScreenRows& rows) {
        return std::any_of(rows.begin(), rows.end(),
                           [](const std::string& r) { return r.find("Select Reasoning Level for ") != std::string::npos; });
      })) {
    return controlsUnsupported("no effort picker after the model");
  }
  if (Error err = tile.Keys("s")) return err;
  if (!tile.Wait(kPickerWait, [model](const ScreenRows& rows) {
        statusFacts s = status(rows);
        return s.found && EqualFold(s.model, model);
      })) {
    return controlsUnsupported("the status line does not show %s", model);
  }
  return {};
}

Error driveMode(Tile& tile, std::string_view mode) {
  statusFacts f = status(tile.Rows());
  if (!f.found) return controlsUnsupported("the tile does not show its prompt");
  if (mode == "plan") {
    if (f.plan) return {};
    return togglePlan(tile, true);
  }
  const std::string want = pickerLabel(mode);
  if (want.empty()) return controlsUnsupported("mode %q is a start flag only", mode);
  if (f.plan) {
    if (Error err = togglePlan(tile, false)) return err;
  }
  if (Error err = tile.Type("/permissions")) return err;
  std::string key;
  tile.Wait(kPickerWait, [&](const ScreenRows& rows) {
    key = optionKey(rows, "Update Model Permissions", [&want](std::string_view l) { return withoutCurrent(l) == want; });
    return !key.empty();
  });
  if (key.empty()) {
    (void)tile.Keys(kEscape);
    return controlsUnsupported("the permissions picker does not offer %s", want);
  }
  if (Error err = tile.Keys(key)) return err;
  if (mode == "bypassPermissions") {
    std::string yes;
    tile.Wait(kPickerWait, [&](const ScreenRows& rows) {
      yes = optionKey(rows, "Enable full access?", [](std::string_view l) { return l == "Yes, continue anyway"; });
      return !yes.empty();
    });
    if (!yes.empty()) {
      if (Error err = tile.Keys(yes)) return err;
    }
  }
  const std::string confirm = "Permission selection requested: " + want;
  if (!tile.Wait(kPickerWait, [&confirm](const ScreenRows& rows) {
        if (!status(rows).found) return false;
        return std::any_of(rows.begin(), rows.end(),
                           [&confirm](const std::string& r) { return r.find(confirm) != std::string::npos; });
      })) {
    return controlsUnsupported("Codex did not confirm %s", want);
  }
  return {};
}

Result<bool> driveControl(Tile& tile, std::string_view control, std::string_view value) {
  Error err;
  if (control == "model") {
    err = driveModel(tile, value);
  } else if (control == "effort") {
    err = driveEffort(tile, value);
  } else if (control == "mode") {
    err = driveMode(tile, value);
  } else {
    return false;
  }
  if (err) return Fail(std::move(err));
  return true;
}

}  // namespace keplo::agents::codex
