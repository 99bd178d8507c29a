#include "agents/filelookup.h"

#include <optional>

#include "base/files.h"
#include "base/glob.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::agents {

namespace {

constexpr size_t kMemoryLimit = 4096;
constexpr auto kMissHeld = std::chrono::seconds(1);

bool RegularFile(std::string_view path) {
  Result<FileInfo> fi = Stat(path);
  return fi && fi->IsRegular();
}

bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// The entries of dir whose names match pattern, appended in name order.
void GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  Result<FileInfo> fi = Stat(dir);
  if (!fi || !fi->IsDir()) return;
  Result<std::vector<DirEntry>> entries = ReadDir(dir);  // sorted by name
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    std::optional<bool> m = PathMatch(pattern, e.name);
    if (!m) return;
    if (*m) out.push_back(path::Join(dir, e.name));
  }
}

std::optional<std::vector<std::string>> GlobAll(std::string_view pattern) {
  if (!PathMatch(pattern, "")) return std::nullopt;
  if (!HasMeta(pattern)) {
    if (!Lstat(pattern)) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(pattern)};
  }
  auto [dir_part, file] = path::Split(pattern);
  std::string dir;
  if (dir_part.empty()) {
    dir = ".";
  } else if (dir_part == "/") {
    dir = "/";
  } else {
    dir = std::string(dir_part.substr(0, dir_part.size() - 1));
  }
  std::vector<std::string> out;
  if (!HasMeta(dir)) {
    GlobDir(dir, file, out);
    return out;
  }
  if (dir == pattern) return std::nullopt;
  std::optional<std::vector<std::string>> dirs = GlobAll(dir);
  if (!dirs) return std::nullopt;
  for (const std::string& d : *dirs) GlobDir(d, file, out);
  return out;
}

}  // namespace

bool SafeID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\*?[]") == std::string_view::npos;
}

std::string GlobEscape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> Glob(std::string_view pattern) {
  std::optional<std::vector<std::string>> m = GlobAll(pattern);
  return m ? std::move(*m) : std::vector<std::string>{};
}

FileFinder::FileFinder(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : std::shared_ptr<const Clock>(RealClock::Shared())) {}

std::string FileFinder::Find(std::string_view path, std::span<const std::string> patterns) {
  if (!path.empty() && RegularFile(path)) return std::string(path);
  if (patterns.empty()) return "";
  std::string key;
  for (size_t i = 0; i < patterns.size(); i++) {
    if (i > 0) key += '\0';
    key += patterns[i];
  }
  {
    std::lock_guard lock(mu_);
    auto it = memory_.find(key);
    if (it != memory_.end()) {
      if (!it->second.path.empty()) {
        if (RegularFile(it->second.path)) return it->second.path;
      } else if (clock_->Since(it->second.at) < kMissHeld) {
        return "";
      }
    }
  }
  // The globbing runs outside the lock; two callers may glob at once and
  // store the same answer.
  std::string found;
  for (const std::string& p : patterns) {
    for (const std::string& m : Glob(p)) {
      if (RegularFile(m)) {
        found = m;
        break;
      }
    }
    if (!found.empty()) break;
  }
  std::lock_guard lock(mu_);
  if (memory_.size() >= kMemoryLimit) memory_.clear();
  memory_.insert_or_assign(std::move(key), Hit{found, clock_->Steady()});
  return found;
}

std::string ExistingFile(std::string_view path, std::span<const std::string> patterns) {
  static FileFinder* finder = new FileFinder();  // shared for the life of the process
  return finder->Find(path, patterns);
}

}  // namespace keplo::agents
