#include <map>
#include <string>

#include "templates/internal.h"

namespace keplo::templates {

namespace {

constexpr std::string_view kReadOnlyInTile = "Read-only is checked after the step (tracked files), not enforced in a tile.";
constexpr std::string_view kHeadlessEdit = "Headless steps only review (read-only) in this build.";

std::string_view FlowDisplayName(std::string_view agent) {
  if (agent == "claude") return "Claude Code";
  if (agent == "codex") return "Codex";
  if (agent == "copilot") return "Copilot";
  if (agent == "cursor") return "Cursor";
  if (agent == "agy") return "agy";
  if (agent == "grok") return "Grok";
  return "";
}

std::string_view FlowTileNote(std::string_view agent) {
  if (agent == "codex") return "End of turn needs trusted Codex hooks; approvals only in its tile.";
  if (agent == "agy") {
    return "Only its trust dialog and command approvals are read in its tile (other dialogs wait for the no-output "
           "watchdog); model availability varies.";
  }
  if (agent == "copilot") return "Errors are not reported; fenrow instructions cost a visible turn.";
  if (agent == "cursor") return "Its tile also sends Claude hook events (filtered); typing into a busy tile steers it.";
  if (agent == "grok") {
    return "Approvals, questions and plans are read in its tile; folder trust and elicitation are not, so the "
           "no-output watchdog catches them.";
  }
  return "";
}

}  // namespace

FlowSupport SupportOf(std::string_view agent, std::string_view profile, std::string_view runner) {
  FlowSupport s{std::string(agent), std::string(profile), std::string(runner), "", "", ""};
  auto set = [&](std::string_view level, std::string_view enforcement, std::string reason) {
    s.level = level;
    s.enforcement = enforcement;
    s.reason = std::move(reason);
    return s;
  };
  std::string_view note = FlowTileNote(agent);
  if (runner != "headless") {
    if (profile == "readOnly") {
      return set("limited", "detected", note.empty() ? std::string(kReadOnlyInTile) : std::string(note) + " " + std::string(kReadOnlyInTile));
    }
    if (agent == "claude") return set("supported", "enforced", "");
    if (!note.empty()) return set("limited", "none", std::string(note));
    return set("notYet", "none", "Unknown agent.");
  }
  if (profile == "readOnly") {
    if (agent == "agy") return set("notYet", "none", "agy headless waits for spike S1 (empty output without a terminal).");
    if (agent == "codex") {
      return set("limited", "enforced",
                 "The read-only sandbox without MCP servers; the isolation is not yet verified on this machine (spike S1).");
    }
    if (agent == "claude") {
      return set("limited", "enforced",
                 "Read, Grep and Glob only, without your settings, hooks or MCP servers; the isolation is not yet "
                 "verified on this machine (spike S1).");
    }
    return set("notYet", "none", "Headless reviewers for " + std::string(FlowDisplayName(agent)) + " arrive later.");
  }
  return set("notYet", "none", std::string(kHeadlessEdit));
}

std::vector<FlowSupport> SupportMatrix() {
  std::vector<FlowSupport> rows;
  for (std::string_view agent : AgentIDs()) {
    for (std::string_view runner : {"tile", "headless"}) {
      for (std::string_view profile : {"readOnly", "edit", "editAndRun"}) rows.push_back(SupportOf(agent, profile, runner));
    }
  }
  return rows;
}

FlowSupport StepSupport(std::string_view agent, const TemplateWorkflowStep& step) {
  return SupportOf(agent, step.profile.value_or("edit"), step.runner.value_or("tile"));
}

TemplateWorkflow AssignWorkflowRoles(std::string_view chosen, const std::vector<std::string>& installed,
                                     const TemplateWorkflow& w) {
  TemplateWorkflow out = w;
  auto& steps = out.steps.mutable_items();
  // The earlier agent step a role step continues, or -1.
  auto continued = [&](size_t i) -> int {
    const TemplateWorkflowStep& s = steps[i];
    if (!s.agentRole || !s.session || !s.session->starts_with("continue:")) return -1;
    std::string target = s.session->substr(9);
    for (size_t j = 0; j < i; ++j) {
      if (steps[j].kind == "agent" && steps[j].id == target) return static_cast<int>(j);
    }
    return -1;
  };
  std::vector<TemplateSession> requests;
  std::vector<size_t> behind;  // the step behind each request
  for (size_t i = 0; i < steps.size(); ++i) {
    const TemplateWorkflowStep& s = steps[i];
    if (s.kind != "agent" || continued(i) >= 0) continue;
    TemplateSession r;
    if (s.agentRole) {
      r.role = *s.agentRole;
      r.optional = s.optional;
      r.preferredAgent = s.preferredAgent.value_or("");
    } else {
      r.agent = s.agent.value_or("");
    }
    requests.push_back(std::move(r));
    behind.push_back(i);
  }
  std::vector<RoleResult> answers = assignRoles(requests, chosen, installed, [&](size_t k, std::string_view agent) {
    return StepSupport(agent, steps[behind[k]]).level != "notYet";
  });
  std::map<std::string, RoleResult, std::less<>> by_id;
  std::map<std::string, std::string, std::less<>> agent_of;
  size_t next = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    TemplateWorkflowStep& s = steps[i];
    if (s.kind != "agent") continue;
    int from = continued(i);
    RoleResult answer = from >= 0 ? by_id[steps[static_cast<size_t>(from)].id] : answers[next++];
    by_id[s.id] = answer;
    if (s.agentRole) {
      s.assignedRole = s.agentRole;
      std::optional<std::string> preferred = s.preferredAgent;
      s.agentRole.reset();
      s.preferredAgent.reset();
      if (answer.skip) {
        s.unassigned = true;
        s.agent = preferred.value_or("claude");
        if (from >= 0) s.agent = steps[static_cast<size_t>(from)].agent;
      } else if (!answer.agent.empty()) {
        s.agent = answer.agent;
      } else {
        s.agent.reset();
      }
    }
  }
  return out;
}

}  // namespace keplo::templates
