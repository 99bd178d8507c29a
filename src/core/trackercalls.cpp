// Tracker connections in the hub: the feature service's neighbours and the
// page's connection calls.
#include "core/contract/errors.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"

namespace keplo::core {

namespace {

template <class T>
Result<contract::Json> trackerJson(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return json::RawJson::Make(json::ToJson(*r));
}

}  // namespace

trackers::Neighbours Core::trackerNeighbours() {
  return trackers::Neighbours{
      .ctx = ctx_,
      .log = opts_.Log,
      .connections = &st_->Connections,
      .vault = vaults_.connectors,
      .emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); },
      .project = [this](const Context& ctx, std::string_view id) -> Error {
        Result<store::Project> p = projectService_->project(ctx, id);
        return p ? Error() : p.error();
      },
      .mapErr = [](const Error& err) { return mapErr(err); },
      .clock = clock_,
      .tasks = [this](const Context& ctx) { return st_->Tasks.List(ctx); },
      .goBG = [this](std::string_view name, std::function<void()> fn) { return goBG(name, std::move(fn)); },
      .open = opts_.Opener ? std::function<Error(std::string_view)>([opener = opts_.Opener](std::string_view url) {
        return opener->OpenURL(url);
      })
                           : std::function<Error(std::string_view)>(),
  };
}

Result<contract::Json> Core::ListConnections() { return trackerJson(trackers_->ListConnections(ctx_)); }

Result<contract::Json> Core::TestConnection(contract::Json input) {
  Result<trackers::ConnectionInput> in = trackers::ParseConnectionInput(input.text());
  if (!in) return Fail(in.error());
  return trackerJson(trackers_->TestConnection(ctx_, *in));
}

Result<contract::Json> Core::SaveConnection(contract::Json input) {
  Result<trackers::ConnectionInput> in = trackers::ParseConnectionInput(input.text());
  if (!in) return Fail(in.error());
  return trackerJson(trackers_->SaveConnection(ctx_, *in));
}

Result<contract::Json> Core::CheckConnection(contract::Text connectionId) {
  return trackerJson(trackers_->CheckConnection(ctx_, connectionId));
}

Result<contract::Json> Core::UpdateConnection(contract::Json settings) {
  Result<trackers::ConnectionSettings> s = trackers::ParseConnectionSettings(settings.text());
  if (!s) return Fail(s.error());
  return trackerJson(trackers_->UpdateConnection(ctx_, *s));
}

Result<void> Core::DisconnectConnection(contract::Text connectionId) {
  if (Error err = trackers_->DisconnectConnection(ctx_, connectionId)) return Fail(err);
  return {};
}

Result<contract::Json> Core::SetTempoSettings(contract::Text connectionId, contract::Json settings) {
  Result<trackers::TempoSettings> s = json::FromJson<trackers::TempoSettings>(settings.text());
  if (!s) return Fail(contract::Coded(contract::code::kInvalidArgument, s.error().message()));
  return trackerJson(trackers_->SetTempoSettings(ctx_, connectionId, *s));
}

Result<contract::Json> Core::ListIssues(contract::Text connectionId, contract::Text cursor, contract::Flag refresh) {
  return trackerJson(trackers_->ListIssues(ctx_, connectionId, cursor, refresh));
}

Result<contract::Json> Core::ResolveTicket(contract::Text text) {
  return trackerJson(trackers_->ResolveTicket(ctx_, text));
}

Result<contract::Jsons> Core::ListSavedQueries(contract::Text connectionId) {
  Result<std::vector<trackers::SavedQueryView>> views = trackers_->ListSavedQueries(ctx_, connectionId);
  if (!views) return Fail(views.error());
  contract::Jsons out = contract::Jsons::Empty();
  for (const trackers::SavedQueryView& v : *views) {
    Result<json::RawJson> j = json::RawJson::Make(json::ToJson(v));
    if (!j) return Fail(j.error());
    out.push_back(*j);
  }
  return out;
}

Result<contract::Json> Core::SaveSavedQuery(contract::Json input) {
  Result<trackers::SavedQueryInput> in = json::FromJson<trackers::SavedQueryInput>(input.text());
  if (!in) return Fail(contract::Coded(contract::code::kInvalidArgument, in.error().message()));
  return trackerJson(trackers_->SaveSavedQuery(ctx_, *in));
}

Result<void> Core::DeleteSavedQuery(contract::Text id) {
  if (Error err = trackers_->DeleteSavedQuery(ctx_, id)) return Fail(err);
  return {};
}

Result<contract::Json> Core::RunSavedQuery(contract::Text id, contract::Text cursor, contract::Flag refresh) {
  return trackerJson(trackers_->RunSavedQuery(ctx_, id, cursor, refresh));
}

Result<contract::Json> Core::StartConnectorSignIn(contract::Text provider, contract::Text address) {
  return trackerJson(trackers_->StartConnectorSignIn(provider, address));
}

Result<void> Core::CancelConnectorSignIn(contract::Text signInId) {
  if (Error err = trackers_->CancelConnectorSignIn(signInId)) return Fail(err);
  return {};
}

}  // namespace keplo::core
