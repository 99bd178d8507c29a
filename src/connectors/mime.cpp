#include "connectors/mime.h"

#include <map>
#include <mutex>

#include "base/files.h"
#include "base/text.h"

namespace keplo::connectors {

namespace {

constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".log", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// The system table is at most this large; anything bigger is not read.
constexpr size_t kMaxMimeTypes = 4 << 20;

std::string withCharset(std::string_view type) {
  std::string t(type);
  if (t.starts_with("text/") && t.find("charset") == std::string::npos) t += "; charset=utf-8";
  return t;
}

const std::map<std::string, std::string, std::less<>>& systemTable() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>();
    Result<std::string> text = ReadFileBounded("/etc/mime.types", kMaxMimeTypes);
    if (!text) return m;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::vector<std::string_view> f = Fields(line);
      if (f.size() <= 1 || f[0][0] == '#') continue;
      for (size_t i = 1; i < f.size(); i++) {
        if (f[i][0] == '#') break;
        m->insert_or_assign("." + ToLowerASCII(f[i]), withCharset(f[0]));
      }
    }
    return m;
  }();
  return *table;
}

}  // namespace

std::string BuiltinTypeByExtension(std::string_view ext) {
  std::string lower = ToLowerASCII(ext);
  for (const auto& [e, t] : kBuiltin) {
    if (e == lower) return std::string(t);
  }
  return {};
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  if (std::string t = BuiltinTypeByExtension(ext); !t.empty()) return t;
  const auto& sys = systemTable();
  auto it = sys.find(ToLowerASCII(ext));
  return it == sys.end() ? std::string() : it->second;
}

}  // namespace keplo::connectors
