// Applying a template: every check first, then the folder, worktree,
// project, fenrow, instructions, layout state, sessions, terminals and
// offers; later failures become entries of the answer's `failed`.
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/pageerr/errors.h"
#include "core/templatestore/service.h"
#include "json/codec.h"
#include "worktrees/resolve.h"

namespace keplo::core::templatestore {

namespace tpl = keplo::templates;

namespace {

constexpr size_t kMaxInstructions = 65536;
constexpr size_t kMaxPromptRunes = 2000000;

std::string resolvedPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) return buf;
  return path::Clean(p);
}

// The relative path from root to dir ("." for the same folder, ".." first
// when dir is not below root), lexically.
std::string relPath(const std::string& root, const std::string& dir) {
  std::string r = path::Clean(root), d = path::Clean(dir);
  if (r == d) return ".";
  std::string prefix = r == "/" ? r : r + "/";
  if (d.rfind(prefix, 0) == 0) return d.substr(prefix.size());
  return "..";
}

template <class To, class From>
To convert(const From& v) {
  To out{};
  if (auto d = json::FromJson<To>(json::ToJson(v)); d.has_value()) out = std::move(*d);
  return out;
}

}  // namespace

contract::TemplateFailure failure(std::string_view label, const Error& err) {
  std::string text = mapErr(err).message();
  contract::TemplateFailure f;
  f.label = std::string(label);
  size_t k = text.find(": ");
  if (k == std::string::npos) {
    f.code = "internal";
    f.detail = text;
  } else {
    f.code = text.substr(0, k);
    f.detail = text.substr(k + 2);
  }
  return f;
}

std::string joinInstructions(std::string_view instructions, std::string_view brief) {
  std::string_view b = TrimSpace(brief);
  if (b.empty()) return std::string(instructions);
  if (TrimSpace(instructions).empty()) return std::string(b) + "\n";
  std::string_view in = instructions;
  while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.remove_suffix(1);
  return std::string(in) + "\n\n" + std::string(b) + "\n";
}

std::string sessionLabel(const tpl::TemplateSession& s) {
  static const std::map<std::string, std::string, std::less<>> agentsLabel = {
      {"claude", "Claude Code"}, {"codex", "Codex"},       {"copilot", "Copilot CLI"},
      {"cursor", "Cursor CLI"},  {"agy", "Antigravity"}, {"grok", "Grok Build"}};
  static const std::map<std::string, std::string, std::less<>> modeLabel = {{"acceptEdits", "accept edits"},
                                                                            {"plan", "plan"},
                                                                            {"auto", "auto"},
                                                                            {"bypassPermissions", "bypass permissions"},
                                                                            {"dontAsk", "don't ask"}};
  auto a = agentsLabel.find(s.agent);
  std::string label = a == agentsLabel.end() ? s.agent : a->second;
  if (s.mode.has_value()) {
    if (auto m = modeLabel.find(*s.mode); m != modeLabel.end()) label += " (" + m->second + ")";
  }
  return label;
}

std::optional<store::Project> Service::mainProject(const Context& ctx, const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> ids(counts.begin(), counts.end());
  std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (const auto& [id, n] : ids) {
    auto p = n_.st->Projects.Get(ctx, id);
    if (p.has_value() && absolutePath(p->Path)) return *p;
  }
  return std::nullopt;
}

Result<contract::SessionView> Service::startTemplateSession(const Context& ctx, std::string_view fenrow_id,
                                                            std::string_view project_id,
                                                            const tpl::TemplateSession& s) {
  contract::StartSessionRequest req;
  req.agent = s.agent;
  req.projectId = std::string(project_id);
  req.fenrowId = std::string(fenrow_id);
  req.model = s.model;
  req.controls.effort = s.effort;
  req.controls.permissionMode = s.mode;
  if (s.ultracode) req.controls.ultracode = true;
  return n_.startSession(ctx, s.prompt, req);
}

Result<contract::TerminalView> Service::openTemplateTerminal(std::string_view fenrow_id, std::string_view project_id,
                                                             const tpl::TemplateTerminal& t) {
  auto rel = tpl::RelCwd(t.cwd);
  if (!rel) return Fail(apiError("invalid_argument", rel.error().message(), rel.error()));
  return n_.openTerminal(project_id, fenrow_id, t.name, *rel, t.command);
}

Result<std::string> Service::templateWorktreeDir(const Context& ctx, const std::string& root, std::string_view slug) {
  std::string repo = root;
  if (auto link = worktrees::Resolve(root); link.has_value() && !link->MainRepo.empty()) repo = link->MainRepo;
  auto gitDir = Lstat(path::Join(repo, ".git"));
  if (!gitDir || !gitDir->IsDir()) return tpl::WorktreePath(root, slug);
  if (n_.exclude) {
    if (Error e = n_.exclude(ctx, repo)) logf("templates: exclude %s: %v", "/_wt/", mapErr(e));
  }
  return tpl::ProjectWorktreePath(repo, slug);
}

Result<Service::worktreeMade> Service::templateWorktree(const Context& ctx, const std::string& project,
                                                        std::string_view fenrow_name,
                                                        const std::optional<std::string>& branch,
                                                        const tpl::TemplateWorktree& w) {
  tpl::Git g = git();
  auto root = g.RepoRoot(ctx, project);
  if (!root) return Fail(apiError("invalid_argument", Sprintf("a worktree needs a git repository: %s", project)));
  std::string br = tpl::Branch(w.branchPattern, fenrow_name);
  if (branch.has_value() && !TrimSpace(*branch).empty()) br = std::string(TrimSpace(*branch));
  auto dir = templateWorktreeDir(ctx, *root, tpl::Slug(fenrow_name));
  if (!dir) return Fail(apiError("invalid_argument", Sprintf("worktree: %v", dir.error())));
  if (Error e = g.AddWorktree(ctx, *root, *dir, br, w.base)) {
    return Fail(apiError("invalid_argument", Sprintf("worktree: %v", e.message())));
  }
  logf("core: template worktree created (branch %s)", br);
  std::string rel = relPath(resolvedPath(*root), resolvedPath(project));
  if (rel != "." && rel.rfind("..", 0) != 0) {
    std::string sub = path::Join(*dir, rel);
    if (auto st = Stat(sub); st && st->IsDir()) return worktreeMade{sub, br};
  }
  return worktreeMade{*dir, br};
}

Result<contract::TemplateApplied> Service::ApplyTemplate(const Context& ctx, std::string_view id,
                                                         const contract::ApplyParams& p) {
  // 1-3: the template, the picks, the agents.
  auto view = GetTemplate(ctx, id);
  if (!view) return Fail(view.error());
  tpl::Body body = bodyOf(*view);
  std::vector<contract::SessionPick> picks(p.sessions.begin(), p.sessions.end());
  auto picked = applySessionPicks(std::vector<tpl::TemplateSession>(body.sessions.begin(), body.sessions.end()), picks);
  if (!picked) return Fail(picked.error());
  const std::string chosen = p.agent.value_or("");
  auto resolved = n_.agents->resolveSessionAgents(*picked, chosen);
  if (!resolved) return Fail(resolved.error());
  body.sessions = tpl::List<tpl::TemplateSession>(resolved->sessions);

  // 4: name and colour.
  std::string name(TrimSpace(p.name));
  if (name.empty()) name = body.name;
  std::string color = p.color.has_value() ? *p.color : body.color;
  static const RE2 colorRe("^(neutral|group-([1-9]|1[0-2])|#[0-9a-f]{6})$");
  if (!RE2::FullMatch(color, colorRe)) return Fail(apiError("invalid_argument", Sprintf("color %q", color)));

  // 5: the project folder.
  std::string folder;
  const bool isNew = p.newProject.has_value();
  if (isNew) {
    auto f = checkNewProject(p.newProject->parent, p.newProject->name);
    if (!f) return Fail(f.error());
    folder = *f;
  } else if (p.projectPath.has_value() && !TrimSpace(*p.projectPath).empty()) {
    folder = std::string(TrimSpace(*p.projectPath));
  } else if (body.project.binding == "path" && body.project.path.has_value() && !body.project.path->empty()) {
    folder = *body.project.path;
  } else {
    return Fail(apiError("invalid_argument", "the template needs a project folder"));
  }
  if (!isNew) {
    if (!absolutePath(folder)) return Fail(apiError("invalid_argument", "project path must be absolute"));
    auto st = Stat(folder);
    if (!st || !st->IsDir()) return Fail(apiError("invalid_argument", Sprintf("%s is not a folder", folder)));
  }

  // 6-8: rendering and the size limits.
  tpl::Answers answers;
  for (const auto& [q, list] : p.answers) answers[q] = std::vector<std::string>(list.begin(), list.end());
  auto rendered = renderTemplate(ctx, answers, path::Base(folder), name, chosen, body);
  if (!rendered) return Fail(rendered.error());
  std::string instructions = p.instructions.value_or(rendered->instructions);
  std::string brief = p.brief.value_or(rendered->brief);
  std::string joined = joinInstructions(instructions, brief);
  if (joined.size() > kMaxInstructions) {
    return Fail(apiError("invalid_argument",
                         Sprintf("instructions and brief are longer than %d bytes", static_cast<int>(kMaxInstructions))));
  }
  if (p.prompt.has_value() && RuneCount(*p.prompt) > kMaxPromptRunes) {
    return Fail(apiError("invalid_argument",
                         Sprintf("the first prompt is longer than %d characters", static_cast<int>(kMaxPromptRunes))));
  }

  // 9: a new folder.
  const std::string created = isNew ? folder : std::string();
  if (isNew) {
    if (Error e = createProjectFolder(ctx, folder, p.newProject->gitInit)) return Fail(e);
  }

  // 10: the worktree.
  contract::TemplateApplied out;
  out.sessions = contract::List<contract::SessionView>::Empty();
  out.terminals = contract::List<contract::TerminalView>::Empty();
  out.offers = contract::List<contract::TemplateOffer>::Empty();
  out.failed = contract::List<contract::TemplateFailure>::Empty();
  const bool wantWorktree = p.worktree.value_or(body.worktree.create);
  if (wantWorktree) {
    auto wt = templateWorktree(ctx, folder, name, p.branch, body.worktree);
    if (!wt) return Fail(withFolderNote(wt.error(), created));
    folder = wt->folder;
    out.worktree = wt->folder;
    out.branch = wt->branch;
  }

  // 11-12: project and fenrow.
  auto project = n_.addProject(folder);
  if (!project) return Fail(withFolderNote(project.error(), created));
  auto fenrow = n_.createFenrow(name, color);
  if (!fenrow) return Fail(withFolderNote(fenrow.error(), created));
  const std::string fenrowID = fenrow->id;
  out.fenrow = *fenrow;
  out.projectId = project->id;

  // 13: instructions.
  if (!TrimSpace(joined).empty()) {
    Error e = n_.setInstructions ? n_.setInstructions(fenrowID, joined)
                                 : apiError("not_implemented", "fenrow instructions are not implemented");
    if (e) out.failed.push_back(failure("Fenrow instructions", e));
  }

  // 14: the layout's remembered state.
  const std::string scope = "fenrow:" + fenrowID;
  for (const auto& [key, value] : body.layout.collapsed) {
    if (Error e = n_.setUIState(scope, key, value)) logf("core: template %s: UI state %s: %v", id, key, e);
  }
  if (body.layout.islandLayout.has_value() && !body.layout.islandLayout->empty()) {
    if (Error e = n_.setUIState(scope, "detail.layout", *body.layout.islandLayout)) {
      logf("core: template %s: UI state detail.layout: %v", id, e);
    }
  }

  // 15: sessions, indexed over all of them.
  for (size_t i = 0; i < resolved->sessions.size(); ++i) {
    if (resolved->skip[i]) continue;
    tpl::TemplateSession s = resolved->sessions[i];
    s.prompt = i < rendered->prompts.size() ? rendered->prompts[i] : std::string();
    if (i == 0 && p.prompt.has_value()) s.prompt = *p.prompt;
    if (s.start == "offer") {
      contract::TemplateOffer o;
      o.id = Sprintf("session-%d", static_cast<int>(i));
      o.kind = "session";
      o.label = "Start " + sessionLabel(s);
      o.projectId = project->id;
      o.session = convert<contract::TemplateSession>(s);
      out.offers.push_back(std::move(o));
      continue;
    }
    auto v = startTemplateSession(ctx, fenrowID, project->id, s);
    if (v) {
      out.sessions.push_back(std::move(*v));
    } else {
      out.failed.push_back(failure(sessionLabel(s), v.error()));
    }
  }

  // 16: terminals whose condition holds, indexed in that list.
  std::vector<tpl::TemplateTerminal> terms = tpl::TerminalsFor(answers, body);
  for (size_t i = 0; i < terms.size(); ++i) {
    tpl::TemplateTerminal t = terms[i];
    t.when.reset();
    if (t.start == "offer") {
      contract::TemplateOffer o;
      o.id = Sprintf("terminal-%d", static_cast<int>(i));
      o.kind = "terminal";
      o.label = "Open terminal: " + t.name;
      o.projectId = project->id;
      o.terminal = convert<contract::TemplateTerminal>(t);
      out.offers.push_back(std::move(o));
      continue;
    }
    auto v = openTemplateTerminal(fenrowID, project->id, t);
    if (v) {
      out.terminals.push_back(std::move(*v));
    } else {
      out.failed.push_back(failure("Terminal " + t.name, v.error()));
    }
  }

  // 17: the build-and-check offer.
  if (auto o = buildChecksOffer(ctx, p.buildWithChecks, project->id, chosen, body); o.has_value()) {
    out.offers.push_back(std::move(*o));
  }

  // 18: usage.
  if (Error e = n_.st->Templates.Touch(ctx, id, view->name, view->source)) logf("core: template %s: used: %v", id, e);

  // 19: the workflow run (runs are not built in this program yet).
  if (p.workflow.has_value() && body.workflow.has_value()) {
    out.failed.push_back(failure("Workflow", apiError("unsupported", "workflow runs are not available")));
  }
  out.arrange = body.layout.arrange;

  // 20-21.
  if (auto again = n_.fenrowView(ctx, fenrowID); again.has_value()) out.fenrow = std::move(*again);
  logf(
      "core: template %s applied: fenrow %s, %d sessions, %d terminals, %d offers, %d failed, worktree %t, questions "
      "%d/%d, newProject=%t",
      id, fenrowID, static_cast<int>(out.sessions.size()), static_cast<int>(out.terminals.size()),
      static_cast<int>(out.offers.size()), static_cast<int>(out.failed.size()), out.worktree.has_value(),
      answeredCount(answers, body), static_cast<int>(body.guide.size()), isNew);
  return out;
}

}  // namespace keplo::core::templatestore
