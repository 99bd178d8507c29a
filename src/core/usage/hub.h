// The hub's usage service: the usage Service over the hub's store, adapter
// registry and event bus, as the hub's UsageService port.
//
// Thread-safety: as Service.
#pragma once

#include <functional>
#include <memory>

#include "core/ports/accounts.h"
#include "core/usage/service.h"

namespace keplo::core::usage {

class HubUsage final : public ports::UsageService {
 public:
  explicit HubUsage(const ports::UsageDeps& deps, Options extra = {});

  void Notify(const Context& ctx) override;
  Result<contract::Payload> Report(const Context& ctx, std::string_view window) override;
  void HandleMessage(const ipc::Message& m) override;
  size_t ReleaseWindow() override;

  Service& service() { return svc_; }

 private:
  Service svc_;
};

// The factory the assembly files as the hub's usage service.
std::function<std::shared_ptr<ports::UsageService>(const ports::UsageDeps&)> RealUsageService();

}  // namespace keplo::core::usage
