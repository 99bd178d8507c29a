#include "core/helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/logtoken.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"

namespace keplo::core {

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view e = *it;
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
      return std::string(e.substr(name.size() + 1));
    }
  }
  return {};
}

std::string lookPath(const std::vector<std::string>& env, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  std::string path = envValue(env, "PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = path::Join(dir, name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::string logToken(std::string_view s) { return keplo::logToken(s); }

std::pair<Error, Error> dbAgentPurge(std::string_view root) {
  std::string dir = path::Join(root, "mcp");
  Error removed = RemoveAll(dir);
  Error made;
  if (Result<std::vector<std::string>> r = MkdirAll(dir, 0700); !r) made = r.error();
  return {removed, made};
}

bool safeFileID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\:") == std::string_view::npos;
}

std::string restoreTail(std::string_view out) {
  constexpr size_t kKeep = 524288;
  constexpr size_t kLineWithin = 4096;
  if (out.size() <= kKeep) return std::string(out);
  std::string_view tail = out.substr(out.size() - kKeep);
  size_t lf = tail.substr(0, kLineWithin).find('\n');
  if (lf != std::string_view::npos) tail.remove_prefix(lf + 1);
  return std::string(tail);
}

void dropTerminalFiles(std::string_view root, std::string_view terminal_id, const LogFunc& log) {
  if (!safeFileID(terminal_id)) return;
  for (std::string_view ending : {".scrollback", ".cwd"}) {
    std::string p = path::Join(root, "terminals", std::string(terminal_id) + std::string(ending));
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      Logf(log, "core: terminal %s: remove %s: %v", logToken(terminal_id), p, SyscallError("unlink", errno));
    }
  }
}

Result<std::string> selfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(SyscallError("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace keplo::core
