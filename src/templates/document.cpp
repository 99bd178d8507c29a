// Writing a template document, the deep copy, and the slug and branch names
// of an applied template's fenrow.
#include <utf8proc.h>

#include <cstdlib>

#include <string>

#include "base/text.h"
#include "json/codec.h"
#include "json/scan.h"
#include "templates/body.h"
#include "templates/internal.h"

namespace keplo::templates {
namespace {

// The lowest format version that carries the body.
int64_t docVersion(const Body& b) {
  if (UsesV3(b)) return 3;
  if (b.workflow.has_value()) return 2;
  return 1;
}

template <class T>
void member(std::string& out, std::string_view key, const T& v) {
  out += ',';
  json::AppendString(out, key);
  out += ':';
  json::AppendJson(out, v, json::EncodeOptions{});
}

}  // namespace

Result<std::string> Marshal(const Body& in) {
  Body b = Clone(in);
  Normalize(b);
  std::string out = "{";
  json::AppendString(out, "format");
  out += ':';
  json::AppendString(out, kFormatName);
  member(out, "v", docVersion(b));
  member(out, "name", b.name);
  member(out, "description", b.description);
  member(out, "color", b.color);
  member(out, "instructions", b.instructions);
  member(out, "rules", b.rules);
  member(out, "sessions", b.sessions);
  member(out, "terminals", b.terminals);
  member(out, "layout", b.layout);
  member(out, "project", b.project);
  member(out, "worktree", b.worktree);
  if (b.workflow.has_value()) member(out, "workflow", *b.workflow);
  if (!CatalogIsZero(b.catalog)) member(out, "catalog", b.catalog);
  if (!b.guide.empty()) member(out, "guide", b.guide);
  if (!b.brief.empty()) member(out, "brief", b.brief);
  if (!b.i18n.empty()) member(out, "i18n", b.i18n);
  out += '}';
  return json::Indent(out, "", "  ");
}

Body Clone(const Body& b) {
  auto copy = json::FromJson<Body>(json::ToJson(b));
  if (!copy.has_value()) return b;
  return std::move(*copy);
}

std::string Slug(std::string_view name) {
  std::string folded;
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                                    static_cast<utf8proc_ssize_t>(name.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE));
  std::string_view src = name;
  std::string decomposed;
  if (n >= 0 && mapped != nullptr) {
    decomposed.assign(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
    src = decomposed;
  }
  std::free(mapped);
  bool dash = false;
  for (size_t i = 0; i < src.size();) {
    DecodedRune r = DecodeRune(src.substr(i));
    i += r.width > 0 ? r.width : 1;
    char32_t c = r.rune;
    if (utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_MN) continue;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !folded.empty()) folded += '-';
      dash = false;
      folded += static_cast<char>(c);
    } else {
      dash = true;
    }
  }
  if (folded.size() > 40) {
    folded.resize(40);
    while (!folded.empty() && folded.back() == '-') folded.pop_back();
  }
  if (folded.empty()) return "fenrow";
  return folded;
}

std::string Branch(std::string_view pattern, std::string_view name) {
  std::string p = Trim(pattern).empty() ? std::string("fenrow/{slug}") : std::string(pattern);
  const std::string slug = Slug(name);
  std::string out;
  size_t at = 0;
  for (size_t k = p.find("{slug}"); k != std::string::npos; k = p.find("{slug}", at)) {
    out.append(p, at, k - at);
    out += slug;
    at = k + 6;
  }
  out.append(p, at);
  return out;
}

}  // namespace keplo::templates
