// KeyringSecrets: a secret store over the desktop's Secret Service (GNOME
// Keyring, KeePassXC, ...), reached through libsecret over the session bus.
//
// Every item carries the string attributes service = "Keplo" and account =
// Prefix + key ("connector:" + key when Prefix is empty), the label
// "Keplo: <account>", and the Secret's JSON as its secret; items are found by
// their attributes alone, so `secret-tool lookup service Keplo account
// database:c` reads the same item. New items go to the default collection.
//
// libsecret's calls may wait for the user (an unlock prompt): never call
// these methods on a GUI main loop. Each call is cancelled after CallTimeout
// and then answers ErrNoKeychain, as does every Secret Service failure and a
// session without a bus: when neither DBUS_SESSION_BUS_ADDRESS nor
// $XDG_RUNTIME_DIR/bus exists, the answer comes without calling GLib, so that
// no bus is ever autolaunched.
//
// This package alone links libsecret (and GLib); the helper modes of the
// executable never link it.
//
// Thread-safety: the store holds only constant options; every method may be
// called from any thread at the same time (libsecret's sync calls are).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/time.h"
#include "connectors/secrets.h"

namespace keplo::connectors {

// The keychain service name of every item.
inline constexpr std::string_view kKeychainService = "Keplo";

class KeyringSecrets final : public Secrets {
 public:
  struct Options {
    // Put before every key to form the account; empty: "connector:".
    std::string Prefix;
    // How long one call may take, unlock prompt included; zero: 2 minutes.
    Duration CallTimeout{};
    // The environment read for the bus address. Empty: the process's.
    GetenvFunc Getenv;
  };

  KeyringSecrets() : KeyringSecrets(Options{}) {}
  explicit KeyringSecrets(Options o);

  keplo::Error Delete(std::string_view key) override;
  keplo::Result<Secret> Get(std::string_view key) override;
  keplo::Error Set(std::string_view key, const Secret& secret) override;
  std::shared_ptr<Secrets> WithPrefix(std::string_view prefix) const override;

  // The account of key: Prefix + key.
  std::string Account(std::string_view key) const;

 private:
  // Whether a session bus can be reached without autolaunching one.
  bool busAvailable() const;

  const Options o_;
};

}  // namespace keplo::connectors
