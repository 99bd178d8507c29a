#include "core/databases/service.h"

#include "base/env.h"
#include "connectors/secrets.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"

namespace keplo::core::databases {

Error Service::dbOn(const Context& ctx) const {
  if (n_.flag && !n_.flag(ctx, kSectionFlag)) {
    return apiError("feature_off", "databases: turned off in Settings → Labs");
  }
  return {};
}

std::string Service::trustedPin(const Context& ctx, std::string_view engine, const DbConfig& c) const {
  if (engine == "sqlite" || !dbKnownEngine(engine) || c.host.empty() || !c.socket.empty() || !n_.trusted) return "";
  int64_t port = c.port != 0 ? c.port : dbDefaultPort(engine);
  Result<std::vector<std::string>> fps = n_.trusted(ctx, "tls", dbHostKey(c.host, port));
  if (!fps || fps->empty()) return "";
  return fps->front();
}

dbx::ConnConfig Service::dbConnConfig(const Context& ctx, const store::DbConnection& row) const {
  DbConfig c = parseDbConfig(row.ConfigJSON);
  return engineConfig(row.ID, row.Engine, row.ReadOnly, row.ApprovedCode, c, trustedPin(ctx, row.Engine, c));
}

std::string Service::askedPassword(std::string_view id) const {
  std::lock_guard lock(ask_mu_);
  auto it = ask_.find(id);
  return it == ask_.end() ? "" : it->second;
}

void Service::setAskedPassword(std::string_view id, std::string password) {
  std::lock_guard lock(ask_mu_);
  std::string& slot = ask_[std::string(id)];
  connectors::Wipe(slot);
  slot = std::move(password);
}

void Service::dropAskedPassword(std::string_view id) {
  std::lock_guard lock(ask_mu_);
  auto it = ask_.find(id);
  if (it == ask_.end()) return;
  connectors::Wipe(it->second);
  ask_.erase(it);
}

sshdial::KnownHosts* Service::knownHosts() {
  std::lock_guard lock(known_mu_);
  if (!known_) {
    std::vector<std::string> user = n_.userKnownHosts.empty() ? sshdial::DefaultUserFiles() : n_.userKnownHosts;
    known_ = std::make_unique<sshdial::KnownHosts>(std::move(user), n_.appKnownHosts);
  }
  return known_.get();
}

std::pair<std::string, bool> Service::dbPassword(std::string_view id, const DbConfig& c) const {
  if (c.credentialSource == "ask") {
    std::lock_guard lock(ask_mu_);
    auto it = ask_.find(id);
    if (it == ask_.end()) return {"", false};
    return {it->second, true};
  }
  if (!n_.vault) return {"", false};
  Result<connectors::Secret> s = n_.vault->Get(id);
  if (!s) return {"", false};
  std::string pw = std::move(s->Token);
  connectors::Wipe(s->Refresh);
  return {std::move(pw), true};
}

std::unique_ptr<DbSecretSource> Service::dbSecrets(std::string password, std::string ssh, bool approved,
                                                   const DbConfig& c) const {
  std::string command;
  std::vector<std::string> env;
  if (c.credentialSource == "command") {
    connectors::Wipe(password);
    command = c.credentialCommand;
    env = n_.env ? n_.env() : Environ();
  } else {
    approved = false;
  }
  return std::make_unique<DbSecretSource>(std::move(password), std::move(ssh), std::move(command), approved,
                                          std::move(env), n_.credCmdLimits);
}

std::string Service::dbSSHSecret(std::string_view id) const {
  if (id.empty() || !n_.sshVault) return "";
  Result<connectors::Secret> s = n_.sshVault->Get(id);
  if (!s) return "";
  return std::move(s->Token);
}

Error Service::putDbPassword(std::string_view id, const DbConnectionInput& in) {
  if (in.engine == "sqlite") return {};
  if (in.credentialSource == "ask" || in.credentialSource == "command") {
    if (n_.vault) {
      if (Error err = n_.vault->Delete(id)) {
        return apiError(contract::code::kUnavailable, "the keychain refused to forget the stored password", err);
      }
    }
    if (in.credentialSource == "ask" && !in.password.empty()) setAskedPassword(id, in.password);
    return {};
  }
  if (in.password.empty()) return {};
  if (n_.vault) {
    connectors::Secret s;
    s.Kind = "password";
    s.Token = in.password;
    (void)n_.vault->Set(id, s);  // false: kept for this run only; the view says so
    connectors::Wipe(s.Token);
  }
  dropAskedPassword(id);
  return {};
}

void Service::dropNewDbSecrets(std::string_view id) {
  if (n_.vault) (void)n_.vault->Delete(id);
  if (n_.sshVault) (void)n_.sshVault->Delete(id);
}

Error Service::forgetDbSecrets(std::string_view id) {
  if (n_.vault) {
    if (Error err = n_.vault->Delete(id)) {
      return apiError(contract::code::kUnavailable, "the keychain refused to delete the password; the connection was kept",
                      err);
    }
  }
  if (n_.sshVault) {
    if (Error err = n_.sshVault->Delete(id)) {
      return apiError(contract::code::kUnavailable,
                      "the keychain refused to delete the SSH secret; the connection was kept", err);
    }
  }
  dropAskedPassword(id);
  return {};
}

}  // namespace keplo::core::databases
