// Agent accounts as the hub sees them: the default folders, the lookups by
// id and by folder, and the account folders that discovery and the launch
// walk. Every variable is read from the agents' environment.
#include "core/accounts/model.h"
#include "core/core.h"
#include "core/helpers.h"
#include "core/pageerr/errors.h"
#include "base/format.h"
#include "base/paths.h"
#include "store/store.h"

namespace keplo::core {

namespace {

constexpr std::string_view kDefaultSuffix = ":default";

// The hub's account features: the account folders are the hub's own; the
// account Parts not built yet say so.
class hubAccountFeatures final : public ports::AccountFeatures {
 public:
  hubAccountFeatures(Core& c, LogFunc debug) : c_(c), note_("accounts", std::move(debug)) {}
  std::map<std::string, std::vector<std::string>> accountRoots(const Context& ctx) override {
    return c_.accountRoots(ctx);
  }
  bool codexHooksTrusted(std::string_view) override {
    note_.skip("codexHooksTrusted");
    return false;
  }
  ports::ProcSnapshot withoutSetups(const ports::ProcSnapshot& snap) override {
    note_.skip("withoutSetups");
    return snap;
  }
  bool setupPID(int64_t) override {
    note_.skip("setupPID");
    return false;
  }
  bool limitsAskable(std::string_view) override {
    note_.skip("limitsAskable");
    return false;
  }
  void runLimitsRefresh(const Context&) override { note_.skip("runLimitsRefresh"); }

 private:
  Core& c_;
  ports::UnbuiltNote note_;
};

}  // namespace

std::shared_ptr<ports::AccountFeatures> hubAccounts(Core& c, LogFunc debug) {
  return std::make_shared<hubAccountFeatures>(c, std::move(debug));
}

std::string Core::defaultRoot(std::string_view agent) {
  const std::vector<std::string> e = env();
  return accounts::DefaultRoot(
      agent, [&e](std::string_view name) { return envValue(e, name); }, userHome());
}

bool Core::isDefaultRoot(std::string_view agent, std::string_view folder) {
  const std::string def = defaultRoot(agent);
  return !def.empty() && accounts::SameRoot(def, folder);
}

Result<store::AgentAccount> Core::storedAccount(const Context& ctx, std::string_view id) {
  if (id.ends_with(kDefaultSuffix)) return Fail(apiError("invalid_argument", "the default account cannot be changed"));
  Result<std::vector<store::AgentAccount>> list = st_->Accounts.ListAgentAccounts(ctx);
  if (!list) return Fail(mapErr(list.error()));
  for (store::AgentAccount& a : *list) {
    if (a.ID == id) return std::move(a);
  }
  return Fail(apiError("not_found", Sprintf("account %q", id)));
}

Result<Core::AccountRef> Core::accountByID(const Context& ctx, std::string_view id) {
  if (id.ends_with(kDefaultSuffix)) {
    std::string_view agent = id.substr(0, id.size() - kDefaultSuffix.size());
    if (!accounts::HasAccounts(agent)) return Fail(apiError("not_found", Sprintf("account %q", id)));
    return AccountRef{.agent = std::string(agent), .root = "", .name = "Default"};
  }
  Result<store::AgentAccount> a = storedAccount(ctx, id);
  if (!a) return Fail(a.error());
  return AccountRef{.agent = a->Agent, .root = a->Root, .name = a->Name};
}

Result<bool> Core::knownAccount(const Context& ctx, std::string_view agent, std::string_view folder) {
  if (folder.empty()) return true;
  Result<std::vector<store::AgentAccount>> list = st_->Accounts.ListAgentAccounts(ctx);
  if (!list) return Fail(mapErr(list.error()));
  const std::string clean = path::Clean(folder);
  for (const store::AgentAccount& a : *list) {
    if (a.Agent == agent && a.Root == clean) return true;
  }
  return false;
}

std::map<std::string, std::vector<std::string>> Core::accountRoots(const Context& ctx) {
  Result<std::vector<store::AgentAccount>> list = st_->Accounts.ListAgentAccounts(ctx);
  if (!list) {
    logf("accounts: list: %v", list.error());
    return {};
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const store::AgentAccount& a : *list) out[a.Agent].push_back(a.Root);
  return out;
}

}  // namespace keplo::core
