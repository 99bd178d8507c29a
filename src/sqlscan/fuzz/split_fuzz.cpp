// Fuzz entry point for the statement splitter and classifier. Build it with
// clang's -fsanitize=fuzzer for open-ended runs; the unit tests also call it
// over generated inputs.
//
// For any input: nothing crashes or reads freed memory; the statements lie in
// order inside the text, each Text being the bytes from Start to End; the
// whole-text class is the first statement of the highest rank; a DROP's
// reason names the object it reports; Clean never grows the text and keeps
// its line breaks.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "sqlscan/sqlscan.h"

namespace {

using keplo::sqlscan::Dialect;
using keplo::sqlscan::Kind;
using keplo::sqlscan::Stmt;

void Check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "split_fuzz: %s; input (%zu bytes):", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<Stmt> stmts = keplo::sqlscan::Split(Dialect::Generic, in);
  int64_t prev_end = 0;
  for (const Stmt& s : stmts) {
    Check(s.Start >= prev_end && s.Start < s.End && s.End <= static_cast<int64_t>(in.size()),
          "statement out of order or out of the text", in);
    Check(s.Text == in.substr(static_cast<size_t>(s.Start), static_cast<size_t>(s.End - s.Start)),
          "statement text is not its span", in);
    prev_end = s.End;
    if (s.Verb == "DROP") {
      Check(s.Reason.starts_with("Drops"), "a DROP reason that does not say so", in);
      for (std::string_view f : keplo::Fields(s.Object)) {
        Check(s.Reason.find(f) != std::string::npos, "a DROP reason without its object", in);
      }
    }
  }
  const Stmt whole = keplo::sqlscan::Classify(Dialect::Generic, in);
  if (stmts.empty()) {
    Check(whole.Kind == Kind::KindRead && whole.Text.empty(), "a text without statements is not a read", in);
  } else {
    const Stmt* best = &stmts.front();
    for (const Stmt& s : stmts) {
      if (keplo::sqlscan::rank(s.Kind) > keplo::sqlscan::rank(best->Kind)) best = &s;
    }
    Check(whole.Kind == best->Kind && whole.Verb == best->Verb && whole.Object == best->Object &&
              whole.Reason == best->Reason,
          "the whole text's class is not its highest statement's", in);
    Check(whole.Start == stmts.front().Start && whole.End == stmts.back().End, "the whole text's span", in);
  }
  const std::string clean = keplo::sqlscan::Clean(Dialect::Generic, in);
  Check(clean.size() <= in.size(), "Clean grew the text", in);
  Check(std::count(clean.begin(), clean.end(), '\n') <= std::count(in.begin(), in.end(), '\n'),
        "Clean added line breaks", in);
  return 0;
}
