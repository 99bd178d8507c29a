// Discovery (core/discovery) behind the hub's discovery port: the factory the
// program's assembly puts in Options::services.discovery.
#include <memory>

#include "core/discovery/service.h"
#include "core/services.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core {

namespace {

class realDiscovery final : public ports::Discovery {
 public:
  explicit realDiscovery(const ports::DiscoveryDeps& d) : svc_(neighbours(d), discovery::Options{}) {}

  void Run(const Context& ctx) override { (void)svc_.Run(ctx); }
  void ForgetProjects() override { svc_.ForgetProjects(); }
  Result<std::vector<json::RawJson>> ListResumable(const Context& ctx, std::string_view agent, std::string_view project,
                                                   std::string_view query) override {
    Result<std::vector<discovery::ResumeCandidate>> got = svc_.ListResumable(ctx, agent, project, query);
    if (!got) return Fail(got.error());
    std::vector<json::RawJson> out;
    for (const discovery::ResumeCandidate& c : *got) out.push_back(*json::RawJson::Make(json::ToJson(c)));
    return out;
  }

 private:
  static discovery::Neighbours neighbours(const ports::DiscoveryDeps& d) {
    discovery::Neighbours n;
    n.store = d.st;
    if (d.adapters) {
      for (const auto& [id, a] : *d.adapters) {
        if (a) n.adapters.push_back(a);
      }
    }
    n.log = d.logf;
    if (d.bus) {
      contract::Emitter* bus = d.bus;
      n.emit = [bus](std::string_view name, const contract::Payload& p) { bus->Emit(name, p); };
    }
    if (d.Views) {
      ports::SessionService* views = d.Views;
      n.view = [views](const Context& ctx, std::string_view id) { return views->Get(ctx, id); };
    }
    n.firstScan = d.FirstScan;
    if (d.AutoProject) {
      ports::ProjectRule rule = d.AutoProject;
      n.autoProject = [rule](std::string_view folder) {
        std::string target = rule(folder);
        return std::pair<std::string, bool>(target, !target.empty());
      };
    }
    n.accounts = d.Accounts;
    n.claudeMemObserver = d.ClaudeMemObserver;
    store::Store* st = d.st;
    n.replaceRateLimits = [st](const Context& ctx, std::string_view agent, std::string_view account, Time at,
                               const std::vector<agents::RateLimit>& limits) {
      std::vector<store::RateLimit> windows;
      for (const agents::RateLimit& l : limits) {
        windows.push_back(store::RateLimit{.Agent = std::string(agent),
                                           .Account = std::string(account),
                                           .Window = l.Window,
                                           .UsedPercent = l.UsedPercent,
                                           .ResetsAt = l.ResetsAt.value_or(Time()),
                                           .ObservedAt = at,
                                           .UsedUSD = l.UsedUSD,
                                           .LimitUSD = l.LimitUSD});
      }
      return st->RateLimits.ReplaceWindows(ctx, agent, account, windows, at);
    };
    // The account's plan as the usage views read it: "usage.plan.<agent>.<account>".
    n.persistPlan = [st](const Context& ctx, std::string_view agent, std::string_view account, std::string_view plan,
                         Time) { return st->Settings.Put(ctx, Sprintf("usage.plan.%s.%s", agent, account), std::string(plan)); };
    return n;
  }

  discovery::Service svc_;
};

}  // namespace

Factory<ports::Discovery, ports::DiscoveryDeps> RealDiscovery() {
  return [](const ports::DiscoveryDeps& d) { return std::make_shared<realDiscovery>(d); };
}

}  // namespace keplo::core
