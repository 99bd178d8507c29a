// Subagents, workflow runs, background tasks and shell agents of a session,
// turned into the lists of its view; the service's copy of each session's
// lists.
#include "sessions/sidework.h"

#include <algorithm>

#include "agents/capabilities.h"
#include "base/text.h"
#include "sessions/service.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::sessions {

namespace {

constexpr Duration kSubagentQuiet = 10 * kMinute;
constexpr Duration kAsyncQuiet = 15 * kMinute;
constexpr Duration kWorkflowQuiet = 15 * kMinute;
constexpr Duration kTaskQuiet = 24 * kHour;
constexpr Duration kEndedShown = 30 * kMinute;
constexpr Duration kTurnWindow = 30 * kMinute;
constexpr Duration kAskWindow = 15 * kMinute;
constexpr size_t kMaxSubagents = 10;
constexpr size_t kMaxWorkflows = 3;
constexpr size_t kMaxTasks = 8;

// Whether now - t is at most d (a zero t lies ages ago).
bool within(Time now, Time t, Duration d) { return now.Sub(t) <= d; }

std::string trimClip(std::string_view s, int n) { return clipRunes(TrimSpace(s), n); }

// The shown start of an entry: its own start when that is set and not after
// its last activity, else the last activity (then the start is not known).
std::pair<std::string, bool> startOf(Time start, Time last) {
  if (start.IsZero() || start > last) return {formatTime(last), false};
  return {formatTime(start), true};
}

SubagentView subagentView(const agents::Subagent& a, std::string status) {
  auto [started, known] = startOf(a.StartedAt, a.LastActivityAt);
  return SubagentView{.id = a.ID,
                      .type = a.Type,
                      .description = trimClip(a.Description, 80),
                      .status = std::move(status),
                      .startedAt = std::move(started),
                      .lastActivityAt = formatTime(a.LastActivityAt),
                      .startKnown = known,
                      .toolCount = a.ToolCount,
                      .lastAction = clipRunes(a.LastAction, 120),
                      .worktree = subagentWorktree(a.WorktreePath, a.WorktreeBranch),
                      .model = trimClip(a.Model, 64),
                      .tokens = std::max<int64_t>(a.Tokens, 0)};
}

std::string workflowStatus(bool running, const agents::Workflow& w) {
  if (running) return "running";
  if (w.State == agents::kWorkflowCompleted || w.State == agents::kWorkflowFailed) return w.State;
  return "stopped";
}

}  // namespace

std::string clipRunes(std::string_view text, int n) {
  if (static_cast<int64_t>(RuneCount(text)) <= n) return std::string(text);
  if (n <= 0) return "";
  // ClipRunes keeps the first n-1 code points and adds the ellipsis; the kept
  // part is trimmed before the ellipsis goes back on.
  std::string clipped = ClipRunes(text, n);
  std::string_view kept(clipped);
  kept.remove_suffix(std::string_view("\u2026").size());
  return std::string(TrimSpace(kept)) + "\u2026";
}

bool subagentWorking(Time now, const agents::Subagent& a) {
  if (a.Ended) return false;
  if (a.Pending) return true;
  return within(now, a.LastActivityAt, a.Async ? kAsyncQuiet : kSubagentQuiet);
}

bool workflowRunning(Time now, const agents::Workflow& w) {
  return w.State.empty() && (w.Pending || within(now, w.LastActivityAt, kWorkflowQuiet));
}

bool backgroundTaskRunning(Time now, const agents::BackgroundTask& t) {
  return t.State.empty() && within(now, t.SessionActivityAt, kTaskQuiet);
}

int64_t agentFiles::shellAgentsWorking(Time now) const {
  if (detachedAgents > 0) return shellAgents;
  if (shellAgents <= 0) return 0;
  for (const agents::BackgroundTask& t : tasks) {
    if (t.Kind == "shell" && backgroundTaskRunning(now, t)) return shellAgents;
  }
  return 0;
}

bool agentFiles::backgroundWorking(Time now) const {
  for (const agents::Subagent& a : subagents) {
    if (a.Async && subagentWorking(now, a)) return true;
  }
  if (shellAgentsWorking(now) > 0) return true;
  for (const agents::Workflow& w : workflows) {
    if (workflowRunning(now, w)) return true;
  }
  for (const agents::BackgroundTask& t : tasks) {
    if (t.Kind == agents::kBackgroundMCP && backgroundTaskRunning(now, t)) return true;
  }
  return false;
}

bool subagentList::empty() const {
  return views.empty() && workflows.empty() && tasks.empty() && !background && shellAgents == 0;
}

std::vector<WorkflowPhaseView> phaseViews(bool running, const agents::Workflow& w) {
  int reached = w.PhaseIndex;
  for (size_t i = 0; i < w.Phases.size(); i++) {
    const agents::WorkflowPhase& p = w.Phases[i];
    if (p.AgentsOpen + p.AgentsDone + p.AgentsFailed > 0) reached = std::max(reached, static_cast<int>(i) + 1);
  }
  std::vector<WorkflowPhaseView> out;
  for (size_t i = 0; i < w.Phases.size(); i++) {
    const agents::WorkflowPhase& p = w.Phases[i];
    const int pos = static_cast<int>(i) + 1;
    WorkflowPhaseView v{.title = trimClip(p.Title, 200),
                        .detail = trimClip(p.Detail, 200),
                        .agentsDone = p.AgentsDone,
                        .agentsFailed = p.AgentsFailed};
    if (running && (p.AgentsOpen > 0 || pos == w.PhaseIndex)) {
      v.state = "running";
      v.agentsRunning = p.AgentsOpen;
    } else if (w.State == agents::kWorkflowCompleted || pos < reached || (!running && pos == reached)) {
      v.state = "done";
    } else {
      v.state = "pending";
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::pair<std::string, std::string> mcpNames(std::string_view description) {
  std::string_view d = TrimSpace(description);
  const size_t slash = d.find('/');
  if (slash == std::string_view::npos) return {clipRunes(d, 120), ""};
  return {clipRunes(d.substr(0, slash), 120), clipRunes(d.substr(slash + 1), 120)};
}

std::vector<BackgroundTaskView> backgroundTaskViews(const std::vector<agents::BackgroundTask>& tasks, Time now) {
  // Each view with the time it sorts by.
  std::vector<std::pair<Time, BackgroundTaskView>> running;
  std::vector<std::pair<Time, BackgroundTaskView>> ended;
  for (const agents::BackgroundTask& t : tasks) {
    const bool mcp = t.Kind == agents::kBackgroundMCP;
    BackgroundTaskView v{.id = t.ID,
                         .kind = t.Kind,
                         .description = mcp ? "" : trimClip(t.Description, 120),
                         .startedAt = formatTime(t.StartedAt),
                         .startKnown = !t.StartedAt.IsZero(),
                         .command = mcp ? "" : t.Command,
                         .hasOutput = !mcp && !t.OutputPath.empty()};
    if (mcp) std::tie(v.server, v.tool) = mcpNames(t.Description);
    if (backgroundTaskRunning(now, t)) {
      v.status = "running";
      running.emplace_back(t.StartedAt, std::move(v));
      continue;
    }
    Time end = t.EndedAt;
    if (t.State == agents::kWorkflowFailed || t.State == agents::kWorkflowCompleted) {
      v.status = t.State;
    } else {
      v.status = "stopped";
    }
    // A task left running by a session quiet for a day counts as ended then.
    if (t.State.empty()) end = t.SessionActivityAt.Add(kTaskQuiet);
    if (end.IsZero() || end < t.StartedAt) end = t.StartedAt;
    if (!within(now, end, kEndedShown)) continue;
    v.endedAt = formatTime(end);
    ended.emplace_back(end, std::move(v));
  }
  // Newest first by the time itself, not its text (the two orders agree for
  // UTC texts only).
  auto newest = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::stable_sort(running.begin(), running.end(), newest);
  std::stable_sort(ended.begin(), ended.end(), newest);
  std::vector<BackgroundTaskView> out;
  for (auto* list : {&running, &ended}) {
    for (auto& [at, v] : *list) {
      if (out.size() == kMaxTasks) return out;
      out.push_back(std::move(v));
    }
  }
  return out;
}

subagentList subagentViews(Time now, const agentFiles& f) {
  subagentList l;
  l.background = f.backgroundWorking(now);
  l.shellAgents = f.shellAgentsWorking(now);
  l.tasks = backgroundTaskViews(f.tasks, now);
  for (const agents::Subagent& a : f.subagents) {
    std::string status;
    if (subagentWorking(now, a)) {
      status = "working";
    } else if (!a.Ended) {
      status = "complete";
    } else if (a.Failed) {
      status = "failed";
    } else if (a.Stopped) {
      status = "stopped";
    } else {
      status = "complete";
    }
    l.views.push_back(subagentView(a, std::move(status)));
  }
  for (const agents::Workflow& w : f.workflows) {
    const bool running = workflowRunning(now, w);
    auto [started, known] = startOf(w.StartedAt, w.LastActivityAt);
    WorkflowView wv{.id = w.RunID,
                    .name = trimClip(w.Name, 200),
                    .description = trimClip(w.Description, 200),
                    .status = workflowStatus(running, w),
                    .phase = trimClip(w.Phase, 200),
                    .phaseIndex = w.PhaseIndex,
                    .phaseCount = w.PhaseCount,
                    .phases = json::List<WorkflowPhaseView>(phaseViews(running, w)),
                    .agentsRunning = running ? w.AgentsOpen : 0,
                    .agentsDone = w.AgentsDone,
                    .agentsFailed = w.AgentsFailed,
                    .agentsTotal = w.AgentsOpen + w.AgentsDone + w.AgentsFailed,
                    .startedAt = std::move(started),
                    .lastActivityAt = formatTime(w.LastActivityAt),
                    .startKnown = known};
    l.workflows.push_back(std::move(wv));
    for (const agents::Subagent& a : w.Agents) {
      std::string status;
      if (a.Failed) {
        status = "failed";
      } else if (a.Ended) {
        status = "complete";
      } else {
        status = running ? "working" : "stopped";
      }
      SubagentView v = subagentView(a, std::move(status));
      v.workflowRunId = w.RunID;
      v.workflowPhase = trimClip(a.WorkflowPhase, 200);
      l.views.push_back(std::move(v));
    }
  }
  return l;
}

listingWindow listedSince(Time now, const agents::Turn& turn) {
  listingWindow w;
  w.since = turn.StartedAt.IsZero() ? now.Add(-kTurnWindow) : turn.StartedAt;
  w.asking = std::min(w.since, now.Add(-kAskWindow));
  return w;
}

agents::Subagent stoppedWithProcess(agents::Subagent a, Time process_start) {
  if (!a.Ended && !process_start.IsZero() && a.LastActivityAt < process_start) {
    a.Ended = true;
    a.Stopped = true;
    a.Pending = false;
  }
  return a;
}

agents::Workflow endedWithProcess(agents::Workflow w, Time process_start) {
  if (w.State.empty() && !process_start.IsZero() && w.LastActivityAt < process_start) {
    w.State = std::string(agents::kWorkflowStopped);
    w.Pending = false;
  }
  return w;
}

std::optional<WorktreeRef> subagentWorktree(std::string_view path, std::string_view branch) {
  if (path.empty()) return std::nullopt;
  WorktreeRef ref{.path = std::string(path), .branch = std::string(branch), .kind = worktrees::KindOf(path, "")};
  // One process-wide cache (15 s entries, its own lock): sub-agent views are
  // built often and their worktrees rarely change.
  static worktrees::Resolver resolver;
  if (std::optional<worktrees::Link> link = resolver.Resolve(path)) {
    ref.mainRepo = link->MainRepo;
    if (ref.branch.empty()) ref.branch = link->Branch;
  } else {
    ref.mainRepo = worktrees::MainRepoGuess(path);
  }
  if (ref.kind == worktrees::kKindClaude) ref.kind = std::string(worktrees::kKindSubagent);
  return ref;
}

// ---- The service's copy

agentFiles Service::agentFilesOf(std::string_view agent, Time now, Time process_start, const agents::KnownSession& k,
                                 const agents::Turn& turn) {
  agentFiles f;
  if (k.NativeID.empty() || k.NativeID.starts_with("proc-")) return f;
  agents::AdapterPtr a = adapterFor(agent);
  const listingWindow w = listedSince(now, turn);
  if (auto src = agents::AsCap<agents::SubagentSource>(a)) {
    for (const agents::Subagent& got : src->Subagents(k, w.asking, 0)) {
      if (f.subagents.size() == kMaxSubagents) break;
      agents::Subagent s = stoppedWithProcess(got, process_start);
      if (!(s.LastActivityAt < w.since) || (s.Async && subagentWorking(now, s))) f.subagents.push_back(std::move(s));
    }
  }
  if (auto src = agents::AsCap<agents::WorkflowSource>(a)) {
    for (const agents::Workflow& got : src->Workflows(k, w.asking, 0)) {
      if (f.workflows.size() == kMaxWorkflows) break;
      agents::Workflow run = endedWithProcess(got, process_start);
      if (!(run.LastActivityAt < w.since) || workflowRunning(now, run)) f.workflows.push_back(std::move(run));
    }
  }
  if (auto src = agents::AsCap<agents::BackgroundTaskSource>(a)) f.tasks = src->BackgroundTasks(k);
  return f;
}

bool Service::setSubagentsLocked(Held, const std::string& id, subagentList list) {
  auto it = subagents_.find(id);
  if (it == subagents_.end()) {
    if (list.empty()) return false;
    subagents_.emplace(id, std::move(list));
    return true;
  }
  if (it->second == list) return false;
  if (list.empty()) {
    subagents_.erase(it);
  } else {
    it->second = std::move(list);
  }
  return true;
}

}  // namespace keplo::sessions
