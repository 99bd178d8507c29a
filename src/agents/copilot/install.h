// The Copilot CLI's hook file: "keplo.json" in "hooks" of the Copilot folder
// (COPILOT_HOME, else ".copilot" in the home folder), a "version" 1 scaffold
// and one handler under each of nine events, running `keplo hook --agent
// copilot --event <event>` both as a POSIX shell line ("bash") and as a
// PowerShell line ("powershell"), with a 5 s timeout.
//
// Thread-safety: pure functions; the installer is safe for concurrent use.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hookinstall/installer.h"

namespace keplo::agents::copilot {

inline constexpr std::string_view kID = "copilot";

inline constexpr std::array<std::string_view, 9> kHookEvents = {
    "sessionStart", "userPromptSubmitted", "postToolUse", "postToolUseFailure", "permissionRequest",
    "notification", "agentStop",           "sessionEnd",  "errorOccurred"};

// The hook file for an installer's folders.
std::string hookPath(const hookinstall::Env& env);

// One handler for the executable and the arguments after it, with a timeout.
std::string handler(std::string_view exe, const std::vector<std::string>& args, int timeout_sec);

std::vector<hookinstall::Entry> hookEntries(std::string_view exe);
hookinstall::Spec hooksSpec();

std::string approvalsPath(const hookinstall::Env& env);
std::vector<hookinstall::Entry> approvalEntries(std::string_view exe);
hookinstall::Spec approvalsSpec();

// The hook file's installer for the `hooks` sub-command, built from the
// options.
std::shared_ptr<hookinstall::Installer> Installer(const hookinstall::Options& o);

}  // namespace keplo::agents::copilot
