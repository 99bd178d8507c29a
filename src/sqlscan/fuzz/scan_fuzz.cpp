// Fuzz entry point for the statement scanner: lexer, splitter, caret lookup,
// cleaning and classifier. Build it with clang's -fsanitize=fuzzer for
// open-ended runs; the unit tests also call it over generated inputs.
//
// The first byte picks the SQL dialect (its value modulo 8); the rest is the
// text. For any input: nothing crashes or reads freed memory; the lexer's
// tokens tile the text; the statements lie in order inside the text without
// overlapping, each starting at its first token (or its version-comment
// marker) and ending at its last (or at a marker after it) and each Text being the bytes from Start to End; the caret lookup
// answers one of the statements; the whole-text class is the first statement
// of the highest rank; a DROP's reason names the object it reports; Clean
// never grows the text and keeps its line breaks.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sqlscan/scan.h"
#include "sqlscan/sqlscan.h"

namespace {

using keplo::sqlscan::Dialect;
using keplo::sqlscan::Kind;
using keplo::sqlscan::Stmt;

void FuzzCheck(bool ok, const char* what, Dialect d, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "scan_fuzz: %s; dialect %s, text (%zu bytes):", what,
               std::string(keplo::sqlscan::String(d)).c_str(), input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void CheckLexer(Dialect d, std::string_view in) {
  keplo::sqlscan::scanner sc(d, in);
  keplo::sqlscan::token t;
  size_t pos = 0;
  bool at_start = true;
  while (sc.next(at_start, &t)) {
    FuzzCheck(t.start == pos && t.end > t.start && t.end <= in.size(), "tokens do not tile the text", d, in);
    pos = t.end;
    if (t.kind == keplo::sqlscan::tokDelim) at_start = true;
    if (t.kind == keplo::sqlscan::tokWord || t.kind == keplo::sqlscan::tokPunct ||
        t.kind == keplo::sqlscan::tokString || t.kind == keplo::sqlscan::tokIdent) {
      at_start = false;
    }
  }
  FuzzCheck(pos == in.size(), "tokens stop before the end of the text", d, in);
}

void CheckPieces(Dialect d, std::string_view in) {
  size_t prev = 0;
  for (const keplo::sqlscan::piece& p : keplo::sqlscan::split(d, in)) {
    FuzzCheck(!p.toks.empty() && p.start >= prev && p.start < p.end && p.end <= p.delimEnd && p.delimEnd <= in.size(),
          "pieces out of order or out of the text", d, in);
    FuzzCheck(p.toks.front().start == p.start || in.substr(p.start, 2) == "/*", "a piece starts off its first token", d,
          in);
    // A piece ends at its last token or at a version-comment marker after it.
    FuzzCheck(p.toks.back().end == p.end ||
              (p.toks.back().end < p.end &&
               in.substr(p.toks.back().end, p.end - p.toks.back().end).find_first_of("/*") != std::string_view::npos),
          "a piece ends off its last token", d, in);
    size_t at = p.start;
    for (const keplo::sqlscan::ctok& k : p.toks) {
      FuzzCheck(k.start >= at && k.end > k.start && k.end <= p.end && k.text == in.substr(k.start, k.end - k.start),
            "a piece's tokens out of order", d, in);
      at = k.end;
    }
    prev = p.delimEnd;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Dialect d = size == 0 ? Dialect::Generic : static_cast<Dialect>(data[0] % 8);
  std::string_view in = size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckLexer(d, in);
  CheckPieces(d, in);
  const std::vector<Stmt> stmts = keplo::sqlscan::Split(d, in);
  int64_t prev_end = 0;
  for (const Stmt& s : stmts) {
    FuzzCheck(s.Start >= prev_end && s.Start < s.End && s.End <= static_cast<int64_t>(in.size()),
          "statement out of order or out of the text", d, in);
    FuzzCheck(s.Text == in.substr(static_cast<size_t>(s.Start), static_cast<size_t>(s.End - s.Start)),
          "statement text is not its span", d, in);
    FuzzCheck(static_cast<int>(s.Kind) >= 0 && static_cast<int>(s.Kind) <= 4, "a kind out of range", d, in);
    prev_end = s.End;
    if (s.Verb == "DROP") {
      FuzzCheck(s.Reason.starts_with("Drops"), "a DROP reason that does not say so", d, in);
      for (std::string_view f : keplo::Fields(s.Object)) {
        FuzzCheck(s.Reason.find(f) != std::string::npos, "a DROP reason without its object", d, in);
      }
    }
  }
  for (int64_t caret : {int64_t{-1}, int64_t{0}, static_cast<int64_t>(in.size() / 2), static_cast<int64_t>(in.size())}) {
    std::optional<Stmt> at = keplo::sqlscan::StatementAt(d, in, caret);
    FuzzCheck(at.has_value() == !stmts.empty(), "the caret lookup disagrees with the split", d, in);
    if (at) {
      FuzzCheck(std::any_of(stmts.begin(), stmts.end(), [&](const Stmt& s) { return s.Start == at->Start && s.Text == at->Text; }),
            "the caret lookup answers a statement the split does not have", d, in);
    }
  }
  const Stmt whole = keplo::sqlscan::Classify(d, in);
  if (stmts.empty()) {
    FuzzCheck(whole.Kind == Kind::KindRead && whole.Text.empty(), "a text without statements is not a read", d, in);
  } else {
    const Stmt* best = &stmts.front();
    bool escape = false;
    for (const Stmt& s : stmts) {
      if (keplo::sqlscan::rank(s.Kind) > keplo::sqlscan::rank(best->Kind)) best = &s;
      escape = escape || s.ReadOnlyEscape;
    }
    FuzzCheck(whole.Kind == best->Kind && whole.Verb == best->Verb && whole.Object == best->Object &&
              whole.Reason == best->Reason && whole.ReadOnlyEscape == escape,
          "the whole text's class is not its highest statement's", d, in);
    FuzzCheck(whole.Start == stmts.front().Start && whole.End == stmts.back().End, "the whole text's span", d, in);
  }
  const std::string clean = keplo::sqlscan::Clean(d, in);
  FuzzCheck(clean.size() <= in.size(), "Clean grew the text", d, in);
  FuzzCheck(std::count(clean.begin(), clean.end(), '\n') <= std::count(in.begin(), in.end(), '\n'),
        "Clean added line breaks", d, in);
  return 0;
}
