#include "lsp/helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/text.h"

namespace keplo::lsp {

std::vector<std::string> setEnv(std::vector<std::string> env, std::string_view name, std::string_view value) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (auto& e : env) {
    std::string_view key = std::string_view(e).substr(0, e.find('='));
    if (EqualFold(key, name)) continue;
    out.push_back(std::move(e));
  }
  std::string entry(name);
  entry.push_back('=');
  entry.append(value);
  out.push_back(std::move(entry));
  return out;
}

std::string randHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t b[6] = {};
  if (Error err = FillRandom(b)) {
    // The kernel's random source does not fail on a running Linux system.
    std::abort();
  }
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string lastLine(std::string_view text) {
  text = TrimSpace(text);
  size_t nl = text.rfind('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  text = TrimSpace(text);
  return std::string(ClipBytes(text, 300));
}

size_t limitedBuffer::Write(std::string_view p) {
  size_t n = p.size();
  if (p.size() >= max_) {
    buf_.assign(p.substr(p.size() - max_));
  } else {
    buf_.append(p);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  return n;
}

Error swapDir(std::string_view fresh, std::string_view target) {
  std::string t(target);
  std::string old = t + ".old-" + randHex();
  bool had_old = false;
  if (::rename(t.c_str(), old.c_str()) == 0) {
    had_old = true;
  } else if (errno != ENOENT) {
    return LinkError("rename", t, old, errno);
  }
  std::string f(fresh);
  if (::rename(f.c_str(), t.c_str()) != 0) {
    Error err = LinkError("rename", f, t, errno);
    if (had_old && ::rename(old.c_str(), t.c_str()) != 0) (void)RemoveAll(old);
    return err;
  }
  if (had_old) (void)RemoveAll(old);
  return {};
}

}  // namespace keplo::lsp
