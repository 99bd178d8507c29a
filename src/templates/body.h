// The template document: a JSON file that describes a ready working set for a
// new fenrow (instructions, rules, agent sessions, terminals, layout, project,
// worktree, and optionally a workflow, a catalog entry, a guide of questions
// with a brief, and translations).
//
// Everything in this package is pure: no file, network or store access and no
// logging. The records are plain values; the tables the functions use are
// built once and only read, so any thread may call anything here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"

namespace keplo::templates {

using json::List;
using json::Map;

// "invalid template": every failed check wraps it ("invalid template: ...").
extern const Error ErrInvalid;
// "template made by a newer Keplo": a document of a later format version.
extern const Error ErrNewer;

// The highest format version this code reads.
inline constexpr int64_t kFormatVersion = 3;
inline constexpr std::string_view kFormatName = "keplo-template";

struct TemplateRule {
  std::string name;
  std::string markdown;
};
KEPLO_RECORD(TemplateRule, (), (name, markdown));

// A condition on an answer to the guide: the answer to question `answer`
// holds the value `is`.
struct TemplateWhen {
  std::string answer;
  std::string is;
};
KEPLO_RECORD(TemplateWhen, (), (answer, is));

struct TemplateSession {
  std::string agent;  // empty: chosen by role, or when the template is applied
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  bool ultracode = false;
  std::string prompt;
  std::string start;  // "auto" or "offer"
  std::string role;   // "builder", "tester", "reviewer", "summary" or empty
  std::string preferredAgent;
  bool optional = false;
};
KEPLO_RECORD(TemplateSession, (), (agent, model, effort, mode, ultracode, prompt, start, role, preferredAgent, optional));

struct TemplateTerminal {
  std::string name;
  std::string command;
  std::string cwd;
  std::string start;
  std::optional<TemplateWhen> when;
};
KEPLO_RECORD(TemplateTerminal, (), (name, command, cwd, start, when));

struct TemplateLayout {
  std::string arrange;
  std::optional<std::string> islandLayout;
  Map<std::string, std::string> collapsed;
  List<std::string> widgets;
};
KEPLO_RECORD(TemplateLayout, (), (arrange, islandLayout, collapsed, widgets));

struct TemplateProject {
  std::string binding;  // "ask" or "path"
  std::optional<std::string> path;
};
KEPLO_RECORD(TemplateProject, (), (binding, path));

struct TemplateWorktree {
  bool create = false;
  std::string branchPattern;
  std::string base;
};
KEPLO_RECORD(TemplateWorktree, (), (create, branchPattern, base));

// The highlight mark of a catalog entry.
struct TemplateFeatured {
  std::string group;  // "repo", "new" or "popular"
  int64_t order = 0;
};
KEPLO_RECORD(TemplateFeatured, (), (group, order));

// Requirements that apply only while a condition on the guide's answers holds.
struct TemplateRequiresWhen {
  TemplateWhen when;
  List<std::string> requires_;
};
KEPLO_RECORD(TemplateRequiresWhen, (), (when, requires_));

struct TemplateShowcase {
  std::string type;  // "image" or "video"
  std::string url;
  std::string caption;
};
KEPLO_RECORD(TemplateShowcase, (), (type, url, caption));

// The facts by which the catalog files, filters and presents a template.
struct TemplateCatalog {
  std::string category;
  std::string subcategory;
  std::string stack;
  List<std::string> tags;
  std::string level;
  int64_t order = 0;
  std::string kind;
  List<std::string> platform;
  std::string engine;
  std::string dimension;
  std::optional<TemplateFeatured> featured;
  List<std::string> requires_;
  List<TemplateRequiresWhen> requiresWhen;
  List<std::string> os;
  List<std::string> outcome;
  int64_t guideMinutes = 0;
  List<TemplateShowcase> showcase;
};
KEPLO_RECORD(TemplateCatalog, (),
             (category, subcategory, stack, tags, level, order, kind, platform, engine, dimension, featured, requires_,
              requiresWhen, os, outcome, guideMinutes, showcase));

struct TemplateOption {
  std::string value;
  std::string label;
  std::string hint;
  List<std::string> colors;
};
KEPLO_RECORD(TemplateOption, (), (value, label, hint, colors));

// One question of the guide.
struct TemplateQuestion {
  std::string id;
  std::string kind;  // "text", "choice", "multi", "palette", "toggle", "ticket"
  std::string label;
  std::string help;
  int64_t page = 0;
  List<TemplateOption> options;
  bool allowCustom = false;
  List<std::string> default_;
  bool required = false;
};
KEPLO_RECORD(TemplateQuestion, (), (id, kind, label, help, page, options, allowCustom, default_, required));

struct TemplateWorkflowInput {
  std::string label;
  bool required = false;
};
KEPLO_RECORD(TemplateWorkflowInput, (), (label, required));

struct TemplateWorkflowBudget {
  int64_t maxWallMin = 0;
  std::optional<int64_t> maxWorkTokens;
  std::optional<double> maxUSD;
};
KEPLO_RECORD(TemplateWorkflowBudget, (), (maxWallMin, maxWorkTokens, maxUSD));

// The one review-and-fix loop: the steps from `from` to `to`, both included.
struct TemplateWorkflowLoop {
  std::string from;
  std::string to;
  int64_t maxRounds = 0;
  std::string until;
};
KEPLO_RECORD(TemplateWorkflowLoop, (), (from, to, maxRounds, until));

struct TemplateStepRun {
  std::optional<std::string> use;  // only "project.test"
  std::string default_;            // the shell command
  std::string windows;
};
KEPLO_RECORD(TemplateStepRun, (), (use, default_, windows));

struct TemplateIntCmp {
  std::optional<int64_t> eq;
  std::optional<int64_t> ne;
};
KEPLO_RECORD(TemplateIntCmp, (), (eq, ne));

// The step runs only when this condition on an earlier step holds.
struct TemplateRunIf {
  std::string step;
  std::optional<bool> ran;
  std::optional<TemplateIntCmp> exitCode;
  std::optional<std::string> verdict;
};
KEPLO_RECORD(TemplateRunIf, (), (step, ran, exitCode, verdict));

struct TemplateWorkflowStep {
  std::string id;
  std::string kind;  // "agent", "command" or "gate"
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> agent;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<std::string> profile;
  std::optional<std::string> runner;
  std::optional<std::string> session;
  std::string prompt;
  List<std::string> inputs;
  std::optional<std::string> output;
  bool optional = false;
  std::optional<int64_t> startTimeoutSec;
  std::optional<int64_t> noOutputMin;
  bool passSuggestions = false;
  std::optional<std::string> agentRole;
  std::optional<std::string> preferredAgent;
  bool unassigned = false;                  // set when a run is prepared
  std::optional<std::string> assignedRole;  // set when a run is prepared
  std::optional<TemplateStepRun> run;
  std::optional<std::string> ref;
  std::optional<TemplateRunIf> runIf;
  std::optional<std::string> gate;
  std::optional<int64_t> timeoutMin;
  List<std::string> actions;
};
KEPLO_RECORD(TemplateWorkflowStep, (),
             (id, kind, name, role, agent, model, effort, mode, profile, runner, session, prompt, inputs, output,
              optional, startTimeoutSec, noOutputMin, passSuggestions, agentRole, preferredAgent, unassigned,
              assignedRole, run, ref, runIf, gate, timeoutMin, actions));

// A short plan of steps that a workflow run carries out.
struct TemplateWorkflow {
  TemplateWorkflowInput input;
  std::string isolation;  // "inPlace" or "worktree"
  bool closeFinished = false;
  TemplateWorkflowBudget budget;
  std::optional<TemplateWorkflowLoop> loop;
  List<TemplateWorkflowStep> steps;
};
KEPLO_RECORD(TemplateWorkflow, (), (input, isolation, closeFinished, budget, loop, steps));

// The template body. `i18n` is carried as the JSON it was read as.
struct Body {
  std::string name;
  std::string description;
  std::string color;
  std::string instructions;
  List<TemplateRule> rules;
  List<TemplateSession> sessions;
  List<TemplateTerminal> terminals;
  TemplateLayout layout;
  TemplateProject project;
  TemplateWorktree worktree;
  std::optional<TemplateWorkflow> workflow;
  TemplateCatalog catalog;
  List<TemplateQuestion> guide;
  std::string brief;
  Map<std::string, json::RawJson> i18n;
};
KEPLO_RECORD(Body, (),
             (name, description, color, instructions, rules, sessions, terminals, layout, project, worktree, workflow,
              catalog, guide, brief, i18n));

// A guide's answers: question id to the answer texts (several for "multi").
using Answers = std::map<std::string, std::vector<std::string>, std::less<>>;

// The six agents a template may name, in their fixed order.
const std::vector<std::string_view>& AgentIDs();
bool IsAgent(std::string_view id);

// ---- Reading and checking (format.cpp) ----

// What Parse returns: the normalised body and the unknown keys (sorted
// dotted paths, no list index).
struct Parsed {
  Body body;
  std::vector<std::string> unknownKeys;
};

// Reads, normalises and checks a template document.
Result<Parsed> Parse(std::string_view data);
// Fills the defaults of a body in place; normalising twice changes nothing.
void Normalize(Body& b);
// The first failed check of a normalised body, or success.
Error Validate(const Body& b);
// Validate plus the rules of an authored document.
Error ValidateAuthored(const Body& b);
// The instructions and the rules as one Markdown text.
std::string Combined(const Body& b);
// The document's bytes: format and version first, two-space indentation, no
// HTML escaping, no final newline.
Result<std::string> Marshal(const Body& b);
// A deep copy (the input itself when the JSON round trip fails).
Body Clone(const Body& b);
// A short lower-case identifier of a name: accents dropped, runs of other
// characters one "-", at most 40 characters, "fenrow" when nothing is left.
std::string Slug(std::string_view name);
// The branch of an applied template's worktree: every "{slug}" of the
// pattern (blank: "fenrow/{slug}") replaced by the name's slug.
std::string Branch(std::string_view pattern, std::string_view name);
// The folder of a terminal relative to the project ("" for the project).
Result<std::string> RelCwd(std::string_view cwd);
// The known widget names of the list, trimmed, each once, in first-seen order.
std::vector<std::string> Widgets(const std::vector<std::string>& names);

// ---- Catalog section (catalog.cpp) ----

// True when every catalog field is empty, zero, false or null.
bool CatalogIsZero(const TemplateCatalog& c);
// The document check plus the rules of a built-in (featured) template.
Error ValidateBuiltIn(const Body& b);

// ---- Categories (categories.cpp) ----

struct Category {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view parent;  // empty for a top-level category
};
// The fixed category table, in display order.
const std::vector<Category>& Categories();
// Position of id in the table, or the table's size when unknown.
int CategoryIndex(std::string_view id);
// The kind a placement implies, or "".
std::string KindOf(std::string_view category, std::string_view subcategory);

// ---- Guide and rendering (guide.cpp, render.cpp) ----

// Whether the body uses a feature of format version 3.
bool UsesV3(const Body& b);
// The distinct placeholder names of a text, in order of first appearance.
Result<std::vector<std::string>> Placeholders(std::string_view text);
// The three agent variables for an agent id and its display name.
std::map<std::string, std::string, std::less<>> AgentVars(std::string_view agent, std::string_view displayName);

struct Rendered {
  std::string instructions;
  std::string brief;
  std::vector<std::string> prompts;
};
using Variables = std::map<std::string, std::string, std::less<>>;
// Fills a template's texts with the answers and the builtin variables.
Result<Rendered> Render(const Answers& answers, const Variables& vars, const Body& b);
// Whether the answers are non-empty and fit the question.
bool ValidAnswer(const std::vector<std::string>& answers, const TemplateQuestion& q);

// ---- Conditions (when.cpp) ----

bool WhenHolds(const std::optional<TemplateWhen>& when, const Answers& answers, const Body& b);
// The terminals to open for these answers, each without its condition.
std::vector<TemplateTerminal> TerminalsFor(const Answers& answers, const Body& b);
// The requirements to verify for these answers.
std::vector<std::string> RequiresFor(const Answers& answers, const Body& b);

// ---- Roles (roles.cpp) ----

struct RoleResult {
  std::string agent;
  bool skip = false;
  friend bool operator==(const RoleResult&, const RoleResult&) = default;
};

// Says whether an agent can serve the session (or step) at a position,
// counted from 0.
using FitTest = std::function<bool(size_t position, std::string_view agent)>;
// Picks an agent for each session by its role: sessions without a role keep
// their own agent; required roles may share an agent; optional roles each get
// an agent nobody else has, or are skipped. fits may be empty (all fit).
std::vector<RoleResult> assignRoles(const std::vector<TemplateSession>& sessions, std::string_view chosen,
                                    const std::vector<std::string>& installed, const FitTest& fits);

// ---- Workflow section (workflow.cpp, flowsupport.cpp) ----

// Fills the workflow's defaults in place; normalising twice changes nothing.
void NormalizeWorkflow(std::optional<TemplateWorkflow>& w);
// The ids of the steps whose texts still hold the mask "***".
std::vector<std::string> MaskedSteps(const std::optional<TemplateWorkflow>& w);

// How well an agent runs a step of a profile and runner.
struct FlowSupport {
  std::string agent;
  std::string profile;
  std::string runner;
  std::string level;        // "supported", "limited" or "notYet"
  std::string enforcement;  // "enforced", "detected" or "none"
  std::string reason;
  friend bool operator==(const FlowSupport&, const FlowSupport&) = default;
};
FlowSupport SupportOf(std::string_view agent, std::string_view profile, std::string_view runner);
// The 36 rows: agents in their fixed order, tile then headless, readOnly, edit, editAndRun.
std::vector<FlowSupport> SupportMatrix();
FlowSupport StepSupport(std::string_view agent, const TemplateWorkflowStep& step);
// Gives every role step an agent (or marks it unassigned); returns a new workflow.
TemplateWorkflow AssignWorkflowRoles(std::string_view chosen, const std::vector<std::string>& installed,
                                     const TemplateWorkflow& w);

// ---- Featured templates (featured.cpp) ----

struct Featured {
  std::string id;  // "featured:" and the file's slug
  Body body;
};

// The files a featured set is read from: paths "featured/<category>/<n>-<slug>.json".
class FeaturedFiles {
 public:
  virtual ~FeaturedFiles() = default;
  // Every file path, in any order.
  virtual std::vector<std::string> Paths() const = 0;
  virtual Result<std::string> Read(std::string_view path) const = 0;
};

// The featured set built into the executable.
const FeaturedFiles& EmbeddedFeatured();
// Reads every featured template; one bad file fails the whole load.
Result<std::vector<Featured>> LoadFeatured(const FeaturedFiles& files);
inline Result<std::vector<Featured>> LoadFeatured() { return LoadFeatured(EmbeddedFeatured()); }
// Display order: category, subcategory, catalog order, id.
void SortFeatured(std::vector<Featured>& list);

}  // namespace keplo::templates
