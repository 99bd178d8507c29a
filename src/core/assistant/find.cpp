#include "core/assistant/find.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::core::assistant {

namespace {

using findJson = nlohmann::json;

// A row as the agent writes it.
struct findRow {
  std::string path;
  int64_t line = 0;
  std::string why;
};

// The member named key, matched as Go's decoder does: exactly, else with
// the case ignored.
const findJson* findMember(const findJson& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ToLowerASCII(it.key()) == key) return &*it;
  }
  return nullptr;
}

// A row from a decoded value; absent when the value is not an object or a
// text member holds another type (the decoder's type error).
std::optional<findRow> findRowOf(const findJson& v) {
  if (!v.is_object()) return std::nullopt;
  findRow r;
  if (const findJson* p = findMember(v, "path")) {
    if (p->is_string()) {
      r.path = p->get<std::string>();
    } else if (!p->is_null()) {
      return std::nullopt;
    }
  }
  if (const findJson* w = findMember(v, "why")) {
    if (w->is_string()) {
      r.why = w->get<std::string>();
    } else if (!w->is_null()) {
      return std::nullopt;
    }
  }
  if (const findJson* l = findMember(v, "line")) r.line = FindLineOf(l->dump());
  return r;
}

std::string findOneLine(std::string_view s) {
  std::string out;
  bool blank = false;
  size_t i = 0;
  // Collapses runs of ASCII and Unicode white space (the common ones).
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t width = 0;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      width = 1;
    } else if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0x85 ||
                                                  static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
      width = 2;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               ((static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) ||
                static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      width = 3;
    }
    if (width > 0) {
      blank = true;
      i += width;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// The first max code points of s followed by "…" when s is longer than max.
std::string findClipChars(const std::string& s, size_t max) {
  size_t chars = 0, cut = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == max - 1) cut = i;
    ++chars;
  }
  if (chars <= max) return s;
  return s.substr(0, cut) + "…";
}

}  // namespace

std::string FindPrompt(std::string_view question) {
  return "Find where in this project the following is handled. The project is the current directory; look with the "
         "tools you have, which only read. Answer only with JSON lines {\"path\",\"line\",\"why\"}, one object per "
         "line and no other text, at most 10, paths relative to the project root, \"line\" a number or null, \"why\" "
         "one short sentence.\n\nWhat to find: " +
         std::string(TrimSpace(question));
}

int64_t FindLineOf(std::string_view raw_json) {
  std::string_view t = TrimSpace(raw_json);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return 0;
  const std::string s(t);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || std::isnan(v)) return 0;
  // Only decimal numbers count (strtod also reads hexadecimal and "inf").
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return 0;
    }
  }
  if (v < 1 || v >= 2147483648.0) return 0;
  return static_cast<int64_t>(v);
}

std::optional<std::string> RelInside(std::string_view folder, std::string_view p) {
  Result<std::string> rel = path::Rel(folder, p);
  if (!rel) return std::nullopt;
  const std::string& r = *rel;
  if (r == "." || r == ".." || r.starts_with("../") || r.starts_with("/")) return std::nullopt;
  return r;
}

std::optional<std::string> FindPlacePath(std::string_view project, std::string_view written) {
  const std::string_view w = TrimSpace(written);
  if (w.empty() || w.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string cleaned = path::Clean(path::IsAbs(w) ? std::string(w) : path::Join(project, w));
  char* real = ::realpath(cleaned.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  const std::string resolved(real);
  std::free(real);
  Result<FileInfo> st = Stat(resolved);
  if (!st || st->IsDir()) return std::nullopt;
  std::optional<std::string> rel = RelInside(project, resolved);
  if (!rel) return std::nullopt;
  if (std::optional<std::string> asWritten = RelInside(project, cleaned)) return asWritten;
  return rel;
}

std::vector<FindPlace> ParseFindPlaces(std::string_view answer, std::string_view project) {
  std::vector<findRow> rows;
  const std::string_view trimmed = TrimSpace(answer);
  if (trimmed.starts_with("[")) {
    findJson arr = findJson::parse(trimmed, nullptr, false);
    if (arr.is_array()) {
      std::vector<findRow> got;
      bool ok = true;
      for (const findJson& v : arr) {
        std::optional<findRow> r = findRowOf(v);
        if (!r && !v.is_null()) {
          ok = false;
          break;
        }
        if (r) got.push_back(std::move(*r));
      }
      if (ok) rows = std::move(got);
    }
  }
  if (rows.empty()) {
    size_t pos = 0;
    while (pos <= answer.size()) {
      const size_t nl = answer.find('\n', pos);
      std::string_view line =
          TrimSpace(answer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
      if (line.ends_with(",")) line.remove_suffix(1);
      if (line.starts_with("{")) {
        // The first JSON value of the line; text after it is ignored.
        std::istringstream in{std::string(line)};
        try {
          findJson v;
          in >> v;
          if (std::optional<findRow> r = findRowOf(v)) rows.push_back(std::move(*r));
        } catch (const findJson::exception&) {
        }
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  std::vector<FindPlace> places;
  for (const findRow& r : rows) {
    if (places.size() >= kFindMaxPlaces) break;
    std::optional<std::string> rel = FindPlacePath(project, r.path);
    if (!rel) continue;
    const int64_t line = r.line > 0 ? r.line : 0;
    bool dup = false;
    for (const FindPlace& p : places) {
      if (p.path == *rel && p.line.value_or(0) == line) dup = true;
    }
    if (dup) continue;
    FindPlace p;
    p.path = std::move(*rel);
    if (line > 0) p.line = line;
    p.why = findClipChars(findOneLine(r.why), kFindMaxWhy);
    places.push_back(std::move(p));
  }
  return places;
}

}  // namespace keplo::core::assistant
