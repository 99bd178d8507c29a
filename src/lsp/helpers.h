// Small helpers of the language-server installer and manager.
//
// All functions are thread-safe; limitedBuffer is a plain value (one writer).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keplo::lsp {

// The environment without every entry whose name equals name regardless of
// case, with name=value appended at the end.
std::vector<std::string> setEnv(std::vector<std::string> env, std::string_view name, std::string_view value);

// 12 lower-case hex digits from 6 bytes of the system's secure random source.
std::string randHex();

// The last line of a text after trimming white space, itself trimmed and cut
// to at most 300 bytes.
std::string lastLine(std::string_view text);

// A writer that keeps only the last max bytes written; every write succeeds.
class limitedBuffer {
 public:
  explicit limitedBuffer(size_t max) : max_(max) {}
  // Appends p and reports all of it written.
  size_t Write(std::string_view p);
  const std::string& String() const { return buf_; }

 private:
  size_t max_;
  std::string buf_;
};

// Moves the folder fresh into target's place. An existing target is first
// renamed to target + ".old-" + randHex(); when the final rename fails the
// old folder is put back (and removed when even that fails) and the error is
// returned; on success the old folder is removed.
Error swapDir(std::string_view fresh, std::string_view target);

}  // namespace keplo::lsp
