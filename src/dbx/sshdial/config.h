// The route of an SSH tunnel: the SSH settings of a database connection
// plus the user's SSH configuration file become a target SSH server with
// its key files and up to four jump hosts in front of it (Resolve). The
// same syntax rules tidy a jump-host text for storing (NormalizeProxyJump).
//
// The configuration reader is the package's own and small: `Host` sections
// with patterns ("*", "?", "!"), keywords in any letter case, "Key Value" and
// "Key=Value", quoted values; the first value of a key wins and IdentityFile
// accumulates. `Match` sections never match, `Include` is ignored. Only
// HostName (with "%h" and "%%"), Port, User, IdentityFile, ProxyJump and
// ProxyCommand are read; a ProxyCommand is refused, never run.
//
// Thread-safety: pure functions; Resolve reads files and the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "dbx/sshdial/error.h"

namespace keplo::dbx::sshdial {

using Auth = std::string;  // "", "key", "agent", "password"

// The SSH settings of one tunnel.
struct SSHConfig {
  std::string Host;
  int Port = 0;
  std::string User;
  Auth auth;
  std::string KeyFile;
  std::string ProxyJump;   // "[user@]host[:port],..." or "none"; empty: the configuration decides
  std::string ConfigFile;  // empty: ~/.ssh/config; "none": no file
  std::string AgentSocket; // empty: SSH_AUTH_SOCK
  Duration ConnectTimeout{0};
  Duration KeepAlive{0};
};

// One resolved SSH server; only the target's own record fills Jumps.
struct Target {
  std::string Host;
  int Port = 22;
  std::string User;
  std::vector<std::string> KeyFiles;
  std::vector<Target> Jumps;
  std::string HostPort() const;
  friend bool operator==(const Target&, const Target&) = default;
};

// One element of a ProxyJump list.
struct Hop {
  std::string User;
  std::string Host;
  int Port = 0;
  friend bool operator==(const Hop&, const Hop&) = default;
};

keplo::Result<Target> Resolve(const SSHConfig& cfg);
keplo::Result<std::string> NormalizeProxyJump(std::string_view text);

// Shared by the package's other parts.
std::string joinHostPort(std::string_view host, int port);
bool badChar(char32_t c);
// Whether text holds a bad character (decoded as UTF-8; an invalid byte is
// bad).
bool hasBadChar(std::string_view text);
keplo::Result<Hop> parseHop(std::string_view text);
keplo::Result<std::vector<Hop>> parseProxyJump(std::string_view text);
std::string expandHome(std::string_view path);
std::string localUser();
// The default key files: ~/.ssh/id_ed25519, id_ecdsa, id_rsa.
std::vector<std::string> defaultKeyFiles();

}  // namespace keplo::dbx::sshdial
