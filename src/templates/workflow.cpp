#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/text.h"
#include "templates/internal.h"

namespace keplo::templates {

namespace {

constexpr size_t kMaxSteps = 12;
constexpr size_t kMaxStepPromptBytes = 16384;
constexpr size_t kMaxStepInputs = 12;
constexpr size_t kMaxStepCommandBytes = 2000;

bool FlowIn(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool FlowLine(std::string_view s, size_t n) {
  return RuneCount(s) <= n && s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool FlowCommandOK(std::string_view s) {
  return s.size() <= kMaxStepCommandBytes && ValidUTF8(s) && s.find('\0') == std::string_view::npos;
}

// Steps seen so far while checking, by id.
using FlowSeen = std::map<std::string, const TemplateWorkflowStep*, std::less<>>;

const TemplateWorkflowStep* FlowEarlier(const FlowSeen& seen, std::string_view id) {
  auto it = seen.find(id);
  return it == seen.end() ? nullptr : it->second;
}

// The first agent-only key a step sets, or "".
std::string_view FlowAgentOnly(const TemplateWorkflowStep& s) {
  if (s.agent) return "agent";
  if (s.role) return "role";
  if (s.agentRole) return "agentRole";
  if (s.preferredAgent) return "preferredAgent";
  if (s.unassigned) return "unassigned";
  if (s.assignedRole) return "assignedRole";
  if (s.model) return "model";
  if (s.effort) return "effort";
  if (s.mode) return "mode";
  if (s.profile) return "profile";
  if (s.runner) return "runner";
  if (s.session) return "session";
  if (!TrimSpace(s.prompt).empty()) return "prompt";
  return "";
}

bool FlowRoleFits(std::string_view role, std::string_view agent_role) {
  if (role == "author") return agent_role == "builder";
  if (role == "fix") return agent_role == "builder" || agent_role == "tester";
  if (role == "test") return agent_role == "tester";
  if (role == "review") return agent_role == "reviewer";
  if (role == "analysis") return agent_role == "summary";
  return false;
}

Error FlowValidateStepAgentRole(const TemplateWorkflowStep& s) {
  if (s.agentRole) {
    if (!FlowIn(*s.agentRole, {"builder", "tester", "reviewer", "summary"})) {
      return stepErr(s, Sprintf("agentRole %q", Shown(*s.agentRole)));
    }
    if (s.agent) return stepErr(s, "a step with a role names no agent (use preferredAgent)");
    if (s.unassigned) return stepErr(s, "unassigned is set when a run is prepared, not in a template");
    if (s.assignedRole) return stepErr(s, "assignedRole is set when a run is prepared, not in a template");
    if (s.preferredAgent && !IsAgent(*s.preferredAgent)) {
      return stepErr(s, Sprintf("preferredAgent %q", Shown(*s.preferredAgent)));
    }
    if (s.model) return stepErr(s, "a step with a role sets no model (a model belongs to its agent)");
    if (s.effort) return stepErr(s, "a step with a role sets no effort (the efforts differ between agents)");
    if (s.role && !FlowRoleFits(*s.role, *s.agentRole)) {
      return stepErr(s, Sprintf("role %s does not fit agentRole %s", *s.role, *s.agentRole));
    }
    return {};
  }
  if (s.preferredAgent) return stepErr(s, "preferredAgent needs a role");
  if (s.unassigned && !s.optional) return stepErr(s, "only an optional step is left unassigned");
  return {};
}

Error FlowValidateAgentStep(const TemplateWorkflowStep& s, const FlowSeen& seen) {
  if (Error err = FlowValidateStepAgentRole(s)) return err;
  if (!s.agentRole && (!s.agent || !IsAgent(*s.agent))) return stepErr(s, "needs one of the six agents or a role");
  if (s.model && (TrimSpace(*s.model).empty() || s.model->size() > 200)) return stepErr(s, Sprintf("model %q", *s.model));
  if (s.effort && !FlowIn(*s.effort, {"low", "medium", "high", "xhigh", "max"})) {
    return stepErr(s, Sprintf("effort %q", *s.effort));
  }
  if (s.mode) {
    if (*s.mode == "bypassPermissions") return stepErr(s, Sprintf("mode %q (a workflow step never bypasses permissions)", *s.mode));
    if (*s.mode == "autopilot") {
      return stepErr(s, Sprintf("mode %q (a workflow step ends at a turn end, which autopilot does not have)", *s.mode));
    }
    if (!FlowIn(*s.mode, {"default", "acceptEdits", "plan", "auto", "dontAsk", "ask"})) return stepErr(s, Sprintf("mode %q", *s.mode));
  }
  if (s.run || s.ref || !s.actions.empty()) return stepErr(s, "run, ref and actions are for command and gate steps");
  const std::string profile = s.profile.value_or("");
  const std::string runner = s.runner.value_or("");
  if (!FlowIn(profile, {"readOnly", "edit", "editAndRun"})) return stepErr(s, Sprintf("profile %q (readOnly, edit or editAndRun)", profile));
  if (s.role) {
    if (!FlowIn(*s.role, {"author", "fix", "test", "review", "analysis"})) return stepErr(s, Sprintf("role %q", *s.role));
    if ((*s.role == "review" || *s.role == "analysis") && profile != "readOnly") {
      return stepErr(s, Sprintf("role %s needs profile readOnly", *s.role));
    }
  }
  if (!FlowIn(runner, {"tile", "headless"})) return stepErr(s, Sprintf("runner %q (tile or headless)", runner));
  if (s.agent && !s.unassigned) {
    FlowSupport sup = SupportOf(*s.agent, profile, runner);
    if (sup.level == "notYet") {
      std::string_view name = *s.agent == "claude" ? "Claude Code" : *s.agent == "codex" ? "Codex" : *s.agent == "copilot" ? "Copilot"
                              : *s.agent == "cursor" ? "Cursor" : *s.agent == "grok" ? "Grok" : std::string_view(*s.agent);
      return stepErr(s, Sprintf("%s cannot run %s %s here: %s", name, profile, runner, sup.reason));
    }
  }
  const std::string session = s.session.value_or("");
  if (session != "new") {
    if (!session.starts_with("continue:")) return stepErr(s, Sprintf("session %q (new or continue:<step>)", session));
    const TemplateWorkflowStep* prev = FlowEarlier(seen, std::string_view(session).substr(9));
    if (prev == nullptr) return stepErr(s, Sprintf("session %q must continue an earlier step", session));
    bool same_agent = prev->agent && s.agent && *prev->agent == *s.agent;
    bool same_role = !prev->agent && !s.agent && prev->agentRole && s.agentRole && *prev->agentRole == *s.agentRole;
    if (prev->kind != "agent" || prev->runner.value_or("") != "tile" || (!same_agent && !same_role)) {
      return stepErr(s, Sprintf("session %q must continue an earlier tile step of the same agent or role", session));
    }
    if (same_role && prev->optional && !s.optional) {
      return stepErr(s, Sprintf("session %q: an optional step may be left out, so a step that continues it is optional too", session));
    }
    if (runner != "tile") return stepErr(s, "only a tile step can continue a session");
  }
  if (s.startTimeoutSec && (*s.startTimeoutSec < 30 || *s.startTimeoutSec > 900)) {
    return stepErr(s, Sprintf("startTimeoutSec must be %d-%d", 30, 900));
  }
  if (s.noOutputMin && (*s.noOutputMin < 1 || *s.noOutputMin > 120)) return stepErr(s, Sprintf("noOutputMin must be 1-%d", 120));
  const std::string output = s.output.value_or("");
  if (runner == "tile") {
    if (!FlowIn(output, {"summary", "outbox", "resolution"})) {
      return stepErr(s, Sprintf("output %q of a tile step (summary, outbox or resolution)", output));
    }
  } else {
    if (output != "review") return stepErr(s, "a headless step outputs review");
    if (profile != "readOnly") return stepErr(s, "a headless step is read-only");
  }
  return {};
}

Error FlowValidateCommandStep(const TemplateWorkflowStep& s, const FlowSeen& seen) {
  if (std::string_view key = FlowAgentOnly(s); !key.empty()) return stepErr(s, Sprintf("%s is for agent steps", key));
  if (!s.actions.empty()) return stepErr(s, "actions are for the gate step");
  if (s.output && *s.output != "testlog") return stepErr(s, "a command step outputs testlog");
  if (s.ref) {
    if (s.run) return stepErr(s, "run or ref, not both");
    const TemplateWorkflowStep* prev = FlowEarlier(seen, *s.ref);
    if (prev == nullptr || prev->kind != "command" || !prev->run) {
      return stepErr(s, Sprintf("ref %q must name an earlier command step with its own run", *s.ref));
    }
    if (s.timeoutMin) return stepErr(s, Sprintf("a ref step takes the timeout of %s", *s.ref));
    return {};
  }
  if (!s.run) return stepErr(s, "needs run or ref");
  if (s.run->use) {
    if (*s.run->use != "project.test") return stepErr(s, Sprintf("run.use %q (only %s)", *s.run->use, "project.test"));
    if (!s.run->default_.empty() || !s.run->windows.empty()) return stepErr(s, "run.use or a command, not both");
    return {};
  }
  if (TrimSpace(s.run->default_).empty()) return stepErr(s, "run.default is empty");
  if (!FlowCommandOK(s.run->default_) || !FlowCommandOK(s.run->windows)) {
    return stepErr(s, Sprintf("command longer than %d bytes", kMaxStepCommandBytes));
  }
  return {};
}

Error FlowValidateGateStep(const TemplateWorkflowStep& s, const TemplateWorkflow& w, size_t pos) {
  if (std::string_view key = FlowAgentOnly(s); !key.empty()) return stepErr(s, Sprintf("%s is for agent steps", key));
  if (s.run || s.ref) return stepErr(s, "run and ref are for command steps");
  if (pos + 1 != w.steps.size()) return stepErr(s, "the gate step finishes the run, so it is the last step");
  std::vector<std::string> seen;
  for (const std::string& a : s.actions) {
    if (!FlowIn(a, {"keep", "commit", "discard"}) || std::find(seen.begin(), seen.end(), a) != seen.end()) {
      return stepErr(s, Sprintf("action %q (keep, commit or discard, each once)", a));
    }
    seen.push_back(a);
    if (a == "discard" && w.isolation != "worktree") {
      return stepErr(s, "discard is only offered in a worktree (Keplo never reverts your checkout)");
    }
  }
  return {};
}

Error FlowValidateRunIf(const TemplateWorkflowStep& s, const FlowSeen& seen) {
  if (!s.runIf) return {};
  const TemplateRunIf& r = *s.runIf;
  const TemplateWorkflowStep* prev = FlowEarlier(seen, r.step);
  if (prev == nullptr) return stepErr(s, Sprintf("runIf.step %q must name an earlier step", r.step));
  int given = (r.ran ? 1 : 0) + (r.exitCode ? 1 : 0) + (r.verdict ? 1 : 0);
  if (given != 1) return stepErr(s, "runIf needs exactly one of ran, exitCode and verdict");
  if (r.exitCode) {
    if (r.exitCode->eq.has_value() == r.exitCode->ne.has_value()) return stepErr(s, "runIf.exitCode needs eq or ne");
    if (prev->kind != "command") return stepErr(s, "runIf.exitCode needs a command step");
  }
  if (r.verdict) {
    if (!FlowIn(*r.verdict, {"approve", "blocked", "changes_requested"})) return stepErr(s, Sprintf("runIf.verdict %q", *r.verdict));
    if (prev->output.value_or("") != "review") return stepErr(s, "runIf.verdict needs a review step");
  }
  return {};
}

Error FlowValidateInputs(const TemplateWorkflowStep& s, const FlowSeen& seen) {
  if (s.inputs.size() > kMaxStepInputs) return stepErr(s, Sprintf("at most %d inputs", kMaxStepInputs));
  if (!s.inputs.empty() && s.kind != "agent") return stepErr(s, "inputs are for agent steps");
  for (const std::string& in : s.inputs) {
    if (in == "task") continue;
    size_t colon = in.find(':');
    std::string kind = colon == std::string::npos ? "" : in.substr(0, colon);
    if (colon == std::string::npos || !FlowIn(kind, {"diff", "diffstat", "summary", "outbox", "testlog", "review"})) {
      return stepErr(s, Sprintf("input %q (task, diff:, diffstat:, summary:, outbox:, testlog:, review:)", in));
    }
    std::string target = in.substr(colon + 1);
    if ((kind == "diff" || kind == "diffstat") && target == "all") continue;
    const TemplateWorkflowStep* prev = FlowEarlier(seen, target);
    if (prev == nullptr) return stepErr(s, Sprintf("input %q must name an earlier step", in));
    if (kind != "diff" && kind != "diffstat" && prev->output.value_or("") != kind) {
      return stepErr(s, Sprintf("input %q: step %s does not output %s", in, target, kind));
    }
  }
  return {};
}

Error FlowValidateLoop(const TemplateWorkflow& w) {
  const auto& steps = w.steps.items();
  auto index = [&](std::string_view id) -> int {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].id == id) return static_cast<int>(i);
    }
    return -1;
  };
  if (!w.loop) {
    for (const TemplateWorkflowStep& s : steps) {
      if (s.output.value_or("") == "resolution") return stepErr(s, "output resolution is for a fix step inside the loop");
    }
    return {};
  }
  const TemplateWorkflowLoop& l = *w.loop;
  int from = index(l.from), to = index(l.to);
  if (from < 0 || to < 0 || to < from) return Invalid("workflow loop: from and to must name steps, from first");
  if (l.maxRounds < 1 || l.maxRounds > 5) return Invalid(Sprintf("workflow loop: maxRounds must be 1-%d", 5));
  if (l.until != "no_verified_blocker_major") {
    return Invalid(Sprintf("workflow loop: until %q (only %s)", l.until, "no_verified_blocker_major"));
  }
  if (steps[static_cast<size_t>(from)].output.value_or("") != "review") {
    return Invalid(Sprintf("workflow loop: from (%s) must be a review step", l.from));
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    bool inside = static_cast<int>(i) >= from && static_cast<int>(i) <= to;
    if (inside && steps[i].kind == "gate") return stepErr(steps[i], "the gate step cannot be inside the loop");
    if (!inside && steps[i].output.value_or("") == "resolution") {
      return stepErr(steps[i], "output resolution is for a fix step inside the loop");
    }
  }
  return {};
}

}  // namespace

Error stepErr(const TemplateWorkflowStep& s, std::string message) { return Invalid(Sprintf("step %s: %s", s.id, message)); }

void NormalizeWorkflow(std::optional<TemplateWorkflow>& wf) {
  if (!wf) return;
  TemplateWorkflow& w = *wf;
  if (w.isolation.empty()) w.isolation = "inPlace";
  if (w.budget.maxWallMin == 0) w.budget.maxWallMin = 240;
  w.input.label = Trim(w.input.label);
  if (w.input.label.empty()) w.input.label = "What should be done?";
  w.steps.mutable_items();
  if (w.loop && w.loop->until.empty()) w.loop->until = "no_verified_blocker_major";
  std::map<std::string, TemplateWorkflowStep, std::less<>> by_id;
  for (TemplateWorkflowStep& s : w.steps) {
    s.id = Trim(s.id);
    s.name = Trim(s.name);
    s.inputs.mutable_items();
    s.actions.mutable_items();
    if (!s.gate) s.gate = "auto";
    if (s.kind == "agent") {
      if (!s.runner) s.runner = "tile";
      bool headless = *s.runner == "headless";
      if (!s.profile) s.profile = headless ? "readOnly" : "edit";
      if (!s.session) s.session = "new";
      if (!s.output) s.output = headless ? "review" : "summary";
      if (!s.timeoutMin) s.timeoutMin = 60;
      if (!s.startTimeoutSec && *s.runner == "tile" && !s.agentRole) s.startTimeoutSec = s.agent == "codex" ? 180 : 120;
    } else if (s.kind == "command") {
      if (!s.output) s.output = "testlog";
      if (s.ref && s.name.empty()) {
        if (auto it = by_id.find(*s.ref); it != by_id.end()) s.name = it->second.name;
      }
      if (!s.timeoutMin && !s.ref) s.timeoutMin = 15;
    } else if (s.kind == "gate") {
      if (s.actions.empty()) s.actions = {"keep", "commit"};
    }
    if (s.name.empty()) s.name = s.id;
    by_id.insert_or_assign(s.id, s);
  }
}

Error validateWorkflow(const Body& b) {
  const TemplateWorkflow& w = *b.workflow;
  for (size_t i = 0; i < b.sessions.size(); ++i) {
    if (b.sessions[i].start == "auto") {
      return Invalid(Sprintf("session %d: workflow templates cannot auto-start sessions (use start offer)", i + 1));
    }
  }
  if (w.isolation != "inPlace" && w.isolation != "worktree") return Invalid(Sprintf("workflow isolation %q", w.isolation));
  if (!FlowLine(w.input.label, 120)) return Invalid(Sprintf("workflow input label must be one line of at most %d characters", 120));
  if (w.budget.maxWallMin < 1 || w.budget.maxWallMin > 1440) return Invalid(Sprintf("workflow budget maxWallMin must be 1-%d", 1440));
  if (w.budget.maxWorkTokens && *w.budget.maxWorkTokens < 0) return Invalid("workflow budget maxWorkTokens must not be negative");
  if (w.budget.maxUSD && *w.budget.maxUSD < 0) return Invalid("workflow budget maxUSD must not be negative");
  if (w.steps.empty() || w.steps.size() > kMaxSteps) return Invalid(Sprintf("workflow needs 1-%d steps, has %d", kMaxSteps, w.steps.size()));
  static const RE2 id_re("^[a-z0-9-]{1,32}$");
  FlowSeen seen;
  int new_cursor_tiles = 0;
  for (size_t i = 0; i < w.steps.size(); ++i) {
    const TemplateWorkflowStep& s = w.steps[i];
    if (!RE2::FullMatch(s.id, id_re)) return Invalid(Sprintf("step %d: id %q must be 1-32 of a-z, 0-9 and -", i + 1, s.id));
    if (seen.contains(s.id)) return stepErr(s, "id is used twice");
    if (!FlowLine(s.name, 60)) return stepErr(s, Sprintf("name must be one line of at most %d characters", 60));
    if (s.prompt.size() > kMaxStepPromptBytes || !ValidUTF8(s.prompt) || s.prompt.find('\0') != std::string::npos) {
      return stepErr(s, Sprintf("prompt longer than %d bytes", kMaxStepPromptBytes));
    }
    if (s.timeoutMin && (*s.timeoutMin < 1 || *s.timeoutMin > 240)) return stepErr(s, Sprintf("timeoutMin must be 1-%d", 240));
    if (!FlowIn(s.kind, {"agent", "command", "gate"})) return stepErr(s, Sprintf("kind %q (agent, command or gate)", s.kind));
    if (s.gate && *s.gate != "auto" && *s.gate != "ask") return stepErr(s, Sprintf("gate %q", *s.gate));
    if (Error err = FlowValidateRunIf(s, seen)) return err;
    if (Error err = FlowValidateInputs(s, seen)) return err;
    Error kind_err = s.kind == "agent"     ? FlowValidateAgentStep(s, seen)
                     : s.kind == "command" ? FlowValidateCommandStep(s, seen)
                                           : FlowValidateGateStep(s, w, i);
    if (kind_err) return kind_err;
    if (s.kind == "agent" && s.agent == "cursor" && !s.unassigned && s.runner == "tile" && s.session == "new" &&
        ++new_cursor_tiles == 2) {
      return stepErr(s, "two Cursor steps with session new in one run mix up their chats; continue the first one");
    }
    seen.emplace(s.id, &s);
  }
  return FlowValidateLoop(w);
}

std::vector<std::string> MaskedSteps(const std::optional<TemplateWorkflow>& w) {
  std::vector<std::string> out;
  if (!w) return out;
  for (const TemplateWorkflowStep& s : w->steps) {
    bool masked = s.prompt.find("***") != std::string::npos ||
                  (s.run && (s.run->default_.find("***") != std::string::npos || s.run->windows.find("***") != std::string::npos));
    if (masked) out.push_back(s.id);
  }
  return out;
}

}  // namespace keplo::templates
