// The adapter's scan sources: the files of a session that the tool audit,
// the artifact list, the memory subsystem's call scan and the touched-files
// reader go through, each with this adapter's line parser.
#include "agents/claude/adapter.h"
#include "agents/claude/agenttranscripts.h"
#include "agents/claude/audit.h"
#include "agents/claude/callevents.h"
#include "agents/claude/subagents.h"
#include "agents/claude/touch.h"

namespace keplo::agents::claude {

namespace {

// Agent transcripts scanned with a session's own.
constexpr int kSourceAgents = 100;

}  // namespace

AuditSourceRef Adapter::AuditSource(const KnownSession& s) const {
  AuditSourceRef out;
  const std::string path = transcript(s);
  if (path.empty()) return out;
  out.Files.push_back(AuditFile{path, ""});
  for (subagentFile& f : agentTranscripts(DataRoot(), path, kSourceAgents)) {
    out.Files.push_back(AuditFile{std::move(f.path), std::move(f.id)});
  }
  out.Reader = auditParser(s.Cwd, HomeDir(HookOptions.Getenv));
  return out;
}

ArtifactSourceRef Adapter::ArtifactSource(const KnownSession& s) const {
  ArtifactSourceRef out;
  const std::string path = transcript(s);
  if (path.empty()) return out;
  out.Files.push_back(ArtifactFileRef{path, ""});
  for (subagentFile& f : agentTranscripts(DataRoot(), path, kSourceAgents)) {
    out.Files.push_back(ArtifactFileRef{std::move(f.path), std::move(f.id)});
  }
  out.Reader = artifactParser(s.Cwd, HomeDir(HookOptions.Getenv));
  return out;
}

CallSourceRef Adapter::CallSource(const KnownSession& s) const {
  CallSourceRef out;
  const std::string path = transcript(s);
  if (path.empty()) return out;
  out.Files.push_back(AuditFile{path, ""});
  for (subagentFile& f : agentTranscripts(DataRoot(), path, kSourceAgents)) {
    out.Files.push_back(AuditFile{std::move(f.path), std::move(f.id)});
  }
  out.Reader = toolCallParser;
  return out;
}

TouchSourceRef Adapter::TouchSource(const KnownSession& s) const {
  TouchSourceRef out;
  const std::string path = transcript(s);
  if (path.empty()) return out;
  out.Paths.push_back(path);
  for (subagentFile& f : agentTranscripts(DataRoot(), path, kSourceAgents)) out.Paths.push_back(std::move(f.path));
  out.Reader = touchParser(s.Cwd, HomeDir(HookOptions.Getenv));
  return out;
}

std::vector<AgentTranscript> Adapter::AgentTranscripts(const KnownSession& s, int max) const {
  return agentTranscriptsOf(DataRoot(), transcript(s), max);
}

}  // namespace keplo::agents::claude
