#include "dbx/sshdial/knownhosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "base/env.h"
#include "base/files.h"
#include "base/syserr.h"
#include "base/text.h"
#include "dbx/sshdial/config.h"

namespace keplo::dbx::sshdial {

namespace {

constexpr size_t kMaxLine = 1 << 20;

enum class KhMarker { kNone, kRevoked, kCA };

struct KhLine {
  KhMarker marker = KhMarker::kNone;
  std::vector<std::string> patterns;
  PublicKey key;
};

// One line of a known_hosts file: nullopt for a blank or comment line, an
// error for a line that does not parse.
keplo::Result<std::optional<KhLine>> khParse(std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line[0] == '#') return std::optional<KhLine>();
  std::vector<std::string_view> f = Fields(line);
  KhLine out;
  size_t i = 0;
  if (f[0][0] == '@') {
    if (f[0] == "@revoked") {
      out.marker = KhMarker::kRevoked;
    } else if (f[0] == "@cert-authority") {
      out.marker = KhMarker::kCA;
    } else {
      return Fail(Errorf("knownhosts: unknown marker %q", f[0]));
    }
    i = 1;
  }
  if (f.size() < i + 3) return Fail(keplo::Error::New("knownhosts: missing host pattern or key"));
  std::string_view hosts = f[i];
  size_t start = 0;
  for (;;) {
    size_t comma = hosts.find(',', start);
    std::string_view p = hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!p.empty()) out.patterns.emplace_back(p);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.patterns.empty()) return Fail(keplo::Error::New("knownhosts: missing host pattern"));
  keplo::Result<std::string> blob = Base64DecodeStrict(f[i + 2], Base64::kStd);
  if (!blob) return Fail(keplo::Error::New("knownhosts: key is not base64"));
  keplo::Result<PublicKey> key = ParseKeyBlob(*blob);
  if (!key) return Fail(key.error());
  if (key->type != f[i + 1]) return Fail(keplo::Error::New("knownhosts: key type does not match its blob"));
  out.key = std::move(*key);
  return std::optional<KhLine>(std::move(out));
}

bool khGlob(std::string_view pat, std::string_view s) {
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

bool khHashed(std::string_view pattern, std::string_view candidate) {
  // |1|base64(salt)|base64(HMAC-SHA1(salt, candidate))
  if (pattern.substr(0, 3) != "|1|") return false;
  std::string_view rest = pattern.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  keplo::Result<std::string> salt = Base64Decode(rest.substr(0, bar), Base64::kStd);
  keplo::Result<std::string> want = Base64Decode(rest.substr(bar + 1), Base64::kStd);
  if (!salt || !want) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(candidate.data()), candidate.size(), mac, &len)) {
    return false;
  }
  return len == want->size() && std::memcmp(mac, want->data(), len) == 0;
}

// Whether a line's patterns take the address: a positive pattern matches
// and no negated one does.
bool khMatches(const KhLine& l, const std::string& host, int port) {
  std::string lower = ToLowerASCII(host);
  std::string bracketed = "[" + lower + "]:" + std::to_string(port);
  std::vector<std::string> candidates{port == 22 ? lower : bracketed};
  if (port == 22) candidates.push_back(bracketed);
  bool any = false;
  for (const std::string& p : l.patterns) {
    bool neg = !p.empty() && p[0] == '!';
    std::string_view pat = neg ? std::string_view(p).substr(1) : std::string_view(p);
    bool hit = false;
    for (const std::string& c : candidates) {
      if (pat.substr(0, 1) == "|" ? khHashed(pat, c) : khGlob(pat, c)) hit = true;
    }
    if (hit && neg) return false;
    if (hit) any = true;
  }
  return any;
}

std::vector<std::string> khAlgorithms(std::string_view type) {
  if (type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {std::string(type)};
}

std::vector<std::string> khSplitLines(std::string_view text, keplo::Error& err) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view l = text.substr(start, end - start);
    if (l.size() > kMaxLine) {
      err = keplo::Error::New("sshdial: known_hosts line too long");
      return {};
    }
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.emplace_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

keplo::Error khConfig(std::string message, keplo::Error cause = {}) {
  return MakeError(kConfig, std::move(message), std::move(cause));
}

}  // namespace

std::pair<std::string, int> splitHostPort(std::string_view hp) {
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close != std::string_view::npos) {
      std::string host(hp.substr(1, close - 1));
      std::string_view rest = hp.substr(close + 1);
      int port = 22;
      if (rest.size() > 1 && rest[0] == ':') port = std::atoi(std::string(rest.substr(1)).c_str());
      return {host, port};
    }
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return {std::string(hp), 22};
  return {std::string(hp.substr(0, colon)), std::atoi(std::string(hp.substr(colon + 1)).c_str())};
}

std::vector<std::string> DefaultUserFiles() {
  std::string home = HomeDir();
  if (home.empty()) return {};
  return {(std::filesystem::path(home) / ".ssh" / "known_hosts").string()};
}

std::vector<std::string> KnownHosts::files() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& f) {
    struct stat st;
    if (!f.empty() && ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(f);
  };
  for (const std::string& f : UserFiles) add(f);
  add(AppFile);
  return out;
}

keplo::Result<HostKeysResult> KnownHosts::HostKeys(std::string_view hostport) {
  std::vector<KhLine> db;
  {
    std::lock_guard lock(mu_);
    for (const std::string& f : files()) {
      keplo::Result<std::string> text = ReadFile(f);
      if (!text) return Fail(khConfig("A known_hosts file cannot be read.", text.error()));
      keplo::Error split_err;
      std::vector<std::string> lines = khSplitLines(*text, split_err);
      if (split_err) return Fail(khConfig("A known_hosts file cannot be read.", split_err));
      for (size_t i = 0; i < lines.size(); ++i) {
        keplo::Result<std::optional<KhLine>> l = khParse(lines[i]);
        if (!l) {
          return Fail(khConfig("A known_hosts file cannot be read.",
                               Errorf("%s:%d: %w", f, static_cast<int>(i + 1), l.error())));
        }
        if (*l) db.push_back(std::move(**l));
      }
    }
  }
  auto [host, port] = splitHostPort(hostport);
  HostKeysResult r;
  for (const KhLine& l : db) {
    if (l.marker != KhMarker::kNone || !khMatches(l, host, port)) continue;
    for (std::string& a : khAlgorithms(l.key.type)) {
      if (std::find(r.algorithms.begin(), r.algorithms.end(), a) == r.algorithms.end()) r.algorithms.push_back(a);
    }
  }
  auto shared = std::make_shared<std::vector<KhLine>>(std::move(db));
  r.check = [shared](std::string_view hp, const PublicKey& key) -> keplo::Error {
    auto [h, p] = splitHostPort(hp);
    KeyError ke;
    bool found = false;
    for (const KhLine& l : *shared) {
      if (l.marker == KhMarker::kCA || !khMatches(l, h, p)) continue;
      if (l.marker == KhMarker::kRevoked) {
        if (l.key == key) ke.revoked = true;
        continue;
      }
      ke.want.push_back(l.key);
      if (l.key == key) found = true;
    }
    if (ke.revoked) return keplo::Error::WithPayload("knownhosts: key is revoked", std::move(ke));
    if (found) return {};
    if (ke.want.empty()) return keplo::Error::WithPayload("knownhosts: key is unknown", std::move(ke));
    return keplo::Error::WithPayload("knownhosts: key mismatch", std::move(ke));
  };
  return r;
}

keplo::Result<bool> KnownHosts::Known(std::string_view hostport, const PublicKey& key) {
  keplo::Result<HostKeysResult> hk = HostKeys(hostport);
  if (!hk) return Fail(hk.error());
  keplo::Error err = hk->check(hostport, key);
  if (!err) return true;
  const KeyError* ke = As<KeyError>(err);
  if (!ke) return Fail(err);
  if (ke->want.empty() && !ke->revoked) return false;
  Error e;
  e.kind = std::string(kHostChanged);
  e.hostPort = std::string(hostport);
  e.fingerprint = Fingerprint(key);
  e.key = key;
  return Fail(MakeError(std::move(e), err));
}

keplo::Error KnownHosts::Add(std::string_view hostport, const PublicKey& key) {
  if (hostport.empty() || hasBadChar(hostport)) return khConfig("The SSH host is not valid.");
  keplo::Result<bool> known = Known(hostport, key);
  if (!known) return known.error();
  if (*known) return {};
  std::lock_guard lock(mu_);
  if (AppFile.empty()) return keplo::Error::New("sshdial: no app known_hosts file");
  std::filesystem::path dir = std::filesystem::path(AppFile).parent_path();
  if (!dir.empty()) {
    if (keplo::Result<std::vector<std::string>> made = MkdirAll(dir.string(), 0700); !made) return made.error();
  }
  int fd = ::open(AppFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SyscallError("open " + AppFile, errno);
  auto [host, port] = splitHostPort(hostport);
  std::string field = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
  std::string line = field + " " + key.type + " " + KeyBase64(key) + "\n";
  keplo::Error werr = WriteAll(fd, line);
  int rc = ::close(fd);
  if (werr) return werr;
  if (rc != 0) return SyscallError("close " + AppFile, errno);
  return {};
}

keplo::Result<std::vector<std::string>> KnownHosts::readApp() const {
  if (AppFile.empty()) return std::vector<std::string>();
  keplo::Result<std::string> text = ReadFile(AppFile);
  if (!text) {
    struct stat st;
    if (::stat(AppFile.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>();
    return Fail(text.error());
  }
  keplo::Error err;
  std::vector<std::string> lines = khSplitLines(*text, err);
  if (err) return Fail(err);
  return lines;
}

namespace {

std::optional<Entry> khEntry(std::string_view line) {
  keplo::Result<std::optional<KhLine>> l = khParse(line);
  if (!l || !*l || (*l)->marker != KhMarker::kNone) return std::nullopt;
  Entry e;
  for (const std::string& p : (*l)->patterns) {
    if (!e.Host.empty()) e.Host += ",";
    e.Host += p;
  }
  e.KeyType = (*l)->key.type;
  e.Fingerprint = Fingerprint((*l)->key);
  return e;
}

}  // namespace

keplo::Result<std::vector<Entry>> KnownHosts::List() {
  std::lock_guard lock(mu_);
  keplo::Result<std::vector<std::string>> lines = readApp();
  if (!lines) return Fail(lines.error());
  std::vector<Entry> out;
  for (const std::string& l : *lines) {
    if (std::optional<Entry> e = khEntry(l)) out.push_back(std::move(*e));
  }
  return out;
}

keplo::Result<bool> KnownHosts::Remove(std::string_view host, std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  keplo::Result<std::vector<std::string>> lines = readApp();
  if (!lines) return Fail(lines.error());
  std::string kept;
  bool dropped = false;
  for (const std::string& l : *lines) {
    std::optional<Entry> e = khEntry(l);
    if (e && e->Host == host && e->Fingerprint == fingerprint) {
      dropped = true;
      continue;
    }
    kept += l;
    kept += '\n';
  }
  if (!dropped) return false;
  std::string tmp = AppFile + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SyscallError("open " + tmp, errno));
  keplo::Error werr = WriteAll(fd, kept);
  if (::close(fd) != 0 && !werr) werr = SyscallError("close " + tmp, errno);
  if (werr) return Fail(werr);
  if (::rename(tmp.c_str(), AppFile.c_str()) != 0) return Fail(SyscallError("rename " + tmp, errno));
  return true;
}

}  // namespace keplo::dbx::sshdial
