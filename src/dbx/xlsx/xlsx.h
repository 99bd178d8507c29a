// Writer streams one result into an Office Open XML workbook (.xlsx) with a
// single worksheet, row by row, without holding the result: the six fixed
// parts are constant texts, the worksheet is deflated into the ZIP as rows
// arrive through a 256 KiB buffer, and every text is an inline string (no
// shared-string table). The first row is the bold header and stays frozen.
//
// Values are the database values of a result: null (no cell), bool, 64-bit
// integer, 64-bit float or text. Per row at most 16,384 cells are written,
// per sheet at most 1,048,576 rows, per text cell 32,767 characters.
//
// The first output error sticks: every later row returns it, and Close
// returns it too. The caller's output is neither flushed nor closed.
// Not thread-safe: one export task owns a Writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "dbx/xlsx/zipstream.h"

namespace keplo::dbx::xlsx {

// The values of a result row (the same type as dbx::Value).
using Value = std::variant<std::monostate, bool, int64_t, double, std::string>;

inline constexpr int64_t kMaxRows = 1'048'576;  // header included
inline constexpr size_t kMaxCols = 16'384;      // column XFD
inline constexpr size_t kMaxText = 32'767;      // characters of one text cell
inline constexpr size_t kMaxSheetName = 31;

// "xlsx: more rows than a worksheet holds"
extern const Error ErrTooManyRows;

struct Options {
  // Where the ZIP switches to its ZIP64 records; lowered only by tests.
  uint64_t zip64_limit = kZip64Limit;
};

class Writer {
 public:
  // Writes the fixed parts and the worksheet's head onto out. Any failure
  // gives no writer. `name` becomes the sheet's name (SheetName).
  static Result<std::unique_ptr<Writer>> New(Output out, std::string_view name, Options opts = {});

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // Writes the next row with each name as a bold text cell.
  Error Header(std::span<const std::string> names);
  // Writes the next data row.
  Error Row(std::span<const Value> values);
  // Ends the worksheet and writes the ZIP's central directory.
  Error Close();

 private:
  explicit Writer(Output out, Options opts);
  Error row(std::span<const Value> values, std::span<const std::string> names, bool header);
  void text(std::string_view ref, std::string_view s, bool header);
  void put(std::string_view s);
  Error flush();

  ZipStream zw_;
  std::string w_;  // the worksheet's buffer
  Error werr_;     // the buffer's first error; sticks
  int64_t rows_ = 0;
  Error err_;  // the first error of a row
};

// The sheet name made of a file's name: trimmed, [ ] : * ? / \ replaced by
// '-', apostrophes at both ends removed, "Export" when nothing is left,
// then cut to 31 characters.
std::string SheetName(std::string_view name);
// Appends s XML-escaped: & < > " as entities; tab, LF and CR kept; other
// control characters, U+FFFE, U+FFFF and U+FFFD (so invalid UTF-8 too) dropped.
void AppendEscaped(std::string& out, std::string_view s);
// The letters of column n (from 1): A .. Z, AA .. ZZ, AAA .. XFD.
std::string ColumnLetters(size_t n);
// A finite float's text: the shortest digits that read back exactly, in
// exponent form (1e+06, 1e-05) when the decimal exponent is below -4 or 6 or
// more; NaN, +Inf and -Inf for the others.
std::string FloatText(double f);

}  // namespace keplo::dbx::xlsx
