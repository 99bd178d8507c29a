// The agent transcripts of a session as AgentTranscript records: each
// subagent transcript with its type and description (from its metadata
// file), each workflow agent transcript with its run's id and name and the
// agent's label and phase (from the run's journal). The hub lists them to
// show which agent made an edit.
//
// Thread-safety: any thread; the run map lives for one call, shared state is
// only in the caches used (tail cache, folder listings, metadata, run files).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude/fold.h"
#include "agents/claude/journal.h"
#include "agents/claude/workflows.h"
#include "agents/records.h"

namespace keplo::agents::claude {

// What one run contributes to its agents' records.
struct runLabels {
  std::string name;
  std::map<std::string, journalAgent, std::less<>> agents;  // by the journal's agent id
};

// The run of an agent transcript: its folder is named like a run id and the
// folder above it is "workflows". nullopt otherwise.
struct runOfFile {
  std::string id;
  std::string dir;
};
std::optional<runOfFile> workflowRunOf(std::string_view agent_path);

// The run's name (launch record in the tail, state file, then script) and
// its journal's agents (the later of two with one id wins).
runLabels readRunLabels(const runDir& run, const TailInfo& info);

// The records of the session's agent transcripts (found under root), newest
// first, at most limit (0 or less: all). Each run is read once per call.
std::vector<AgentTranscript> agentTranscriptsOf(const std::string& root, const std::string& transcript_path,
                                                int limit);

}  // namespace keplo::agents::claude
