// Subagents of a Claude Code session: the listing of a session's subagent
// transcripts ("<session>/subagents/agent-<id>.jsonl", newest first), the
// gathering of every agent transcript that belongs to a session (its
// subagents, the agents of its own workflow runs and of runs it launched in
// other session folders), the subagents' metadata files, and the Subagents
// answer with each one's state.
//
// Two process-wide caches, each behind its own mutex held only for a map
// lookup or store (files are read outside them): the metadata cache (by path,
// checked by size and modification time; emptied whole when a store finds
// more than 4,095 entries) and the remembered passes (one full listing per
// subagents folder, trusted for 5 seconds while the folder's stamp is
// unchanged; emptied whole at 2,048 folders and by ReleaseDirListings).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/claude/dircache.h"
#include "agents/records.h"
#include "base/clock.h"
#include "base/files.h"

namespace keplo::agents::claude {

// One agent transcript file.
struct subagentFile {
  std::string id;  // the agent id from the file name
  std::string path;
  FileInfo info;   // as last inspected
};

// A subagent's metadata file ("agent-<id>.meta.json").
struct subagentMeta {
  std::string AgentType;
  std::string Description;
  std::string ToolUseID;     // "toolUseId"
  std::string RequestShape;  // "background" for a background agent
  bool Finished = false;
  std::string WorktreePath;
  std::string WorktreeBranch;

  bool operator==(const subagentMeta&) const = default;
};

// The agent id of a transcript name "agent-<id>.jsonl" with a safe id; empty
// when the name does not follow that rule.
std::string agentIDOfName(std::string_view name);

// The session id of a transcript path (its base name less ".jsonl"); empty
// when that is no safe path element.
std::string sessionIDOf(std::string_view transcript_path);

// Sorts newest modification first, equal times by id in byte order, and cuts
// to limit when it is positive.
void newestFirst(std::vector<subagentFile>& files, int limit);

// The session's subagent transcripts, newest first; limit 0 means all.
std::vector<subagentFile> subagentFiles(const std::string& transcript_path, int limit);

// The metadata (zero when unreadable, over 64 KiB or not JSON), cached by the
// file's size and modification time.
subagentMeta subagentMetaOf(const std::string& meta_path);
// The same without the cache.
subagentMeta readSubagentMeta(const std::string& meta_path);

// The agent files of workflow runs the session launched into other session
// folders of the data root (links followed), in no particular order.
std::vector<subagentFile> foreignRunAgentFiles(const std::string& root, const std::string& transcript_path);

// Every agent transcript of the session: its subagents, the agents of its own
// workflow runs and of its foreign runs, newest first, cut to limit (0: all).
std::vector<subagentFile> agentTranscripts(const std::string& root, const std::string& transcript_path, int limit);

// The Subagents answer for the session whose transcript is given: of the 20
// newest subagents those active since the cut-off or still pending, newest
// first, at most limit (0: no limit).
std::vector<Subagent> subagentsOf(const std::string& transcript_path, const KnownSession& s, Time cutoff, int limit);

// For tests: the clock whose steady reading dates the remembered passes (the
// shared real clock when null), and how many metadata entries are cached.
void setSubagentPassClock(std::shared_ptr<const Clock> clock);
size_t subagentMetaCount();

// Empties the remembered subagent passes, then the folder listings (never
// both locks at once); returns how many listings were held. Called by the
// hub's memory trim at every level.
int ReleaseDirListings();

}  // namespace keplo::agents::claude
