#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include <sodium.h>

namespace keplo {

namespace {

// sodium_init is idempotent and thread-safe; the function-local static runs it
// once, on first use, and remembers whether it worked.
Error InitSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) return Error::New("random: libsodium could not be initialised");
  return {};
}

// Fills out from the kernel's random source, which is what libsodium reads
// on Linux too, without libsodium's start-up work (its CPU feature probe and
// generator set-up), which a short helper process would pay for a single
// UUID. False when the kernel has no getrandom.
bool KernelRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Error FillRandom(std::span<uint8_t> out) {
  if (out.empty() || KernelRandom(out)) return {};
  if (Error err = InitSodium()) return err;
  randombytes_buf(out.data(), out.size());
  return {};
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (Error err = FillRandom(std::span(reinterpret_cast<uint8_t*>(out.data()), n))) return Fail(std::move(err));
  return out;
}

}  // namespace keplo
