#include "worktrees/paths.h"

#include <stdlib.h>

#include <algorithm>

namespace keplo::worktrees {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string NormPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') {
    if (p.size() == 3 && p[1] == ':') break;  // a drive root keeps its slash
    p.pop_back();
  }
  return p;
}

bool SamePath(std::string_view a, std::string_view b) { return NormPath(a) == NormPath(b); }

std::string ResolvedPath(std::string_view path) {
  std::string s(path);
  if (s.empty()) return s;
  if (char* real = ::realpath(s.c_str(), nullptr)) {
    s = real;
    ::free(real);
  }
  return s;
}

bool SameRepoPath(std::string_view a, std::string_view b) {
  return NormPath(ResolvedPath(a)) == NormPath(ResolvedPath(b));
}

bool UnderPath(std::string_view path, std::string_view root) {
  std::string p = NormPath(path);
  std::string r = NormPath(root);
  if (r.empty()) return false;
  if (p == r) return true;
  if (r.back() != '/') r.push_back('/');
  return p.size() > r.size() && startsWith(p, r);
}

std::string KindOf(std::string_view folder, std::string_view lock_reason) {
  std::string f = NormPath(folder);
  f.push_back('/');
  auto has = [&](std::string_view part) { return f.find(part) != std::string::npos; };
  if (startsWith(lock_reason, "claude agent ") || has("/.claude/worktrees/agent-")) return std::string(kKindSubagent);
  if (has("/.claude/worktrees/")) return std::string(kKindClaude);
  if (has("/.cursor/worktrees/")) return std::string(kKindCursor);
  if (has("/.grok/worktrees/")) return std::string(kKindGrok);
  return std::string(kKindOther);
}

std::string MainRepoGuess(std::string_view folder) {
  std::string f = NormPath(folder);
  f.push_back('/');
  size_t at = f.rfind("/.claude/worktrees/");
  if (at == std::string::npos || at == 0) return {};
  return f.substr(0, at);
}

}  // namespace keplo::worktrees
