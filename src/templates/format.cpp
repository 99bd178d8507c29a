#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "base/text.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "templates/internal.h"

namespace keplo::templates {

KEPLO_SENTINEL(ErrInvalid, "invalid template");
KEPLO_SENTINEL(ErrNewer, "template made by a newer Keplo");

KEPLO_RECORD_CODEC(TemplateRule)
KEPLO_RECORD_CODEC(TemplateWhen)
KEPLO_RECORD_CODEC(TemplateSession)
KEPLO_RECORD_CODEC(TemplateTerminal)
KEPLO_RECORD_CODEC(TemplateLayout)
KEPLO_RECORD_CODEC(TemplateProject)
KEPLO_RECORD_CODEC(TemplateWorktree)
KEPLO_RECORD_CODEC(TemplateFeatured)
KEPLO_RECORD_CODEC(TemplateRequiresWhen)
KEPLO_RECORD_CODEC(TemplateShowcase)
KEPLO_RECORD_CODEC(TemplateCatalog)
KEPLO_RECORD_CODEC(TemplateOption)
KEPLO_RECORD_CODEC(TemplateQuestion)
KEPLO_RECORD_CODEC(TemplateWorkflowInput)
KEPLO_RECORD_CODEC(TemplateWorkflowBudget)
KEPLO_RECORD_CODEC(TemplateWorkflowLoop)
KEPLO_RECORD_CODEC(TemplateStepRun)
KEPLO_RECORD_CODEC(TemplateIntCmp)
KEPLO_RECORD_CODEC(TemplateRunIf)
KEPLO_RECORD_CODEC(TemplateWorkflowStep)
KEPLO_RECORD_CODEC(TemplateWorkflow)
KEPLO_RECORD_CODEC(Body)

namespace {

constexpr size_t kMaxDocumentBytes = 1048576;
constexpr size_t kMaxNameChars = 100;
constexpr size_t kMaxRules = 10;
constexpr size_t kMaxRuleBytes = 65536;
constexpr size_t kMaxCombinedRulesBytes = 65536;
constexpr size_t kMaxSessions = 12;
constexpr size_t kMaxTerminals = 12;
constexpr size_t kMaxPromptChars = 2000000;
constexpr size_t kMaxCommandBytes = 2000;
constexpr size_t kMaxLayoutBytes = 16384;

bool FormatIn(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool IsWidget(std::string_view w) {
  return FormatIn(w, {"tasks", "issue", "git", "changes", "stream", "usage", "context", "worktrees", "todo"});
}

// The tree of known keys. A node without children is a leaf whose value is
// not looked into; "*" stands for any key.
struct KeyNode {
  std::map<std::string, KeyNode, std::less<>> children;
};

KeyNode Leaves(std::initializer_list<std::string_view> names) {
  KeyNode n;
  for (std::string_view name : names) n.children.emplace(std::string(name), KeyNode{});
  return n;
}

KeyNode With(KeyNode n, std::string_view name, KeyNode child) {
  n.children.insert_or_assign(std::string(name), std::move(child));
  return n;
}

const KeyNode& KnownKeys() {
  static const KeyNode root = [] {
    KeyNode when = Leaves({"answer", "is"});
    KeyNode r = Leaves({"format", "v", "name", "description", "color", "instructions", "brief"});
    r = With(r, "rules", Leaves({"name", "markdown"}));
    r = With(r, "sessions",
             Leaves({"agent", "model", "effort", "mode", "ultracode", "prompt", "start", "role", "preferredAgent",
                     "optional"}));
    r = With(r, "terminals", With(Leaves({"name", "command", "cwd", "start"}), "when", when));
    r = With(r, "layout", Leaves({"arrange", "islandLayout", "collapsed", "widgets"}));
    r = With(r, "project", Leaves({"binding", "path"}));
    r = With(r, "worktree", Leaves({"create", "branchPattern", "base"}));
    KeyNode step = Leaves({"id", "kind", "name", "role", "agent", "agentRole", "preferredAgent", "model", "effort", "mode",
                           "profile", "runner", "session", "prompt", "inputs", "output", "optional", "startTimeoutSec",
                           "noOutputMin", "passSuggestions", "ref", "gate", "timeoutMin", "actions"});
    step = With(step, "run", Leaves({"use", "default", "windows"}));
    step = With(step, "runIf", With(Leaves({"step", "ran", "verdict"}), "exitCode", Leaves({"eq", "ne"})));
    KeyNode workflow = Leaves({"isolation", "closeFinished"});
    workflow = With(workflow, "input", Leaves({"label", "required"}));
    workflow = With(workflow, "budget", Leaves({"maxWallMin", "maxWorkTokens", "maxUSD"}));
    workflow = With(workflow, "loop", Leaves({"from", "to", "maxRounds", "until"}));
    workflow = With(workflow, "steps", step);
    r = With(r, "workflow", workflow);
    KeyNode catalog = Leaves({"category", "subcategory", "stack", "tags", "level", "order", "kind", "platform", "engine",
                              "dimension", "requires", "os", "outcome", "guideMinutes"});
    catalog = With(catalog, "featured", Leaves({"group", "order"}));
    catalog = With(catalog, "requiresWhen", With(Leaves({"requires"}), "when", when));
    catalog = With(catalog, "showcase", Leaves({"type", "url", "caption"}));
    r = With(r, "catalog", catalog);
    KeyNode question = Leaves({"id", "kind", "label", "help", "page", "allowCustom", "default", "required"});
    question = With(question, "options", Leaves({"value", "label", "hint", "colors"}));
    r = With(r, "guide", question);
    KeyNode option_text = With(KeyNode{}, "*", Leaves({"label", "hint"}));
    KeyNode question_text = With(KeyNode{}, "*", With(Leaves({"label", "help"}), "options", option_text));
    KeyNode lang = With(Leaves({"name", "description", "outcome"}), "questions", question_text);
    r = With(r, "i18n", With(KeyNode{}, "*", lang));
    return r;
  }();
  return root;
}

void WalkKeys(const nlohmann::json& v, const KeyNode& node, const std::string& path, std::set<std::string>& out) {
  if (node.children.empty()) return;
  if (v.is_array()) {
    for (const auto& e : v) WalkKeys(e, node, path, out);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [key, value] : v.items()) {
    std::string child_path = path.empty() ? key : path + "." + key;
    auto it = node.children.find(key);
    if (it == node.children.end()) it = node.children.find("*");
    if (it == node.children.end()) {
      out.insert(child_path);
      continue;
    }
    WalkKeys(value, it->second, child_path, out);
  }
}

// The raw `v` as Go's %v prints it.
std::string VersionShown(const nlohmann::json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return Sprintf("%v", v.get<double>());
  return v.dump();
}

std::string CleanPath(const std::string& p) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
  return out.empty() ? "." : out;
}

bool LooksAbsolute(std::string_view p) {
  return p.starts_with("/") || p.starts_with("\\\\") || (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'));
}

Error ValidateSessions(const Body& b) {
  if (b.sessions.size() > kMaxSessions) return Invalid(Sprintf("%d sessions, at most %d", b.sessions.size(), kMaxSessions));
  for (size_t i = 0; i < b.sessions.size(); ++i) {
    const TemplateSession& s = b.sessions[i];
    int n = static_cast<int>(i) + 1;
    if (!s.agent.empty() && !IsAgent(s.agent)) return Invalid(Sprintf("session %d: agent %q", n, s.agent));
    if (s.model && (TrimSpace(*s.model).empty() || s.model->size() > 200)) {
      return Invalid(Sprintf("session %d: model %q", n, *s.model));
    }
    if (s.effort && !FormatIn(*s.effort, {"low", "medium", "high", "xhigh", "max"})) {
      return Invalid(Sprintf("session %d: effort %q", n, *s.effort));
    }
    if (s.mode && !FormatIn(*s.mode, {"default", "acceptEdits", "plan", "auto", "bypassPermissions", "dontAsk"})) {
      return Invalid(Sprintf("session %d: mode %q", n, *s.mode));
    }
    if (!ValidUTF8(s.prompt) || RuneCount(s.prompt) > kMaxPromptChars) {
      return Invalid(Sprintf("session %d: prompt longer than %d characters", n, kMaxPromptChars));
    }
    if (s.start != "auto" && s.start != "offer") return Invalid(Sprintf("session %d: start %q", n, s.start));
    if (Error err = validateRole(n, s)) return err;
  }
  return {};
}

Error ValidateTerminals(const Body& b) {
  if (b.terminals.size() > kMaxTerminals) {
    return Invalid(Sprintf("%d terminals, at most %d", b.terminals.size(), kMaxTerminals));
  }
  for (size_t i = 0; i < b.terminals.size(); ++i) {
    const TemplateTerminal& t = b.terminals[i];
    if (!isOneLine(t.name) || t.name.empty() || RuneCount(t.name) > 60) {
      return Invalid(Sprintf("terminal %d: name must be one line of 1-%d characters", i + 1, 60));
    }
    if (t.command.size() > kMaxCommandBytes || !ValidUTF8(t.command) || t.command.find('\0') != std::string::npos) {
      return Invalid(Sprintf("terminal %q: command longer than %d bytes", t.name, kMaxCommandBytes));
    }
    if (auto cwd = RelCwd(t.cwd); !cwd) return Invalid(Sprintf("terminal %q: %v", t.name, cwd.error()));
    if (t.start != "auto" && t.start != "offer") return Invalid(Sprintf("terminal %q: start %q", t.name, t.start));
  }
  return {};
}

Error ValidateLayoutProjectWorktree(const Body& b) {
  const TemplateLayout& l = b.layout;
  if (!FormatIn(l.arrange, {"auto", "single", "split-v", "split-h", "one-plus-two", "grid-2x2"})) {
    return Invalid(Sprintf("layout arrange %q", l.arrange));
  }
  if (l.islandLayout && (l.islandLayout->size() > kMaxLayoutBytes || !nlohmann::json::accept(*l.islandLayout))) {
    return Invalid(Sprintf("layout islandLayout must be JSON of at most %d bytes", kMaxLayoutBytes));
  }
  for (const auto& [key, value] : l.collapsed) {
    if (!FormatIn(key, {"stats.collapsed", "sidebar.endedShown", "detail.endedShown", "detail.open"})) {
      return Invalid(Sprintf("layout collapsed key %q", key));
    }
    if (value.size() > kMaxLayoutBytes) return Invalid(Sprintf("layout collapsed %s longer than %d bytes", key, kMaxLayoutBytes));
  }
  for (const std::string& w : l.widgets) {
    if (!IsWidget(w)) return Invalid(Sprintf("layout widget %q", w));
  }
  if (b.project.binding == "path") {
    if (!b.project.path || !LooksAbsolute(*b.project.path)) return Invalid("project path must be absolute");
  } else if (b.project.binding != "ask") {
    return Invalid(Sprintf("project binding %q", b.project.binding));
  }
  const std::string& pattern = b.worktree.branchPattern;
  if (RuneCount(pattern) > 100 || pattern.find_first_of(std::string_view(" \t\r\n\0~^:?*[\\", 12)) != std::string::npos) {
    return Invalid(Sprintf("worktree branch pattern %q", pattern));
  }
  static const RE2 base_re("^[A-Za-z0-9._/@{}^~-]+$");
  const std::string& base = b.worktree.base;
  if (!RE2::FullMatch(base, base_re) || base.starts_with("-") || base.find("..") != std::string::npos) {
    return Invalid(Sprintf("worktree base %q", base));
  }
  return {};
}

}  // namespace

// ---- shared helpers ----

std::string Shown(std::string_view s, int n) {
  if (RuneCount(s) <= static_cast<size_t>(n)) return std::string(s);
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s.substr(i)).width;
  return std::string(s.substr(0, i)) + "…";
}

bool isOneLine(std::string_view s) { return ValidUTF8(s) && s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

Error Invalid(std::string message) { return Errorf("%w: %s", ErrInvalid, message); }

const std::vector<std::string_view>& AgentIDs() {
  static const std::vector<std::string_view> ids = {"claude", "codex", "copilot", "cursor", "agy", "grok"};
  return ids;
}

bool IsAgent(std::string_view id) {
  const auto& ids = AgentIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// ---- the document ----

std::string Combined(const Body& b) {
  std::string out = b.instructions;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  for (const TemplateRule& r : b.rules) {
    if (!out.empty()) out += "\n\n";
    out += "## " + r.name + "\n\n" + std::string(TrimSpace(r.markdown));
  }
  if (!out.empty()) out += "\n";
  return out;
}

Result<std::string> RelCwd(std::string_view cwd) {
  if (cwd.empty() || cwd == "project") return std::string();
  if (LooksAbsolute(cwd) || cwd.starts_with("~")) return Fail(Errorf("cwd %q must be relative to the project", cwd));
  std::string p(cwd);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string clean = CleanPath(p);
  if (clean == ".." || clean.starts_with("../")) return Fail(Errorf("cwd %q leaves the project", cwd));
  if (clean == ".") return std::string();
  return clean;
}

std::vector<std::string> Widgets(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string w = Trim(n);
    if (IsWidget(w) && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  }
  return out;
}

void Normalize(Body& b) {
  b.name = Trim(b.name);
  b.description = Trim(b.description);
  if (b.color.empty()) b.color = "neutral";
  b.rules.mutable_items();
  for (TemplateRule& r : b.rules) r.name = Trim(r.name);
  b.sessions.mutable_items();
  for (TemplateSession& s : b.sessions) {
    if (s.start.empty()) s.start = "auto";
  }
  b.terminals.mutable_items();
  for (TemplateTerminal& t : b.terminals) {
    t.name = Trim(t.name);
    if (t.start.empty()) t.start = "auto";
    if (TrimSpace(t.cwd).empty() || t.cwd == ".") t.cwd = "project";
    if (t.when) {
      t.when->answer = Trim(t.when->answer);
      t.when->is = Trim(t.when->is);
      if (t.when->answer.empty() && t.when->is.empty()) t.when.reset();
    }
  }
  if (b.layout.arrange.empty()) b.layout.arrange = "auto";
  b.layout.collapsed.mutable_items();
  b.layout.widgets = List<std::string>(Widgets(b.layout.widgets.items()));
  if (b.project.binding.empty()) b.project.binding = "ask";
  if (b.project.binding == "ask") b.project.path.reset();
  if (TrimSpace(b.worktree.branchPattern).empty()) b.worktree.branchPattern = "fenrow/{slug}";
  if (TrimSpace(b.worktree.base).empty()) b.worktree.base = "HEAD";
  NormalizeWorkflow(b.workflow);
  normalizeV3(b);
}

Error Validate(const Body& b) {
  if (b.name.empty() || RuneCount(b.name) > kMaxNameChars) return Invalid(Sprintf("name must be 1-%d characters", kMaxNameChars));
  if (RuneCount(b.description) > 500) return Invalid(Sprintf("description longer than %d characters", 500));
  static const RE2 color_re("^(neutral|group-([1-9]|1[0-2])|#[0-9a-f]{6})$");
  if (!RE2::FullMatch(b.color, color_re)) return Invalid(Sprintf("color %q", b.color));
  for (const std::string* text : {&b.name, &b.description, &b.instructions, &b.brief}) {
    if (!ValidUTF8(*text)) return Invalid("text is not UTF-8");
  }
  if (b.rules.size() > kMaxRules) return Invalid(Sprintf("%d rules, at most %d", b.rules.size(), kMaxRules));
  for (size_t i = 0; i < b.rules.size(); ++i) {
    const TemplateRule& r = b.rules[i];
    if (r.name.empty() || RuneCount(r.name) > kMaxNameChars) {
      return Invalid(Sprintf("rule %d: name must be 1-%d characters", i + 1, kMaxNameChars));
    }
    if (r.markdown.size() > kMaxRuleBytes || !ValidUTF8(r.markdown)) {
      return Invalid(Sprintf("rule %q: at most %d bytes of UTF-8", r.name, kMaxRuleBytes));
    }
  }
  if (size_t n = Combined(b).size(); n > kMaxCombinedRulesBytes) {
    return Invalid(Sprintf("instructions and rules are %d bytes together, at most %d", n, kMaxCombinedRulesBytes));
  }
  if (Error err = ValidateSessions(b)) return err;
  if (Error err = ValidateTerminals(b)) return err;
  if (Error err = ValidateLayoutProjectWorktree(b)) return err;
  if (UsesV3(b)) {
    if (Error err = validateV3(b)) return err;
  }
  if (Error err = validateWhen(b)) return err;
  // The translations' checks belong here once that section is read.
  if (b.workflow) return validateWorkflow(b);
  return {};
}

Error ValidateAuthored(const Body& b) {
  if (b.workflow) {
    for (const TemplateWorkflowStep& s : b.workflow->steps) {
      if (s.unassigned) return stepErr(s, "unassigned is set when a run is prepared, not in a template");
      if (s.assignedRole) return stepErr(s, "assignedRole is set when a run is prepared, not in a template");
    }
  }
  return Validate(b);
}

Result<Parsed> Parse(std::string_view data) {
  if (data.size() > kMaxDocumentBytes) {
    return Fail(Invalid(Sprintf("file is %d bytes, at most %d", data.size(), kMaxDocumentBytes)));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Invalid(Sprintf("not a template file: %s", e.what())));
  }
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return Fail(Invalid(Sprintf("not a template file: %s", "the value is not a JSON object")));
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_string() || format->get<std::string>() != kFormatName) {
    return Fail(Invalid(Sprintf("not a %s file", kFormatName)));
  }
  auto vit = doc.find("v");
  nlohmann::json v = vit == doc.end() ? nlohmann::json() : *vit;
  double vd = v.is_number() ? v.get<double>() : 0;
  if (!v.is_number() || !std::isfinite(vd) || vd < 1 || std::floor(vd) != vd) {
    return Fail(Invalid(Sprintf("format version %s", VersionShown(v))));
  }
  if (vd >= 4) {
    return Fail(Errorf("%w (format version %s; this one reads %d)", ErrNewer, VersionShown(v), kFormatVersion));
  }
  int64_t version = static_cast<int64_t>(vd);
  auto body = json::FromJson<Body>(data);
  if (!body) return Fail(Invalid(Sprintf("%v", body.error())));
  std::set<std::string> unknown;
  WalkKeys(doc, KnownKeys(), "", unknown);
  if (version < 2 && body->workflow) return Fail(Invalid(Sprintf("a workflow section needs format version %d", 2)));
  if (version < 3 && UsesV3(*body)) {
    return Fail(Invalid(Sprintf("a catalog, guide, brief or session without an agent needs format version %d", 3)));
  }
  Normalize(*body);
  if (Error err = ValidateAuthored(*body)) return Fail(err);
  return Parsed{std::move(*body), std::vector<std::string>(unknown.begin(), unknown.end())};
}

}  // namespace keplo::templates
