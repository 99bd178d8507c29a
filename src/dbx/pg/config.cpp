// Client settings: a ConnConfig turned into libpq keywords.
#include <openssl/x509.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/files.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "dbx/pg/internal.h"
#include "dbx/pg/pg.h"

namespace keplo::dbx::pg {

namespace {

// A path that can never exist (nothing lives under /dev/null), given for
// every file keyword that must not be read: libpq would otherwise fall back
// to ~/.pgpass, ~/.postgresql/root.crt or postgresql.crt.
constexpr std::string_view kNoFile = "/dev/null/keplo-none";

// Option keys that never reach the server as run-time parameters: the
// adapter sets these itself, or they are secrets or client-side settings.
bool pgReservedOption(std::string_view key) {
  static constexpr std::string_view kReserved[] = {"user",       "options",          "password",
                                                   "search_path", "sslpassword",      "application_name",
                                                   "statement_timeout", "default_transaction_read_only"};
  if (key.empty() || key.starts_with("ssl")) return true;
  return std::find(std::begin(kReserved), std::end(kReserved), key) != std::end(kReserved);
}

// A run-time parameter name the server could take; anything else is left
// out rather than sent.
bool pgParamName(std::string_view key) {
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return !key.empty();
}

std::string pgOSUser() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  return "postgres";
}

// The system's trust store for the verify modes without a CA file (libpq 15
// has no "system" value of its own).
std::string pgSystemBundle() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  if (env && *env) return env;
  return X509_get_default_cert_file();
}

// The TLS keywords of settings (over TCP).
keplo::Error pgBuildTLS(const ConnConfig& cfg, std::string mode, ClientSettings& out) {
  auto set = [&](std::string_view k, std::string v) { out.Keywords.emplace_back(std::string(k), std::move(v)); };
  static constexpr std::string_view kModes[] = {"disable", "prefer", "require", "verify-ca", "verify-full"};
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
    return Errorf("pg: unknown TLS mode %q", mode);
  }
  out.EffectiveMode = mode;
  set("sslcert", std::string(kNoFile));
  set("sslkey", std::string(kNoFile));
  set("sslcrl", std::string(kNoFile));
  set("sslcrldir", std::string(kNoFile));
  set("sslsni", "1");
  set("ssl_min_protocol_version", "TLSv1.2");
  if (mode == "disable") {
    set("sslmode", "disable");
    set("sslrootcert", std::string(kNoFile));
    return {};
  }
  if (!cfg.TLS.CAFile.empty()) {
    Result<std::string> pem = ReadFileBounded(cfg.TLS.CAFile, 16 << 20);
    if (!pem) return Errorf("pg: read CA file: %w", pem.error());
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return keplo::Error::New("pg: CA file holds no PEM certificate");
    }
  }
  if (!cfg.TLS.CertFile.empty() || !cfg.TLS.KeyFile.empty()) {
    for (const std::string& f : {cfg.TLS.CertFile, cfg.TLS.KeyFile}) {
      if (::access(f.c_str(), R_OK) != 0) {
        return Errorf("pg: client certificate: %w", keplo::Error::New("cannot read " + Quote(f)));
      }
    }
    // Replace the "none" defaults set above.
    for (auto& [k, v] : out.Keywords) {
      if (k == "sslcert") v = cfg.TLS.CertFile;
      if (k == "sslkey") v = cfg.TLS.KeyFile;
    }
  }
  if (mode == "require" && !cfg.TLS.CAFile.empty()) mode = "verify-ca";
  std::string root = cfg.TLS.CAFile.empty() ? pgSystemBundle() : cfg.TLS.CAFile;
  if (!cfg.TLS.PinnedSHA256.empty()) {
    Result<std::string> pin = parsePin(cfg.TLS.PinnedSHA256);
    if (!pin) return pin.error();
    // The pin decides alone, and makes TLS mandatory: no plaintext retry, so
    // a server that fails the pin never sees the password in clear.
    out.Pin = *pin;
    out.Verified = true;
    set("sslmode", "require");
    set("sslrootcert", std::string(kNoFile));
    return {};
  }
  if (mode == "verify-full" || mode == "verify-ca") {
    out.Verified = mode == "verify-full";
    set("sslmode", mode);
    set("sslrootcert", root);
    return {};
  }
  // prefer and require: TLS without any check.
  set("sslmode", mode);
  set("sslrootcert", std::string(kNoFile));
  return {};
}

}  // namespace

void ScrubEnvironment() {
  // libpq reads these when the matching keyword is empty or has no keyword
  // at all; the adapter names everything else explicitly.
  static constexpr const char* kVars[] = {
      "PGSERVICE",  "PGSERVICEFILE", "PGSYSCONFDIR",  "PGOPTIONS",    "PGTZ",          "PGDATESTYLE",
      "PGGEQO",     "PGHOSTADDR",    "PGREQUIREPEER", "PGKRBSRVNAME", "PGGSSLIB",      "PGTARGETSESSIONATTRS",
      "PGSSLCRLDIR", "PGLOCALEDIR",  "PGREQUIREAUTH", "PGSSLCERTMODE", "PGGSSDELEGATION"};
  for (const char* v : kVars) ::unsetenv(v);
}

std::string ClientSettings::Get(std::string_view key) const {
  for (const auto& [k, v] : Keywords) {
    if (k == key) return v;
  }
  return "";
}

bool isLocal(std::string_view host) {
  if (host.empty() || host.front() == '/') return true;
  if (ToLowerASCII(host) == "localhost") return true;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return IsLoopbackIP(host);
}

std::string tlsMode(const ConnConfig& cfg) {
  if (!cfg.TLS.Mode.empty()) return cfg.TLS.Mode;
  if (!cfg.Socket.empty() || isLocal(cfg.Host)) return "prefer";
  return "verify-full";
}

Result<std::string> parsePin(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string hex;
  for (char c : t) {
    if (c == ':') continue;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  bool ok = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  if (!ok) return Fail(keplo::Error::New("pg: pinned fingerprint is not a SHA-256 hex digest"));
  return hex;
}

std::string escapeOptionValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') out += '\\';
    out += c;
  }
  return out;
}

Result<ClientSettings> connConfig(const DialFunc& dial, std::string_view label, std::string_view schema,
                                  Duration statement_timeout, bool no_timeout, const ConnConfig& cfg) {
  if (dial) {
    // Tunnelled connections need the dial bridge, which comes with the SSH
    // tunnels; until then they fail plainly instead of connecting directly.
    return Fail(keplo::Error::New("pg: connecting through an SSH tunnel is not available yet"));
  }
  ClientSettings out;
  auto set = [&](std::string_view k, std::string v) { out.Keywords.emplace_back(std::string(k), std::move(v)); };
  int port = cfg.Port;
  std::string target;
  bool socket = !cfg.Socket.empty();
  if (socket) {
    target = cfg.Socket;
    size_t slash = target.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(target) : std::string_view(target).substr(slash + 1);
    if (last.starts_with(".s.PGSQL.")) {
      // The socket file itself: libpq wants its folder and finds the file by
      // the port, so the port comes from the file's name unless one is set.
      if (port == 0) {
        std::string_view suffix = last.substr(9);
        int p = 0;
        bool digits = !suffix.empty() && suffix.size() <= 5;
        for (char c : suffix) digits = digits && c >= '0' && c <= '9';
        if (digits) {
          for (char c : suffix) p = p * 10 + (c - '0');
          port = p;
        }
      }
      target = slash == 0 ? "/" : target.substr(0, slash);
    }
  } else if (!cfg.Host.empty()) {
    target = cfg.Host;
    if (target.size() > 2 && target.front() == '[' && target.back() == ']') target = target.substr(1, target.size() - 2);
  } else {
    return Fail(keplo::Error::New("pg: connection has no host or socket"));
  }
  if (port == 0) port = 5432;
  if (port < 0 || port > 65535) return Fail(Errorf("pg: port %d out of range", port));

  std::string user = cfg.User.empty() ? pgOSUser() : cfg.User;
  set("host", target);
  set("port", std::to_string(port));
  set("user", user);
  set("dbname", cfg.Database.empty() ? user : cfg.Database);
  set("passfile", std::string(kNoFile));
  set("client_encoding", "UTF8");
  set("gssencmode", "disable");
  set("target_session_attrs", "any");
  set("channel_binding", "prefer");
  set("keepalives", "1");
  set("application_name", label.empty() ? std::string("Keplo") : "Keplo " + std::string(label));
  out.ConnectTimeout = cfg.ConnectTimeout > Duration::zero() ? cfg.ConnectTimeout : std::chrono::seconds(15);
  set("connect_timeout",
      std::to_string(std::max<int64_t>(2, std::chrono::ceil<std::chrono::seconds>(out.ConnectTimeout).count())));

  if (socket) {
    // libpq never uses TLS on a Unix socket; say so, whatever the mode.
    ConnConfig plain = cfg;
    plain.TLS = TLSConfig();
    if (keplo::Error err = pgBuildTLS(plain, "disable", out)) return Fail(err);
    if (!cfg.TLS.Mode.empty() && cfg.TLS.Mode != "disable" && cfg.TLS.Mode != "prefer" &&
        cfg.TLS.Mode != "require" && cfg.TLS.Mode != "verify-ca" && cfg.TLS.Mode != "verify-full") {
      return Fail(Errorf("pg: unknown TLS mode %q", cfg.TLS.Mode));
    }
  } else if (keplo::Error err = pgBuildTLS(cfg, tlsMode(cfg), out)) {
    return Fail(err);
  }

  std::map<std::string, std::string> params;
  for (const auto& [k, v] : cfg.Options) {
    if (pgReservedOption(k) || !pgParamName(k)) continue;
    params[k] = v;
  }
  if (cfg.ReadOnly) params["default_transaction_read_only"] = "on";
  if (no_timeout) {
    params["statement_timeout"] = "0";
  } else if (statement_timeout > Duration::zero()) {
    params["statement_timeout"] =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(statement_timeout).count());
  }
  if (!schema.empty()) {
    std::string quoted = "\"";
    for (char c : schema) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    params["search_path"] = quoted + "\", public";
  }
  std::string options;
  for (const auto& [k, v] : params) {
    if (!options.empty()) options += ' ';
    options += "-c " + k + "=" + escapeOptionValue(v);
  }
  // An empty value would let libpq read PGOPTIONS; ScrubEnvironment removes
  // it, and a lone space is no switch at all.
  set("options", options.empty() ? " " : options);
  out.ReadOnly = cfg.ReadOnly;
  out.StartupSQL = cfg.StartupSQL;
  return out;
}

}  // namespace keplo::dbx::pg
