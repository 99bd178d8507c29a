#include "agents/claude/agenttranscripts.h"

#include "agents/claude/subagents.h"
#include "agents/claude/summary.h"
#include "agents/claude/tailcache.h"
#include "base/files.h"
#include "base/paths.h"

namespace keplo::agents::claude {

std::optional<runOfFile> workflowRunOf(std::string_view agent_path) {
  const std::string dir = path::Dir(agent_path);
  const std::string id = path::Base(dir);
  if (!validRunID(id) || path::Base(path::Dir(dir)) != "workflows") return std::nullopt;
  return runOfFile{id, dir};
}

runLabels readRunLabels(const runDir& run, const TailInfo& info) {
  runLabels out;
  out.name = readWorkflow(ledgerView{}, false, run, info).first.Name;
  const std::string journal_path = path::Join(run.dir, "journal.jsonl");
  Result<FileInfo> fi = Stat(journal_path);
  if (fi && fi->IsRegular()) {
    for (journalAgent& a : runFiles().read(journal_path, *fi).agents) {
      std::string id = a.id;
      out.agents.insert_or_assign(std::move(id), std::move(a));
    }
  }
  return out;
}

std::vector<AgentTranscript> agentTranscriptsOf(const std::string& root, const std::string& transcript_path,
                                                int limit) {
  std::vector<AgentTranscript> out;
  if (transcript_path.empty()) return out;
  const std::vector<subagentFile> files = agentTranscripts(root, transcript_path, limit > 0 ? limit : 0);
  if (files.empty()) return out;
  TailInfo info;
  if (Result<FileInfo> fi = Stat(transcript_path); fi && fi->IsRegular()) {
    info = sharedTailCache().info(transcript_path, *fi, false);
  }
  std::map<std::string, runLabels, std::less<>> runs;  // by run folder
  for (const subagentFile& f : files) {
    AgentTranscript t;
    t.ID = f.id;
    t.LastActivityAt = f.info.mtime;
    if (std::optional<runOfFile> run = workflowRunOf(f.path)) {
      auto it = runs.find(run->dir);
      if (it == runs.end()) {
        runDir rd;
        rd.id = run->id;
        rd.dir = run->dir;
        rd.sessDir = path::Dir(path::Dir(path::Dir(run->dir)));
        it = runs.emplace(run->dir, readRunLabels(rd, info)).first;
      }
      t.Type = "workflow";
      t.WorkflowRunID = run->id;
      t.WorkflowName = it->second.name;
      if (auto a = it->second.agents.find(f.id); a != it->second.agents.end()) {
        t.Description = a->second.label;
        t.WorkflowPhase = a->second.phase;
      }
    } else {
      std::string meta = f.path;
      if (meta.ends_with(".jsonl")) meta.resize(meta.size() - 6);
      const subagentMeta m = subagentMetaOf(meta + ".meta.json");
      t.Type = m.AgentType;
      t.Description = m.Description;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace keplo::agents::claude
