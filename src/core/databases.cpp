// The hub's side of the saved database connections: the feature service's
// neighbours and the page's connection list.
#include "core/core.h"
#include <chrono>

#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "pagestate/flags.h"
#include "store/errors.h"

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

Result<contract::Json> Core::TestDbConnection(contract::Json input) {
  if (Error err = databaseService_->dbOn(ctx_)) return Fail(err);
  Result<databases::DbConnectionInput> in = databases::parseDbInput(input.text());
  if (!in) return Fail(mapErr(in.error()));
  return json::RawJson::Make(databases::encodeDbTestResult(dbRuntime_->testDbConnection(ctx_, std::move(*in))));
}

Result<void> Core::DeleteDbConnection(contract::Text connectionId, contract::Flag keepConsoles) {
  if (Error err = databaseService_->dbOn(ctx_)) return Fail(err);
  SteadyTime start = std::chrono::steady_clock::now();
  Result<store::DbConnection> row = databaseService_->getDbConnection(ctx_, connectionId);
  if (!row) return Fail(row.error());
  if (Error err = databaseService_->forgetDbSecrets(connectionId)) return Fail(err);
  dbRuntime_->dbForget(connectionId, true);
  if (Error err = st_->Databases.DeleteConnection(ctx_, connectionId, keepConsoles)) return Fail(mapErr(err));
  Logf(opts_.Log, "databases: deleted %s in %dms", connectionId,
       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  databaseService_->emitDbConnections(ctx_);
  return {};
}

Result<contract::Json> Core::ApproveDbStartupSQL(contract::Text connectionId) {
  if (Error err = databaseService_->dbOn(ctx_)) return Fail(err);
  if (Error err = st_->Databases.SetApproved(ctx_, connectionId, true)) {
    if (Is(err, store::ErrNotFound)) {
      return Fail(apiError(contract::code::kNotFound, "database connection " + Quote(connectionId), err));
    }
    return Fail(mapErr(err));
  }
  Result<store::DbConnection> row = databaseService_->getDbConnection(ctx_, connectionId);
  if (!row) return Fail(row.error());
  Logf(opts_.Log, "databases: approved the startup SQL and credential command of %s", connectionId);
  databaseService_->emitDbConnections(ctx_);
  return json::RawJson::Make(databaseService_->dbViewBase(ctx_, *row));
}

Result<contract::Json> Core::TrustDbCertificate(contract::Text connectionId, contract::Text fingerprint) {
  if (Error err = databaseService_->dbOn(ctx_)) return Fail(err);
  Result<store::DbConnection> row = databaseService_->getDbConnection(ctx_, connectionId);
  if (!row) return Fail(row.error());
  databases::DbConfig c = databases::parseDbConfig(row->ConfigJSON);
  if (row->Engine == "sqlite" || c.host.empty() || !c.socket.empty()) {
    return Fail(apiError(contract::code::kInvalidArgument, "only a connection over TCP has a certificate to trust"));
  }
  auto [fp, ok] = databases::normalizeFingerprint(fingerprint);
  if (!ok) return Fail(apiError(contract::code::kInvalidArgument, "the fingerprint is not a SHA-256 in hex"));
  int64_t port = c.port != 0 ? c.port : databases::dbDefaultPort(row->Engine);
  if (Error err = st_->Databases.Trust(ctx_, "tls", databases::dbHostKey(c.host, port), fp)) return Fail(mapErr(err));
  Logf(opts_.Log, "databases: trusted a certificate for %s", connectionId);
  Result<store::DbConnection> again = databaseService_->getDbConnection(ctx_, connectionId);
  if (!again) return Fail(again.error());
  databaseService_->emitDbConnections(ctx_);
  return json::RawJson::Make(databaseService_->dbViewBase(ctx_, *again));
}

Result<void> Core::LinkDbProject(contract::Text connectionId, contract::Text projectId, contract::Flag link) {
  if (Error err = databaseService_->dbOn(ctx_)) return Fail(err);
  Result<store::DbConnection> row = databaseService_->getDbConnection(ctx_, connectionId);
  if (!row) return Fail(row.error());
  if (Error err = st_->Databases.LinkProject(ctx_, connectionId, projectId, link)) return Fail(mapErr(err));
  databaseService_->emitDbConnections(ctx_);
  return {};
}

Result<contract::Json> Core::ListDbConnections() {
  if (Error err = databaseService_->dbOn(ctx_)) return Fail(err);
  Result<std::string> list = databaseService_->dbList(ctx_);
  if (!list) return Fail(list.error());
  return json::RawJson::Make(*list);
}

}  // namespace keplo::core
