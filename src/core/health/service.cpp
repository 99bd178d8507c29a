#include "core/health/service.h"

#include "base/format.h"
#include "core/contract/event.h"

namespace keplo::core::health {

json::RawJson PageRecord(const agenthealth::Health& h) {
  Result<json::RawJson> raw = json::RawJson::Make(agenthealth::PageJson(h, std::nullopt));
  return raw ? *raw : json::RawJson();
}

HubHealth::HubHealth(const ports::HealthDeps& deps, agenthealth::Options extra)
    : bus_(deps.bus), logf_(deps.logf) {
  agenthealth::Options o = std::move(extra);
  if (deps.Env) {
    o.Env = [env = deps.Env](const Context&) { return env(); };
  }
  if (deps.RootTrusted) o.RootTrusted = deps.RootTrusted;
  if (deps.Executable) o.Executable = deps.Executable;
  if (deps.logf) o.Logf = deps.logf;
  svc_ = std::make_unique<agenthealth::Service>(deps.adapters, this, nullptr, std::move(o));
}

void HubHealth::Emit(std::string_view name, const agenthealth::Health& h) {
  if (bus_ != nullptr) bus_->Emit(name, contract::Payload::Of(PageRecord(h)));
}

void HubHealth::Run(const Context& ctx) { svc_->Run(ctx); }

void HubHealth::NoteHookEvent(const agents::Event& ev) { svc_->NoteHookEvent(ev); }

void HubHealth::NoteManagedStartIn(std::string_view agent, std::string_view root, std::string_view tile,
                                   Time started) {
  svc_->NoteManagedStartIn(agent, root, tile, started);
}

void HubHealth::NoteManagedExit(std::string_view tile) { svc_->NoteManagedExit(tile); }

bool HubHealth::AwaitingApproval(std::string_view agent, std::string_view root) {
  return svc_->AwaitingApproval(agent, root);
}

void HubHealth::SetLiveSessions(const std::map<std::string, int>& by_agent) { svc_->SetLiveSessions(by_agent); }

bool HubHealth::HooksInstalled(std::string_view agent) { return svc_->HooksInstalled(agent); }

Result<std::vector<json::RawJson>> HubHealth::List(const Context& ctx) {
  std::vector<json::RawJson> out;
  for (const agenthealth::Health& h : svc_->List(ctx)) out.push_back(PageRecord(h));
  return out;
}

Result<json::RawJson> HubHealth::Install(const Context& ctx, std::string_view agent) {
  Result<agenthealth::Health> h = svc_->Install(ctx, agent);
  if (!h) return Fail(h.error());
  return PageRecord(*h);
}

Result<json::RawJson> HubHealth::Uninstall(const Context& ctx, std::string_view agent) {
  Result<agenthealth::Health> h = svc_->Uninstall(ctx, agent);
  if (!h) return Fail(h.error());
  return PageRecord(*h);
}

Error HubHealth::InstallAll(const Context& ctx) { return svc_->InstallAll(ctx); }

void HubHealth::Refresh(const Context& ctx, std::string_view agent) {
  // The switches also refresh agents this build has no adapter for.
  if (!svc_->Known(agent)) return;
  if (Result<agenthealth::Health> h = svc_->Get(ctx, agent); !h) {
    Logf(logf_, "health: refresh %s: %v", agent, h.error());
  }
}

std::function<std::shared_ptr<ports::HealthService>(const ports::HealthDeps&)> RealHealthService() {
  return [](const ports::HealthDeps& deps) { return std::make_shared<HubHealth>(deps); };
}

}  // namespace keplo::core::health
