#include "devserver/static.h"

#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/paths.h"
#include "webui/webui.h"

namespace keplo::devserver {

namespace {

constexpr std::string_view kNotFound = "404 page not found\n";
constexpr size_t kMaxFile = size_t{256} << 20;

StaticReply NotFound() { return {404, "text/plain; charset=utf-8", std::string(kNotFound), ""}; }

int unhexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = unhexDigit(s[i + 1]), lo = unhexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool Inside(const std::string& root, const std::string& p) {
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

StaticReply File(std::string_view name, std::string body) {
  return {200, std::string(webui::ContentType(name)), std::move(body), ""};
}

}  // namespace

StaticReply ServeStatic(const std::string& root, std::string_view url_path) {
  std::optional<std::string> decoded = PathUnescape(url_path);
  if (!decoded || decoded->find('\0') != std::string::npos) return {400, "text/plain; charset=utf-8", "bad path\n", ""};
  std::string clean = path::Clean("/" + *decoded);
  bool slash = decoded->ends_with('/');
  if (root.empty()) {
    if (clean != "/" && slash) clean += "/index.html";
    const EmbeddedFile* f = webui::Lookup(clean);
    if (f == nullptr) return NotFound();
    return File(f->name(), std::string(f->bytes()));
  }
  std::optional<std::string> real = RealPath(root + clean);
  if (!real || !Inside(root, *real)) return NotFound();
  Result<FileInfo> info = Stat(*real);
  if (!info) return NotFound();
  if (info->IsDir()) {
    if (clean != "/" && !slash) return {301, "text/html; charset=utf-8", "", clean + "/"};
    std::optional<std::string> index = RealPath(path::Join(*real, "index.html"));
    if (!index || !Inside(root, *index)) return NotFound();
    real = index;
    info = Stat(*real);
    if (!info) return NotFound();
  }
  if (!info->IsRegular()) return NotFound();
  Result<std::string> body = ReadFileBounded(*real, kMaxFile);
  if (!body) return NotFound();
  return File(*real, std::move(*body));
}

}  // namespace keplo::devserver
