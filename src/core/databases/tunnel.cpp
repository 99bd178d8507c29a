// The hub's side of SSH tunnels: the SSH secret's place at a save, its state
// for the page, and opening a connection through its tunnel.
#include "connectors/secrets.h"
#include "core/contract/errors.h"
#include "core/databases/service.h"
#include "core/pageerr/errors.h"

namespace keplo::core::databases {

Error Service::putDbSSHSecret(std::string_view id, bool keep, const DbConnectionInput& in) {
  if (in.ssh.enabled && in.ssh.auth != "agent") {
    if (!in.sshSecret.empty()) {
      if (n_.sshVault) {
        connectors::Secret s;
        s.Kind = "ssh";
        s.Token = in.sshSecret;
        (void)n_.sshVault->Set(id, s);  // false: kept for this run only; the state says so
        connectors::Wipe(s.Token);
      }
      return {};
    }
    if (keep) return {};
  }
  if (n_.sshVault) {
    if (Error err = n_.sshVault->Delete(id)) {
      return apiError(contract::code::kUnavailable, "the keychain refused to forget the SSH secret", err);
    }
  }
  return {};
}

std::string Service::dbSSHSecretState(std::string_view id, const DbConfig& c) const {
  if (!c.ssh.enabled || c.ssh.auth == "agent") return "none";
  std::string secret = dbSSHSecret(id);
  if (!secret.empty()) {
    connectors::Wipe(secret);
    return n_.sshVault && n_.sshVault->Persistent() ? "stored" : "run";
  }
  return c.hasSshSecret || c.ssh.auth == "password" ? "missing" : "none";
}

Result<DbTunnel> Service::dbOpenTunnel(const Context& ctx, dbx::SecretSource& secrets, const DbConfig& c) {
  DbTunnel out;
  if (!c.ssh.enabled) return out;
  dbx::sshdial::SSHConfig cfg;
  cfg.Host = c.ssh.host;
  cfg.Port = static_cast<int>(c.ssh.port);
  cfg.User = c.ssh.user;
  cfg.auth = c.ssh.auth;
  cfg.KeyFile = c.ssh.keyFile;
  cfg.ProxyJump = c.ssh.proxyJump;
  cfg.ConfigFile = n_.sshConfigFile;
  cfg.AgentSocket = n_.sshAgentSocket;
  cfg.ConnectTimeout = c.timeouts.connectSec > 0 ? Duration(std::chrono::seconds(c.timeouts.connectSec))
                                                 : Duration(std::chrono::seconds(15));
  auto t = std::make_shared<dbx::sshdial::Tunnel>(cfg, &secrets, knownHosts());
  if (Error err = t->Connect(ctx)) {
    (void)t->Close();
    return Fail(err);
  }
  out.t = t;
  out.dial = [t](const Context& c2, std::string_view network, std::string_view address) {
    return t->DialContext(c2, network, address);
  };
  return out;
}

Service::Opened Service::dbOpen(const Context& ctx, dbx::Engine& engine, const dbx::ConnConfig& cfg,
                                const DbConfig& c, dbx::SecretSource& secrets) {
  Opened out;
  Result<DbTunnel> tunnel = dbOpenTunnel(ctx, secrets, c);
  if (!tunnel) {
    out.err = tunnel.error();
    return out;
  }
  Result<std::unique_ptr<dbx::Conn>> conn = engine.Open(ctx, cfg, secrets, tunnel->dial);
  if (!conn) {
    out.err = conn.error();
    out.tunnel = std::move(*tunnel);
    return out;
  }
  if (!tunnel->t) {
    out.conn = std::move(*conn);
    return out;
  }
  out.tunnel = *tunnel;
  out.conn = std::make_unique<TunnelConn>(std::move(*conn), std::move(*tunnel));
  return out;
}

}  // namespace keplo::core::databases
