// Opening a saved connection: the SSH settings' check (normalizeDbSSH, the
// input hook of normalizeDbInput), the SSH secret's keep rule, the tunnel
// opened before the engine (every SSH problem shows before the database is
// reached), the engine connection that owns its tunnel (TunnelConn: closing
// it closes the engine, then the tunnel), the translation of tunnel errors
// into test results (dbSSHFailure) and the classification of every other
// open or ping failure (dbFailure) with the certificate probes that show a
// server's fingerprint for trusting.
//
// Thread-safety: free functions over values; a DbTunnel and a TunnelConn are
// owned by one connection and closed once.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/databases/credcmd.h"
#include "core/databases/record.h"
#include "dbx/dbx.h"
#include "dbx/sshdial/tunnel.h"
#include "store/databases.h"

namespace keplo::core::databases {

// Checks and completes the SSH settings of an input in place (the rules and
// texts of the connection form); refusals are invalid_argument page errors.
Error normalizeDbSSH(DbConnectionInput& in);

// Whether the stored SSH secret still applies to the form: SSH on in both,
// the same authentication, host, port and user.
bool sshSecretKept(const store::DbConnection* saved, const DbConnectionInput& in);

// The tunnel of one opened connection (none without SSH).
struct DbTunnel {
  std::shared_ptr<dbx::sshdial::Tunnel> t;
  dbx::DialFunc dial;
  Error Close();
  // Fills sshHost and sshFingerprint from the tunnel when the result has
  // none (a tunnel that stood while the database refused shows its server).
  DbTestResult report(DbTestResult r) const;
};

// An engine connection that owns its tunnel: every call passes through;
// Close closes the engine connection first and the tunnel second, always
// both, and answers the engine's error when there is one, else the
// tunnel's. unwrap() is the adapter's own connection.
class TunnelConn final : public dbx::Conn {
 public:
  TunnelConn(std::unique_ptr<dbx::Conn> conn, DbTunnel tunnel) : conn_(std::move(conn)), tunnel_(std::move(tunnel)) {}
  ~TunnelConn() override { (void)Close(); }
  Error Close() override;
  Result<dbx::MetaNode> Introspect(const Context& ctx, const dbx::IntrospectRequest& req) override {
    return conn_->Introspect(ctx, req);
  }
  Result<std::unique_ptr<dbx::Session>> NewSession(const Context& ctx, const dbx::SessionOptions& opts) override {
    return conn_->NewSession(ctx, opts);
  }
  Result<dbx::ServerInfo> Ping(const Context& ctx) override { return conn_->Ping(ctx); }
  dbx::Pool& Pool() override { return conn_->Pool(); }
  dbx::Conn* unwrap() const { return conn_.get(); }

 private:
  std::unique_ptr<dbx::Conn> conn_;
  DbTunnel tunnel_;
  bool closed_ = false;
};

// The adapter's own connection inside c (c itself when it owns no tunnel).
dbx::Conn* dbUnwrap(dbx::Conn* c);

// A tunnel error as a failed test result (flag true), else an empty result
// and false.
std::pair<DbTestResult, bool> dbSSHFailure(const Error& err);

// The certificate probe of an engine (empty when it has none, or fails).
using DbProbe = std::function<std::string(const Context& ctx, const dbx::DialFunc& dial, const dbx::ConnConfig& cfg)>;
std::string dbProbeCertificate(const Context& ctx, const dbx::DialFunc& dial, const dbx::ConnConfig& cfg);

// Any open or ping failure as a test result; never fails. probe (tests)
// replaces the engines' certificate probes.
DbTestResult dbFailure(const Context& ctx, const dbx::DialFunc& dial, const Error& err, const dbx::ConnConfig& cfg,
                       const DbProbe& probe = nullptr);

}  // namespace keplo::core::databases
