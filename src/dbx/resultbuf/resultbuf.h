// The store behind every result handle: Buffer keeps a result's first rows in
// memory up to a row cap and a byte cap and writes the rest to a private
// spill file, so a console can page through, export or read single cells of
// a result larger than its memory caps while memory stays bounded. Result
// wraps a Buffer as the ResultHandle every adapter returns; Columnar is one
// page of it in column order, as the page receives it.
//
// Spill file: "kp-result-" + 32 hex digits + ".bin" in the buffer's folder
// (made 0700 when missing), created exclusively with mode 0600. It holds the
// spilled rows back to back; their offsets live in memory only (8 bytes a
// row). A row is an unsigned varint with its number of values, then each
// value as a tag byte (0 null, 1 false, 2 true, 3 zigzag varint integer,
// 4 little-endian binary64, 5 varint length + text) and its payload.
//
// Thread-safety: every operation of a Buffer takes its one mutex for its
// whole duration, file reads and writes included, so an adapter appending,
// the connection runtime offloading and a page request may come from
// different threads. Each runs its function under that mutex: the function
// must not call back into the same buffer (such a call answers
// ErrReentered instead of deadlocking).
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "dbx/dbx.h"

namespace keplo::dbx::resultbuf {

using dbx::Column;
using dbx::Value;

extern const keplo::Error ErrMemoryCap;     // "resultbuf: memory cap reached and no spill directory"
extern const keplo::Error ErrCorruptSpill;  // "resultbuf: corrupt spill file"
extern const keplo::Error ErrReentered;     // "resultbuf: called back from inside Each"

// The caps every adapter gives its buffers.
inline constexpr int kMemRows = 100'000;
inline constexpr int64_t kMemBytes = 50 * 1024 * 1024;
// Texts longer than this are cut in pages (Cell gives them whole).
inline constexpr size_t kPageTextMax = 4096;

// ---- Driver values to stored values -------------------------------------

inline Value Normalize(std::nullptr_t) { return Value(); }
inline Value Normalize(std::monostate) { return Value(); }
inline Value Normalize(const Value& v) { return v; }
inline Value Normalize(bool v) { return Value(v); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
Value Normalize(T v) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
    if (v > static_cast<T>(INT64_MAX)) return Value(std::to_string(v));
  }
  return Value(static_cast<int64_t>(v));
}
inline Value Normalize(float v) { return Value(static_cast<double>(v)); }
inline Value Normalize(double v) { return Value(v); }
inline Value Normalize(std::string v) { return Value(std::move(v)); }
inline Value Normalize(std::string_view v) { return Value(std::string(v)); }
inline Value Normalize(const char* v) { return v ? Value(std::string(v)) : Value(); }
// RFC 3339 with up to nine fraction digits (trailing zeros dropped), "Z" for
// a zero offset, else +hh:mm or -hh:mm.
Value Normalize(const Time& t);
// "\x" followed by two lower-case hex digits per byte.
Value Normalize(std::span<const std::byte> bytes);
// A value that describes itself as text.
template <class T>
  requires requires(const T& v) {
    { v.String() } -> std::convertible_to<std::string>;
  }
Value Normalize(const T& v) {
  return Value(std::string(v.String()));
}

// ---- Row coding --------------------------------------------------------

// Appends the encoding of one row to out.
void encodeRow(std::string& out, std::span<const Value> row);
// Decodes one row from the front of in: its values and the bytes after it,
// or ErrCorruptSpill.
keplo::Result<std::pair<std::vector<Value>, std::string_view>> decodeRow(std::string_view in);

// ---- One page ----------------------------------------------------------

struct Columnar {
  std::vector<Column> Columns;                 // all columns of the result
  int64_t Offset = 0;                          // the first row of the page
  std::vector<int> Cols;                       // the chosen column indexes
  std::vector<std::vector<Value>> Data;        // one list per chosen column
  std::vector<std::pair<int, int>> Truncated;  // (position in Cols, row in page) of each cut text
  int64_t Total = 0;                           // the result's row count
  bool Capped = false;

  // The page as the contract's Page record.
  dbx::Page Page() const;
  // The page as JSON: {"columns","offset","cols","data","truncated","total",
  // "capped"}; columns as {"name","dataType","nullable"}. "truncated" is []
  // when nothing was cut. Integers are written exactly as numbers (the
  // page's parser keeps 53 bits of them); non-finite floats are written as the texts
  // "NaN", "Infinity" and "-Infinity"; invalid UTF-8 becomes U+FFFD.
  std::string JSON() const;
};

// ---- The buffer --------------------------------------------------------

class Buffer {
 public:
  // dir: the spill folder; empty means the result never spills.
  explicit Buffer(std::string dir, int mem_rows = kMemRows, int64_t mem_bytes = kMemBytes);
  // Closes the buffer (deleting its spill file).
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Stores a copy of the columns; adapters call it once before the rows.
  void SetColumns(std::vector<Column> columns);
  std::vector<Column> Columns() const;

  // Stores one row: in memory below the caps, else in the spill file; with
  // no spill folder, reaching a cap marks the result capped and answers
  // ErrMemoryCap. ErrClosed after Close.
  keplo::Error Append(std::vector<Value> row);

  // Returns true iff max_rows >= 1 and the row count reached it, or
  // max_bytes >= 1 and the estimated bytes reached it.
  bool Full(int64_t max_rows, int64_t max_bytes) const;
  void SetCapped();
  bool Capped() const;

  int64_t Rows() const;
  int64_t Bytes() const;     // estimated bytes of all rows appended
  int64_t MemBytes() const;  // estimated bytes of the rows in memory
  std::string SpillPath() const;

  // Moves the in-memory rows to the front of a new spill file and answers
  // the estimated bytes freed; 0 when closed, without a folder or with no
  // rows in memory. On failure the buffer is unchanged.
  keplo::Result<int64_t> Offload();

  // Rows [offset, offset+limit) clamped to the result, in the chosen columns
  // (none: all), texts over 4096 bytes cut on a character boundary.
  keplo::Result<Columnar> Page(int64_t offset, int64_t limit, std::vector<int> cols) const;
  // One value, uncut.
  keplo::Result<Value> Cell(int64_t row, int64_t col) const;
  // Calls fn with each row of [first, end) in order, under the buffer's
  // mutex; an error from fn stops the walk and is returned.
  keplo::Error Each(int64_t first, int64_t end,
                    const std::function<keplo::Error(const std::vector<Value>&)>& fn) const;

  // Ends the buffer once: drops the rows and deletes the spill file. Later
  // calls answer no error.
  keplo::Error Close();

  // Spilled rows are read back in ranges of at most this many bytes (a
  // larger single row in one read of its own), so an export of a huge
  // spilled result never holds all of it in memory.
  static constexpr int64_t kReadChunk = 4 * 1024 * 1024;

 private:
  struct SpillFile {
    UniqueFd fd;
    std::string path;
    std::string wbuf;    // rows not yet written
    size_t wcap = 0;     // wbuf never grows beyond this
    int64_t flushed = 0;  // bytes written to the file
  };
  // ErrReentered when called from inside this buffer's Each.
  keplo::Error entered() const;
  // The buffer's mutex, or nothing for a call from inside Each (whose thread
  // holds it already); accessors stay usable there.
  std::unique_lock<std::mutex> lock() const;
  keplo::Result<std::unique_ptr<SpillFile>> newSpill(size_t wcap) const;
  static keplo::Error spillWrite(SpillFile& f, std::string_view data);
  static keplo::Error spillFlush(SpillFile& f);
  static void dropSpill(std::unique_ptr<SpillFile>& f);
  // Spilled rows [a, b), decoded one after the other, handed to fn.
  keplo::Error readSpilled(int64_t a, int64_t b, const std::function<keplo::Error(std::vector<Value>&&)>& fn) const;
  int64_t rowsLocked() const { return static_cast<int64_t>(mem_.size() + offsets_.size()); }

  mutable std::mutex mu_;  // guards every field below, for whole operations
  // The thread inside Each (holding mu_), to refuse calls back into the buffer.
  mutable std::atomic<std::thread::id> each_owner_{};
  std::vector<Column> columns_;
  int mem_rows_;
  int64_t mem_bytes_;
  std::string dir_;
  std::vector<std::vector<Value>> mem_;  // the result's first rows
  int64_t bytes_ = 0;
  int64_t mem_est_ = 0;
  mutable std::unique_ptr<SpillFile> spill_;  // mutable: reads flush the writer first
  int64_t spill_end_ = 0;                     // logical end of the spill file
  std::vector<int64_t> offsets_;              // start of each spilled row
  std::string scratch_;                       // reused row encoding
  bool capped_ = false;
  bool closed_ = false;
};

// ---- The result handle -------------------------------------------------

// The ResultHandle of every adapter: a buffer plus what the adapter learnt.
class Result final : public dbx::ResultHandle {
 public:
  explicit Result(std::shared_ptr<resultbuf::Buffer> buf) : buf_(std::move(buf)) {}

  int64_t Affected() const override;
  bool Capped() const override { return buf_->Capped(); }
  keplo::Error Close() override { return buf_->Close(); }
  std::vector<Column> Columns() const override { return buf_->Columns(); }
  std::vector<dbx::Notice> Notices() const override;
  keplo::Result<dbx::Page> Page(int64_t offset, int64_t limit, const std::vector<int>& cols) const override;
  int64_t Rows() const override { return buf_->Rows(); }

  // The buffer, for memory bounds, cells and exports.
  resultbuf::Buffer& Buffer() const { return *buf_; }

  // Set by the adapter: rows changed, or -1 when the statement returned rows.
  void SetAffected(int64_t n);
  void AddNotice(dbx::Notice n);

 private:
  std::shared_ptr<resultbuf::Buffer> buf_;
  mutable std::mutex mu_;  // guards affected_ and notices_
  int64_t affected_ = -1;
  std::vector<dbx::Notice> notices_;
};

// Deletes every regular "kp-result-*.bin" file in dir: the number deleted
// (or found already gone) and the first other error. A missing folder gives
// 0 and no error.
std::pair<int, keplo::Error> PurgeLeftovers(std::string_view dir);

}  // namespace keplo::dbx::resultbuf
