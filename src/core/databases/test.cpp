// The page's connection test: an input is checked, its secrets found (typed,
// else the saved connection's), and a connection of its own opened, pinged
// and closed, under the connect time-out plus ten seconds.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "core/contract/errors.h"
#include "core/databases/open.h"
#include "core/databases/runtime.h"
#include "core/databases/service.h"
#include "core/pageerr/errors.h"

namespace keplo::core::databases {

namespace {

constexpr Duration kTestGrace = std::chrono::seconds(10);

DbTestResult refused(std::string code, std::string message) {
  DbTestResult r;
  r.errorCode = std::move(code);
  r.message = std::move(message);
  r.canWrite = "unknown";
  return r;
}

}  // namespace

std::string encodeDbTestResult(const DbTestResult& r) {
  nlohmann::ordered_json j{
      {"ok", r.ok},
      {"product", r.product},
      {"version", r.version},
      {"latencyMs", r.latencyMs},
      {"tls", {{"enabled", r.tls.Enabled}, {"protocol", r.tls.Protocol}, {"verified", r.tls.Verified}}},
      {"user", r.user},
      {"canWrite", r.canWrite.empty() ? "unknown" : r.canWrite},
      {"errorCode", r.errorCode},
      {"serverCode", r.serverCode},
      {"message", r.message},
      {"fingerprint", r.certFingerprint},
      {"sshHost", r.sshHost},
      {"sshFingerprint", r.sshFingerprint},
      {"sshHop", r.sshHop},
      {"sshHops", r.sshHops},
  };
  return j.dump();
}

DbTestResult Runtime::testDbConnection(const Context& ctx, DbConnectionInput raw) {
  Result<NormalizedDbInput> norm = normalizeDbInput(std::move(raw));
  if (!norm) {
    Error coded = contract::FindCoded(norm.error());
    const contract::ApiError* api = coded ? As<contract::ApiError>(coded) : nullptr;
    if (!api) return refused("invalid", norm.error().message());
    return refused(api->code == contract::code::kLaterVersion ? "unsupported" : "invalid", api->detail);
  }
  DbConnectionInput& in = norm->input;
  const DbConfig& c = norm->config;
  std::string label = in.id.empty() ? "new" : in.id;

  std::string password = in.password;
  std::string ssh = in.sshSecret;
  bool atHand = !password.empty();
  bool approved = !in.imported;
  if (!in.id.empty()) {
    Result<store::DbConnection> row = svc_.getDbConnection(ctx, in.id);
    if (row) {
      DbConfig saved = parseDbConfig(row->ConfigJSON);
      if (password.empty()) {
        auto [pw, found] = svc_.dbPassword(in.id, saved);
        password = std::move(pw);
        atHand = found;
      }
      if (ssh.empty() && sshSecretKept(&*row, in)) ssh = svc_.dbSSHSecret(in.id);
      if (saved.credentialCommand == in.credentialCommand) approved = row->ApprovedCode;
    }
  }

  SteadyTime start = std::chrono::steady_clock::now();
  bool typed = !password.empty();
  std::unique_ptr<DbSecretSource> secrets = svc_.dbSecrets(std::move(password), std::move(ssh), approved, c);
  DbTestResult r = dbTestRun(ctx, atHand, in, c, *secrets);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (r.ok) {
    logf(Sprintf("databases: test %s ok in %dms", label, ms));
  } else {
    std::string codes = r.serverCode.empty() ? r.errorCode : r.errorCode + " " + r.serverCode;
    logf(Sprintf("databases: test %s failed (%s) password=%t in %dms", label, codes, typed, ms));
  }
  return r;
}

DbTestResult Runtime::dbTestRun(const Context& ctx, bool password_at_hand, const DbConnectionInput& in,
                                const DbConfig& c, dbx::SecretSource& secrets) {
  if (in.engine == "sqlite") {
    struct stat st {};
    if (::stat(c.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return refused("not-found", "The database file does not exist.");
    }
  } else if (c.credentialSource == "ask" && !password_at_hand) {
    return refused("password-required", "Enter the password: this connection asks for it every time.");
  }
  Result<std::shared_ptr<dbx::Engine>> engine = dbEngine(in.engine);
  if (!engine) return refused("unsupported", "This database engine is supported in a later version.");
  dbx::ConnConfig cfg =
      engineConfig(in.id, in.engine, in.readOnly, false, c, svc_.trustedPin(ctx, in.engine, c));
  auto [tctx, cancel] = WithTimeout(ctx, cfg.ConnectTimeout + kTestGrace);
  Service::Opened opened = svc_.dbOpen(tctx, **engine, cfg, c, secrets);
  DbTestResult r;
  if (opened.err || !opened.conn) {
    r = dbFailure(tctx, opened.tunnel.dial, opened.err ? opened.err : dbx::ErrClosed, cfg);
    r = opened.tunnel.report(std::move(r));
    (void)opened.tunnel.Close();
    return r;
  }
  Result<dbx::ServerInfo> info = opened.conn->Ping(tctx);
  if (!info) {
    r = dbFailure(tctx, opened.tunnel.dial, info.error(), cfg);
  } else {
    r.ok = true;
    r.product = info->Product;
    r.version = info->Version;
    r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(info->Latency).count();
    r.tls = info->TLS;
    r.user = info->User;
    r.canWrite = info->CanWrite.empty() ? "unknown" : info->CanWrite;
  }
  r = opened.tunnel.report(std::move(r));
  (void)opened.conn->Close();  // closes the tunnel too
  return r;
}

}  // namespace keplo::core::databases
