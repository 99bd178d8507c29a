// The gallery's calls: summaries, category counts, moving a template between
// the user's and the team's lists, the rendered preview, ticket answers, and
// the new project folder of an applied template.
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/pageerr/errors.h"
#include "core/templatestore/service.h"

namespace keplo::core::templatestore {

namespace tpl = keplo::templates;

namespace {

bool catalogPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The summary's language texts: each language without its question texts.
contract::Map<std::string, contract::RawJson> summaryI18n(const contract::Map<std::string, contract::RawJson>& in) {
  auto out = contract::Map<std::string, contract::RawJson>::Empty();
  for (const auto& [lang, raw] : in) {
    auto obj = json::FromJson<contract::Map<std::string, contract::RawJson>>(raw.text());
    if (!obj.has_value()) {
      out[lang] = raw;
      continue;
    }
    if (obj->find("questions") != obj->end()) (*obj)["questions"] = *contract::RawJson::Make("{}");
    out[lang] = *contract::RawJson::Make(json::ToJson(*obj));
  }
  return out;
}

}  // namespace

std::string agentDisplayName(std::string_view agent) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"claude", "Claude Code"}, {"codex", "Codex"},       {"copilot", "Copilot CLI"},
      {"cursor", "Cursor CLI"},  {"agy", "Antigravity"}, {"grok", "Grok Build"}};
  auto it = names.find(agent);
  return it == names.end() ? std::string(agent) : it->second;
}

int answeredCount(const tpl::Answers& answers, const tpl::Body& b) {
  int n = 0;
  for (const tpl::TemplateQuestion& q : b.guide) {
    auto it = answers.find(q.id);
    if (it == answers.end()) continue;
    for (const std::string& a : it->second) {
      if (!TrimSpace(a).empty()) {
        ++n;
        break;
      }
    }
  }
  return n;
}

Result<std::vector<contract::TemplateSummary>> Service::ListTemplateSummaries(const Context& ctx) {
  auto entries = templateEntries(ctx);
  if (!entries) return Fail(entries.error());
  std::vector<contract::TemplateSummary> out;
  for (const templateEntry& e : *entries) {
    contract::FenrowTemplate v = templateView(e.id, e.source, e.row, e.body);
    decorate(ctx, v);
    contract::TemplateSummary s;
    s.id = v.id;
    s.source = v.source;
    s.scope = v.scope;
    s.name = v.name;
    s.description = v.description;
    s.color = v.color;
    s.catalog = v.catalog;
    s.questions = static_cast<int64_t>(e.body.guide.size());
    s.agents = contract::List<std::string>::Empty();
    for (const tpl::TemplateSession& ss : e.body.sessions) {
      if (ss.agent.empty()) continue;
      if (std::find(s.agents.begin(), s.agents.end(), ss.agent) == s.agents.end()) s.agents.push_back(ss.agent);
    }
    s.terminals = static_cast<int64_t>(e.body.terminals.size());
    s.hasWorkflow = e.body.workflow.has_value();
    s.usedAt = v.usedAt;
    s.teamShared = v.teamShared;
    s.teamAuthor = v.teamAuthor;
    s.teamEditable = v.teamEditable;
    s.i18n = summaryI18n(v.i18n);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<contract::TemplateCategoryView>> Service::ListTemplateCategories(const Context& ctx) {
  auto sums = ListTemplateSummaries(ctx);
  if (!sums) return Fail(sums.error());
  std::map<std::string, int64_t, std::less<>> cats, subs;
  int64_t mine = 0, team = 0;
  for (const contract::TemplateSummary& s : *sums) {
    if (!s.catalog.category.empty()) ++cats[s.catalog.category];
    if (!s.catalog.subcategory.empty()) ++subs[s.catalog.subcategory];
    if (s.source == "featured") continue;
    if (s.scope == "team") {
      ++team;
    } else {
      ++mine;
    }
  }
  std::vector<contract::TemplateCategoryView> out;
  for (const tpl::Category& c : tpl::Categories()) {
    contract::TemplateCategoryView v{std::string(c.id), std::string(c.label), std::string(c.description),
                                     std::string(c.parent), 0};
    const auto& counts = c.parent.empty() ? cats : subs;
    if (auto it = counts.find(c.id); it != counts.end()) v.count = it->second;
    out.push_back(std::move(v));
  }
  out.push_back({"mine", "My templates", "Templates you saved or imported.", "", mine});
  out.push_back({"team", "Team templates", "Templates kept for your team.", "", team});
  return out;
}

Error Service::SetTemplateScope(const Context& ctx, std::string_view id, std::string_view scope) {
  if (catalogPrefix(id, "featured:")) return apiError("conflict", "featured templates are not moved");
  if (scope != "user" && scope != "team") return apiError("invalid_argument", Sprintf("template scope %q", scope));
  if (!storedID(id)) return apiError("not_found", Sprintf("template %q", id));
  auto row = n_.st->Templates.Get(ctx, id);
  if (!row) return mapErr(row.error());
  if (scope == "user" && row->Source == "team") {
    return apiError("conflict", "a team template stays in Team templates; duplicate it to My templates instead");
  }
  // Not in a team: moving to the user's list unshares nothing.
  if (Error e = n_.st->Templates.SetScope(ctx, id, scope)) return mapErr(e);
  logf("core: template %s moved to %s", id, scope);
  return {};
}

Result<contract::TemplateRendered> Service::RenderTemplate(const Context& ctx, std::string_view id,
                                                           const tpl::Answers& answers, std::string_view name,
                                                           std::string_view agent) {
  auto v = GetTemplate(ctx, id);
  if (!v) return Fail(v.error());
  if (!agent.empty() && !tpl::IsAgent(agent)) return Fail(apiError("invalid_argument", Sprintf("agent %q", agent)));
  tpl::Body b = bodyOf(*v);
  std::string trimmed(TrimSpace(name));
  auto r = renderTemplate(ctx, answers, trimmed, trimmed, agent, b);
  if (!r) return Fail(r.error());
  return contract::TemplateRendered{r->instructions, r->brief, r->prompts.empty() ? std::string() : r->prompts[0]};
}

Result<tpl::Rendered> Service::renderTemplate(const Context& ctx, const tpl::Answers& answers,
                                              std::string_view project, std::string_view fenrow,
                                              std::string_view agent, const tpl::Body& b) {
  tpl::Variables vars = tpl::AgentVars(agent, agentDisplayName(agent));
  vars["project"] = std::string(project);
  vars["fenrow"] = std::string(fenrow);
  tpl::Answers resolved = resolveTicketAnswers(ctx, answers, b);
  auto r = tpl::Render(resolved, vars, b);
  if (!r) return Fail(templateErr(r.error()));
  return std::move(*r);
}

tpl::Answers Service::resolveTicketAnswers(const Context& ctx, const tpl::Answers& answers, const tpl::Body& b) {
  std::optional<tpl::Answers> copy;
  for (const tpl::TemplateQuestion& q : b.guide) {
    if (q.kind != "ticket") continue;
    const tpl::Answers& cur = copy ? *copy : answers;
    auto it = cur.find(q.id);
    if (it == cur.end() || it->second.empty() || TrimSpace(it->second[0]).empty()) continue;
    std::string text = ticketText(ctx, TrimSpace(it->second[0]));
    if (text == it->second[0]) continue;
    if (!copy) copy = answers;
    (*copy)[q.id] = {text};
  }
  return copy ? std::move(*copy) : answers;
}

std::string Service::ticketText(const Context& ctx, std::string_view ref) {
  if (!n_.ticketText) return std::string(ref);
  auto text = n_.ticketText(ctx, ref);
  return text.has_value() ? *text : std::string(ref);
}

bool absolutePath(std::string_view p) {
  if (catalogPrefix(p, "/") || catalogPrefix(p, "\\\\")) return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

Result<std::string> checkNewProject(std::string_view parent, std::string_view name) {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9 ._-]{0,79}$");
  if (!RE2::FullMatch(name, re) || name.back() == '.' || name.back() == ' ') {
    return Fail(apiError("invalid_argument",
                         "the project folder name must be 1-80 letters, digits, spaces, dots, dashes or underscores, "
                         "starting with a letter or digit"));
  }
  if (!absolutePath(parent)) return Fail(apiError("invalid_argument", "the parent folder must be an absolute path"));
  auto st = Stat(parent);
  if (!st || !st->IsDir()) {
    return Fail(apiError("invalid_argument", Sprintf("the parent folder %s does not exist", path::Base(parent))));
  }
  return path::Join(parent, name);
}

Error Service::createProjectFolder(const Context& ctx, const std::string& folder, bool git_init) {
  auto entries = ReadDir(folder);
  if ((!entries && !IsNotExist(entries.error())) || (entries && !entries->empty())) {
    return apiError("conflict", "folder exists and is not empty");
  }
  if (auto made = MkdirAll(folder, 0755); !made) {
    return apiError("invalid_argument", Sprintf("cannot create the project folder: %v", made.error()), made.error());
  }
  logf("core: template project folder created (git init %t)", git_init);
  if (git_init) {
    Error e = git().InitRepo(ctx, folder, [this](const std::string& line) { logf("%s", line); });
    if (e) return apiError("unavailable", Sprintf("git init failed: %v", e), e);
  }
  return {};
}

Error withFolderNote(const Error& err, std::string_view folder) {
  if (!err || folder.empty()) return err;
  Error mapped = mapErr(err);
  std::string code = errCode(mapped);
  std::string msg = mapped.message();
  if (catalogPrefix(msg, code + ": ")) msg = msg.substr(code.size() + 2);
  return apiError(code, Sprintf("%s (project folder created at %s)", msg, folder), err);
}

tpl::Git Service::git() const {
  tpl::Git g;
  if (n_.env) g.env = n_.env();
  if (n_.gitProgram) {
    if (std::string p = n_.gitProgram(); !p.empty()) g.program = p;
  }
  return g;
}

}  // namespace keplo::core::templatestore
