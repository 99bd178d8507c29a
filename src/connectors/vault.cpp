#include "connectors/vault.h"

#include "base/format.h"

namespace keplo::connectors {

namespace {

void wipeSecret(Secret& s) {
  Wipe(s.Token);
  Wipe(s.Refresh);
}

}  // namespace

Vault::Vault(std::shared_ptr<Secrets> store, LogFunc log) : store_(std::move(store)), log_(std::move(log)) {}

Vault::~Vault() {
  for (auto& [key, s] : run_) wipeSecret(s);
}

keplo::Result<Secret> Vault::Get(std::string_view key) {
  {
    std::lock_guard lock(mu_);
    if (auto it = run_.find(key); it != run_.end()) return it->second;
  }
  if (!store_) return keplo::Fail(ErrNoToken);
  keplo::Result<Secret> got = store_->Get(key);
  if (!got && Is(got.error(), ErrNoKeychain)) {
    std::lock_guard lock(mu_);
    none_ = true;
    return keplo::Fail(ErrNoToken);
  }
  return got;
}

bool Vault::Set(std::string_view key, const Secret& secret) {
  if (store_ && store_->Set(key, secret).ok()) {
    std::lock_guard lock(mu_);
    if (auto it = run_.find(key); it != run_.end()) {
      wipeSecret(it->second);
      run_.erase(it);
    }
    return true;
  }
  std::lock_guard lock(mu_);
  none_ = true;
  auto [it, added] = run_.try_emplace(std::string(key));
  if (!added) wipeSecret(it->second);
  it->second = secret;
  return false;
}

keplo::Error Vault::Delete(std::string_view key) {
  {
    std::lock_guard lock(mu_);
    if (auto it = run_.find(key); it != run_.end()) {
      wipeSecret(it->second);
      run_.erase(it);
    }
  }
  if (!store_) return {};
  keplo::Error err = store_->Delete(key);
  if (Is(err, ErrNoKeychain)) {
    // The caller sees success (the secret is gone for this run), but a copy
    // may still sit in the keychain: say which account, never the secret.
    if (log_) log_(Sprintf("connectors: delete %q: %v; the keychain item may remain", key, err));
    return {};
  }
  return err;
}

bool Vault::Persistent() {
  std::lock_guard lock(mu_);
  return store_ != nullptr && !none_;
}

Vaults MakeVaults(const std::shared_ptr<Secrets>& store, const LogFunc& log) {
  return Vaults{
      .connectors = std::make_shared<Vault>(store, log),
      .databases = std::make_shared<Vault>(DeriveSecrets(store, "database:"), log),
      .databaseSSH = std::make_shared<Vault>(DeriveSecrets(store, "database-ssh:"), log),
  };
}

}  // namespace keplo::connectors
