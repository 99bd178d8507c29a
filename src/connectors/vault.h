// Vault: the secret store in front of the system keychain, with a run-only
// fallback.
//
// Get, Set and Delete by key hide whether the keychain is usable. On the
// first keychain failure seen by Get or Set the vault turns run-only for the
// rest of the process: Set keeps secrets in memory for this run (and answers
// false), Persistent answers false so that users can say a secret will not
// survive a restart. A later successful Set still writes to the store and
// drops that key's run-only copy, but the vault stays run-only.
//
// Thread-safety: mu_ guards run_ and none_ only and is never held while the
// store is called, so store calls of different callers (a keychain unlock
// prompt may block one for minutes) run side by side. Every method may be
// called from any thread except a GUI main loop (the keychain calls block).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "connectors/secrets.h"

namespace keplo::connectors {

class Vault {
 public:
  // store may be null: every secret is then run-only. log receives one line
  // per store failure that the caller does not see (never a secret).
  explicit Vault(std::shared_ptr<Secrets> store, LogFunc log = {});
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // The run-only secret under key, else the store's answer; "no keychain
  // available" turns the vault run-only and is answered as ErrNoToken.
  keplo::Result<Secret> Get(std::string_view key);
  // True when the secret went to the store; false when it is kept for this
  // run only (no store, or the store refused it for any reason).
  bool Set(std::string_view key, const Secret& secret);
  // Drops the run-only copy, then deletes from the store; an unreachable
  // keychain is not an error (it is logged), any other store error is.
  keplo::Error Delete(std::string_view key);
  // Whether secrets saved now outlive the run.
  bool Persistent();

 private:
  const std::shared_ptr<Secrets> store_;
  const LogFunc log_;
  std::mutex mu_;  // guards run_ and none_; never held across store calls
  std::map<std::string, Secret, std::less<>> run_;
  bool none_ = false;
};

// The three vaults of the hub: tracker and Tempo tokens ("connector:" + id),
// database passwords ("database:" + id) and database SSH secrets
// ("database-ssh:" + id), all over the application's one store.
struct Vaults {
  std::shared_ptr<Vault> connectors;
  std::shared_ptr<Vault> databases;
  std::shared_ptr<Vault> databaseSSH;
};
Vaults MakeVaults(const std::shared_ptr<Secrets>& store, const LogFunc& log = {});

}  // namespace keplo::connectors
