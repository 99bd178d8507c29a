// Unpacking a downloaded language server into its staging folder.
//
// Nothing in an archive is trusted: every entry name must already be a clean
// relative path inside the target, only regular files are written (created
// new, never through a link), links are refused unless the links switch
// skips them, devices and pipes are always refused, and the bytes written in
// all stop at the caller's cap plus one. Every refusal wraps
// ErrUnsafeArchive. Nothing written is removed here: the caller drops the
// whole staging folder when an install fails.
//
// Plain functions without shared state; libarchive reads the tar, zip and
// gzip forms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace keplo::lsp {

// Bytes written so far, and the error that ended the extraction (if any).
struct Extracted {
  int64_t bytes = 0;
  Error err;
};

// Reads up to n bytes into buf: the count, 0 at the end, or an error.
using ByteStream = std::function<Result<size_t>(char* buf, size_t n)>;

// Unpacks file into target by kind ("tar.gz", "zip", "gz", "none"); binary
// names the program for "gz" and "none".
Extracted extract(const std::string& file, const std::string& target, std::string_view kind,
                  std::string_view binary, int64_t cap, bool links);
Extracted extractTarGz(const std::string& file, const std::string& target, int64_t cap, bool links);
Extracted extractZip(const std::string& file, const std::string& target, int64_t cap, bool links);

// The path to write an entry to: the target itself for "", "." and "./".
Result<std::string> safeJoin(const std::string& target, std::string_view name);

// Creates the entry's file (parents 0755, the file exclusively with perm |
// 0600) and copies at most allowed + 1 bytes into it.
Extracted writeEntry(const std::string& target, std::string_view name, const ByteStream& in, mode_t perm,
                     int64_t allowed);

}  // namespace keplo::lsp
