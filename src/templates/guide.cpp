#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/text.h"
#include "templates/internal.h"

namespace keplo::templates {

const std::string_view kUnanswered = "not chosen — pick what fits this project and state your choice in the plan";

namespace {

constexpr int kMaxQuestions = 24;
constexpr int kMaxPages = 8;
constexpr size_t kMaxBriefBytes = 16384;
constexpr size_t kMaxCombinedBytes = 65536;

constexpr std::string_view kAgentVarNames[] = {"agent.name", "agent.instructionsFile", "agent.mcpRegister"};

bool GuideIsAgentVar(std::string_view name) {
  return std::find(std::begin(kAgentVarNames), std::end(kAgentVarNames), name) != std::end(kAgentVarNames);
}

bool GuideIsBuiltin(std::string_view name) { return name == "project" || name == "fenrow" || GuideIsAgentVar(name); }

const RE2& GuideNamePattern() {
  static const RE2 re("^[a-z][a-z0-9_]*$");
  return re;
}

const RE2& GuideAgentPattern() {
  static const RE2 re(R"(\{\{\s*agent\.([A-Za-z0-9_]*)\s*\}\})");
  return re;
}

struct GuideAgentTexts {
  std::string_view file;
  std::string_view mcp;
};

const std::map<std::string_view, GuideAgentTexts>& GuideAgentTable() {
  static const std::map<std::string_view, GuideAgentTexts> table = {
      {"claude", {"CLAUDE.md", "run `claude mcp add <name> -- <command>`, then check it with `claude mcp list`"}},
      {"codex", {"AGENTS.md", "run `codex mcp add <name> -- <command>`, then check it with `codex mcp list`"}},
      {"copilot", {"AGENTS.md", "run `copilot mcp add <name> -- <command>`, then check it with `copilot mcp list`"}},
      {"cursor",
       {"AGENTS.md",
        "add it to `.cursor/mcp.json` as `{\"mcpServers\": {\"<name>\": {\"command\": \"<program>\", \"args\": "
        "[\"<argument>\"]}}}`, approve it with `cursor-agent mcp enable <name>`, then check it with `cursor-agent "
        "mcp list`"}},
      {"agy", {"AGENTS.md", "run `agy mcp add <name> -- <command>`, then check it with `agy mcp list`"}},
      {"grok", {"AGENTS.md", "run `grok mcp add <name> -- <command>`, then check it with `grok mcp list`"}},
  };
  return table;
}

bool GuideWorkflowHasAgentRole(const std::optional<TemplateWorkflow>& workflow) {
  if (!workflow) return false;
  return std::any_of(workflow->steps.begin(), workflow->steps.end(),
                     [](const TemplateWorkflowStep& s) { return s.agentRole.has_value(); });
}

bool GuideHasOptions(std::string_view kind) { return kind == "choice" || kind == "multi" || kind == "palette"; }

bool GuideIsOptionValue(const TemplateQuestion& q, std::string_view v) {
  return std::any_of(q.options.begin(), q.options.end(), [&](const TemplateOption& o) { return o.value == v; });
}

Error GuideValidateOptions(const TemplateQuestion& q) {
  static const RE2 value_re("^[a-z0-9-]{1,40}$");
  static const RE2 color_re("^#[0-9a-f]{6}$");
  std::set<std::string, std::less<>> seen;
  for (const TemplateOption& o : q.options) {
    if (!RE2::FullMatch(o.value, value_re) || seen.contains(o.value)) {
      return Invalid(Sprintf("question %s: option value %q", q.id, Shown(o.value)));
    }
    seen.insert(o.value);
    if (!isOneLine(o.label) || o.label.empty() || RuneCount(o.label) > 80) {
      return Invalid(Sprintf("question %s: option %s needs a one-line label of at most %d characters", q.id, o.value, 80));
    }
    if (!isOneLine(o.hint) || RuneCount(o.hint) > 160) {
      return Invalid(Sprintf("question %s: option %s hint must be one line of at most %d characters", q.id, o.value, 160));
    }
    if (q.kind == "palette") {
      if (o.colors.size() < 3 || o.colors.size() > 6) {
        return Invalid(Sprintf("question %s: palette %s needs %d-%d colors", q.id, o.value, 3, 6));
      }
      for (const std::string& c : o.colors) {
        if (!RE2::FullMatch(c, color_re)) {
          return Invalid(Sprintf("question %s: palette %s color %q is not #rrggbb", q.id, o.value, Shown(c, 12)));
        }
      }
    } else if (!o.colors.empty()) {
      return Invalid(Sprintf("question %s: option %s has colors, only a palette may", q.id, o.value));
    }
  }
  return {};
}

Error GuideValidateDefault(const TemplateQuestion& q) {
  const auto& d = q.default_.items();
  if (q.kind == "text") {
    if (d.size() > 1 || (d.size() == 1 && (!ValidUTF8(d[0]) || RuneCount(d[0]) > 2000))) {
      return Invalid(Sprintf("question %s: the default is one text of at most %d characters", q.id, 2000));
    }
    return {};
  }
  if (q.kind == "ticket") {
    if (!d.empty()) return Invalid(Sprintf("question %s: a ticket question has no default", q.id));
    return {};
  }
  if (q.kind == "toggle") {
    if (d.size() > 1 || (d.size() == 1 && d[0] != "yes" && d[0] != "no")) {
      return Invalid(Sprintf("question %s: the default of a toggle is yes or no", q.id));
    }
    return {};
  }
  if ((q.kind == "choice" || q.kind == "palette") && d.size() > 1) {
    return Invalid(Sprintf("question %s: one default at most", q.id));
  }
  for (const std::string& entry : d) {
    if (!GuideIsOptionValue(q, entry)) return Invalid(Sprintf("question %s: default %q is not an option", q.id, Shown(entry)));
  }
  return {};
}

Error GuideValidateQuestion(const TemplateQuestion& q) {
  if (!RE2::FullMatch(q.id, GuideNamePattern()) || q.id.size() > 40) return Invalid(Sprintf("question id %q", Shown(q.id)));
  if (GuideIsBuiltin(q.id)) return Invalid(Sprintf("question %s: the id is a builtin variable", q.id));
  if (!isOneLine(q.label) || q.label.empty() || RuneCount(q.label) > 120) {
    return Invalid(Sprintf("question %s: label must be one line of 1-%d characters", q.id, 120));
  }
  if (!ValidUTF8(q.help) || RuneCount(q.help) > 300) {
    return Invalid(Sprintf("question %s: help longer than %d characters", q.id, 300));
  }
  if (q.page < 1 || q.page > kMaxPages) return Invalid(Sprintf("question %s: page %d, must be 1-%d", q.id, q.page, kMaxPages));
  if (q.kind == "text" || q.kind == "ticket" || q.kind == "toggle") {
    if (!q.options.empty()) return Invalid(Sprintf("question %s: a %s question has no options", q.id, q.kind));
    if (q.allowCustom) return Invalid(Sprintf("question %s: a %s question has no custom answer", q.id, q.kind));
  } else if (GuideHasOptions(q.kind)) {
    if (q.options.size() < 2 || q.options.size() > 16) {
      return Invalid(Sprintf("question %s: %d options, must be %d-%d", q.id, q.options.size(), 2, 16));
    }
    if (q.kind == "multi" && q.allowCustom) return Invalid(Sprintf("question %s: a multi question has no custom answer", q.id));
    if (Error err = GuideValidateOptions(q)) return err;
  } else {
    return Invalid(Sprintf("question %s: kind %q", q.id, q.kind));
  }
  return GuideValidateDefault(q);
}

// Checks the placeholders of a brief or prompt and records the names used.
Error GuideCheckPlaceholders(std::string_view label, std::string_view text, const Body& b,
                             std::set<std::string, std::less<>>& used) {
  auto names = Placeholders(text);
  if (!names) return Invalid(Sprintf("%s: %v", label, names.error()));
  for (const std::string& name : *names) {
    bool known = GuideIsBuiltin(name) ||
                 std::any_of(b.guide.begin(), b.guide.end(), [&](const TemplateQuestion& q) { return q.id == name; });
    if (!known) return Invalid(Sprintf("%s: unknown placeholder {{%s}}", label, name));
    used.insert(name);
  }
  return {};
}

}  // namespace

bool UsesV3(const Body& b) {
  if (!CatalogIsZero(b.catalog) || !b.guide.empty() || !b.brief.empty()) return true;
  for (const TemplateSession& s : b.sessions) {
    if (s.agent.empty()) return true;
  }
  return GuideWorkflowHasAgentRole(b.workflow);
}

Result<std::vector<segment>> parseText(std::string_view text) {
  std::vector<segment> out;
  std::string pending;
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 4) == "{{{{") {
      pending += "{{";
      i += 4;
      continue;
    }
    if (text.substr(i, 2) == "{{") {
      size_t close = text.find("}}", i + 2);
      if (close == std::string_view::npos) return Fail(Error::New("{{ without }}"));
      std::string name(TrimSpace(text.substr(i + 2, close - i - 2)));
      if (!RE2::FullMatch(name, GuideNamePattern()) && !GuideIsAgentVar(name)) {
        return Fail(Errorf("placeholder %q is not a name", Shown(name)));
      }
      if (!pending.empty()) out.push_back({std::move(pending), ""});
      pending.clear();
      out.push_back({"", std::move(name)});
      i = close + 2;
      continue;
    }
    pending += text[i];
    ++i;
  }
  if (!pending.empty()) out.push_back({std::move(pending), ""});
  return out;
}

Result<std::vector<std::string>> Placeholders(std::string_view text) {
  auto segs = parseText(text);
  if (!segs) return Fail(segs.error());
  std::vector<std::string> names;
  for (const segment& s : *segs) {
    if (!s.name.empty() && std::find(names.begin(), names.end(), s.name) == names.end()) names.push_back(s.name);
  }
  return names;
}

std::map<std::string, std::string, std::less<>> AgentVars(std::string_view agent, std::string_view displayName) {
  std::map<std::string, std::string, std::less<>> vars;
  const auto& table = GuideAgentTable();
  auto it = table.find(agent);
  bool known = it != table.end();
  vars["agent.name"] = known && !TrimSpace(displayName).empty() ? std::string(displayName) : "the agent";
  vars["agent.instructionsFile"] = known ? std::string(it->second.file) : "the agent's instructions file";
  vars["agent.mcpRegister"] =
      known ? std::string(it->second.mcp)
            : "register it with the agent's own MCP command or configuration file, then check that the agent lists it";
  return vars;
}

Error checkAgentVars(std::string_view label, std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&input, GuideAgentPattern(), &name)) {
    if (!GuideIsAgentVar("agent." + name)) return Invalid(Sprintf("%s: unknown placeholder {{agent.%s}}", label, name));
  }
  return {};
}

void normalizeV3(Body& b) {
  normalizeCatalog(b.catalog);
  b.guide.mutable_items();
  for (TemplateQuestion& q : b.guide) {
    q.id = Trim(q.id);
    q.label = Trim(q.label);
    q.help = Trim(q.help);
    if (q.page == 0) q.page = 1;
    q.options.mutable_items();
    for (TemplateOption& o : q.options) {
      o.label = Trim(o.label);
      o.hint = Trim(o.hint);
      for (std::string& c : o.colors) c = ToLower(Trim(c));
    }
    q.default_.mutable_items();
  }
}

Error validateGuide(const List<TemplateQuestion>& guide) {
  if (guide.size() > kMaxQuestions) return Invalid(Sprintf("%d questions, at most %d", guide.size(), kMaxQuestions));
  std::set<std::string, std::less<>> ids;
  int64_t last_page = 0;
  std::set<int64_t> pages;
  for (const TemplateQuestion& q : guide) {
    if (Error err = GuideValidateQuestion(q)) return err;
    if (!ids.insert(q.id).second) return Invalid(Sprintf("duplicate question %s", q.id));
    pages.insert(q.page);
    last_page = std::max(last_page, q.page);
  }
  for (int64_t p = 1; p <= last_page; ++p) {
    if (!pages.contains(p)) return Invalid(Sprintf("the guide skips page %d", p));
  }
  return {};
}

Error validateV3(const Body& b) {
  if (Error err = validateCatalog(b.catalog)) return err;
  if (b.brief.size() > kMaxBriefBytes || !ValidUTF8(b.brief)) {
    return Invalid(Sprintf("brief at most %d bytes of UTF-8", kMaxBriefBytes));
  }
  size_t total = Combined(b).size() + b.brief.size();
  if (total > kMaxCombinedBytes) {
    return Invalid(Sprintf("instructions, rules and brief are %d bytes together, at most %d", total, kMaxCombinedBytes));
  }
  if (Error err = validateGuide(b.guide)) return err;
  std::set<std::string, std::less<>> used;
  if (Error err = GuideCheckPlaceholders("brief", b.brief, b, used)) return err;
  if (Error err = checkAgentVars("instructions", b.instructions)) return err;
  for (const TemplateRule& r : b.rules) {
    if (Error err = checkAgentVars("rule " + r.name, r.markdown)) return err;
  }
  for (size_t i = 0; i < b.sessions.size(); ++i) {
    if (Error err = GuideCheckPlaceholders(Sprintf("session %d prompt", i + 1), b.sessions[i].prompt, b, used)) return err;
  }
  for (const TemplateQuestion& q : b.guide) {
    if (!used.contains(q.id)) return Invalid(Sprintf("unused question %s", q.id));
  }
  return {};
}

}  // namespace keplo::templates
