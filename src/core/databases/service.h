// The databases feature's saved-connection core: the feature gate every
// database call of the page passes first (dbOn), the engine settings of a
// saved connection (dbConnConfig: ports, TLS with the trusted pin, time-outs,
// approved start-up SQL), and the feature's state (the password and SSH
// secret vaults, the passwords typed for "ask" connections in this run).
//
// The service reaches the rest of the hub only through Neighbours; it
// includes no hub header.
//
// Thread-safety: every method may be called from any thread; ask_mu_ guards
// the typed passwords alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "connectors/vault.h"
#include "core/databases/credcmd.h"
#include "core/databases/record.h"
#include "dbx/dbx.h"
#include "core/databases/open.h"
#include "dbx/sshdial/knownhosts.h"
#include "store/databases.h"

namespace keplo::core::databases {

namespace sshdial = ::keplo::dbx::sshdial;

// The feature flag of the whole section.
inline constexpr std::string_view kSectionFlag = "databases.section";

// RFC 3339 text of t in UTC to the second ("2025-03-01T09:30:00Z"); the zero
// time gives an empty text.
std::string formatRFC(Time t);

struct Neighbours {
  // The settings' feature flag (its built-in default when unset).
  std::function<bool(const Context&, std::string_view flag)> flag;
  // The trusted fingerprints of a kind and host key, newest first.
  std::function<Result<std::vector<std::string>>(const Context&, std::string_view kind, std::string_view host)>
      trusted;
  // Passwords ("database:" + id) and SSH secrets ("database-ssh:" + id).
  std::shared_ptr<connectors::Vault> vault;
  std::shared_ptr<connectors::Vault> sshVault;
  LogFunc log;
  // The login-shell environment the credential command runs with; absent:
  // the process environment.
  std::function<std::vector<std::string>()> env;
  // Limits of the credential command (tests shorten them).
  CredCmdLimits credCmdLimits;
  // The application's own known_hosts file (in the data folder), and the
  // user's files read beside it (empty: ~/.ssh/known_hosts).
  std::string appKnownHosts;
  std::vector<std::string> userKnownHosts;
  // The user's SSH configuration file and agent socket for tunnels (empty:
  // ~/.ssh/config and SSH_AUTH_SOCK).
  std::string sshConfigFile;
  std::string sshAgentSocket;
  // The saved connections (the store's order), one by id (ErrNotFound when
  // none), and all agent grants by connection id.
  std::function<Result<std::vector<store::DbConnection>>(const Context&)> connections;
  std::function<Result<store::DbConnection>(const Context&, std::string_view id)> connection;
  std::function<Result<std::map<std::string, store::DbAgentGrant>>(const Context&)> agentGrants;
  // Sends a page event with a JSON payload.
  std::function<void(std::string_view name, std::string json)> emit;
};

class Service {
 public:
  explicit Service(Neighbours n) : n_(std::move(n)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fails with "feature_off" "databases: turned off in Settings → Labs"
  // when the section's flag is off.
  Error dbOn(const Context& ctx) const;

  // The pin of a server connection: the newest trusted "tls" fingerprint of
  // its host key; empty for SQLite, a socket, no host, or a store error.
  std::string trustedPin(const Context& ctx, std::string_view engine, const DbConfig& c) const;

  // The engine settings of a saved row; start-up SQL only when approved.
  dbx::ConnConfig dbConnConfig(const Context& ctx, const store::DbConnection& row) const;

  // The password typed for an "ask" connection during this run.
  std::string askedPassword(std::string_view id) const;
  void setAskedPassword(std::string_view id, std::string password);
  void dropAskedPassword(std::string_view id);

  // The password of a connection by its credential source: the typed one of
  // this run for "ask", else the password vault's entry; found is false
  // when there is none (any vault error counts as none).
  std::pair<std::string, bool> dbPassword(std::string_view id, const DbConfig& c) const;
  // The secret source of one connect or test: the password and SSH secret
  // given, and for the "command" source the saved command with its approval
  // and the login-shell environment (the password is then not used).
  std::unique_ptr<DbSecretSource> dbSecrets(std::string password, std::string ssh, bool approved,
                                            const DbConfig& c) const;
  // The stored SSH secret of a connection, or empty (no id, none stored, or
  // any vault error).
  std::string dbSSHSecret(std::string_view id) const;

  // The password's place at a save of a server connection (the input is
  // normalised): "ask" and "command" forget the stored password first (a
  // failure refuses the save with unavailable), then "ask" keeps a typed
  // password for this run; "stored" with a typed password stores it and
  // drops the run's typed one; "stored" without one changes nothing.
  Error putDbPassword(std::string_view id, const DbConnectionInput& in);
  // A new connection the store then refused: both vault entries go again.
  void dropNewDbSecrets(std::string_view id);
  // Before a connection is deleted: its password, then its SSH secret, then
  // its typed password; a vault failure keeps the connection (unavailable).
  Error forgetDbSecrets(std::string_view id);

  // The SSH secret at a save: written when typed (SSH on, not "agent"),
  // kept when keep is set and none was typed, forgotten otherwise; a vault
  // that cannot forget refuses with unavailable.
  Error putDbSSHSecret(std::string_view id, bool keep, const DbConnectionInput& in);
  // "stored", "run", "missing" or "none" (see the connection view).
  std::string dbSSHSecretState(std::string_view id, const DbConfig& c) const;

  // The tunnel of saved settings, connected (none without SSH); a failed
  // connect closes it and answers its error unchanged.
  Result<DbTunnel> dbOpenTunnel(const Context& ctx, dbx::SecretSource& secrets, const DbConfig& c);
  // The tunnel first, then the engine through its dial function. Success
  // with a tunnel gives a TunnelConn. When the engine fails, the error comes
  // with the tunnel, still open, for the caller to report from and close.
  struct Opened {
    std::unique_ptr<dbx::Conn> conn;
    DbTunnel tunnel;
    Error err;
  };
  Opened dbOpen(const Context& ctx, dbx::Engine& engine, const dbx::ConnConfig& cfg, const DbConfig& c,
                dbx::SecretSource& secrets);

  // ---- Views (views.cpp)

  // One saved connection, or not_found "database connection %q".
  Result<store::DbConnection> getDbConnection(const Context& ctx, std::string_view id) const;
  // The page view of a saved row as JSON (agent grant from grants when given,
  // else read for this row).
  std::string dbViewBase(const Context& ctx, const store::DbConnection& row,
                         const std::map<std::string, store::DbAgentGrant>* grants = nullptr) const;
  // The list {connections, keychain} as JSON; store errors through mapErr.
  Result<std::string> dbList(const Context& ctx) const;
  // Sends "db:connections" with the list; nothing when it cannot be built.
  void emitDbConnections(const Context& ctx) const;

  // The one SSH trust store of the hub, made on first use; every tunnel and
  // host-key probe uses it.
  sshdial::KnownHosts* knownHosts();

  connectors::Vault* vault() const { return n_.vault.get(); }
  connectors::Vault* sshVault() const { return n_.sshVault.get(); }

 private:
  Neighbours n_;
  mutable std::mutex ask_mu_;  // guards ask_
  std::map<std::string, std::string, std::less<>> ask_;
  std::mutex known_mu_;  // guards known_
  std::unique_ptr<sshdial::KnownHosts> known_;
};

}  // namespace keplo::core::databases
