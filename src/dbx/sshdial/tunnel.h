// The SSH tunnel of one database connection: a chain of SSH sessions (jump
// host 1 ... jump host n, then the target) built on first use under one
// deadline, every host key checked against the trust store before any
// authentication, and forwarded streams from the target to the database's
// host and port (DialContext, the engine adapters' DialFunc).
//
// Threads: each SSH session of a chain has one owner thread that alone
// touches the session after its handshake. Its loop polls the session, the
// forwarded streams it pumps (libssh connectors between a channel and one
// end of a socketpair) and a command descriptor; public calls post a command
// and wait with their context. Hop N's session runs over a socketpair whose
// other end hop N-1's owner pumps into a direct-tcpip channel, so a chain is
// one TCP connection from this machine. The handshake of a hop runs on the
// connecting caller's thread, before the owner takes the session over.
//
// A dead chain (a session that ended, or a keepalive without an answer) is
// forgotten and the next use builds a new one. Close ends everything and
// aborts a connection attempt in progress.
//
// Thread-safety: every method may be called from any thread. mu_ serialises
// connecting (held for up to ConnectTimeout); forwarded streams are opened
// without it; Close cancels the life context before it takes mu_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "dbx/dbx.h"
#include "dbx/sshdial/config.h"
#include "dbx/sshdial/error.h"
#include "dbx/sshdial/knownhosts.h"

namespace keplo::dbx::sshdial {

// Waits fixed by the tunnel's rules, shortened by tests only.
struct TunnelTimings {
  Duration replyWait = std::chrono::seconds(15);  // keepalive answer
};

struct SshChain;

class Tunnel {
 public:
  // secrets and trust may be null (no secret; no SSH server can be reached)
  // and must outlive the tunnel. ConnectTimeout <= 0 becomes 15 s,
  // KeepAlive <= 0 becomes 30 s. Does not connect.
  Tunnel(SSHConfig cfg, dbx::SecretSource* secrets, TrustStore* trust, TunnelTimings timings = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Builds the chain now unless one stands.
  keplo::Error Connect(const Context& ctx);
  // A forwarded stream to address ("host:port") through the target; the
  // network "", "tcp", "tcp4", "tcp6" are all forwarded as TCP.
  keplo::Result<std::shared_ptr<dbx::NetConn>> DialContext(const Context& ctx, std::string_view network,
                                                           std::string_view address);
  // The target's address and host-key fingerprint at the last successful
  // connection; empty before it.
  std::string HostPort();
  std::string Fingerprint();
  // Whether a chain stands and its sessions are alive.
  bool connected();
  // Ends the tunnel for good; later calls fail with "dbx: closed"; a second
  // Close is no error.
  keplo::Error Close();

  const SSHConfig& config() const { return cfg_; }

 private:
  keplo::Result<std::shared_ptr<SshChain>> ensure(const Context& ctx);
  void drop(const std::shared_ptr<SshChain>& chain);

  SSHConfig cfg_;
  dbx::SecretSource* secrets_;
  TrustStore* trust_;
  TunnelTimings timings_;
  Context life_;
  CancelFunc cancel_;
  std::mutex mu_;  // guards chain_, closed_, target_, fp_
  std::shared_ptr<SshChain> chain_;
  bool closed_ = false;
  Target target_;
  std::string fp_;
};

// Reads the host key of one SSH server of cfg's route (hop 0: the target,
// 1..n: the jump hosts) without trusting it; the servers before it must be
// trusted and are reached with keys or the agent.
struct ProbeResult {
  std::string hostPort;
  PublicKey key;
};
keplo::Result<ProbeResult> ProbeHostKey(const Context& ctx, SSHConfig cfg, int hop, TrustStore* trust);

}  // namespace keplo::dbx::sshdial
