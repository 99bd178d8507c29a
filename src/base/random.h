// Cryptographically secure random bytes: the kernel's getrandom, else
// libsodium.
//
// libsodium is initialised only when the kernel's source fails (never from a
// static initialiser); the functions are thread-safe. The only failure is an
// initialisation failure of libsodium then (no usable system random source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace keplo {

// Fills out with random bytes.
Error FillRandom(std::span<uint8_t> out);
// n random bytes.
Result<std::string> RandomBytes(size_t n);

}  // namespace keplo
