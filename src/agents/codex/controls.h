// Codex's live controls: which models, efforts and permission modes it offers,
// which need work after the start (Plan mode), and how a control is changed
// in a running session by driving Codex's own screen: typing /model or
// /permissions, pressing Alt+. / Alt+, for the effort and Shift+Tab for Plan
// mode, and watching the status row until the change shows. Also the tables
// of key bindings, slash commands and setting commands, and the keys that
// answer a question form.
//
// A drive blocks its caller for up to about 30 s (the tile's Wait), so the
// hub runs it on a background task. Every drive failure wraps
// ErrUnsupported ("agents: unsupported by this agent").
//
// Thread-safety: pure; the tables are read-only after their first use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/capabilities.h"
#include "agents/keys.h"
#include "agents/records.h"

namespace keplo::agents::codex {

ControlFacts controlFacts();
std::vector<LateControl> lateControls(const LaunchParams& p);
std::string controlCommand(std::string_view control, std::string_view value);
// ESC [ Z (Shift+Tab).
std::string modeCycleKey();
std::vector<std::string> questionKeys(const std::vector<QuestionShape>& shapes,
                                      const std::vector<std::vector<int>>& picks);
std::vector<KeyBinding> keymap();
std::vector<SettingCommand> settingCommands();
const std::vector<SlashCommand>& slashCommands();

// The option number of the first row below the lowest row holding title
// whose cleaned label passes test; "" when none.
std::string optionKey(const ScreenRows& rows, std::string_view title,
                      const std::function<bool(std::string_view label)>& test);

Error driveEffort(Tile& tile, std::string_view value);
Error driveModel(Tile& tile, std::string_view model);
Error driveMode(Tile& tile, std::string_view mode);
// Runs the drive of control; false for a control Codex does not drive.
Result<bool> driveControl(Tile& tile, std::string_view control, std::string_view value);

}  // namespace keplo::agents::codex
