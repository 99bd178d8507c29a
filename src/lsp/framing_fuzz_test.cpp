#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int KeploFramingFuzz(const uint8_t* data, size_t size);

namespace {

// Seeds close to real server output, then many deterministic mutations.
TEST(FramingFuzzTest, SeedsAndMutations) {
  std::vector<std::string> seeds = {
      "Content-Length: 2\r\n\r\n{}Content-Length: 0\r\n\r\n",
      "content-length:3\nContent-Type: application/vscode-jsonrpc\n\nabc",
      "Content-Length: 70000\r\n\r\nxx",
      "Content-Length: -5\r\n\r\n",
      "\r\n\r\n",
      "",
  };
  std::mt19937 rng(106);
  for (const auto& s : seeds) {
    KeploFramingFuzz(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    for (int i = 0; i < 500; i++) {
      std::string m = s;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; e++) {
        size_t at = m.empty() ? 0 : rng() % m.size();
        switch (rng() % 3) {
          case 0:
            if (!m.empty()) m[at] = static_cast<char>(rng() % 256);
            break;
          case 1:
            if (!m.empty()) m.erase(at, 1 + rng() % 3);
            break;
          default:
            m.insert(at, 1, ":\r\n0123456789 "[rng() % 15]);
            break;
        }
      }
      KeploFramingFuzz(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace
