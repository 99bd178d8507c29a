// The conversation preview of a Claude Code session and of its subagents: the
// transcript (or subagent transcript) to read and the line parser that turns
// one JSONL line into calls on a PreviewLog (prompts, replies, tool calls
// with targets and diffs, slash commands with their outcome, compactions,
// API errors, image placeholders). The agent-independent readers of
// agents/previewcache.h read the file's tail and number the entries.
//
// A parser holds only its two fixed values (the subagent flag and the
// session's working folder); everything it learns goes into the log it is
// given, so one parser serves any number of concurrent reads.
//
// Thread-safety: any thread; subagentPath and the activity files use the
// tail cache, the subagent listing and the workflow folders through their
// own locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/capabilities.h"
#include "agents/preview.h"

namespace keplo::agents::claude {

// The line parser: a main-chain parser (subagent false) reads only lines
// without "isSidechain", a subagent parser only those with it; tool targets
// are made relative to cwd.
PreviewLineParser parseLine(bool subagent, std::string cwd);

// The outcome a local command's output tells: "ultracode_on"/"_off",
// "model_changed", "effort_changed", else "command"; none for a text with no
// local command output (or an empty one).
std::optional<CommandResult> localOutputResult(std::string_view text);

// The transcript of subagent agent_id of the session: a listed subagent,
// then an agent of the session's own workflow runs, then an agent of a run
// the session launched elsewhere; "" when none.
std::string subagentPath(std::string_view root, const std::string& transcript_path, std::string_view agent_id);

}  // namespace keplo::agents::claude
