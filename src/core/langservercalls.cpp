// The hub's side of the language servers: the neighbours it gives the
// service and the page calls it hands over.
#include "base/format.h"
#include "core/core.h"
#include "core/helpers.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "runtimes/runtimes.h"

namespace keplo::core {

namespace {

template <class T>
Result<contract::Json> langCallJson(Result<T> r) {
  if (!r) return Fail(mapErr(r.error()));
  return json::RawJson::Make(json::ToJson(*r));
}

template <class T>
Result<contract::Jsons> langCallJsons(const std::vector<T>& items) {
  contract::Jsons out = contract::Jsons::Empty();
  for (const auto& it : items) {
    auto raw = json::RawJson::Make(json::ToJson(it));
    if (!raw) return Fail(mapErr(raw.error()));
    out.push_back(std::move(*raw));
  }
  return out;
}

}  // namespace

langservers::Neighbours Core::langServerNeighbours() {
  return langservers::Neighbours{
      .dataDir = root_,
      .log = opts_.Log,
      .env = [this] { return env(); },
      .lookPath = lookPath,
      .emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); },
      .ctx = ctx_,
      .project = [this](const Context& ctx, std::string_view id) { return projectService_->project(ctx, id); },
      .trust = langservers::StoreTrust(st_->Projects),
      // The version the project's own files ask for.
      .detect = [](std::string_view folder, std::string_view runtime) { return runtimes::Detect(folder, runtime); },
      .goBG = [this](std::string_view name, std::function<void()> fn) { return goBG(name, std::move(fn)); },
      .uiValue = [this](const Context& ctx, std::string_view scope, std::string_view key) -> Result<std::string> {
        Result<store::UIStateMap> rows = st_->UIState.List(ctx);
        if (!rows) return Fail(rows.error());
        auto s = rows->find(std::string(scope));
        if (s == rows->end()) return std::string();
        auto k = s->second.find(std::string(key));
        return k == s->second.end() ? std::string() : k->second;
      },
      .typeAcquisition = [this](const Context& ctx) { return settings(ctx).editor.typeAcquisition; },
      .chosenPHP = [this](const Context& ctx, const store::Project& p) -> std::string {
        store::ProjectDefaults d = projectService_->projectDefaults(ctx, p.ID);
        auto it = d.RuntimeVersions.find("php");
        return it == d.RuntimeVersions.end() ? std::string() : it->second;
      },
      .binaryDialog = binaryDialog(),
      .registry = opts_.LSP ? opts_.LSP->Registry : nullptr,
      .target = opts_.LSP && !opts_.LSP->Target.empty() ? std::optional<std::string>(opts_.LSP->Target) : std::nullopt,
      .npmFiles = opts_.LSP ? opts_.LSP->NpmFiles : nullptr,
      .caFile = opts_.LSP ? opts_.LSP->CAFile : std::string(),
      .manager = opts_.LSP ? opts_.LSP->Tune : lsp::ManagerOptions{},
  };
}

std::function<Result<std::string>(std::string_view)> Core::binaryDialog() {
  auto* picker = dynamic_cast<BinaryDialog*>(opts_.Dialogs.get());
  if (!picker) return nullptr;
  return [dialogs = opts_.Dialogs, picker](std::string_view title) { return picker->OpenBinary(title); };
}

Result<contract::Jsons> Core::LanguageServers() { return langCallJsons(langServerService_->LanguageServers()); }

Result<contract::Json> Core::GetProjectLspTrust(std::string projectId) {
  return langCallJson(langServerService_->GetProjectLspTrust(projectId));
}

Result<contract::Json> Core::SetProjectLspTrust(std::string projectId, std::string trust) {
  return langCallJson(langServerService_->SetProjectLspTrust(projectId, trust));
}

Result<contract::Json> Core::GetLspTrustScope(std::string projectId, std::string path) {
  return langCallJson(langServerService_->GetLspTrustScope(projectId, path));
}

Result<contract::Json> Core::SetLspTrustScope(std::string projectId, std::string scope, std::string trust) {
  return langCallJson(langServerService_->SetLspTrustScope(projectId, scope, trust));
}

Result<contract::Jsons> Core::ProjectRuntimes(std::string projectId) {
  auto r = langServerService_->ProjectRuntimes(projectId);
  if (!r) return Fail(mapErr(r.error()));
  return langCallJsons(*r);
}

Result<contract::Json> Core::LspOpen(std::string projectId, std::string language, std::string scope) {
  return langCallJson(langServerService_->LspOpen(projectId, language, scope));
}

Result<void> Core::LspSend(std::string channelId, std::string message) {
  if (Error err = langServerService_->LspSend(channelId, message)) return Fail(mapErr(err));
  return {};
}

Result<void> Core::LspClose(std::string channelId) {
  if (Error err = langServerService_->LspClose(channelId)) return Fail(mapErr(err));
  return {};
}

Result<contract::Json> Core::LspReadFile(std::string channelId, std::string uri) {
  return langCallJson(langServerService_->LspReadFile(channelId, uri));
}

Result<contract::Json> Core::InstallLanguageServer(std::string id) {
  return langCallJson(langServerService_->InstallLanguageServer(id));
}

Result<contract::Json> Core::InstallNode(std::string id) { return langCallJson(langServerService_->InstallNode(id)); }

Result<contract::Json> Core::UseNodeFromPath(std::string id) {
  return langCallJson(langServerService_->UseNodeFromPath(id));
}

Result<contract::Json> Core::RemoveLanguageServer(std::string id) {
  return langCallJson(langServerService_->RemoveLanguageServer(id));
}

Result<contract::Json> Core::UseOwnLanguageServer(std::string id) {
  return langCallJson(langServerService_->UseOwnLanguageServer(id));
}

Result<contract::Json> Core::UseFoundLanguageServer(std::string id) {
  return langCallJson(langServerService_->UseFoundLanguageServer(id));
}

Result<contract::Json> Core::RestartLanguageServer(std::string id) {
  return langCallJson(langServerService_->RestartLanguageServer(id));
}

}  // namespace keplo::core
