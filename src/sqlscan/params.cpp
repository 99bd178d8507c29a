// Params: the parameter placeholders of a console text.
#include "sqlscan/scan.h"

namespace keplo::sqlscan {

namespace {

bool paramDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Param paramOf(std::string_view text, size_t start, size_t end, size_t name_from) {
  Param p;
  p.Text = std::string(text.substr(start, end - start));
  p.Name = std::string(text.substr(name_from, end - name_from));
  p.Start = static_cast<int64_t>(start);
  p.End = static_cast<int64_t>(end);
  return p;
}

}  // namespace

std::vector<Param> Params(Dialect d, std::string_view text) {
  std::vector<Param> out;
  if (d == Dialect::MongoDB) return out;
  const bool question = d == Dialect::MySQL || d == Dialect::MariaDB || d == Dialect::SQLite || d == Dialect::ClickHouse;
  splitter sp(d, text);
  piece p;
  while (sp.next(&p)) {
    const std::vector<ctok>& t = p.toks;
    for (size_t i = 0; i < t.size(); i++) {
      const ctok& k = t[i];
      const bool touches_next = i + 1 < t.size() && t[i + 1].start == k.end;
      if (k.kind == tokWord && k.text.size() > 1 && k.text[0] == '$' && paramDigits(k.text.substr(1))) {
        out.push_back(paramOf(text, k.start, k.end, k.start + 1));
      } else if (k.kind == tokPunct && k.text == "?" && question) {
        if (d == Dialect::SQLite && touches_next && t[i + 1].kind == tokWord && paramDigits(t[i + 1].text)) {
          out.push_back(paramOf(text, k.start, t[i + 1].end, k.start + 1));
          i++;
        } else {
          out.push_back(paramOf(text, k.start, k.end, k.end));
        }
      } else if (k.kind == tokPunct && k.text == ":" && touches_next && t[i + 1].kind == tokWord) {
        const ctok& n = t[i + 1];
        const unsigned char first = static_cast<unsigned char>(n.text[0]);
        const bool name_start = first == '_' || first >= 0x80 || (first >= 'a' && first <= 'z') ||
                                (first >= 'A' && first <= 'Z');
        if (!name_start && !(d == Dialect::Oracle && paramDigits(n.text))) continue;
        // a::int, x::text and a[1:n] are casts and slices, not placeholders.
        if (i > 0 && t[i - 1].end == k.start) {
          const ctok& b = t[i - 1];
          if (b.kind == tokWord || b.kind == tokIdent || b.text == ")" || b.text == ":" || b.text == "]") continue;
        }
        out.push_back(paramOf(text, k.start, n.end, k.end));
        i++;
      }
    }
  }
  return out;
}

}  // namespace keplo::sqlscan
