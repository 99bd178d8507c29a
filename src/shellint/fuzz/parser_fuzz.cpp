// Fuzz entry point for the report parser. Build it with clang's
// -fsanitize=fuzzer for open-ended runs; the unit tests also call it over
// generated inputs.
//
// For any input: nothing crashes; the events do not depend on how the output
// is cut into reads (whole, byte by byte, or cut where the first byte says);
// a command line or folder never holds more than a payload's 4096 bytes; an
// exit code appears only on a command end.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shellint/shellint.h"

namespace {

using keplo::shellint::Event;
using keplo::shellint::Parser;

void Check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "parser_fuzz: %s; input (%zu bytes):", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

std::vector<Event> Cut(std::string_view s, size_t step) {
  Parser p;
  std::vector<Event> out;
  for (size_t i = 0; i < s.size(); i += step) {
    for (Event& e : p.Feed(s.substr(i, step))) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Parser whole;
  std::vector<Event> want = whole.Feed(in);
  Check(Cut(in, 1) == want, "byte by byte differs from whole", in);
  if (!in.empty()) Check(Cut(in, 1 + static_cast<unsigned char>(in[0]) % 17) == want, "cut differs from whole", in);
  for (const Event& e : want) {
    Check(e.Text.size() <= 4096, "text longer than a payload", in);
    Check(!e.Exit || e.Kind == keplo::shellint::KindCommandEnd, "exit code on another report", in);
  }
  return 0;
}
