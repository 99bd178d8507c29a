// The page's records of the template gallery: a template of any origin
// (FenrowTemplate) with its body's sections, the gallery's summaries and
// category counts, a rendered preview, and the request and answer of
// applying a template with its start offers.
//
// The workflow section travels as the JSON it is (its owner reads it).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/contract/fenrows.h"
#include "core/contract/records.h"
#include "core/contract/sessions.h"
#include "core/contract/terminals.h"
#include "json/record.h"

namespace keplo::contract {

struct TemplateRule {
  std::string name;
  std::string markdown;
};
KEPLO_RECORD(TemplateRule, (), (name, markdown));

struct TemplateSession {
  std::string agent;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  bool ultracode = false;
  std::string prompt;
  std::string start;
  std::string role;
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
  std::string binding;
  std::optional<std::string> path;
};
KEPLO_RECORD(TemplateProject, (), (binding, path));

struct TemplateWorktree {
  bool create = false;
  std::string branchPattern;
  std::string base;
};
KEPLO_RECORD(TemplateWorktree, (), (create, branchPattern, base));

struct TemplateOption {
  std::string value;
  std::string label;
  std::string hint;
  List<std::string> colors;
};
KEPLO_RECORD(TemplateOption, (), (value, label, hint, colors));

struct TemplateQuestion {
  std::string id;
  std::string kind;
  std::string label;
  std::string help;
  int64_t page = 0;
  List<TemplateOption> options;
  bool allowCustom = false;
  List<std::string> default_;
  bool required = false;
};
KEPLO_RECORD(TemplateQuestion, (), (id, kind, label, help, page, options, allowCustom, default_, required));

// A template of any origin as the page sees it.
struct FenrowTemplate {
  std::string id;      // empty: not stored yet
  std::string source;  // user, featured, imported, team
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
  RawJson workflow;  // null: none
  TemplateCatalog catalog;
  List<TemplateQuestion> guide;
  std::string brief;
  Map<std::string, RawJson> i18n;
  std::string sourceTemplateId;
  std::string scope;  // user or team; empty for a featured template
  bool teamShared = false;
  std::string teamAuthor;
  bool teamEditable = false;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::string> usedAt;
};
KEPLO_RECORD(FenrowTemplate, (),
             (id, source, name, description, color, instructions, rules, sessions, terminals, layout, project, worktree,
              workflow, catalog, guide, brief, i18n, sourceTemplateId, scope, teamShared, teamAuthor, teamEditable,
              createdAt, updatedAt, usedAt));

// One template in the gallery.
struct TemplateSummary {
  std::string id;
  std::string source;
  std::string scope;
  std::string name;
  std::string description;
  std::string color;
  TemplateCatalog catalog;
  int64_t questions = 0;
  List<std::string> agents;
  int64_t terminals = 0;
  bool hasWorkflow = false;
  std::optional<std::string> usedAt;
  bool teamShared = false;
  std::string teamAuthor;
  bool teamEditable = false;
  Map<std::string, RawJson> i18n;
};
KEPLO_RECORD(TemplateSummary, (),
             (id, source, scope, name, description, color, catalog, questions, agents, terminals, hasWorkflow, usedAt,
              teamShared, teamAuthor, teamEditable, i18n));

struct TemplateCategoryView {
  std::string id;
  std::string label;
  std::string description;
  std::string parent;
  int64_t count = 0;
};
KEPLO_RECORD(TemplateCategoryView, (), (id, label, description, parent, count));

struct TemplateRendered {
  std::string instructions;
  std::string brief;
  std::string prompt;
};
KEPLO_RECORD(TemplateRendered, (), (instructions, brief, prompt));

// The user's choice for one template session; absent fields keep the template's.
struct SessionPick {
  std::optional<std::string> agent;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
};
KEPLO_RECORD(SessionPick, (), (agent, model, effort, mode));

struct NewProject {
  std::string parent;
  std::string name;
  bool gitInit = false;
};
KEPLO_RECORD(NewProject, (), (parent, name, gitInit));

// The workflow run asked for with an applied template.
struct FlowApply {
  std::string input;
  std::string isolation;
  std::optional<std::string> testCommand;
  RawJson overrides;
};
KEPLO_RECORD(FlowApply, (), (input, isolation, testCommand, overrides));

struct ApplyParams {
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> projectPath;
  std::optional<bool> worktree;
  std::optional<std::string> branch;
  std::optional<FlowApply> workflow;
  Map<std::string, List<std::string>> answers;
  std::optional<std::string> instructions;
  std::optional<std::string> brief;
  std::optional<std::string> prompt;
  std::optional<NewProject> newProject;
  std::optional<std::string> agent;
  List<SessionPick> sessions;
  bool buildWithChecks = false;
};
KEPLO_RECORD(ApplyParams, (),
             (name, color, projectPath, worktree, branch, workflow, answers, instructions, brief, prompt, newProject,
              agent, sessions, buildWithChecks));

// One item of an applied template that could not be made.
struct TemplateFailure {
  std::string label;
  std::string code;
  std::string detail;
};
KEPLO_RECORD(TemplateFailure, (), (label, code, detail));

struct TemplateOfferWorkflow {
  std::string templateId;
  std::optional<std::string> agent;
};
KEPLO_RECORD(TemplateOfferWorkflow, (), (templateId, agent));

// Something the user may start later by hand.
struct TemplateOffer {
  std::string id;    // "session-N", "terminal-N" or "workflow-0"
  std::string kind;  // session, terminal, workflow
  std::string label;
  std::string projectId;
  std::optional<TemplateSession> session;
  std::optional<TemplateTerminal> terminal;
  std::optional<TemplateOfferWorkflow> workflow;
};
KEPLO_RECORD(TemplateOffer, (), (id, kind, label, projectId, session, terminal, workflow));

struct OfferStarted {
  std::optional<SessionView> session;
  std::optional<TerminalView> terminal;
};
KEPLO_RECORD(OfferStarted, (), (session, terminal));

struct TemplateApplied {
  FenrowView fenrow;
  std::string projectId;
  std::optional<std::string> worktree;
  std::optional<std::string> branch;
  List<SessionView> sessions;
  List<TerminalView> terminals;
  List<TemplateOffer> offers;
  List<TemplateFailure> failed;
  std::string arrange;
  RawJson run;  // the started workflow run, null when none
};
KEPLO_RECORD(TemplateApplied, (),
             (fenrow, projectId, worktree, branch, sessions, terminals, offers, failed, arrange, run));

}  // namespace keplo::contract
