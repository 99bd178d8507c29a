// Runs the report parser's fuzz entry point over generated inputs: a short,
// deterministic stand-in for a libFuzzer run. KEPLO_FUZZ_RUNS sets the number
// of inputs (default 4000).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ParserFuzz, GeneratedOutput) {
  static const char* kPieces[] = {
      "\x1b", "\x1b]",    "\a",          "\x1b\\",   "]",    "133;",      "633;",       "7;",
      "A",    "B",        "C",           "D",        "E;",   "P;Cwd=",    ";",          "0",
      "130",  " 2 ",      "ls\\x3b pwd", "\\\\",     "\\x",  "file://h/", "file:///C:", "%20",
      "%2",   "/tmp/a b", "text\r\n",    "\x1b[31m", "\x9d", "é",         "\x1b\x1b]",  "",
  };
  const char* env = std::getenv("KEPLO_FUZZ_RUNS");
  const int runs = env ? std::atoi(env) : 4000;
  std::mt19937_64 rng(20261216);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int r = 0; r < runs; ++r) {
    std::string s;
    for (size_t n = below(40); n > 0; --n) {
      if (below(50) == 0) {
        s += std::string(below(5000), 'x');  // an over-long payload now and then
      } else {
        s += kPieces[below(std::size(kPieces))];
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
