// Grok Build's live session state read from its session folder: where the
// folder is, whether a turn runs ("events.jsonl"), the tool call the agent
// waits on, its permission mode and whether it proposed a plan
// ("updates.jsonl"), and the plan itself ("plan.md", "plan_mode.json").
//
// The tool records of "updates.jsonl" name their tool in a metadata member
// whose name begins with the CLI maker's namespace ("<ns>/tool"); the
// namespace is a setting of the adapter (kMetaNamespace by default).
//
// Thread-safety: pure functions over the file system; the folder search
// shares ExistingFile's process-wide memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/records.h"

namespace keplo::agents::grok {

// The Grok CLI maker's namespace in tool metadata and extension methods.
inline constexpr std::string_view kMetaNamespace = "x.ai";

// The session's "updates.jsonl", "signals.json" and "summary.json" in this
// order; empty when the folder cannot be named.
std::vector<std::string> sessionFiles(const std::string& root, const KnownSession& s);

// The session folder; empty when none is found.
std::string sessionDir(const std::string& root, const KnownSession& s);

// The turn after the last 256 KiB of the folder's "events.jsonl", and the
// outcome of the last ended turn.
struct turnRead {
  Turn turn;
  std::string outcome;
};
turnRead turnOutcome(const std::string& dir);

// The detail of the session whose folder is dir (empty: none); ns is the
// maker's namespace.
agents::Detail detailIn(const std::string& dir, const std::string& cwd, std::string_view ns);

// A tool call as a pending call; raw_input is the call's "rawInput" JSON
// text (empty when absent).
PendingCall pendingCall(std::string_view id, std::string_view name, std::string_view raw_input,
                        std::string_view cwd);

// The plan of the session folder dir.
std::optional<agents::Plan> planIn(const std::string& dir);

// "file:" and the first 8 bytes of SHA-256 of the path in lower-case hex.
std::string planFileID(std::string_view path);

}  // namespace keplo::agents::grok
