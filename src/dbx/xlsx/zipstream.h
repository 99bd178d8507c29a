// ZipStream writes a ZIP archive front to back onto an output that cannot
// seek: each entry is a local header with general-purpose bit 3 set (sizes
// and CRC follow the data in a data descriptor), deflated data (method 8),
// then the descriptor; Close writes the central directory. Entries carry no
// time (zero DOS date and time) and no extra fields in their local headers,
// so the same input always gives the same bytes.
//
// Sizes and offsets at or above the ZIP64 limit (0xFFFFFFFF) are written in
// ZIP64 form: 8-byte sizes in the data descriptor, the ZIP64 extended
// information field in the central directory, and the ZIP64 end records.
// The limit can be lowered so that tests reach that form with small files.
//
// Everything goes through one 4 KiB buffer onto the output; the first error
// of the output sticks and every later call returns it. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keplo::dbx::xlsx {

// The program's error type (not dbx::Error, the server error record).
using keplo::Error;
using keplo::Result;

// Where finished bytes go: writes all of them or returns the failure.
using Output = std::function<Error(std::string_view)>;

inline constexpr uint64_t kZip64Limit = 0xFFFFFFFF;

class ZipStream {
 public:
  explicit ZipStream(Output out, uint64_t zip64_limit = kZip64Limit);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Ends the entry being written, if any, and starts the entry `name`.
  Error Create(std::string_view name);
  // Compresses data into the open entry.
  Error Write(std::string_view data);
  // Ends the open entry, writes the central directory and flushes the
  // buffer. The output itself is neither flushed nor closed.
  Error Close();

  // Bytes handed to the output or waiting in the buffer so far.
  uint64_t Offset() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  struct Deflater;

  Error endEntry();
  Error deflate(std::string_view data, int flush);
  void put(std::string_view data);
  void put16(uint16_t v);
  void put32(uint32_t v);
  void put64(uint64_t v);
  Error flush();
  bool zip64(uint64_t v) const { return v >= limit_; }

  Output out_;
  uint64_t limit_;
  std::string buf_;  // at most kBuffer bytes waiting for the output
  Error err_;        // the first failure; sticks
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false;  // entries_.back() is being written
  bool closed_ = false;
  std::unique_ptr<Deflater> z_;
};

}  // namespace keplo::dbx::xlsx
