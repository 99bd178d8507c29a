// A session's side work as the page sees it: its subagents, workflow runs
// with their phases, background tasks, and the agent processes its own shell
// commands started (shell agents). The adapters read the first three from
// the agent's files (`agentFiles`); the process scan counts the shell agents.
// `subagentViews` turns them into the lists of the session's view
// (`subagentList`) and decides whether the session is still busy in the
// background; the service keeps one list per session (`setSubagentsLocked`)
// and emits the view when it changed.
//
// Thread-safety: plain values and pure functions; `subagentWorktree` reads
// the worktree's small git files through a process-wide resolver with its
// own lock (answers kept 15 s).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/records.h"
#include "base/time.h"
#include "sessions/view.h"

namespace keplo::sessions {

// What the agent's files say about a session's side work.
struct agentFiles {
  std::vector<agents::Subagent> subagents;   // the recent subagents, at most 10
  std::vector<agents::Workflow> workflows;   // the recent workflow runs, at most 3
  std::vector<agents::BackgroundTask> tasks;  // every background task the adapter reports
  int64_t shellAgents = 0;                   // shell agents counted for the session
  int64_t detachedAgents = 0;                // of which were found through a tile's environment

  // The number of shell agents that count as working: all of them when a
  // detached one exists, else all of them while a shell task runs, else 0.
  int64_t shellAgentsWorking(Time now) const;
  // Whether the session works in the background: an asynchronous subagent
  // at work, working shell agents, a running workflow or a running MCP task.
  bool backgroundWorking(Time now) const;
};

// The side-work lists of one session as its view shows them.
struct subagentList {
  std::vector<SubagentView> views;          // subagents, then the agents of each workflow
  std::vector<WorkflowView> workflows;      // one per workflow
  std::vector<BackgroundTaskView> tasks;    // at most 8, running ones first
  bool background = false;                  // backgroundWorking
  int64_t shellAgents = 0;                  // shellAgentsWorking

  // No views, workflows or tasks, not in the background, no shell agents.
  bool empty() const;
  friend bool operator==(const subagentList&, const subagentList&) = default;
};

// The lists of a session's view from its agent files.
subagentList subagentViews(Time now, const agentFiles& f);

// Whether a subagent works: not ended, and waiting for the user or active
// within the last 10 minutes (15 for an asynchronous one).
bool subagentWorking(Time now, const agents::Subagent& a);
// Whether a workflow runs: no end state, and waiting for the user or active
// within the last 15 minutes.
bool workflowRunning(Time now, const agents::Workflow& w);
// Whether a background task runs: no end state, and its session active
// within the last 24 hours.
bool backgroundTaskRunning(Time now, const agents::BackgroundTask& t);

// The phases of a workflow: "running", "done" or "pending" each.
std::vector<WorkflowPhaseView> phaseViews(bool running, const agents::Workflow& w);

// The background task views: running ones first (newest start first), then
// those ended within the last 30 minutes (latest end first), at most 8.
std::vector<BackgroundTaskView> backgroundTaskViews(const std::vector<agents::BackgroundTask>& tasks, Time now);

// The server and tool of an MCP task's description: the trimmed text cut at
// its first "/", each part clipped to 120 characters.
std::pair<std::string, std::string> mcpNames(std::string_view description);

// A text of at most n code points unchanged; a longer one as its first n-1
// code points, trimmed at both ends, followed by "…". An invalid byte counts
// as one code point.
std::string clipRunes(std::string_view text, int n);

// The window since which side work is listed for a turn, and the earlier time
// from which the adapter is asked.
struct listingWindow {
  Time since;   // the turn's start, else 30 minutes ago
  Time asking;  // the earlier of since and 15 minutes ago
};
listingWindow listedSince(Time now, const agents::Turn& turn);

// A subagent still open but last active before the current agent process
// started is ended and stopped (it belonged to an earlier process).
agents::Subagent stoppedWithProcess(agents::Subagent a, Time process_start);
// A running workflow last active before the current agent process started is
// stopped.
agents::Workflow endedWithProcess(agents::Workflow w, Time process_start);

// The linked worktree a subagent works in; none for an empty path. The main
// repository and an empty branch come from the worktree's git files, else
// the main repository is guessed from a Claude Code worktree's path; a Claude
// Code worktree reads as kind "subagent".
std::optional<WorktreeRef> subagentWorktree(std::string_view path, std::string_view branch);

}  // namespace keplo::sessions
