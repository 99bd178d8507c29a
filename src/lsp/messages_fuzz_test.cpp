#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Seeds close to real traffic, then many deterministic mutations of them.
TEST(MessagesFuzzTest, SeedsAndMutations) {
  std::vector<std::string> seeds = {
      "file:///a/b%20c/./d/../e",
      "file://localhost/x?y#z",
      "FILE:///%E2%82%AC/%2F/..",
      R"({"textDocument":{"uri":"file:///a.ts"},"item":{"uri":"file:///b"}})",
      R"([{"uri":"file:///a"},{"targetUri":"file:///b"},null,{}])",
      R"({"changes":{"file:///b":[],"file:///a":[]},"documentChanges":[{"textDocument":{"uri":"file:///a"},"edits":[]}]})",
      R"({"a":{"b":true},"servers":[{"id":"x","safeMode":{"env":{"A":"${root}${x}"}}}]})",
      "../a/./b\\c",
  };
  std::mt19937 rng(156);
  for (const auto& s : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    for (int i = 0; i < 400; i++) {
      std::string m = s;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !m.empty(); e++) {
        size_t at = rng() % m.size();
        switch (rng() % 3) {
          case 0: m[at] = static_cast<char>(rng() % 256); break;
          case 1: m.erase(at, 1 + rng() % 3); break;
          default: m.insert(at, 1, "%/.:{}[]\"?#"[rng() % 11]); break;
        }
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace
