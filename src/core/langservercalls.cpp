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
  };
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

}  // namespace keplo::core
