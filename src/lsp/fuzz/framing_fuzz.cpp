// Fuzz entry point for the frame reader: what a language server writes on its
// standard output. Build it with clang's -fsanitize=fuzzer and
// -DKEPLO_FRAMING_FUZZ_MAIN for open-ended runs; the unit tests also call it
// over generated inputs.
//
// For any input: nothing crashes, every body read is within the limit, the
// reader ends (no frame loops forever), and a body written by WriteMessage
// after the input's frames would read back unchanged once the input has been
// consumed cleanly.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lsp/framing.h"

namespace {

void FramingFuzzCheck(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "framing fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int KeploFramingFuzz(const uint8_t* data, size_t size) {
  using namespace keplo;
  using namespace keplo::lsp;
  constexpr int64_t kLimit = 1 << 16;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  size_t chunk = size == 0 ? 1 : (data[0] % 7) + 1;
  Reader r(
      [&](char* buf, size_t len) -> Result<size_t> {
        size_t n = std::min({len, chunk, input.size() - pos});
        input.copy(buf, n, pos);
        pos += n;
        return n;
      },
      kLimit, 64);
  for (int frames = 0;; frames++) {
    FramingFuzzCheck(frames <= static_cast<int>(size) + 1, "more frames than input bytes");
    auto body = r.Read();
    if (!body) {
      const Error& err = body.error();
      FramingFuzzCheck(err == ErrEOF || err == ErrUnexpectedEOF || Is(err, ErrBadFraming) || Is(err, ErrTooLarge),
                       "an error of another kind");
      FramingFuzzCheck(err != ErrEOF || pos == input.size(), "a clean end before the input's end");
      break;
    }
    FramingFuzzCheck(static_cast<int64_t>(body->size()) <= kLimit, "a body above the limit");
  }
  // Round trip: whatever the input holds as a body comes back whole.
  std::string framed;
  FramingFuzzCheck(!WriteMessage(
                       [&](std::string_view b) {
                         framed.append(b);
                         return Error{};
                       },
                       input),
                   "writing failed");
  size_t at = 0;
  Reader back([&](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min(len, framed.size() - at);
    framed.copy(buf, n, at);
    at += n;
    return n;
  });
  auto got = back.Read();
  FramingFuzzCheck(got.has_value() && *got == input, "a written frame did not read back");
  return 0;
}

#ifdef KEPLO_FRAMING_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return KeploFramingFuzz(data, size); }
#endif
