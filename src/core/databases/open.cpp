#include "core/databases/open.h"

#include "base/text.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "dbx/mysql/probe.h"
#include "dbx/sshdial/config.h"
#include "dbx/sshdial/error.h"
#include "dbx/tlsx/tlsx.h"

namespace keplo::core::databases {

namespace {

Error sshInvalid(std::string detail) { return apiError(contract::code::kInvalidArgument, std::move(detail)); }

std::string sshTrim(std::string_view s) { return std::string(TrimSpace(s)); }

// U+0000 to U+001F and U+007F to U+009F (an invalid byte counts too).
bool sshHasControl(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.rune == kRuneError && r.width <= 1) return true;
    if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return true;
    text.remove_prefix(r.width);
  }
  return false;
}

}  // namespace

Error normalizeDbSSH(DbConnectionInput& in) {
  DbSSH& s = in.ssh;
  s.host = sshTrim(s.host);
  s.user = sshTrim(s.user);
  s.keyFile = sshTrim(s.keyFile);
  s.proxyJump = sshTrim(s.proxyJump);
  if (in.engine == "sqlite" || !s.enabled) {
    s = DbSSH{};
    in.sshSecret.clear();
    return {};
  }
  if (!in.socket.empty()) return sshInvalid("an SSH tunnel reaches a host and port, not a socket");
  if (s.host.empty()) return sshInvalid("the SSH host");
  if (s.host.find_first_of(",/@%") != std::string::npos || dbx::sshdial::hasBadChar(s.host)) {
    return sshInvalid("one SSH host name, address or ~/.ssh/config alias");
  }
  if (dbx::sshdial::hasBadChar(s.user)) return sshInvalid("the SSH user has a space, a control character or a % in it");
  if (sshHasControl(s.keyFile)) return sshInvalid("the SSH key file path is not valid");
  if (s.port < 0 || s.port > 65535) return sshInvalid("the SSH port is 1–65535");
  if (s.host.size() > 1024 || s.user.size() > 1024 || s.keyFile.size() > 1024) {
    return sshInvalid("a field has more than 1024 characters");
  }
  if (in.sshSecret.size() > 2000) return sshInvalid("the SSH secret is too long for the keychain");
  if (s.proxyJump.size() > 4099) return sshInvalid("the jump hosts have more than 4099 characters");
  Result<std::string> jumps = dbx::sshdial::NormalizeProxyJump(s.proxyJump);
  if (!jumps) return sshInvalid("the jump hosts: [user@]host[:port], separated by commas, at most 4");
  s.proxyJump = *jumps;
  if (s.auth.empty()) s.auth = "key";
  if (s.auth != "key" && s.auth != "agent" && s.auth != "password") {
    return sshInvalid("unknown SSH authentication " + Quote(s.auth));
  }
  if (s.auth == "agent") {
    s.keyFile.clear();
    in.sshSecret.clear();
  }
  if (!s.keyFile.empty()) {
    Result<std::string> abs = expandPath(s.keyFile);
    if (!abs) return sshInvalid("the SSH key file path is not valid");
    s.keyFile = *abs;
  }
  return {};
}

bool sshSecretKept(const store::DbConnection* saved, const DbConnectionInput& in) {
  if (!saved) return false;
  DbConfig c = parseDbConfig(saved->ConfigJSON);
  return c.ssh.enabled && in.ssh.enabled && c.ssh.auth == in.ssh.auth && c.ssh.host == in.ssh.host &&
         c.ssh.port == in.ssh.port && c.ssh.user == in.ssh.user;
}

Error DbTunnel::Close() {
  if (!t) return {};
  return t->Close();
}

DbTestResult DbTunnel::report(DbTestResult r) const {
  if (t && r.sshHost.empty()) {
    r.sshHost = t->HostPort();
    r.sshFingerprint = t->Fingerprint();
  }
  return r;
}

Error TunnelConn::Close() {
  if (closed_) return {};
  closed_ = true;
  Error engine = conn_ ? conn_->Close() : Error{};
  Error tunnel = tunnel_.Close();
  return engine ? engine : tunnel;
}

dbx::Conn* dbUnwrap(dbx::Conn* c) {
  if (auto* t = dynamic_cast<TunnelConn*>(c)) return t->unwrap();
  return c;
}

std::pair<DbTestResult, bool> dbSSHFailure(const Error& err) {
  const dbx::sshdial::Error* e = dbx::sshdial::AsError(err);
  if (!e) return {DbTestResult{}, false};
  DbTestResult r;
  r.canWrite = "unknown";
  r.sshHost = e->hostPort;
  r.sshFingerprint = e->fingerprint;
  r.sshHop = e->hop;
  r.sshHops = e->hops;
  struct Row {
    std::string_view kind, code, text;
  };
  static constexpr Row kRows[] = {
      {"auth", "ssh-auth", "The SSH server refused the user, key or password."},
      {"config", "ssh-config", "The SSH tunnel settings cannot work."},
      {"forward", "ssh-forward", "The SSH server could not reach the database host and port."},
      {"unreachable", "ssh-unreachable", "No SSH server answered at the bastion's host and port."},
      {"host-unknown", "ssh-host-unknown",
       "This SSH server is not known yet. Approve its key only if the fingerprint matches the one your administrator "
       "gave you."},
      {"host-changed", "ssh-host-changed",
       "The SSH server's host key has changed. Keplo refused to connect: this can mean someone is intercepting the "
       "connection. If the key was replaced on purpose, remove the old key in Settings → Databases or "
       "~/.ssh/known_hosts first."},
      {"secret-required", "ssh-secret", "Enter the SSH key passphrase or password."},
  };
  std::string_view code = "ssh-config", text = "The SSH tunnel failed.";
  for (const Row& row : kRows) {
    if (row.kind == e->kind) {
      code = row.code;
      text = row.text;
    }
  }
  r.errorCode = code;
  if (!e->message.empty()) {
    r.message = e->message;
  } else if ((e->kind == "host-unknown" || e->kind == "host-changed") && e->hop > 0) {
    r.message = "Jump host " + std::to_string(e->hop) + " of " + std::to_string(e->hops) + ": " + std::string(text);
  } else {
    r.message = text;
  }
  return {r, true};
}

std::string dbProbeCertificate(const Context& ctx, const dbx::DialFunc& dial, const dbx::ConnConfig& cfg) {
  const std::string& k = cfg.Kind;
  if (cfg.Host.empty() || (!cfg.Socket.empty() && k != "oracle" && k != "clickhouse")) return "";
  Result<std::string> fp = Fail(Error::New("no probe"));
  if (k == "postgres") {
    fp = dbx::tlsx::ProbePostgres(ctx, cfg.Host, cfg.Port, dial);
  } else if (k == "mysql" || k == "mariadb") {
    fp = dbx::mysql::ProbeCertificate(ctx, cfg.Host, cfg.Port, dial);
  } else if (k == "elasticsearch" || k == "opensearch") {
    fp = dbx::tlsx::ProbeSearch(ctx, cfg.Host, cfg.Port, dial);
  } else if (k == "mongodb") {
    fp = dbx::tlsx::ProbeMongo(ctx, cfg.Host, cfg.Port, dial);
  } else if (k == "clickhouse") {
    fp = dbx::tlsx::ProbeClickHouse(ctx, cfg.Host, cfg.Port, dial);
  } else if (k == "oracle") {
    fp = dbx::tlsx::ProbeOracle(ctx, cfg.Host, cfg.Port, dial);
  }
  return fp ? *fp : "";
}

namespace {

bool failHas(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The server codes of rule 3: (engine or "" for any, code) → error code.
std::string serverCodeClass(std::string_view engine, const std::string& code) {
  bool mysql = engine == "mysql" || engine == "mariadb";
  if (code == "28P01" || code == "28000") return "auth";
  if (mysql && (code == "1045" || code == "1698")) return "auth";
  if (engine == "mssql" && (code == "18456" || code == "18452")) return "auth";
  if (engine == "clickhouse" && code == "516") return "auth";
  if (engine == "oracle" && (code == "ORA-01017" || code == "ORA-28000" || code == "ORA-28001")) return "auth";
  if (engine == "mongodb" && code == "18") return "auth";
  if (code == "3D000") return "not-found";
  if (mysql && code == "1049") return "not-found";
  if (engine == "mssql" && (code == "4060" || code == "4063")) return "not-found";
  if (engine == "clickhouse" && code == "81") return "not-found";
  if (engine == "oracle" && (code == "ORA-12514" || code == "ORA-12505" || code == "ORA-01435")) return "not-found";
  if ((engine == "elasticsearch" || engine == "opensearch") && (code == "401" || code == "403")) return "auth";
  return "server";
}

// libpq reports connection-time failures as text only (no SQLSTATE reaches
// the caller before a session exists). The server's own FATAL lines are read
// back into their codes here; each line is produced by a real server in the
// tests.
struct LibpqText {
  std::string_view part;
  std::string_view code;
};
constexpr LibpqText kLibpqServerTexts[] = {
    {"password authentication failed for user", "28P01"},
    {"no pg_hba.conf entry for", "28000"},
    {"does not exist", "3D000"},  // 'database "x" does not exist' (checked with "database" below)
};

// The server's sentence of a libpq FATAL line ("...: FATAL:  text").
std::string libpqServerMessage(const std::string& text) {
  size_t at = text.find("FATAL:");
  if (at == std::string::npos) return "";
  std::string_view rest = std::string_view(text).substr(at + 6);
  size_t nl = rest.find('\n');
  if (nl != std::string_view::npos) rest = rest.substr(0, nl);
  return std::string(TrimSpace(rest));
}

}  // namespace

DbTestResult dbFailure(const Context& ctx, const dbx::DialFunc& dial, const Error& err, const dbx::ConnConfig& cfg,
                       const DbProbe& probe) {
  if (auto [r, ok] = dbSSHFailure(err); ok) return r;
  if (auto [r, ok] = dbCredCmdFailure(err); ok) return r;
  DbTestResult r;
  r.canWrite = "unknown";
  const std::string& text = err.message();
  auto classify = [&](std::string code, std::string message) {
    r.serverCode = code;
    r.errorCode = cfg.Kind == "sqlite" ? "server" : serverCodeClass(cfg.Kind, code);
    r.message = std::move(message);
    if (cfg.Kind == "sqlite") {
      char* end = nullptr;
      long n = std::strtol(code.c_str(), &end, 10);
      if (end && *end == '\0' && !code.empty() && (n & 0xff) == 14) {
        r.errorCode = "not-found";
        r.message = "The database file cannot be opened.";
      }
    }
    if (r.message.empty()) r.message = "The server refused the connection.";
    return r;
  };
  // 3. A server error record anywhere in the chain.
  if (const dbx::Error* s = As<dbx::Error>(err)) return classify(s->Code, s->Message);
  // The same for libpq's connection-time server lines.
  std::string fatal = libpqServerMessage(text);
  if (!fatal.empty() && !failHas(fatal, "client certificate")) {
    for (const LibpqText& t : kLibpqServerTexts) {
      if (!failHas(fatal, t.part)) continue;
      if (t.code == "3D000" && !fatal.starts_with("database ")) continue;
      return classify(std::string(t.code), fatal);
    }
    return classify("", fatal);
  }
  // 4. A certificate that could not be verified.
  const auto* verr = As<dbx::tlsx::VerifyError>(err);
  bool unverified = (verr && verr->kind != dbx::tlsx::VerifyError::Kind::kNoCertificate) ||
                    failHas(text, "trusted fingerprint") || failHas(text, "certificate verify failed") ||
                    failHas(text, "does not match host name") || failHas(text, "certificate signed by unknown authority");
  if (unverified) {
    r.errorCode = "tls-unverified";
    r.message = "The server's certificate could not be verified. Trust it only if you recognise its fingerprint.";
    r.certFingerprint = probe ? probe(ctx, dial, cfg) : dbProbeCertificate(ctx, dial, cfg);
    return r;
  }
  // 5. Other TLS failures.
  if (verr || failHas(text, "TLS") || failHas(text, "tls:") || failHas(text, "client certificate") ||
      failHas(text, "CA file") || failHas(text, "SSL error") || failHas(text, "SSL SYSCALL")) {
    r.errorCode = "tls";
    r.message = "The secure connection failed. Check the TLS mode and the certificate files.";
    return r;
  }
  // 6-8. Network failures: our dialler's by type, libpq's by its texts.
  const auto* net = As<dbx::tlsx::NetError>(err);
  bool timeout = Is(err, ErrDeadlineExceeded) || (net && net->kind == dbx::tlsx::NetError::Kind::kTimeout) ||
                 failHas(text, "timeout expired") || failHas(text, "i/o timeout");
  if (timeout) {
    r.errorCode = "timeout";
    r.message = "The server did not answer within the connect timeout.";
    return r;
  }
  if ((net && net->kind == dbx::tlsx::NetError::Kind::kDNS) || failHas(text, "could not translate host name") ||
      failHas(text, "Name or service not known") || failHas(text, "Unknown MySQL server host") ||
      failHas(text, "Unknown server host")) {
    r.errorCode = "unreachable";
    r.message = "The host name was not found.";
    return r;
  }
  if (net || failHas(text, "Connection refused") || failHas(text, "connection refused") ||
      failHas(text, "Can't connect") || failHas(text, "No route to host") || failHas(text, "connect") ||
      failHas(text, "dial")) {
    r.errorCode = "unreachable";
    r.message = "No database server answered at that host and port.";
    return r;
  }
  r.errorCode = "server";
  r.message = "The connection failed.";
  return r;
}

}  // namespace keplo::core::databases
