// The agents' health feature service: the hub's side of the health service
// (agenthealth::Service). It builds the service over the hub's adapter
// registry and agents' environment, turns every published record into the
// page event "agent-health:update" (the page record: the health record plus
// `signedIn`), and answers the hub's health calls.
//
// Hook events, the start and end of agent terminals and the page's install
// calls go straight to the service; failures keep the service's coded error
// (its code is the page's).
//
// Thread-safety: every method may be called from any thread (the service
// guards itself); the bus must not call back into the service synchronously.
#pragma once

#include <memory>

#include "agenthealth/health.h"
#include "core/ports/accounts.h"

namespace keplo::core::health {

class HubHealth final : public ports::HealthService, public agenthealth::Emitter {
 public:
  explicit HubHealth(const ports::HealthDeps& deps, agenthealth::Options extra = {});

  void Run(const Context& ctx) override;
  void NoteHookEvent(const agents::Event& ev) override;
  void NoteManagedStartIn(std::string_view agent, std::string_view root, std::string_view tile,
                          Time started) override;
  void NoteManagedExit(std::string_view tile) override;
  bool AwaitingApproval(std::string_view agent, std::string_view root) override;
  void SetLiveSessions(const std::map<std::string, int>& by_agent) override;
  bool HooksInstalled(std::string_view agent) override;
  Result<std::vector<json::RawJson>> List(const Context& ctx) override;
  Result<json::RawJson> Install(const Context& ctx, std::string_view agent) override;
  Result<json::RawJson> Uninstall(const Context& ctx, std::string_view agent) override;
  Error InstallAll(const Context& ctx) override;
  void Refresh(const Context& ctx, std::string_view agent) override;
  void ResetEnv() override { svc_->ResetEnv(); }

  agenthealth::Service& service() { return *svc_; }

  // The service's records to the bus as page records.
  void Emit(std::string_view name, const agenthealth::Health& h) override;

 private:
  contract::Emitter* bus_;
  LogFunc logf_;
  std::unique_ptr<agenthealth::Service> svc_;
};

// The page record of a health record (the sign-in state is not known yet:
// `signedIn` is null).
json::RawJson PageRecord(const agenthealth::Health& h);

// The factory the assembly files as the hub's health service.
std::function<std::shared_ptr<ports::HealthService>(const ports::HealthDeps&)> RealHealthService();

}  // namespace keplo::core::health
