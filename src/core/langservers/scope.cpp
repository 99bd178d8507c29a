#include "core/langservers/scope.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/syserr.h"
#include "base/paths.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::core::langservers {

namespace {

bool scopeHasGit(const std::string& folder) { return Lstat(path::Join(folder, ".git")).has_value(); }

bool scopeHasGitDir(const std::string& folder) {
  auto info = Lstat(path::Join(folder, ".git"));
  return info && info->IsDir();
}

// Go's filepath.IsLocal on a cleaned relative path, with "" and "." local.
bool scopeIsLocal(const std::string& cleaned) {
  if (cleaned.empty() || cleaned == ".") return true;
  if (path::IsAbs(cleaned)) return false;
  return cleaned != ".." && !cleaned.starts_with("../");
}

}  // namespace

int trustRank(std::string_view trust) {
  if (trust == "trusted") return 2;
  if (trust == "unknown") return 1;
  return 0;
}

std::string lowerTrust(std::string_view a, std::string_view b) {
  std::string_view out = trustRank(b) < trustRank(a) ? b : a;
  if (trustRank(out) == 0) return "untrusted";
  return std::string(out);
}

bool validTrust(std::string_view trust) { return trust == "trusted" || trust == "untrusted" || trust == "unknown"; }

Result<std::string> realFolder(std::string_view folder) {
  std::string f(folder);
  char* real = ::realpath(f.c_str(), nullptr);
  if (!real) return Fail(PathError("realpath", f, errno));
  std::string out(real);
  std::free(real);
  return out;
}

std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::string mainRepoOf(std::string_view folder) {
  if (auto link = worktrees::Resolve(folder)) return link->MainRepo;
  std::string dir = path::Clean(folder);
  for (;;) {
    if (scopeHasGitDir(dir)) return dir;
    std::string up = path::Dir(dir);
    if (up == dir) break;
    dir = up;
  }
  return path::Clean(folder);
}

std::optional<std::string> lspScope(std::string_view project, std::string_view rel) {
  std::string trimmed = trimSlashes(rel);
  if (trimmed.empty() || trimmed == ".") return std::string();
  std::string cleaned = path::Clean(trimmed);
  if (!scopeIsLocal(cleaned)) return std::nullopt;
  if (cleaned == ".") return std::string();
  std::string top = path::Clean(project);
  std::string main = mainRepoOf(top);
  std::string dir = path::Join(top, cleaned);
  while (dir != top && worktrees::UnderPath(dir, top)) {
    if (scopeHasGit(dir)) {
      auto link = worktrees::Registered(dir);
      if (!link || !worktrees::SameRepoPath(link->MainRepo, main)) {
        auto r = path::Rel(top, dir);
        return r ? *r : std::string();
      }
    }
    dir = path::Dir(dir);
  }
  return std::string();
}

std::vector<std::string> outerScopes(std::string_view project, std::string_view scope) {
  std::vector<std::string> out;
  std::string cur(scope);
  for (;;) {
    std::string parent = path::Dir(cur);
    if (parent == "." || parent == "/" || parent == cur) break;
    auto s = lspScope(project, parent);
    if (!s || s->empty()) break;
    out.push_back(*s);
    cur = *s;
  }
  return out;
}

std::string foreignChildren(std::string_view project, std::string_view root) {
  auto entries = ReadDir(root);
  if (!entries) return "";
  std::string out;
  for (const auto& e : *entries) {
    std::string full = path::Join(root, e.name);
    auto info = Stat(full);
    if (!info || !info->IsDir()) continue;
    auto rel = path::Rel(project, full);
    if (!rel) continue;
    auto s = lspScope(project, *rel);
    if (!s || *s != *rel) continue;
    if (!out.empty()) out += "\n";
    out += full;
  }
  return out;
}

}  // namespace keplo::core::langservers
