#include "osinfo/osinfo.h"

#include "base/files.h"
#include "base/text.h"

namespace keplo::osinfo {

namespace {
constexpr size_t kMaxLen = 64;
constexpr size_t kMaxFile = 64 * 1024;
}  // namespace

std::string Clean(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string trimmed(TrimSpace(raw));
  std::string out;
  for (char c : trimmed) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    out += c;
  }
  if (out.size() > kMaxLen) out.resize(kMaxLen);
  return out;
}

std::string OsReleaseValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

std::string VersionFrom(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path, kMaxFile);
  if (!text) return {};
  std::string v = OsReleaseValue(*text, "VERSION_ID");
  if (v.empty()) v = OsReleaseValue(*text, "PRETTY_NAME");
  return Clean(v);
}

std::string Version() {
  std::string v = VersionFrom("/etc/os-release");
  if (v.empty()) v = VersionFrom("/usr/lib/os-release");
  return v;
}

}  // namespace keplo::osinfo
