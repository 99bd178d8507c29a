#include "core/usage/hub.h"

namespace keplo::core::usage {

namespace {

Options hubOptions(const ports::UsageDeps& d, Options o) {
  if (!o.Logf) o.Logf = d.logf;
  if (!o.StatuslineInstalled) o.StatuslineInstalled = d.StatuslineInstalled;
  if (!o.AgyStatuslineInstalled) o.AgyStatuslineInstalled = d.AgyStatuslineInstalled;
  if (!o.Billing) o.Billing = d.Billing;
  if (!o.LimitsAskable) o.LimitsAskable = d.LimitsAskable;
  if (o.ReportDebounce <= Duration::zero()) o.ReportDebounce = d.ReportDebounce;
  return o;
}

}  // namespace

HubUsage::HubUsage(const ports::UsageDeps& deps, Options extra)
    : svc_(deps.st, deps.adapters, deps.bus, hubOptions(deps, std::move(extra))) {}

void HubUsage::Notify(const Context& ctx) { svc_.Notify(ctx); }

Result<contract::Payload> HubUsage::Report(const Context& ctx, std::string_view window) {
  Result<UsageReport> r = svc_.Report(ctx, window);
  if (!r) return Fail(r.error());
  return contract::Payload::Of(std::move(*r));
}

void HubUsage::HandleMessage(const ipc::Message& m) { svc_.HandleMessage(m); }

size_t HubUsage::ReleaseWindow() { return svc_.ReleaseWindow(); }

std::function<std::shared_ptr<ports::UsageService>(const ports::UsageDeps&)> RealUsageService() {
  return [](const ports::UsageDeps& d) { return std::make_shared<HubUsage>(d); };
}

}  // namespace keplo::core::usage
