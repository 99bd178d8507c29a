// Redact: secrets hidden in SQL text before it is stored or logged.
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sqlscan/classify.h"
#include "sqlscan/mongo.h"
#include "sqlscan/scan.h"

namespace keplo::sqlscan {

namespace {

// One pending replacement of [start, end).
struct edit {
  size_t start;
  size_t end;
  std::string text;
};

// "password = value" and its spellings; the value is a run between doubled
// single quotes (a quote inside a SQL string), a quoted run, or a bare run.
const re2::RE2& redactAssignment() {
  static const re2::RE2 re(R"((?is)\b((?:password|passwd|pwd)\s*=\s*)(?:''.*?''|'[^']*'|"[^"]*"|[^\s;'"]+))");
  return re;
}

bool redactWordIs(const ctok& k, std::string_view w) { return k.kind == tokWord && k.up == w; }

// The edits of one statement.
void redactStatement(Dialect d, toks t, std::vector<edit>* edits) {
  bool identified = false;
  for (const ctok& k : t) identified = identified || redactWordIs(k, "IDENTIFIED");
  const bool set_password = t.size() >= 2 && redactWordIs(t[0], "SET") && redactWordIs(t[1], "PASSWORD");
  const bool oracle = d == Dialect::Oracle;
  if (oracle && !t.empty() && (redactWordIs(t[0], "CONN") || redactWordIs(t[0], "CONNECT"))) {
    // CONNECT user/password@service: only the password is hidden.
    for (size_t i = 2; i + 1 < t.size(); i++) {
      if (t[i].kind != tokPunct || t[i].text != "/" || t[i - 1].end != t[i].start || t[i].end != t[i + 1].start) {
        continue;
      }
      const ctok& pw = t[i + 1];
      if (pw.kind != tokWord && pw.kind != tokIdent && pw.kind != tokString) continue;
      size_t end = pw.end;
      if (pw.kind == tokWord) {
        if (size_t at = pw.text.find('@', 1); at != std::string_view::npos) end = pw.start + at;
      }
      edits->push_back({pw.start, end, "***"});
      break;
    }
  }
  for (size_t i = 0; i < t.size(); i++) {
    const ctok& k = t[i];
    if (oracle && identified && (k.kind == tokWord || k.kind == tokIdent) && !redactWordIs(k, "VALUES") && i > 0 &&
        (redactWordIs(t[i - 1], "REPLACE") ||
         (redactWordIs(t[i - 1], "BY") && i > 1 && redactWordIs(t[i - 2], "IDENTIFIED")))) {
      // Oracle passwords are identifiers.
      edits->push_back({k.start, k.end, "***"});
      continue;
    }
    if (k.kind != tokString) continue;
    std::string_view p;  // the token before, upper case for a word
    std::string_view key;  // the word before the string, or before its "="
    if (i > 0) {
      const ctok& b = t[i - 1];
      p = b.kind == tokWord ? b.up : b.text;
      if (b.kind == tokWord) {
        key = b.up;
      } else if (b.text == "=" && i > 1 && t[i - 2].kind == tokWord) {
        key = t[i - 2].up;
      }
    }
    const bool secret = p == "PASSWORD" || key.ends_with("PASSWORD") || key.ends_with("PASSWD") ||
                        (identified && (p == "BY" || p == "AS" || p == "REPLACE" || (oracle && p == "VALUES"))) ||
                        (set_password && (p == "=" || p == "("));
    if (secret) {
      auto [open, close] = stringQuotes(k.text);
      edits->push_back({k.start, k.end, std::string(open) + "***" + std::string(close)});
      continue;
    }
    std::string s = MaskURLCredentials(k.text);
    if (s.find('=') != std::string::npos) re2::RE2::GlobalReplace(&s, redactAssignment(), "\\1***");
    if (s != k.text) edits->push_back({k.start, k.end, std::move(s)});
  }
}

}  // namespace

std::string Redact(Dialect d, std::string_view text) {
  if (d == Dialect::MongoDB) return mongoRedact(text);
  std::vector<edit> edits;
  splitter sp(d, text);
  piece p;
  while (sp.next(&p)) redactStatement(d, p.toks, &edits);
  if (edits.empty()) return std::string(text);
  std::stable_sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) { return a.start < b.start; });
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const edit& e : edits) {
    if (e.start < copied) continue;  // overlaps an edit already applied
    out.append(text.substr(copied, e.start - copied));
    out.append(e.text);
    copied = e.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace keplo::sqlscan
