#include <gtest/gtest.h>

#include <functional>

#include "templates/internal.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

using testing::MessageOf;

TemplateWorkflowStep AgentStep(std::string id, std::string agent = "claude") {
  TemplateWorkflowStep s;
  s.id = std::move(id);
  s.kind = "agent";
  if (!agent.empty()) s.agent = std::move(agent);
  s.prompt = "Do it.";
  return s;
}

TemplateWorkflowStep CommandStep(std::string id, std::string command = "make test") {
  TemplateWorkflowStep s;
  s.id = std::move(id);
  s.kind = "command";
  s.run = TemplateStepRun{std::nullopt, std::move(command), ""};
  return s;
}

TemplateWorkflowStep GateStep() {
  TemplateWorkflowStep s;
  s.id = "gate";
  s.kind = "gate";
  return s;
}

Body FlowBody(std::vector<TemplateWorkflowStep> steps, const std::function<void(TemplateWorkflow&)>& edit = {}) {
  Body b = testing::PlainBody();
  b.workflow = TemplateWorkflow{};
  b.workflow->steps = List<TemplateWorkflowStep>(std::move(steps));
  if (edit) edit(*b.workflow);
  Normalize(b);
  return b;
}

TEST(WorkflowTest, Defaults) {
  Body b = FlowBody({AgentStep("a"), AgentStep("cx", "codex"), AgentStep("h"), AgentStep("r", ""), CommandStep("tests"),
                     CommandStep("again"), GateStep()});
  // headless and role steps are set before normalising, so edit and normalise again.
  b.workflow->steps[2].runner = "headless";
  b.workflow->steps[2].profile.reset();
  b.workflow->steps[2].output.reset();
  b.workflow->steps[2].startTimeoutSec.reset();
  b.workflow->steps[3].agentRole = "builder";
  b.workflow->steps[3].startTimeoutSec.reset();
  b.workflow->steps[5].run.reset();
  b.workflow->steps[5].ref = "tests";
  b.workflow->steps[5].name = "";
  b.workflow->steps[5].timeoutMin.reset();
  NormalizeWorkflow(b.workflow);
  const auto& s = b.workflow->steps;
  EXPECT_EQ(b.workflow->isolation, "inPlace");
  EXPECT_EQ(b.workflow->budget.maxWallMin, 240);
  EXPECT_EQ(b.workflow->input.label, "What should be done?");
  EXPECT_EQ(s[0].runner, "tile");
  EXPECT_EQ(s[0].profile, "edit");
  EXPECT_EQ(s[0].session, "new");
  EXPECT_EQ(s[0].output, "summary");
  EXPECT_EQ(s[0].gate, "auto");
  EXPECT_EQ(s[0].timeoutMin, 60);
  EXPECT_EQ(s[0].startTimeoutSec, 120);
  EXPECT_EQ(s[0].name, "a");
  EXPECT_EQ(s[1].startTimeoutSec, 180);
  EXPECT_EQ(s[2].profile, "readOnly");
  EXPECT_EQ(s[2].output, "review");
  EXPECT_FALSE(s[2].startTimeoutSec.has_value());
  EXPECT_FALSE(s[3].startTimeoutSec.has_value());
  EXPECT_EQ(s[4].output, "testlog");
  EXPECT_EQ(s[4].timeoutMin, 15);
  EXPECT_EQ(s[5].name, "tests");
  EXPECT_FALSE(s[5].timeoutMin.has_value());
  EXPECT_EQ(s[6].actions.items(), (std::vector<std::string>{"keep", "commit"}));
  Body again = b;
  NormalizeWorkflow(again.workflow);
  EXPECT_EQ(MessageOf(Validate(again)), MessageOf(Validate(b)));
}

TEST(WorkflowTest, Checks) {
  using Steps = std::vector<TemplateWorkflowStep>;
  auto many = [](int n) {
    Steps v;
    for (int i = 0; i < n; ++i) v.push_back(AgentStep("s" + std::to_string(i)));
    return v;
  };
  auto with = [](TemplateWorkflowStep s, const std::function<void(TemplateWorkflowStep&)>& f) {
    f(s);
    return s;
  };
  struct Case {
    const char* what;
    Steps steps;
    std::function<void(TemplateWorkflow&)> edit;
    std::string want;
  } cases[] = {
      {"no steps", {}, {}, "workflow needs 1-12 steps, has 0"},
      {"12 steps", many(12), {}, "<ok>"},
      {"13 steps", many(13), {}, "workflow needs 1-12 steps, has 13"},
      {"bad id", {AgentStep("Build")}, {}, "step 1: id \"Build\" must be 1-32 of a-z, 0-9 and -"},
      {"id 33", {AgentStep(std::string(33, 'a'))}, {}, "step 1: id \"" + std::string(33, 'a') + "\" must be 1-32 of a-z, 0-9 and -"},
      {"duplicate", {AgentStep("a"), AgentStep("a")}, {}, "step a: id is used twice"},
      {"bypass", {with(AgentStep("a"), [](auto& s) { s.mode = "bypassPermissions"; })}, {},
       "step a: mode \"bypassPermissions\" (a workflow step never bypasses permissions)"},
      {"autopilot", {with(AgentStep("a"), [](auto& s) { s.mode = "autopilot"; })}, {},
       "step a: mode \"autopilot\" (a workflow step ends at a turn end, which autopilot does not have)"},
      {"ask", {with(AgentStep("a"), [](auto& s) { s.mode = "ask"; })}, {}, "<ok>"},
      {"headless edit", {with(AgentStep("a"), [](auto& s) { s.runner = "headless"; s.profile = "edit"; })}, {},
       "step a: Claude Code cannot run edit headless here: Headless steps only review (read-only) in this build."},
      {"headless grok", {with(AgentStep("a", "grok"), [](auto& s) { s.runner = "headless"; })}, {},
       "step a: Grok cannot run readOnly headless here: Headless reviewers for Grok arrive later."},
      {"no agent", {AgentStep("a", "")}, {}, "step a: needs one of the six agents or a role"},
      {"prompt 16384", {with(AgentStep("a"), [](auto& s) { s.prompt = std::string(16384, 'p'); })}, {}, "<ok>"},
      {"prompt 16385", {with(AgentStep("a"), [](auto& s) { s.prompt = std::string(16385, 'p'); })}, {}, "step a: prompt longer than 16384 bytes"},
      {"prompt NUL", {with(AgentStep("a"), [](auto& s) { s.prompt = std::string("a\0b", 3); })}, {}, "step a: prompt longer than 16384 bytes"},
      {"continue later", {with(AgentStep("a"), [](auto& s) { s.session = "continue:b"; }), AgentStep("b")}, {},
       "step a: session \"continue:b\" must continue an earlier step"},
      {"continue other agent", {AgentStep("a"), with(AgentStep("b", "codex"), [](auto& s) { s.session = "continue:a"; })}, {},
       "step b: session \"continue:a\" must continue an earlier tile step of the same agent or role"},
      {"continue optional role chain",
       {with(AgentStep("a", ""), [](auto& s) { s.agentRole = "builder"; s.optional = true; }),
        with(AgentStep("b", ""), [](auto& s) { s.agentRole = "builder"; s.session = "continue:a"; })},
       {},
       "step b: session \"continue:a\": an optional step may be left out, so a step that continues it is optional too"},
      {"continue optional same agent", {with(AgentStep("a"), [](auto& s) { s.optional = true; }), with(AgentStep("b"), [](auto& s) { s.session = "continue:a"; })},
       {}, "<ok>"},
      {"ref to agent", {AgentStep("a"), with(CommandStep("t"), [](auto& s) { s.run.reset(); s.ref = "a"; })}, {},
       "step t: ref \"a\" must name an earlier command step with its own run"},
      {"ref to ref",
       {CommandStep("t"), with(CommandStep("u"), [](auto& s) { s.run.reset(); s.ref = "t"; }),
        with(CommandStep("v"), [](auto& s) { s.run.reset(); s.ref = "u"; })},
       {},
       "step v: ref \"u\" must name an earlier command step with its own run"},
      {"ref timeout", {CommandStep("t"), with(CommandStep("u"), [](auto& s) { s.run.reset(); s.ref = "t"; s.timeoutMin = 5; })}, {},
       "step u: a ref step takes the timeout of t"},
      {"use and command", {with(CommandStep("t"), [](auto& s) { s.run->use = "project.test"; })}, {}, "step t: run.use or a command, not both"},
      {"command 2001", {CommandStep("t", std::string(2001, 'c'))}, {}, "step t: command longer than 2000 bytes"},
      {"agent key on command", {with(CommandStep("t"), [](auto& s) { s.prompt = "x"; })}, {}, "step t: prompt is for agent steps"},
      {"gate not last", {GateStep(), AgentStep("a")}, {}, "step gate: the gate step finishes the run, so it is the last step"},
      {"discard in place", {with(GateStep(), [](auto& s) { s.actions = {"discard"}; })}, {},
       "step gate: discard is only offered in a worktree (Keplo never reverts your checkout)"},
      {"discard in worktree", {with(GateStep(), [](auto& s) { s.actions = {"discard"}; })}, [](auto& w) { w.isolation = "worktree"; }, "<ok>"},
      {"keep twice", {with(GateStep(), [](auto& s) { s.actions = {"keep", "keep"}; })}, {},
       "step gate: action \"keep\" (keep, commit or discard, each once)"},
      {"runIf two", {CommandStep("t"), with(AgentStep("a"), [](auto& s) { s.runIf = TemplateRunIf{"t", true, TemplateIntCmp{0, {}}, {}}; })}, {},
       "step a: runIf needs exactly one of ran, exitCode and verdict"},
      {"runIf verdict on command", {CommandStep("t"), with(AgentStep("a"), [](auto& s) { s.runIf = TemplateRunIf{"t", {}, {}, "approve"}; })}, {},
       "step a: runIf.verdict needs a review step"},
      {"diff:all", {with(AgentStep("a"), [](auto& s) { s.inputs = {"task", "diff:all", "diffstat:all"}; })}, {}, "<ok>"},
      {"summary:all", {with(AgentStep("a"), [](auto& s) { s.inputs = {"summary:all"}; })}, {}, "step a: input \"summary:all\" must name an earlier step"},
      {"summary of all", {AgentStep("all"), with(AgentStep("a"), [](auto& s) { s.inputs = {"summary:all"}; })}, {}, "<ok>"},
      {"diff without colon", {with(AgentStep("a"), [](auto& s) { s.inputs = {"diff"}; })}, {},
       "step a: input \"diff\" (task, diff:, diffstat:, summary:, outbox:, testlog:, review:)"},
      {"wrong output", {AgentStep("w"), with(AgentStep("a"), [](auto& s) { s.inputs = {"review:w"}; })}, {},
       "step a: input \"review:w\": step w does not output review"},
      {"inputs on command", {with(CommandStep("t"), [](auto& s) { s.inputs = {"task"}; })}, {}, "step t: inputs are for agent steps"},
      {"loop without rounds",
       {with(AgentStep("r"), [](auto& s) { s.runner = "headless"; }), with(AgentStep("f"), [](auto& s) { s.output = "resolution"; })},
       [](auto& w) { w.loop = TemplateWorkflowLoop{"r", "f", 0, ""}; },
       "workflow loop: maxRounds must be 1-5"},
      {"loop from = to on review",
       {with(AgentStep("r"), [](auto& s) { s.runner = "headless"; })},
       [](auto& w) { w.loop = TemplateWorkflowLoop{"r", "r", 2, ""}; },
       "<ok>"},
      {"resolution outside loop",
       {with(AgentStep("r"), [](auto& s) { s.runner = "headless"; }), with(AgentStep("f"), [](auto& s) { s.output = "resolution"; })},
       [](auto& w) { w.loop = TemplateWorkflowLoop{"r", "r", 2, ""}; },
       "step f: output resolution is for a fix step inside the loop"},
      {"resolution without loop", {with(AgentStep("f"), [](auto& s) { s.output = "resolution"; })}, {},
       "step f: output resolution is for a fix step inside the loop"},
      {"two new cursor tiles", {AgentStep("a", "cursor"), AgentStep("b", "cursor")}, {},
       "step b: two Cursor steps with session new in one run mix up their chats; continue the first one"},
      {"cursor continued", {AgentStep("a", "cursor"), with(AgentStep("b", "cursor"), [](auto& s) { s.session = "continue:a"; })}, {}, "<ok>"},
      {"role fit", {with(AgentStep("a", ""), [](auto& s) { s.agentRole = "tester"; s.role = "author"; })}, {},
       "step a: role author does not fit agentRole tester"},
      {"role with model", {with(AgentStep("a", ""), [](auto& s) { s.agentRole = "builder"; s.model = "x"; })}, {},
       "step a: a step with a role sets no model (a model belongs to its agent)"},
  };
  for (const auto& c : cases) {
    Body b = FlowBody(c.steps, c.edit);
    std::string want = c.want == "<ok>" ? c.want : "invalid template: " + c.want;
    EXPECT_EQ(MessageOf(Validate(b)), want) << c.what;
  }

  Body sessions = FlowBody({AgentStep("a")});
  TemplateSession offered;
  offered.agent = "claude";
  offered.start = "offer";
  sessions.sessions = {offered, offered};
  EXPECT_EQ(MessageOf(Validate(sessions)), "<ok>");
  sessions.sessions[1].start = "auto";
  EXPECT_EQ(MessageOf(Validate(sessions)),
            "invalid template: session 2: workflow templates cannot auto-start sessions (use start offer)");
}

TEST(WorkflowTest, AuthoredAndMasked) {
  TemplateWorkflowStep opt = AgentStep("a");
  opt.optional = true;
  Body b = FlowBody({opt});
  b.workflow->steps[0].unassigned = true;
  EXPECT_EQ(MessageOf(Validate(b)), "<ok>");
  EXPECT_EQ(MessageOf(ValidateAuthored(b)), "invalid template: step a: unassigned is set when a run is prepared, not in a template");
  b.workflow->steps[0].optional = false;
  EXPECT_EQ(MessageOf(Validate(b)), "invalid template: step a: only an optional step is left unassigned");

  Body m = FlowBody({AgentStep("a"), CommandStep("t")});
  m.workflow->steps[1].run->windows = "set TOKEN=***";
  EXPECT_EQ(MaskedSteps(m.workflow), (std::vector<std::string>{"t"}));
  EXPECT_TRUE(MaskedSteps(std::nullopt).empty());
}

TEST(WorkflowTest, SupportMatrix) {
  auto rows = SupportMatrix();
  ASSERT_EQ(rows.size(), 36u);
  EXPECT_EQ(rows.front(), SupportOf("claude", "readOnly", "tile"));
  EXPECT_EQ(rows.front().reason, "Read-only is checked after the step (tracked files), not enforced in a tile.");
  EXPECT_EQ(rows.back().agent + "/" + rows.back().runner + "/" + rows.back().profile, "grok/headless/editAndRun");
  FlowSupport codex = SupportOf("codex", "readOnly", "tile");
  EXPECT_EQ(codex.reason, "End of turn needs trusted Codex hooks; approvals only in its tile. Read-only is checked after the "
                          "step (tracked files), not enforced in a tile.");
  for (std::string_view agent : AgentIDs()) EXPECT_EQ(SupportOf(agent, "edit", "headless").level, "notYet") << agent;
  EXPECT_EQ(SupportOf("claude", "edit", "tile").level, "supported");
  EXPECT_EQ(SupportOf("codex", "readOnly", "headless").level, "limited");
  EXPECT_EQ(SupportOf("gpt", "edit", "tile").reason, "Unknown agent.");
  TemplateWorkflowStep bare;
  EXPECT_EQ(StepSupport("codex", bare), SupportOf("codex", "edit", "tile"));
}

TEST(WorkflowTest, AssignRoles) {
  auto role = [](std::string id, std::string agent_role, bool optional = false, std::string runner = "tile") {
    TemplateWorkflowStep s = AgentStep(std::move(id), "");
    s.agentRole = std::move(agent_role);
    s.optional = optional;
    s.runner = std::move(runner);
    s.profile = s.runner == "headless" ? "readOnly" : "edit";
    return s;
  };
  TemplateWorkflow w;
  w.steps = {role("build", "builder"), role("review", "reviewer", true)};
  TemplateWorkflow before = w;
  TemplateWorkflow got = AssignWorkflowRoles("", {"claude"}, w);
  EXPECT_EQ(got.steps[0].agent, "claude");
  EXPECT_EQ(got.steps[0].assignedRole, "builder");
  EXPECT_FALSE(got.steps[0].agentRole.has_value());
  EXPECT_TRUE(got.steps[1].unassigned);
  EXPECT_EQ(got.steps[1].agent, "claude");  // the placeholder
  EXPECT_TRUE(w.steps[0].agentRole.has_value());  // the caller's steps are untouched

  TemplateWorkflow headless;
  headless.steps = {role("r", "reviewer", false, "headless")};
  EXPECT_EQ(AssignWorkflowRoles("", {"claude", "codex"}, headless).steps[0].agent, "claude");
  headless.steps[0].preferredAgent = "codex";
  EXPECT_EQ(AssignWorkflowRoles("", {"claude", "codex"}, headless).steps[0].agent, "codex");
  // grok cannot review headless: nothing installed fits.
  TemplateWorkflowStep r = AssignWorkflowRoles("", {"grok"}, headless).steps[0];
  EXPECT_FALSE(r.agent.has_value());
  EXPECT_EQ(r.assignedRole, "reviewer");

  TemplateWorkflow chain;
  TemplateWorkflowStep first = role("a", "tester", true);
  first.preferredAgent = "codex";
  TemplateWorkflowStep next = role("b", "tester", true);
  next.session = "continue:a";
  chain.steps = {role("build", "builder"), first, next};
  TemplateWorkflow c = AssignWorkflowRoles("claude", {"claude"}, chain);
  EXPECT_TRUE(c.steps[1].unassigned);
  EXPECT_EQ(c.steps[1].agent, "codex");
  EXPECT_TRUE(c.steps[2].unassigned);
  EXPECT_EQ(c.steps[2].agent, "codex");
}

}  // namespace
}  // namespace keplo::templates
