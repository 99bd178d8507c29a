#include "dbx/sshdial/config.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "base/env.h"
#include "base/files.h"
#include "base/text.h"

namespace keplo::dbx::sshdial {

namespace {

keplo::Error configErr(std::string message, keplo::Error cause = {}) {
  return MakeError(kConfig, std::move(message), std::move(cause));
}

const char kBadProxyJump[] = "ProxyJump is not valid: use [user@]host[:port], separated by commas.";
const char kTooManyJumps[] = "At most 4 jump hosts are supported.";
constexpr int kMaxJumps = 4;

bool validHostText(std::string_view h) {
  if (h.empty() || hasBadChar(h)) return false;
  return h.find_first_of("[]@,/\\") == std::string_view::npos;
}

std::optional<int> parsePort(std::string_view p) {
  if (p.empty() || p.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

bool isIPv6(std::string_view s) {
  in6_addr a;
  return s.find(':') != std::string_view::npos && inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

// ---- The SSH configuration reader ----------------------------------------

// A glob with "*" and "?", letters compared without regard to case.
bool sshGlob(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || low(pat[p]) == low(s[i]))) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

struct SshSection {
  bool matchBlock = false;        // a Match block: never matches
  std::vector<std::string> patterns;  // empty with !matchBlock: the global part
  std::vector<std::pair<std::string, std::string>> entries;  // lower-case key, value
};

struct SshConfigFile {
  std::vector<SshSection> sections;

  bool matches(const SshSection& s, std::string_view alias) const {
    if (s.matchBlock) return false;
    if (s.patterns.empty()) return true;
    bool any = false;
    for (const std::string& p : s.patterns) {
      if (!p.empty() && p[0] == '!') {
        if (sshGlob(std::string_view(p).substr(1), alias)) return false;
      } else if (sshGlob(p, alias)) {
        any = true;
      }
    }
    return any;
  }
  std::string get(std::string_view alias, std::string_view key) const {
    for (const SshSection& s : sections) {
      if (!matches(s, alias)) continue;
      for (const auto& [k, v] : s.entries) {
        if (k == key) return v;
      }
    }
    return "";
  }
  std::vector<std::string> getAll(std::string_view alias, std::string_view key) const {
    std::vector<std::string> out;
    for (const SshSection& s : sections) {
      if (!matches(s, alias)) continue;
      for (const auto& [k, v] : s.entries) {
        if (k == key) out.push_back(v);
      }
    }
    return out;
  }
};

// Splits the arguments of one line: blanks separate, double quotes group.
keplo::Result<std::vector<std::string>> sshArgs(std::string_view s, int line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    if (s[i] == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return Fail(Errorf("line %d: unterminated quote", line));
      arg = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t end = s.find_first_of(" \t", i);
      if (end == std::string_view::npos) end = s.size();
      arg = std::string(s.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

keplo::Result<SshConfigFile> parseSshConfig(std::string_view text) {
  SshConfigFile f;
  f.sections.emplace_back();  // the global part
  std::istringstream in{std::string(text)};
  std::string raw;
  int n = 0;
  while (std::getline(in, raw)) {
    ++n;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t kend = line.find_first_of(" \t=");
    std::string key = ToLowerASCII(line.substr(0, kend));
    std::string_view rest = kend == std::string_view::npos ? std::string_view() : line.substr(kend);
    rest = TrimSpace(rest);
    if (!rest.empty() && rest[0] == '=') rest = TrimSpace(rest.substr(1));
    keplo::Result<std::vector<std::string>> args = sshArgs(rest, n);
    if (!args) return Fail(args.error());
    if (key == "host") {
      if (args->empty()) return Fail(Errorf("line %d: Host without a pattern", n));
      SshSection s;
      s.patterns = *args;
      f.sections.push_back(std::move(s));
    } else if (key == "match") {
      SshSection s;
      s.matchBlock = true;
      f.sections.push_back(std::move(s));
    } else if (key == "include") {
      continue;  // not followed
    } else {
      if (args->empty()) return Fail(Errorf("line %d: %s without a value", n, key));
      // ProxyCommand keeps its whole text; the others take the first word.
      std::string value = key == "proxycommand" ? std::string(rest) : (*args)[0];
      f.sections.back().entries.emplace_back(std::move(key), std::move(value));
    }
  }
  return f;
}

// The configuration file by name: none, or its parsed contents.
keplo::Result<std::optional<SshConfigFile>> loadSSHConfig(const std::string& name) {
  std::string path = name;
  if (path == "none") return std::optional<SshConfigFile>();
  if (path.empty()) {
    std::string home = HomeDir();
    if (home.empty()) return std::optional<SshConfigFile>();
    path = (std::filesystem::path(home) / ".ssh" / "config").string();
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<SshConfigFile>();
  keplo::Result<std::string> text = ReadFile(path);
  if (!text) return Fail(configErr("the SSH config file cannot be read", text.error()));
  keplo::Result<SshConfigFile> f = parseSshConfig(*text);
  if (!f) return Fail(configErr("the SSH config file cannot be parsed", f.error()));
  return std::optional<SshConfigFile>(std::move(*f));
}

std::string expandHostName(std::string_view value, std::string_view alias) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size()) {
      if (value[i + 1] == 'h') {
        out += alias;
        ++i;
        continue;
      }
      if (value[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

bool isNone(std::string_view v) { return ToLowerASCII(v) == "none"; }

struct ResolvedHost {
  Target t;
  std::string proxyJump;
  std::string proxyCommand;
};

keplo::Result<ResolvedHost> resolveHost(const std::optional<SshConfigFile>& cfg, std::string_view alias, int port,
                                        std::string_view user, std::string_view keyFile) {
  if (alias.empty() || hasBadChar(alias) || alias.find_first_of("/,@") != std::string_view::npos) {
    return Fail(configErr("The SSH host is not valid."));
  }
  ResolvedHost r;
  r.t.Host = std::string(alias);
  r.t.Port = port;
  r.t.User = std::string(TrimSpace(user));
  std::string key(TrimSpace(keyFile));
  if (!key.empty()) r.t.KeyFiles.push_back(expandHome(key));
  if (cfg) {
    std::string pc(TrimSpace(cfg->get(alias, "proxycommand")));
    if (!pc.empty() && !isNone(pc)) r.proxyCommand = pc;
    std::string pj(TrimSpace(cfg->get(alias, "proxyjump")));
    if (!pj.empty() && !isNone(pj)) r.proxyJump = pj;
    std::string hn(TrimSpace(cfg->get(alias, "hostname")));
    if (!hn.empty()) {
      r.t.Host = expandHostName(hn, alias);
      if (!validHostText(r.t.Host)) return Fail(configErr("The HostName in the SSH config is not valid."));
    }
    if (r.t.Port == 0) {
      if (std::optional<int> p = parsePort(TrimSpace(cfg->get(alias, "port")))) r.t.Port = *p;
    }
    if (r.t.User.empty()) r.t.User = std::string(TrimSpace(cfg->get(alias, "user")));
    if (key.empty()) {
      for (const std::string& f : cfg->getAll(alias, "identityfile")) {
        std::string_view v = TrimSpace(f);
        if (!v.empty()) r.t.KeyFiles.push_back(expandHome(v));
      }
    }
  }
  if (r.t.Port == 0) r.t.Port = 22;
  if (r.t.User.empty()) r.t.User = localUser();
  if (r.t.User.empty()) return Fail(configErr("the SSH user is missing"));
  if (hasBadChar(r.t.User)) return Fail(configErr("The SSH user is not valid."));
  return r;
}

std::string hostKey(const Target& t) { return ToLowerASCII(joinHostPort(t.Host, t.Port)); }

keplo::Error expandJumps(const std::optional<SshConfigFile>& cfg, std::string_view text, std::set<std::string>& seen,
                         int& count, std::vector<Target>& out) {
  keplo::Result<std::vector<Hop>> hops = parseProxyJump(text);
  if (!hops) return hops.error();
  for (size_t i = 0; i < hops->size(); ++i) {
    const Hop& h = (*hops)[i];
    keplo::Result<ResolvedHost> r = resolveHost(cfg, h.Host, h.Port, h.User, "");
    if (!r) return r.error();
    if (!r->proxyCommand.empty()) return configErr("ProxyCommand is not supported; use ProxyJump.");
    if (!seen.insert(hostKey(r->t)).second) return configErr("ProxyJump forms a loop.");
    if (++count > kMaxJumps) return configErr(kTooManyJumps);
    if (i == 0 && !r->proxyJump.empty()) {
      if (keplo::Error err = expandJumps(cfg, r->proxyJump, seen, count, out)) return err;
    }
    out.push_back(std::move(r->t));
  }
  return {};
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------

std::string Target::HostPort() const { return joinHostPort(Host, Port); }

std::string joinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && (h.empty() || h[0] != '[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool badChar(char32_t c) {
  return c <= 32 || c == 127 || IsSpace(c) || (c >= 128 && c <= 159) || c == '%';
}

bool hasBadChar(std::string_view text) {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (r.rune == kRuneError && r.width <= 1) return true;
    if (badChar(r.rune)) return true;
    text.remove_prefix(r.width);
  }
  return false;
}

keplo::Result<Hop> parseHop(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  auto bad = [] { return Fail(configErr(kBadProxyJump)); };
  if (text.empty() || hasBadChar(text) || text.find_first_of("/\\,") != std::string_view::npos) return bad();
  Hop h;
  std::string_view hostPart = text;
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view user = text.substr(0, at);
    if (user.empty() || user.find_first_of("[]:") != std::string_view::npos) return bad();
    h.User = std::string(user);
    hostPart = text.substr(at + 1);
  }
  std::string_view host, port;
  bool hasPort = false;
  if (!hostPart.empty() && hostPart[0] == '[') {
    size_t close = hostPart.find(']');
    if (close == std::string_view::npos) return bad();
    host = hostPart.substr(1, close - 1);
    if (!isIPv6(host)) return bad();
    std::string_view after = hostPart.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || after.size() < 2) return bad();
      port = after.substr(1);
      hasPort = true;
    }
    h.Host = std::string(host);
  } else {
    size_t colons = std::count(hostPart.begin(), hostPart.end(), ':');
    if (colons >= 2) return bad();
    if (colons == 1) {
      size_t c = hostPart.find(':');
      host = hostPart.substr(0, c);
      port = hostPart.substr(c + 1);
      if (port.empty()) return bad();
      hasPort = true;
    } else {
      host = hostPart;
    }
    if (!validHostText(host)) return bad();
    h.Host = std::string(host);
  }
  if (hasPort) {
    std::optional<int> p = parsePort(port);
    if (!p) return bad();
    h.Port = *p;
  }
  return h;
}

keplo::Result<std::vector<Hop>> parseProxyJump(std::string_view text) {
  std::vector<Hop> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    keplo::Result<Hop> h = parseHop(piece);
    if (!h) return Fail(h.error());
    out.push_back(std::move(*h));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

keplo::Result<std::string> NormalizeProxyJump(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  if (text.empty() || isNone(text)) return std::string(text);
  keplo::Result<std::vector<Hop>> hops = parseProxyJump(text);
  if (!hops) return Fail(hops.error());
  if (hops->size() > kMaxJumps) return Fail(configErr(kTooManyJumps));
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!out.empty()) out += ",";
    out += TrimSpace(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string expandHome(std::string_view path) {
  if (path != "~" && path.substr(0, 2) != "~/") return std::string(path);
  std::string home = HomeDir();
  if (home.empty()) return std::string(path);
  std::filesystem::path p(home);
  if (path.size() > 2) p /= std::string(path.substr(2));
  return p.lexically_normal().string();
}

std::string localUser() {
  for (const char* name : {"USER", "USERNAME"}) {
    std::string v = Getenv(name);
    if (!v.empty()) return v;
  }
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_name) {
    std::string n = pw->pw_name;
    if (size_t b = n.rfind('\\'); b != std::string::npos) n = n.substr(b + 1);
    return n;
  }
  return "";
}

std::vector<std::string> defaultKeyFiles() {
  std::string home = HomeDir();
  if (home.empty()) return {};
  std::vector<std::string> out;
  for (const char* n : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    out.push_back((std::filesystem::path(home) / ".ssh" / n).string());
  }
  return out;
}

keplo::Result<Target> Resolve(const SSHConfig& s) {
  std::string host(TrimSpace(s.Host));
  if (host.empty()) return Fail(configErr("the SSH host is missing"));
  keplo::Result<std::optional<SshConfigFile>> cfg = loadSSHConfig(s.ConfigFile);
  if (!cfg) return Fail(cfg.error());
  keplo::Result<ResolvedHost> target = resolveHost(*cfg, host, s.Port, s.User, s.KeyFile);
  if (!target) return Fail(target.error());
  Target t = std::move(target->t);
  if (t.KeyFiles.empty()) t.KeyFiles = defaultKeyFiles();
  std::string jump(TrimSpace(s.ProxyJump));
  if (jump.empty()) jump = target->proxyJump;
  bool inEffect = !jump.empty() && !isNone(jump);
  if (!target->proxyCommand.empty() && !inEffect) {
    return Fail(configErr("ProxyCommand is not supported; use ProxyJump."));
  }
  if (!inEffect) return t;
  std::set<std::string> seen{hostKey(t)};
  int count = 0;
  std::vector<Target> jumps;
  if (keplo::Error err = expandJumps(*cfg, jump, seen, count, jumps)) return Fail(err);
  std::string own(TrimSpace(s.KeyFile));
  std::vector<std::string> defaults = defaultKeyFiles();
  for (Target& j : jumps) {
    std::vector<std::string> files;
    auto add = [&](const std::string& f) {
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    };
    if (!own.empty()) add(expandHome(own));
    for (const std::string& f : j.KeyFiles) add(f);
    for (const std::string& f : defaults) add(f);
    j.KeyFiles = std::move(files);
  }
  t.Jumps = std::move(jumps);
  return t;
}

}  // namespace keplo::dbx::sshdial
