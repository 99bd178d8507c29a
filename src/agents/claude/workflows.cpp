#include "agents/claude/workflows.h"

#include <algorithm>

#include "agents/claude/adapter.h"
#include "agents/claude/dircache.h"
#include "agents/claude/tailcache.h"
#include "agents/clip.h"
#include "agents/filelookup.h"
#include "agents/tooldisplay.h"
#include "base/paths.h"

namespace keplo::agents::claude {

namespace {

constexpr size_t kMaxRuns = 12;
constexpr size_t kMaxListed = 64;
constexpr size_t kMaxDeclared = 64;
constexpr size_t kMaxActivityFiles = 8;
constexpr Duration kStateSlack = 2 * kSecond;

std::optional<FileInfo> regular(const std::string& p) {
  Result<FileInfo> fi = Stat(p);
  if (!fi || !fi->IsRegular()) return std::nullopt;
  return *fi;
}

std::string stateFile(const runDir& run) { return path::Join(run.sessDir, "workflows", run.id + ".json"); }

std::vector<std::string> splitSlash(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    parts.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

const LaunchMap& emptyLaunches() {
  static const auto* m = new LaunchMap();
  return *m;
}

}  // namespace

std::optional<std::string> launchDir(std::string_view projects, std::string_view run_id, std::string_view dir) {
  const std::string cleaned = path::Clean(dir);
  Result<std::string> rel = path::Rel(projects, cleaned);
  if (!rel || path::IsAbs(*rel) || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  const std::vector<std::string> parts = splitSlash(*rel);
  if (parts.size() != 5 || parts[2] != "subagents" || parts[3] != "workflows" || parts[4] != run_id ||
      !SafeID(parts[0]) || !SafeID(parts[1])) {
    return std::nullopt;
  }
  Result<FileInfo> fi = Stat(cleaned);
  if (!fi || !fi->IsDir()) return std::nullopt;
  return cleaned;
}

Time runActivity(const runDir& run) {
  Time latest;
  for (const std::string& p : {run.dir, path::Join(run.dir, "journal.jsonl"), stateFile(run)}) {
    Result<FileInfo> fi = Stat(p);
    if (fi && (latest.IsZero() || fi->mtime > latest)) latest = fi->mtime;
  }
  return latest;
}

std::vector<runDir> runDirs(std::string_view root, const std::string& transcript_path, const LaunchMap& launches) {
  if (transcript_path.empty()) return {};
  const std::string session = sessionIDOf(transcript_path);
  if (session.empty()) return {};
  const std::string sess_dir = path::Join(path::Dir(transcript_path), session);
  const std::string workflows = path::Join(sess_dir, "subagents", "workflows");
  std::vector<runDir> runs;
  IDSet seen;
  for (const dirEnt& e : *listDirStamped(workflows).entries) {
    if (!e.dir || !validRunID(e.name)) continue;
    runs.push_back({e.name, path::Join(workflows, e.name), sess_dir, {}, {}});
    seen.insert(e.name);
  }
  const std::string projects = path::Join(root, "projects");
  for (const auto& [id, launch] : launches) {  // map order: by run id
    if (seen.contains(id) || launch.dir.empty()) continue;
    std::optional<std::string> dir = launchDir(projects, id, launch.dir);
    if (!dir) continue;
    runs.push_back({id, *dir, path::Dir(path::Dir(path::Dir(*dir))), {}, {}});
    seen.insert(id);
  }
  for (runDir& r : runs) {
    r.activity = runActivity(r);
    auto it = launches.find(r.id);
    r.script = scriptFile(root, r.id, r.sessDir, it != launches.end() ? it->second : WorkflowLaunch{});
  }
  std::sort(runs.begin(), runs.end(), [](const runDir& a, const runDir& b) {
    if (a.activity != b.activity) return a.activity > b.activity;
    return a.id < b.id;
  });
  if (runs.size() > kMaxRuns) runs.resize(kMaxRuns);
  return runs;
}

std::pair<std::vector<runDir>, ledgerView> sessionRuns(std::string_view root, const std::string& transcript_path,
                                                       TailInfo& info) {
  const LaunchMap& own = info.launches ? *info.launches : emptyLaunches();
  std::vector<runDir> runs = runDirs(root, transcript_path, own);
  if (runs.empty() && own.empty()) return {{}, ledgerOf("")};
  ledgerView view = ledgerOf(transcript_path);
  bool more = false;
  for (const auto& [id, launch] : *view.launches) {
    if (!own.contains(id)) more = true;
  }
  if (more) {
    auto merged = std::make_shared<LaunchMap>(view.launches->begin(), view.launches->end());
    for (const auto& [id, launch] : own) (*merged)[id] = launch;
    info.launches = std::move(merged);
    runs = runDirs(root, transcript_path, *info.launches);
  }
  return {std::move(runs), std::move(view)};
}

std::vector<size_t> listedAgents(const std::vector<journalAgent>& agents) {
  std::vector<size_t> out;
  if (agents.size() <= kMaxListed) {
    for (size_t i = 0; i < agents.size(); ++i) out.push_back(i);
    return out;
  }
  for (size_t i = 0; i < agents.size() && out.size() < kMaxListed; ++i) {
    if (agents[i].state != agentDone) out.push_back(i);
  }
  for (size_t i = agents.size(); i-- > 0 && out.size() < kMaxListed;) {
    if (agents[i].state == agentDone) out.push_back(i);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<declaredPhase> declaredPhases(const runDir& run, const runState& st) {
  std::vector<declaredPhase> out;
  if (!st.phases.empty()) {
    for (size_t i = 0; i < st.phases.size() && i < kMaxDeclared; ++i) {
      out.push_back({phaseTitle(st.phases[i].title), phaseTitle(st.phases[i].detail)});
    }
    return out;
  }
  if (!run.script.empty()) return *runFiles().scriptPhases(run.script);
  return out;
}

std::vector<WorkflowPhase> phasePlan(const std::vector<declaredPhase>& declared,
                                     const std::vector<journalAgent>& agents) {
  std::vector<WorkflowPhase> plan;
  std::map<std::string, size_t, std::less<>> index;
  for (const declaredPhase& d : declared) {
    if (!d.title.empty()) index.emplace(d.title, plan.size());  // the first occurrence wins
    plan.push_back(WorkflowPhase{d.title, d.detail, 0, 0, 0});
  }
  for (const journalAgent& a : agents) {
    if (a.phase.empty()) continue;
    auto it = index.find(a.phase);
    if (it == index.end()) continue;
    WorkflowPhase& p = plan[it->second];
    switch (a.state) {
      case agentRunning: ++p.AgentsOpen; break;
      case agentDone: ++p.AgentsDone; break;
      case agentFailed: ++p.AgentsFailed; break;
    }
  }
  return plan;
}

std::string scriptName(const runDir& run) {
  const std::string scripts = path::Join(run.sessDir, "workflows", "scripts");
  const std::string suffix = "-" + run.id + ".js";
  for (const dirEnt& e : *listDirStamped(scripts).entries) {  // name order: the first match
    if (e.name.size() < suffix.size() || !e.name.ends_with(suffix)) continue;
    std::string name = e.name.substr(0, e.name.size() - suffix.size());
    std::string_view head = runePrefix(name, 200);
    if (head.size() == name.size()) return name;
    return std::string(runePrefix(name, 199)) + std::string(kEllipsis);
  }
  return "";
}

std::pair<Workflow, std::vector<std::optional<FileInfo>>> readWorkflow(const ledgerView& view, bool full,
                                                                       const runDir& run, const TailInfo& info) {
  Workflow w;
  w.RunID = run.id;
  w.LastActivityAt = run.activity;
  const std::string journal_path = path::Join(run.dir, "journal.jsonl");
  journal j;
  std::optional<FileInfo> jfi = regular(journal_path);
  if (jfi) j = runFiles().read(journal_path, *jfi);
  WorkflowLaunch launch;
  if (info.launches) {
    if (auto it = info.launches->find(run.id); it != info.launches->end()) launch = it->second;
  }
  runState st;
  const std::string state_path = stateFile(run);
  if (std::optional<FileInfo> sfi = regular(state_path)) {
    st = runFiles().state(state_path, *sfi);
    const Time limit = sfi->mtime.Add(kStateSlack);
    Result<FileInfo> examined = Stat(journal_path);
    const bool journal_ok = !examined || !(examined->mtime > limit);
    const bool launch_ok = !(launch.at > limit);
    if (journal_ok && launch_ok) w.State = WorkflowStateOf(st.status);
  }
  if (w.State.empty() && view.notices) {
    for (const std::string& id : {launch.taskID, launch.callID}) {
      if (id.empty()) continue;
      auto it = view.notices->find(id);
      if (it == view.notices->end()) continue;
      w.State = WorkflowStateOf(it->second.status);
      break;
    }
  }
  const std::string names[] = {launch.name, FirstLine(st.workflowName)};
  w.Name = firstNonEmpty(names);
  if (w.Name.empty()) w.Name = scriptName(run);
  const std::string descriptions[] = {launch.description, FirstLine(st.summary)};
  w.Description = firstNonEmpty(descriptions);
  if (!j.phases.empty()) w.Phase = j.phases.back();
  if (!j.agents.empty() && !j.agents.back().phase.empty()) w.Phase = j.agents.back().phase;
  if (w.Phase.empty() && !st.phases.empty()) w.Phase = FirstLine(st.phases.back().title);
  if (full) {
    const std::vector<declaredPhase> declared = declaredPhases(run, st);
    w.PhaseCount = static_cast<int>(declared.size());
    if (!w.Phase.empty()) {
      for (size_t i = 0; i < declared.size(); ++i) {
        if (declared[i].title == w.Phase) {
          w.PhaseIndex = static_cast<int>(i) + 1;
          break;
        }
      }
    }
    w.Phases = phasePlan(declared, j.agents);
  }
  if (st.startTime >= 1) {
    w.StartedAt = Time::FromUnixMilli(st.startTime);
  } else if (!launch.at.IsZero()) {
    w.StartedAt = launch.at;
  }
  for (const journalAgent& a : j.agents) {
    switch (a.state) {
      case agentRunning: ++w.AgentsOpen; break;
      case agentDone: ++w.AgentsDone; break;
      case agentFailed: ++w.AgentsFailed; break;
    }
  }
  std::vector<std::optional<FileInfo>> files;
  for (size_t i : listedAgents(j.agents)) {
    const journalAgent& a = j.agents[i];
    Subagent s;
    s.ID = a.id;
    s.Type = "workflow";
    s.Async = true;
    s.Description = a.label;
    s.WorkflowRunID = run.id;
    s.WorkflowPhase = a.phase;
    s.Ended = a.state != agentRunning;
    s.Failed = a.state == agentFailed;
    std::optional<FileInfo> fi;
    if (full && SafeID(a.id)) fi = regular(path::Join(run.dir, "agent-" + a.id + ".jsonl"));
    if (fi) {
      s.LastActivityAt = fi->mtime;
      if (fi->mtime > w.LastActivityAt) w.LastActivityAt = fi->mtime;
    }
    if (s.LastActivityAt.IsZero()) s.LastActivityAt = run.activity;
    w.Agents.push_back(std::move(s));
    files.push_back(fi);
  }
  return {std::move(w), std::move(files)};
}

void readAgents(Workflow& w, const std::vector<std::optional<FileInfo>>& files, const runDir& run) {
  TailCache& cache = sharedTailCache();
  for (size_t i = 0; i < w.Agents.size() && i < files.size(); ++i) {
    if (!files[i]) continue;
    Subagent& a = w.Agents[i];
    const std::string p = path::Join(run.dir, "agent-" + a.ID + ".jsonl");
    const TailInfo info = cache.info(p, *files[i], true);
    a.ToolCount = info.toolCount;
    a.LastAction = info.lastAction;
    a.Model = info.model;
    a.Tokens = info.tokens;
    a.StartedAt = cache.started(p);
    if (a.Ended && !info.lastAt.IsZero() && info.lastAt < a.LastActivityAt) a.LastActivityAt = info.lastAt;
  }
  if (w.StartedAt.IsZero()) {
    for (const Subagent& a : w.Agents) {
      if (!a.StartedAt.IsZero() && (w.StartedAt.IsZero() || a.StartedAt < w.StartedAt)) w.StartedAt = a.StartedAt;
    }
  }
}

std::vector<Workflow> workflowsOf(std::string_view root, const std::string& transcript_path, Time since, int limit) {
  if (transcript_path.empty()) return {};
  TailInfo info;
  if (std::optional<FileInfo> fi = regular(transcript_path)) info = sharedTailCache().info(transcript_path, *fi, false);
  int64_t pending = info.pendingWorkflows;
  auto [runs, view] = sessionRuns(root, transcript_path, info);
  std::vector<Workflow> out;
  for (const runDir& run : runs) {
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    auto [w, files] = readWorkflow(view, true, run, info);
    if (w.State.empty() && pending > 0) {
      w.Pending = true;
      --pending;
    }
    if (!(w.LastActivityAt < since) || w.Pending) {
      readAgents(w, files, run);
      out.push_back(std::move(w));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Workflow& a, const Workflow& b) { return a.LastActivityAt > b.LastActivityAt; });
  return out;
}

std::vector<std::string> workflowActivityFiles(std::string_view root, const std::string& transcript_path) {
  std::optional<FileInfo> fi = regular(transcript_path);
  if (!fi) return {};
  TailInfo info = sharedTailCache().info(transcript_path, *fi, false);
  auto [runs, view] = sessionRuns(root, transcript_path, info);
  std::vector<std::string> out;
  for (const runDir& run : runs) {
    if (out.size() >= kMaxActivityFiles) break;
    auto [w, files] = readWorkflow(view, false, run, info);
    if (!w.State.empty()) continue;
    out.push_back(path::Join(run.dir, "journal.jsonl"));
    for (const Subagent& a : w.Agents) {
      if (out.size() >= kMaxActivityFiles) break;
      if (!a.Ended && SafeID(a.ID)) out.push_back(path::Join(run.dir, "agent-" + a.ID + ".jsonl"));
    }
  }
  if (out.size() > kMaxActivityFiles) out.resize(kMaxActivityFiles);
  return out;
}

std::vector<std::string> workflowAgentPaths(const std::string& workflows_dir, std::string_view only) {
  std::vector<std::string> out;
  for (const dirEnt& run : *listDirStamped(workflows_dir).entries) {
    if (!validRunID(run.name)) continue;
    const std::string dir = path::Join(workflows_dir, run.name);
    for (const dirEnt& e : *listDirStamped(dir).entries) {
      std::string id = agentIDOfName(e.name);
      if (id.empty() || (!only.empty() && id != only)) continue;
      out.push_back(path::Join(dir, e.name));
    }
  }
  return out;
}

namespace {

std::string ownWorkflowsDir(const std::string& transcript_path) {
  if (transcript_path.empty()) return "";
  const std::string session = sessionIDOf(transcript_path);
  if (session.empty()) return "";
  return path::Join(path::Dir(transcript_path), session, "subagents", "workflows");
}

}  // namespace

std::vector<subagentFile> workflowAgentFiles(const std::string& transcript_path) {
  const std::string dir = ownWorkflowsDir(transcript_path);
  if (dir.empty()) return {};
  std::vector<subagentFile> out;
  for (std::string& p : workflowAgentPaths(dir, "")) {
    std::optional<FileInfo> fi = regular(p);
    if (!fi) continue;
    std::string id = agentIDOfName(path::Base(p));
    out.push_back({std::move(id), std::move(p), *fi});
  }
  return out;
}

std::string workflowAgentFile(const std::string& transcript_path, std::string_view agent_id) {
  if (!SafeID(agent_id)) return "";
  const std::string dir = ownWorkflowsDir(transcript_path);
  if (dir.empty()) return "";
  for (const std::string& p : workflowAgentPaths(dir, agent_id)) {
    if (regular(p)) return p;
  }
  return "";
}

std::vector<Workflow> Adapter::Workflows(const KnownSession& s, Time since, int max) const {
  return workflowsOf(DataRoot(), transcript(s), since, max);
}

}  // namespace keplo::agents::claude
