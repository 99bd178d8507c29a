// The hub's side of the saved database connections: the feature service's
// neighbours and the page's connection list.
#include "core/core.h"
#include "pagestate/flags.h"

namespace keplo::core {

databases::Neighbours Core::databaseNeighbours() {
  return databases::Neighbours{
      .flag = [this](const Context& ctx, std::string_view name) {
        return pagestate::FlagValue(settingService_->settings(ctx), name);
      },
      .trusted = [this](const Context& ctx, std::string_view kind, std::string_view host) {
        return st_->Databases.Trusted(ctx, kind, host);
      },
      .vault = vaults_.databases,
      .sshVault = vaults_.databaseSSH,
      .log = opts_.Log,
      .env = [this] { return env(); },
      .credCmdLimits = {},
      .appKnownHosts = root_ + "/known_hosts",
      .userKnownHosts = opts_.Databases ? opts_.Databases->SSHKnownHosts : std::vector<std::string>{},
      .sshConfigFile = opts_.Databases ? opts_.Databases->SSHConfigFile : std::string(),
      .sshAgentSocket = opts_.Databases ? opts_.Databases->SSHAgentSocket : std::string(),
      .connections = [this](const Context& ctx) { return st_->Databases.ListConnections(ctx); },
      .connection = [this](const Context& ctx, std::string_view id) { return st_->Databases.GetConnection(ctx, id); },
      .agentGrants = [this](const Context& ctx) { return st_->Databases.AgentGrants(ctx); },
      .emit =
          [this](std::string_view name, std::string text) {
            Result<json::RawJson> raw = json::RawJson::Make(text);
            if (raw) emit(name, std::move(*raw));
          },
  };
}

databases::RuntimeDeps Core::dbRuntimeDeps() {
  return databases::RuntimeDeps{
      .options = opts_.Databases,
      .settings = [this](const Context& ctx) { return settingService_->settings(ctx).databases; },
      .putConnection = [this](const Context& ctx,
                              const store::DbConnection& row) -> Error {
        Result<store::DbConnection> put = st_->Databases.PutConnection(ctx, row);
        return put ? Error() : put.error();
      },
      .fingerprint = {},
      .log = opts_.Log,
      .emit =
          [this](std::string_view name, std::string text) {
            Result<json::RawJson> raw = json::RawJson::Make(text);
            if (raw) emit(name, std::move(*raw));
          },
      .registry = nullptr,
  };
}

Result<void> Core::ConnectDb(contract::Text connectionId) {
  if (Error err = databaseService_->dbOn(ctx_)) return Fail(err);
  Result<std::shared_ptr<databases::DbLive>> live = dbRuntime_->getLive(ctx_, connectionId);
  if (!live) return Fail(live.error());
  return {};
}

Result<contract::Json> Core::ListDbConnections() {
  if (Error err = databaseService_->dbOn(ctx_)) return Fail(err);
  Result<std::string> list = databaseService_->dbList(ctx_);
  if (!list) return Fail(list.error());
  return json::RawJson::Make(*list);
}

}  // namespace keplo::core
