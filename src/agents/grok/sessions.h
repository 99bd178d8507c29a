// Grok Build session folders: the summary reader shared by discovery, the
// process scan and the subagent list, the working folder read from disk, and
// the per-turn messages of the CLI's usage file.
//
// Layout under the data root: "sessions", one folder per project (the
// working folder as one percent-encoded path segment), one folder per session
// named by its id. Each session folder holds "summary.json", "usage.json",
// "updates.jsonl" (the transcript), "events.jsonl", "signals.json",
// "plan.md", "plan_mode.json", ".cwd" and "subagents".
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace keplo::agents::grok {

// What parseSummary gives.
struct summaryRead {
  std::optional<DiscoveredSession> session;
  std::vector<ParseWarning> warnings;
};

// Reads one "summary.json": the session (id falling back to the folder's
// name, working folder to cwdFromDisk, the three times folded to the earliest
// and latest), or a warning.
summaryRead parseSummary(const std::string& path);

// The session folder's ".cwd", trimmed, else its project folder's name
// percent-decoded; empty when neither gives one.
std::string cwdFromDisk(const std::string& session_dir);

// Whether path exists and is not a folder.
bool fileExists(const std::string& path);

// Go's url.PathUnescape: "%XX" decoded, "+" kept; a bad escape is an error.
Result<std::string> pathUnescape(std::string_view s);

// Discover of the adapter, under the data root.
Result<DiscoverResult> discoverIn(const Context& ctx, const std::string& root, Time since);

// Usage of the adapter, under the data root.
Result<UsageReport> usageIn(const std::string& root, std::string_view native_id);

}  // namespace keplo::agents::grok
