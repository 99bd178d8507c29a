// Discovery (core/discovery) behind the hub's discovery port: the factory the
// program's assembly puts in Options::services.discovery.
#include <memory>

#include "core/discovery/service.h"
#include "core/services.h"
#include "core/usage/service.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core {

namespace {

class realDiscovery final : public ports::Discovery {
 public:
  explicit realDiscovery(const ports::DiscoveryDeps& d) : svc_(neighbours(d), discovery::Options{}) {}

  void Run(const Context& ctx) override { (void)svc_.Run(ctx); }
  void ForgetProjects() override { svc_.ForgetProjects(); }
  void Reconfigure() override { svc_.Reconfigure(); }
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
      return usage::ReplaceRateLimits(ctx, st, agent, account, at, limits);
    };
    // The account's plan record as the usage views read it.
    n.persistPlan = [st](const Context& ctx, std::string_view agent, std::string_view account, std::string_view plan,
                         Time at) { return usage::PersistPlan(ctx, st, agent, account, plan, at); };
    return n;
  }

  discovery::Service svc_;
};

}  // namespace

Factory<ports::Discovery, ports::DiscoveryDeps> RealDiscovery() {
  return [](const ports::DiscoveryDeps& d) { return std::make_shared<realDiscovery>(d); };
}

}  // namespace keplo::core
