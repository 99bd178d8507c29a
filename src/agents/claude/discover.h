// Session discovery and estimated usage from Claude Code's transcripts, and
// the two process-wide fold caches behind them (foldcache.h):
// transcriptFolds (one fold per main transcript: the session's id, folder,
// title, model, version and times; snapshot "claude-transcripts" v2) and
// usageFolds (one fold per main, subagent or workflow-agent transcript of a
// session: the token counts of each model reply; snapshot "claude-usage" v1).
//
// Thread-safety: any thread; the caches and the usage sessions' registry lock
// themselves (lock order: a usage session's mutex, then the registry's).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "base/time.h"

namespace keplo::agents::claude {

struct foldID;
template <class T>
class foldCache;

// The folded facts of one main transcript.
struct transcriptFold {
  DiscoveredSession S;      // NativeID, Cwd, AgentVersion, StartedAt, LastActivityAt, Model
  std::string AITitle;      // of the last "ai-title" line
  std::string CustomTitle;  // of the last "custom-title" line
  std::string Entrypoint;   // the first non-empty one
};

// Folds one line into the discovery fold.
void foldTranscriptLine(transcriptFold& f, int64_t line_number, std::string_view line);
// The session of one transcript, or none (headless runs, files naming no
// session), with the warnings of its lines.
struct ParsedTranscript {
  std::optional<DiscoveredSession> session;
  std::vector<ParseWarning> warnings;
};
ParsedTranscript parseTranscript(const std::string& path);

// The sessions of root/projects/*/*.jsonl (sorted by last activity, latest
// first). A context that ended stops the scan: the result then holds what was
// found and Err the context's error.
DiscoverResult discover(const Context& ctx, const std::string& root, Time since);

// The messages of one transcript, each model reply once.
struct usageMessages {
  std::vector<UsageMessage> List;      // in order of first appearance
  std::map<std::string, size_t> ByID;  // message id to index in List
  // A reply seen again keeps the larger of each count; a time and model only
  // fill what is missing.
  void add(const UsageMessage& m);
};

// The folded usage of one transcript.
struct usageFold {
  usageMessages M;
  Time Last;          // the last readable "timestamp"
  std::string Model;  // the last real model of an assistant line with usage
};

// The estimated usage of a session whose main transcript is main (every
// failure: kind "none" and the error).
Result<UsageReport> usageOf(const std::string& native_id, const std::string& main);

// Whether a model name is a real model (not empty, not "<synthetic>" and the like).
bool realModel(std::string_view name);

// Saves and empties both fold caches and forgets the usage sessions; returns
// the number of fold entries dropped. Called by the hub's memory trim.
int DropFolds();

// The two process-wide caches (use them through foldcache.h); each files
// its snapshot saver when first used.
foldCache<transcriptFold>& transcriptFolds();
foldCache<usageFold>& usageFolds();

// For tests: the number of usage sessions held and their booked messages.
struct usageRegistryStats {
  int64_t total = 0;              // booked messages
  std::vector<std::string> keys;  // most recently used first
};
usageRegistryStats usageRegistry();

}  // namespace keplo::agents::claude
