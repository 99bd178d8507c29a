// Workflow runs of a Claude Code session, read from the files the program
// keeps under the session folder (never written):
//   <session>/subagents/workflows/<run id>/journal.jsonl and agent-<id>.jsonl
//   <session>/workflows/<run id>.json (the run state file)
//   <session>/workflows/scripts/<name>-<run id>.js (the run's script)
// A run may also lie in another session folder of the same data root when
// the session's transcript (or task ledger) holds its launch record; such a
// folder is accepted only as projects/<project>/<session>/subagents/
// workflows/<run id> with safe elements (launchDir).
//
// Thread-safety: any thread; the state lives in the caches used (tail cache,
// ledger cache, folder listings, run files), each behind its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude/fold.h"
#include "agents/claude/journal.h"
#include "agents/claude/subagents.h"
#include "agents/claude/tasks.h"
#include "agents/records.h"

namespace keplo::agents::claude {

// One run found for a session.
struct runDir {
  std::string id;
  std::string dir;      // the run folder
  std::string sessDir;  // the session folder that holds it
  Time activity;
  std::string script;   // empty when none
};

// Whether a launch record's folder is a run folder of this data root: the
// cleaned folder relative to the projects folder must be exactly
// <project>/<session>/subagents/workflows/<run id> with safe elements, and
// exist as a folder. The cleaned folder when accepted.
std::optional<std::string> launchDir(std::string_view projects, std::string_view run_id, std::string_view dir);

// The latest modification time of the run folder, its journal and its state
// file; zero when none can be examined.
Time runActivity(const runDir& run);

// The session's runs (own folders, then launched folders elsewhere), newest
// activity first (ties by id), at most 12.
std::vector<runDir> runDirs(std::string_view root, const std::string& transcript_path, const LaunchMap& launches);

// The runs and the ledger view of a session; info's launches may be replaced
// by a merge with the ledger's (the tail's record wins).
std::pair<std::vector<runDir>, ledgerView> sessionRuns(std::string_view root, const std::string& transcript_path,
                                                       TailInfo& info);

// Indexes of the journal agents to list: all when 64 or fewer, else those
// not done first, then the last done ones, up to 64, in journal order.
std::vector<size_t> listedAgents(const std::vector<journalAgent>& agents);

// The phases of a run's state file (its first 64), else of its script.
std::vector<declaredPhase> declaredPhases(const runDir& run, const runState& st);

// One phase per declared phase, with the journal agents counted by state in
// the first phase of their title.
std::vector<WorkflowPhase> phasePlan(const std::vector<declaredPhase>& declared,
                                     const std::vector<journalAgent>& agents);

// The name of a run's script file less "-<run id>.js", at most 200
// characters; empty when there is none.
std::string scriptName(const runDir& run);

// One run as a Workflow; full adds the declared phases and the agents' file
// information (one per listed agent, empty where none is kept).
std::pair<Workflow, std::vector<std::optional<FileInfo>>> readWorkflow(const ledgerView& view, bool full,
                                                                       const runDir& run, const TailInfo& info);

// Completes the agents that have file information from their transcripts.
void readAgents(Workflow& w, const std::vector<std::optional<FileInfo>>& files, const runDir& run);

// The Workflows answer for the session whose transcript is given.
std::vector<Workflow> workflowsOf(std::string_view root, const std::string& transcript_path, Time since, int limit);

// At most 8 files showing activity of the session's running runs: each
// running run's journal, then its open agents' transcripts.
std::vector<std::string> workflowActivityFiles(std::string_view root, const std::string& transcript_path);

// Agent transcripts in the session's own run folders (agent `only` when not
// empty), in name order.
std::vector<std::string> workflowAgentPaths(const std::string& workflows_dir, std::string_view only);
// Those that are regular files.
std::vector<subagentFile> workflowAgentFiles(const std::string& transcript_path);
// The transcript of one workflow agent of the session; "" when none.
std::string workflowAgentFile(const std::string& transcript_path, std::string_view agent_id);

}  // namespace keplo::agents::claude
