// The texts of notifications: a session's label, what a waiting session
// wants, the native notification of a waiting or finished session and its
// key, the titles of the centre's session and rate-limit notes, and the small
// text helpers they share (first text line, one line, clipping).
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "core/contract/sessions.h"
#include "core/ports/shell.h"

namespace keplo::core::notify {

// The agent's display name ("Codex" for "codex"); an unknown id as it is.
std::string agentName(std::string_view agent);
bool isShellTool(std::string_view tool);
bool isEditTool(std::string_view tool);

// The words of text joined by single blanks.
std::string oneLine(std::string_view text);
// At most n code points: a longer text becomes its first n-1 (trailing
// blanks removed) and "…".
std::string clip(std::string_view text, int n);
// The first line that keeps text once Markdown markers are stripped.
std::string firstTextLine(std::string_view text);
// " (+A −R)" for the added and removed lines of a patch; empty when none.
std::string patchCounts(std::string_view patch);

// The session's title, else "Agent in project", behind "fenrow · " when the
// fenrow name is not empty (the caller leaves the default fenrow's empty).
std::string sessionLabel(std::string_view fenrow, std::string_view project, const contract::SessionView& v);
// What a waiting session wants, in one line.
std::string pendingText(const contract::SessionView& v);
// "kp-<id>-done", "kp-<id>-<pending id or waiting>", or empty.
std::string notificationKey(const contract::SessionView& v);
// The native notification of a waiting or finished session (without ID).
Notification buildNotification(std::string_view fenrow, std::string_view project, std::string_view reply,
                               const contract::SessionView& v);

// The centre's note titles of a waiting and of a failed session.
std::string pendingTitle(const contract::SessionView& v);
std::string errorTitle(const contract::SessionView& v);
// "Resets in …" for a reset time (RFC 3339) after now; empty otherwise.
std::string resetsIn(std::optional<std::string_view> at, Time now);
// The English label of an agent's rate-limit window.
std::string limitLabel(std::string_view agent, std::string_view window);

}  // namespace keplo::core::notify
