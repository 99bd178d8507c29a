// The AI assistant in the hub: the feature service's neighbours (settings,
// adapters, the agents' environment, the inputs of its two page tasks) and
// the page's calls.
#include <algorithm>

#include "base/format.h"
#include "core/assistant/service.h"
#include "core/contract/errors.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "sessions/view.h"

namespace keplo::core {

// What the assistant reads of the page's template summary and template view.
struct AssistantCatalogRow {
  std::string kind;
  std::string stack;
  json::List<std::string> os;
};
KEPLO_RECORD(AssistantCatalogRow, (), (kind, stack, os));
KEPLO_RECORD_CODEC(AssistantCatalogRow)
struct AssistantSummaryRow {
  std::string id;
  std::string source;
  std::string name;
  std::string description;
  AssistantCatalogRow catalog;
};
KEPLO_RECORD(AssistantSummaryRow, (), (id, source, name, description, catalog));
KEPLO_RECORD_CODEC(AssistantSummaryRow)
struct AssistantTemplateRow {
  json::List<templates::TemplateQuestion> guide;
};
KEPLO_RECORD(AssistantTemplateRow, (), (guide));
KEPLO_RECORD_CODEC(AssistantTemplateRow)

namespace {

// The unified diff of one file as the page's diff records hold it.
void assistantFileDiff(std::string& out, const contract::FileDiff& f) {
  out += "--- " + (f.oldPath ? "a/" + *f.oldPath : std::string("/dev/null")) + "\n";
  out += "+++ " + (f.newPath ? "b/" + *f.newPath : std::string("/dev/null")) + "\n";
  if (f.binary) {
    out += "(binary file)\n";
    return;
  }
  for (const contract::Hunk& h : f.hunks.items()) {
    out += Sprintf("@@ -%d,%d +%d,%d @@", h.oldStart, h.oldLines, h.newStart, h.newLines);
    if (!h.header.empty()) out += " " + h.header;
    out += "\n";
    for (const contract::DiffLine& l : h.lines.items()) {
      out += l.kind == "add" ? '+' : l.kind == "del" ? '-' : ' ';
      out += l.text;
      out += "\n";
    }
  }
}

}  // namespace

assistant::Neighbours Core::assistantNeighbours() {
  return assistant::Neighbours{
      .ctx = ctx_,
      .log = opts_.Log,
      .dataDir = root_,
      .settings = [this] { return settings(ctx_).assistant; },
      .adapter = [this](std::string_view agent) { return adapter(agent); },
      .env = [this] { return env(); },
      .commitBrief = [this](const Context& ctx, std::string_view session, std::string_view repo, size_t budget) {
        return assistantCommitBrief(ctx, session, repo, budget);
      },
      .reviewInput = [this](const Context& ctx, std::string_view session) {
        return reviewInstructionsInput(ctx, session);
      },
      .projectFolder = [this](const Context& ctx, std::string_view id) -> Result<std::string> {
        Result<store::Project> p = projectService_->project(ctx, id);
        if (!p) return Fail(p.error());
        return p->Path;
      },
      .templates = [this](const Context&) { return assistantTemplates(); },
      .templateQuestions = [this](const Context&, std::string_view id) { return assistantTemplateQuestions(id); },
  };
}

Result<std::vector<assistant::TemplateEntry>> Core::assistantTemplates() {
  Result<contract::TemplateSummaries> list = ListTemplateSummaries();
  if (!list) return Fail(list.error());
  std::vector<assistant::TemplateEntry> out;
  for (const contract::TemplateSummary& summary : list->items()) {
    Result<AssistantSummaryRow> row = json::FromJson<AssistantSummaryRow>(json::ToJson(summary));
    if (!row) return Fail(contract::Coded(contract::code::kInternal, "template summary", row.error()));
    out.push_back({.id = row->id, .source = row->source, .name = row->name, .description = row->description,
                   .kind = row->catalog.kind, .stack = row->catalog.stack, .os = row->catalog.os.items()});
  }
  return out;
}

Result<std::vector<templates::TemplateQuestion>> Core::assistantTemplateQuestions(std::string_view id) {
  Result<contract::FenrowTemplate> t = GetTemplate(std::string(id));
  if (!t) return Fail(t.error());
  Result<AssistantTemplateRow> row = json::FromJson<AssistantTemplateRow>(json::ToJson(*t));
  if (!row) return Fail(contract::Coded(contract::code::kInternal, "template", row.error()));
  return row->guide.items();
}

Result<std::optional<std::string>> Core::assistantCommitBrief(const Context& ctx, std::string_view session,
                                                              std::string_view repo, size_t budget) {
  Result<store::Session> s = st_->Sessions.Get(ctx, session);
  if (!s) return Fail(mapErr(s.error()));
  // Only the session's own repositories are read.
  std::vector<std::string> roots;
  if (!s->Dir().empty()) {
    if (Result<std::string> top = git_.TopLevel(ctx, s->Dir())) roots.push_back(*top);
  }
  if (Result<std::vector<store::SessionRepo>> rows = st_->SessionRepos.List(ctx, s->ID)) {
    for (const store::SessionRepo& r : *rows) roots.push_back(r.Root);
  }
  std::string dir;
  if (repo.empty()) {
    if (roots.empty()) {
      return Fail(contract::Coded(contract::code::kUnavailable, "the session's folder is not in a git repository"));
    }
    dir = roots.front();
  } else if (std::find(roots.begin(), roots.end(), repo) != roots.end()) {
    dir = std::string(repo);
  } else {
    return Fail(contract::Coded(contract::code::kInvalidArgument,
                                Sprintf("repository %q is not one of the session's repositories", repo)));
  }
  worktrees::GitOutput status = git_.run(ctx, dir, {"status", "--short", "--untracked-files=all"});
  if (status.err) return Fail(mapErr(status.err));
  if (status.out.find_first_not_of(" \n") == std::string::npos) return std::optional<std::string>();
  std::string brief = "Changed files:\n" + status.out;
  worktrees::GitOutput subjects = git_.run(ctx, dir, {"log", "-n", "10", "--format=%s"});
  if (!subjects.err && !subjects.out.empty()) brief += "\nRecent commit subjects:\n" + subjects.out;
  worktrees::GitOutput diff = git_.run(ctx, dir, {"diff", "HEAD", "--no-color", "--no-ext-diff"});
  if (diff.err) diff = git_.run(ctx, dir, {"diff", "--cached", "--no-color", "--no-ext-diff"});
  brief += "\nDiff:\n";
  if (brief.size() < budget) brief += assistant::ClipBytes(diff.out, budget - brief.size());
  return std::optional<std::string>(std::move(brief));
}

Result<std::string> Core::reviewInstructionsInput(const Context& ctx, std::string_view session) {
  Result<store::Session> s = st_->Sessions.Get(ctx, session);
  if (!s) return Fail(mapErr(s.error()));
  Result<contract::SessionDiff> d = sessions_->LatestDiff(ctx, session, false);
  if (!d) return Fail(mapErr(d.error()));
  if (d->files.items().empty()) {
    return Fail(contract::Coded(contract::code::kUnavailable, "there are no changes to review"));
  }
  std::string text;
  if (const std::string title = sessions::DisplayTitle(*s); !title.empty()) {
    text += "Session title: " + title + "\n\n";
  }
  text += "Changed files:\n";
  for (const contract::FileDiff& f : d->files.items()) {
    const std::string& path = f.newPath ? *f.newPath : f.oldPath.value_or("");
    text += Sprintf("%s | +%d -%d (%s)\n", path, f.added, f.removed, f.status);
  }
  text += "Diff:\n";
  for (const contract::FileDiff& f : d->files.items()) assistantFileDiff(text, f);
  return assistant::ClipBytes(text, assistant::kBriefBudget);
}

Result<contract::Json> Core::AssistantRun(contract::Text task, contract::Text sessionId, contract::Text repo) {
  Result<assistant::RunResult> r = assistant_->Run(task, sessionId, repo);
  if (!r) return Fail(r.error());
  return json::RawJson::Make(json::ToJson(*r));
}

Result<contract::Json> Core::AssistantFind(contract::Text projectId, contract::Text question) {
  Result<assistant::FindResult> r = assistant_->Find(projectId, question);
  if (!r) return Fail(r.error());
  return json::RawJson::Make(json::ToJson(*r));
}

namespace {

// A page request decoded, or invalid_argument.
template <class T>
Result<T> assistantRequest(const contract::Json& request) {
  Result<T> r = json::FromJson<T>(request.text());
  if (!r) return Fail(contract::Coded(contract::code::kInvalidArgument, "request", r.error()));
  return r;
}

assistant::Registrar assistantRegistrar(search::TextSearchRegistry& reg) {
  return [&reg](const std::string& id, CancelFunc cancel) { return reg.add(id, std::move(cancel)); };
}

}  // namespace

Result<contract::Json> Core::RefineText(contract::Json request) {
  Result<assistant::RefineTextRequest> req = assistantRequest<assistant::RefineTextRequest>(request);
  if (!req) return Fail(req.error());
  Result<assistant::RefineTextResult> r = assistant_->RefineText(*req, assistantRegistrar(refineRequests_));
  if (!r) return Fail(r.error());
  return json::RawJson::Make(json::ToJson(*r));
}

Result<void> Core::CancelRefineText(contract::Text requestId) {
  refineRequests_.cancel(requestId);
  return {};
}

Result<contract::Json> Core::SuggestTemplates(contract::Json request) {
  Result<assistant::SuggestTemplatesRequest> req = assistantRequest<assistant::SuggestTemplatesRequest>(request);
  if (!req) return Fail(req.error());
  Result<assistant::TemplateSuggestions> r =
      assistant_->SuggestTemplates(*req, assistantRegistrar(suggestRequests_));
  if (!r) return Fail(r.error());
  return json::RawJson::Make(json::ToJson(*r));
}

Result<contract::Json> Core::SuggestTemplateAnswers(contract::Json request) {
  Result<assistant::SuggestTemplateAnswersRequest> req =
      assistantRequest<assistant::SuggestTemplateAnswersRequest>(request);
  if (!req) return Fail(req.error());
  Result<assistant::TemplateAnswersSuggestion> r =
      assistant_->SuggestTemplateAnswers(*req, assistantRegistrar(suggestRequests_));
  if (!r) return Fail(r.error());
  return json::RawJson::Make(json::ToJson(*r));
}

Result<void> Core::CancelSuggestTemplates(contract::Text requestId) {
  suggestRequests_.cancel(requestId);
  return {};
}

}  // namespace keplo::core
