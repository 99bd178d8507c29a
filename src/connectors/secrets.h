// Secret stores: where tracker tokens and database passwords are kept.
//
// Secrets is the store interface; MemorySecrets keeps them in memory for the
// life of the process (the development server's store, so that nothing is
// read from or written to the system keychain). The keychain store over the
// Secret Service is KeyringSecrets (connectors/keyring, kept apart so that
// only the window application links libsecret); the Vault in front of a
// store lives in connectors/vault.h.
//
// A secret is stored as a small JSON object (EncodeSecret); its text form
// never shows the token.
//
// Thread-safety: MemorySecrets guards its map with its own mutex; every
// method may be called from any thread.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace keplo::connectors {

extern const keplo::Error ErrNoToken;     // "connectors: no token stored"
extern const keplo::Error ErrNoKeychain;  // "connectors: no keychain available"
extern const keplo::Error ErrTooLarge;    // "connectors: token too large for the keychain"

// The longest secret JSON a keychain item takes; a longer one is refused
// with ErrTooLarge (the vault then keeps it for the run only).
inline constexpr size_t kMaxSecretJSON = 2560;

// One stored secret: a tracker credential ("basic", "bearer", "apikey",
// "oauth"), a database password ("password") or an SSH secret ("ssh").
// Every text form of it (String, %v, fmt, operator<<, the test printer) is
// "connectors.Secret{<kind>, redacted}": never the token or the refresh
// token, so none reaches a log or an error text.
struct Secret {
  std::string Kind;
  std::string Token;
  std::string Refresh;
  Time Expiry;

  std::string String() const { return "connectors.Secret{" + Kind + ", redacted}"; }
};

std::ostream& operator<<(std::ostream& os, const Secret& s);
// GoogleTest's printer.
void PrintTo(const Secret& s, std::ostream* os);

// The stored form: {"k":kind,"t":token} plus "r" when the refresh token is
// set and "e" (RFC 3339, fraction only when present, zone kept) when the
// expiry is not zero. ErrTooLarge when it would exceed kMaxSecretJSON.
keplo::Result<std::string> EncodeSecret(const Secret& s);
// Reads the stored form; anything else (not JSON, wrong types, a bad time)
// is ErrNoToken.
keplo::Result<Secret> DecodeSecret(std::string_view text);
// Overwrites the string's bytes with zeros (sodium_memzero) and empties it.
void Wipe(std::string& s);

// A secret store, by key.
class Secrets {
 public:
  virtual ~Secrets() = default;
  // Removes the key; a missing key is success.
  virtual keplo::Error Delete(std::string_view key) = 0;
  // The secret under key; ErrNoToken when there is none.
  virtual keplo::Result<Secret> Get(std::string_view key) = 0;
  // Stores secret under key, replacing what was there.
  virtual keplo::Error Set(std::string_view key, const Secret& secret) = 0;
  // The same store with prefix as its own account prefix, for a store that
  // has one (the keychain store); null for the others, which DeriveSecrets
  // then wraps in a Prefixed.
  virtual std::shared_ptr<Secrets> WithPrefix(std::string_view /*prefix*/) const { return nullptr; }
};

// A store that puts prefix before every key and forwards to another store,
// returning its answers unchanged.
class Prefixed final : public Secrets {
 public:
  Prefixed(std::string prefix, std::shared_ptr<Secrets> s) : prefix_(std::move(prefix)), s_(std::move(s)) {}
  keplo::Error Delete(std::string_view key) override { return s_->Delete(prefix_ + std::string(key)); }
  keplo::Result<Secret> Get(std::string_view key) override { return s_->Get(prefix_ + std::string(key)); }
  keplo::Error Set(std::string_view key, const Secret& secret) override { return s_->Set(prefix_ + std::string(key), secret); }

 private:
  const std::string prefix_;
  const std::shared_ptr<Secrets> s_;
};

// The store of a vault with its own account prefix ("database:",
// "database-ssh:"), derived from the application's store: a keychain store
// gets the prefix as its own, any other is wrapped in a Prefixed. Null
// stays null.
std::shared_ptr<Secrets> DeriveSecrets(const std::shared_ptr<Secrets>& s, std::string_view prefix);

// Secrets in a map for the life of the process. With Unavailable set, every
// operation fails with ErrNoKeychain, as a store without a keychain does.
class MemorySecrets final : public Secrets {
 public:
  explicit MemorySecrets(bool unavailable = false) : unavailable_(unavailable) {}

  // Makes the store behave as one without a keychain (or as itself again).
  void SetUnavailable(bool on) { unavailable_ = on; }

  keplo::Error Delete(std::string_view key) override;
  keplo::Result<Secret> Get(std::string_view key) override;
  keplo::Error Set(std::string_view key, const Secret& secret) override;
  // Whether a secret is held under key (also while unavailable).
  bool Has(std::string_view key);

 private:
  std::atomic<bool> unavailable_;
  std::mutex mu_;  // guards byKey_
  std::map<std::string, Secret, std::less<>> byKey_;
};

}  // namespace keplo::connectors

template <>
struct fmt::formatter<keplo::connectors::Secret> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const keplo::connectors::Secret& s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(s.String(), ctx);
  }
};
