#include "lsp/installer.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "json/writer.h"

namespace keplo::lsp {

KEPLO_SENTINEL(ErrUnknownServer, "lsp: unknown language server");
KEPLO_SENTINEL(ErrNotInstalled, "lsp: not installed");
KEPLO_SENTINEL(ErrAlreadyInstalling, "lsp: already installing");
KEPLO_SENTINEL(ErrMissingProgram, "lsp: a required program is missing");
KEPLO_SENTINEL(ErrNeedsNode, "lsp: needs Node.js");
KEPLO_SENTINEL(ErrNotAvailable, "lsp: not available on this platform");
KEPLO_SENTINEL(ErrUnsafeArchive, "lsp: unsafe archive");
KEPLO_SENTINEL(ErrChecksum, "lsp: checksum mismatch");
KEPLO_SENTINEL(ErrNotExecutable, "lsp: not an executable file");

namespace {

constexpr std::string_view kStateFile = "state.json";

const RE2& installerPHPVersionRE() {
  static const RE2 re(R"(^[0-9]{1,2}\.[0-9]{1,2}$)");
  return re;
}

// Decodes one record; a member of the wrong type fails the whole file.
Error installerDecodeRecord(const nlohmann::json& j, Installed& rec) {
  if (!j.is_object()) return Error::New("a record is not an object");
  auto text = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("%s is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"version", &rec.Version}, {"dir", &rec.Dir}, {"binary", &rec.Binary},
                          {"previous", &rec.Previous}, {"custom", &rec.Custom},
                          {"customVersion", &rec.CustomVersion}}) {
    if (Error err = text(key, *out)) return err;
  }
  if (auto it = j.find("bytes"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error::New("bytes is not an integer");
    rec.Bytes = it->get<int64_t>();
  }
  if (auto it = j.find("at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New("at is not a string");
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return t.error();
    rec.At = *t;
  }
  return {};
}

}  // namespace

std::string HostTarget() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string_view m = u.machine;
  std::string arch;
  if (m == "x86_64") arch = "x64";
  else if (m == "aarch64" || m == "arm64") arch = "arm64";
  else return "";
  // A musl system carries its dynamic loader as /lib/ld-musl-<arch>.so.1.
  bool musl = false;
  if (auto entries = ReadDir("/lib")) {
    for (const auto& e : *entries) {
      if (e.name.starts_with("ld-musl-") && e.name.ends_with(".so.1")) musl = true;
    }
  }
  return "linux_" + arch + (musl ? "_musl" : "_gnu");
}

std::string encodeState(const std::map<std::string, Installed>& servers) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [id, r] : servers) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (!r.Version.empty()) o["version"] = r.Version;
    if (!r.Dir.empty()) o["dir"] = r.Dir;
    if (!r.Binary.empty()) o["binary"] = r.Binary;
    if (r.Bytes != 0) o["bytes"] = r.Bytes;
    if (!r.Previous.empty()) o["previous"] = r.Previous;
    if (!r.At.IsZero()) o["at"] = r.At.FormatRFC3339Nano();
    if (!r.Custom.empty()) o["custom"] = r.Custom;
    if (!r.CustomVersion.empty()) o["customVersion"] = r.CustomVersion;
    all[id] = std::move(o);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["servers"] = std::move(all);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::map<std::string, Installed>> decodeState(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(Error::New("invalid JSON"));
  if (!doc.is_object()) return Fail(Errorf("cannot read %s into the state", doc.type_name()));
  std::map<std::string, Installed> out;
  auto it = doc.find("servers");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_object()) return Fail(Error::New("servers is not an object"));
  for (const auto& [id, j] : it->items()) {
    Installed rec;
    if (Error err = installerDecodeRecord(j, rec)) return Fail(Errorf("%s: %w", id, err));
    out[id] = std::move(rec);
  }
  return out;
}

int64_t dirBytes(std::string_view dir) {
  int64_t total = 0;
  auto entries = ReadDir(dir);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    std::string p = path::Join(dir, e.name);
    FileType type = e.type;
    int64_t size = 0;
    auto info = Lstat(p);
    if (!info) continue;
    type = info->type;
    size = info->size;
    if (type == FileType::kRegular) total += size;
    else if (type == FileType::kDir) total += dirBytes(p);
  }
  return total;
}

namespace {

std::string installerExpand(std::string_view text, const std::map<std::string, std::string>& vars, bool escaped) {
  std::string out(text);
  for (const auto& [name, value] : vars) {
    if (name.empty()) continue;
    std::string v = value;
    if (escaped) {
      v = json::QuoteString(value, json::Escape::kGo);
      v = v.substr(1, v.size() - 2);
    }
    std::string next;
    size_t from = 0;
    for (size_t at; (at = out.find(name, from)) != std::string::npos; from = at + name.size()) {
      next.append(out, from, at - from);
      next.append(v);
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

}  // namespace

std::string expandEscaped(std::string_view text, const std::map<std::string, std::string>& vars) {
  return installerExpand(text, vars, true);
}
std::string expandRaw(std::string_view text, const std::map<std::string, std::string>& vars) {
  return installerExpand(text, vars, false);
}

Installer::Installer(InstallerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Registry) opts_.Registry = std::make_shared<lsp::Registry>();
}

std::vector<std::string> Installer::env() const { return opts_.Env ? opts_.Env() : Environ(); }

std::map<std::string, Installed>& Installer::loadLocked() {
  if (state_) return *state_;
  state_.emplace();
  auto text = ReadFile(path::Join(opts_.Dir, kStateFile));
  if (!text) return *state_;
  auto st = decodeState(*text);
  if (!st) {
    Logf(opts_.Logf, "lsp: %s unreadable, starting empty: %v", kStateFile, st.error());
    return *state_;
  }
  *state_ = std::move(*st);
  return *state_;
}

Error Installer::saveLocked() {
  if (auto made = MkdirAll(opts_.Dir, 0700); !made) return made.error();
  // WriteFileAtomic writes a temporary file with the exact mode, flushes it
  // to disk and renames it, so a power loss leaves the old or the new file.
  return WriteFileAtomic(path::Join(opts_.Dir, kStateFile), encodeState(loadLocked()), 0600);
}

bool Installer::sharedLocked(std::string_view id, std::string_view dir) {
  for (const auto& [other, rec] : loadLocked()) {
    if (other == id) continue;
    if (rec.Dir == dir || rec.Previous == dir) return true;
  }
  return false;
}

std::pair<Installed, bool> Installer::Record(std::string_view id) {
  std::lock_guard lock(mu_);
  auto& st = loadLocked();
  auto it = st.find(std::string(id));
  if (it == st.end()) return {Installed{}, false};
  return {it->second, true};
}

Status Installer::Status(std::string_view id) {
  std::lock_guard lock(mu_);
  lsp::Status s;
  s.Installing = installing_.contains(id);
  if (auto it = progress_.find(id); it != progress_.end()) s.Progress = it->second;
  if (auto it = lastErr_.find(id); it != lastErr_.end()) s.Err = it->second;
  return s;
}

void Installer::Cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  // The stored function only cancels a context; it never takes mu_.
  if (auto it = installing_.find(id); it != installing_.end() && it->second) it->second();
}

void Installer::setInstallingForTest(std::string_view id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  if (cancel) installing_[std::string(id)] = std::move(cancel);
  else if (auto it = installing_.find(id); it != installing_.end()) installing_.erase(it);
}

void Installer::setLastErrorForTest(std::string_view id, std::string err) {
  std::lock_guard lock(mu_);
  lastErr_[std::string(id)] = std::move(err);
}

void Installer::Started(std::string_view id) {
  std::lock_guard lock(mu_);
  auto& st = loadLocked();
  auto it = st.find(std::string(id));
  if (it == st.end() || it->second.Previous.empty()) return;
  std::string prev = it->second.Previous;
  if (!sharedLocked(id, prev)) {
    std::string full = path::Join(opts_.Dir, prev);
    if (Error err = RemoveAll(full)) {
      Logf(opts_.Logf, "lsp: remove %s: %v", full, err);
      return;
    }
  }
  it->second.Previous.clear();
  if (Error err = saveLocked()) Logf(opts_.Logf, "lsp: save state: %v", err);
}

Error Installer::Remove(std::string_view id) {
  auto [srv, known] = opts_.Registry->Server(id);
  if (!known) return ErrUnknownServer;
  std::lock_guard lock(mu_);
  if (installing_.contains(id)) return ErrAlreadyInstalling;
  auto& st = loadLocked();
  auto it = st.find(std::string(id));
  if (srv.Source == kSourceNpm) {
    if (it == st.end()) return ErrNotInstalled;
    for (const std::string& dir : {it->second.Dir, it->second.Previous}) {
      if (!dir.starts_with("npm/") || sharedLocked(id, dir)) continue;
      if (Error err = RemoveAll(path::Join(opts_.Dir, dir))) return err;
    }
    st.erase(it);
    return saveLocked();
  }
  std::string folder = path::Join(opts_.Dir, srv.ID);
  if (it == st.end()) {
    auto info = Lstat(folder);
    if (!info) return ErrNotInstalled;
  }
  if (Error err = RemoveAll(folder)) return err;
  if (it != st.end()) st.erase(it);
  return saveLocked();
}

Error Installer::SetCustom(std::string_view id, std::string_view p) {
  if (!opts_.Registry->Server(id).second) return ErrUnknownServer;
  if (p.empty() || p[0] != '/') return Errorf("%w: the path is not absolute", ErrNotExecutable);
  std::string base = path::Base(p);
  auto info = Stat(p);
  if (!info || !info->IsRegular()) return Errorf("%w: %s", ErrNotExecutable, base);
  if ((info->perm & 0111) == 0) return Errorf("%w: %s is not executable", ErrNotExecutable, base);
  std::lock_guard lock(mu_);
  auto& st = loadLocked();
  st[std::string(id)].Custom = path::Clean(p);
  return saveLocked();
}

int64_t Installer::Size(std::string_view id) {
  auto [rec, ok] = Record(id);
  if (ok && rec.Dir.starts_with("npm/")) return dirBytes(path::Join(opts_.Dir, rec.Dir));
  return dirBytes(path::Join(opts_.Dir, id));
}

std::string Installer::Unsupported(const Server& srv) const {
  if (srv.Source == kSourceGo || srv.Source == kSourceNpm) return "";
  if (!opts_.Target.empty()) {
    if (auto it = srv.Unsupported.find(opts_.Target); it != srv.Unsupported.end()) return it->second;
    if (srv.Targets.contains(opts_.Target)) return "";
  }
  return "There is no build for this operating system and processor.";
}

Result<std::string> Installer::ConfigDir(const Server& srv, std::string_view php_version) const {
  if (srv.ConfigFiles.empty()) return std::string();
  bool php = !srv.PHPVersionFile.empty() && RE2::FullMatch(php_version, installerPHPVersionRE());
  std::string dir = path::Join(opts_.Dir, srv.ID, php ? "config-php-" + std::string(php_version) : "config");
  for (const auto& [name, content] : srv.ConfigFiles) {
    std::string text = content;
    if (php && name == srv.PHPVersionFile) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      text += "\n[php]\nversion = \"" + std::string(php_version) + "\"\n";
    }
    std::string file = path::Join(dir, name);
    if (auto made = MkdirAll(path::Dir(file), 0700); !made) return Fail(made.error());
    if (Error err = WriteFileAtomic(file, text, 0600)) return Fail(err);
  }
  return dir;
}

std::string Installer::SafeDir(const Server& srv, std::string_view root) const {
  Sha256Digest d = Sha256(root);
  return path::Join(opts_.Dir, srv.ID, "safe", HexEncode(std::span<const uint8_t>(d.data(), 8)));
}

Error Installer::WriteSafeFiles(const Server& srv, std::string_view dir,
                                const std::map<std::string, std::string>& vars) const {
  if (!srv.SafeMode) return {};
  for (const auto& [name, content] : srv.SafeMode->ConfigFiles) {
    std::string file = path::Join(dir, name);
    if (auto made = MkdirAll(path::Dir(file), 0700); !made) return made.error();
    if (Error err = WriteFileAtomic(file, expandEscaped(content, vars), 0600)) return err;
  }
  return {};
}

}  // namespace keplo::lsp
