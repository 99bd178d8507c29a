// The hub's side of the template gallery: the service's neighbours and the
// page calls it answers.
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "pagestate/uistate.h"

namespace keplo::core {

namespace {

templates::Answers answersOf(const contract::TemplateAnswers& in) {
  templates::Answers out;
  for (const auto& [q, list] : in) out[q] = std::vector<std::string>(list.begin(), list.end());
  return out;
}

}  // namespace

templatestore::Neighbours Core::templateStoreNeighbours() {
  templatestore::Neighbours n;
  n.root = root_;
  n.st = st_.get();
  n.log = opts_.Log;
  n.env = [this] { return env(); };
  n.gitProgram = [this] { return git_.Path; };
  n.agents = templateAgentService_.get();
  n.adapter = [this](std::string_view agent) { return adapter(agent); };
  n.addProject = [this](std::string path) { return AddProject(std::move(path)); };
  n.createFenrow = [this](std::string name, std::string color) {
    return CreateFenrow(std::move(name), std::move(color));
  };
  n.fenrowExists = [this](const Context& ctx, std::string_view id) { return fenrowService_->exists(ctx, id); };
  n.fenrowView = [this](const Context& ctx, std::string_view id) -> Result<contract::FenrowView> {
    auto f = st_->Fenrows.Get(ctx, id);
    if (!f) return Fail(mapErr(f.error()));
    return fenrowService_->view(ctx, *f);
  };
  n.setInstructions = [this](std::string_view fenrow, std::string_view text) -> Error {
    Result<void> done = SetFenrowInstructions(std::string(fenrow), std::string(text));
    return done ? Error{} : done.error();
  };
  n.setUIState = [this](std::string_view scope, std::string_view key, std::string_view value) {
    return pagestate::SetUIState(ctx_, st_->UIState, scope, key, value);
  };
  n.startSession = [this](const Context& ctx, std::string_view prompt, const contract::StartSessionRequest& req) {
    return startSessionIn(ctx, prompt, req);
  };
  n.openTerminal = [this](std::string_view project_id, std::string_view fenrow_id, std::string_view title,
                          std::string_view subdir, std::string_view command) {
    terminalOpts o;
    o.title = std::string(title);
    o.subdir = std::string(subdir);
    o.input = std::string(command);
    return openTerminal(project_id, fenrow_id, 0, 0, o);
  };
  n.exclude = [this](const Context& ctx, std::string_view repo) { return git_.EnsureExcluded(ctx, repo); };
  n.loadFeatured = opts_.LoadFeaturedTemplates;
  return n;
}

Result<contract::FenrowTemplates> Core::ListTemplates() {
  auto l = templateStore_->ListTemplates(ctx_);
  if (!l) return Fail(l.error());
  return contract::FenrowTemplates(std::move(*l));
}

Result<contract::FenrowTemplate> Core::GetTemplate(contract::Text templateId) {
  return templateStore_->GetTemplate(ctx_, templateId);
}

Result<contract::FenrowTemplate> Core::SaveTemplate(contract::FenrowTemplate t) {
  return templateStore_->SaveTemplate(ctx_, std::move(t));
}

Result<void> Core::DeleteTemplate(contract::Text templateId) {
  if (Error e = templateStore_->DeleteTemplate(ctx_, templateId)) return Fail(e);
  return {};
}

Result<contract::TemplateSummaries> Core::ListTemplateSummaries() {
  auto l = templateStore_->ListTemplateSummaries(ctx_);
  if (!l) return Fail(l.error());
  return contract::TemplateSummaries(std::move(*l));
}

Result<contract::TemplateCategoryViews> Core::ListTemplateCategories() {
  auto l = templateStore_->ListTemplateCategories(ctx_);
  if (!l) return Fail(l.error());
  return contract::TemplateCategoryViews(std::move(*l));
}

Result<void> Core::SetTemplateScope(contract::Text templateId, contract::Text scope) {
  if (Error e = templateStore_->SetTemplateScope(ctx_, templateId, scope)) return Fail(e);
  return {};
}

Result<contract::TemplateRendered> Core::RenderTemplate(contract::Text templateId, contract::TemplateAnswers answers,
                                                        contract::Text name, contract::Text agent) {
  return templateStore_->RenderTemplate(ctx_, templateId, answersOf(answers), name, agent);
}

Result<contract::TemplateApplied> Core::ApplyTemplate(contract::Text templateId, contract::ApplyParams params) {
  return templateStore_->ApplyTemplate(ctx_, templateId, params);
}

Result<contract::OfferStarted> Core::StartOffer(contract::Text fenrowId, contract::TemplateOffer offer) {
  return templateStore_->StartOffer(ctx_, fenrowId, offer);
}

}  // namespace keplo::core
