// The Codex CLI's hooks file: "hooks.json" in the Codex folder (CODEX_HOME,
// else ".codex" in the home folder). The hooks installer puts one group
// (matcher "*", one handler) under each of eight events; its handlers run
// `keplo hook --agent codex --event <event>`, written both for a POSIX shell
// ("command") and for Windows ("commandWindows"). The approval handler, which
// carries "--await-decision", is the approvals installer's: one
// "PermissionRequest" group whose handler waits for the user's decision
// (timeout 70 s). Each installer leaves the other's handler in place.
//
// Thread-safety: pure functions; the installer is safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hookinstall/installer.h"

namespace keplo::agents::codex {

inline constexpr std::string_view kID = "codex";

// The argument of the handler that waits for the user's decision.
inline constexpr std::string_view kAwaitDecision = "--await-decision";

// The hooks file for an installer's folders.
std::string hookPath(const hookinstall::Env& env);

// One handler: the command forms for the executable, the event and extra
// arguments, the timeout in seconds and, only when true, "async".
std::string entryFor(std::string_view exe, std::string_view event, const std::vector<std::string>& extra, int timeout,
                     bool async);

// The eight event groups of the hooks installer.
std::vector<hookinstall::Entry> hookEntries(std::string_view exe);

// The approvals installer's one group: "PermissionRequest" with
// "--await-decision", timeout 70, no "async".
std::vector<hookinstall::Entry> approvalEntries(std::string_view exe);

// The approvals installer's Spec: entries with "--await-decision", record
// "codex.approvals".
hookinstall::Spec approvalsSpec();

// The hooks installer's Spec: root "hooks", entries without
// "--await-decision", record "codex".
hookinstall::Spec hooksSpec();

// The hooks installer for the `hooks` sub-command, built from the options.
std::shared_ptr<hookinstall::Installer> Installer(const hookinstall::Options& o);

}  // namespace keplo::agents::codex
