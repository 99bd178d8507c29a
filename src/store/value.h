// Value encoding of the store: the 30-character time text in which every time
// is stored, and the conversions between record fields and SQL arguments and
// columns (empty and absent values become NULL and back).
//
// The time text is UTC, YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ, always nine fraction
// digits, clamped to the years 0 to 9999: every stored time has one width and
// one zone, so comparing and sorting the texts follows time order.
//
// Thread-safe: pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "store/sqlite.h"

namespace keplo::store {

// 0000-01-01T00:00:00Z, the earliest storable time.
Time earliestTime();
// 9999-12-31T23:59:59.999999999Z, the latest storable time.
Time latestTime();

// True when t lies within the storable range.
bool storable(Time t);
// The time text of t, clamped into the storable range first.
std::string formatTime(Time t);
// Reads a stored time (in UTC): RFC 3339; a text outOfRangeTime recognises
// (the bound it lies beyond); SQLite's "YYYY-MM-DD HH:MM:SS[.fff]" read as UTC;
// anything else fails with "store: bad timestamp %q" and the zero time.
Result<Time> parseTime(std::string_view s);
// Recognises the text an RFC 3339 writer makes for a year below 0 or above
// 9999 and gives the storable bound it lies beyond.
std::optional<Time> outOfRangeTime(std::string_view s);

// ---- Arguments

// An empty text is NULL.
inline std::optional<std::string_view> nullStrArg(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}
// 0 is NULL.
inline std::optional<int64_t> nullIntArg(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}
// An absent optional integer is NULL.
template <class T>
  requires std::is_integral_v<T>
inline std::optional<int64_t> ptrIntArg(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}
// An absent optional float is NULL.
inline std::optional<double> ptrFloatArg(const std::optional<double>& v) { return v; }
// An absent optional bool is NULL; true is 1, false 0.
inline std::optional<int64_t> ptrBoolArg(const std::optional<bool>& v) {
  if (!v) return std::nullopt;
  return *v ? 1 : 0;
}
// true is 1, false 0.
inline int64_t boolArg(bool v) { return v ? 1 : 0; }
// The zero time, or a time outside the storable range, is NULL; any other
// time its time text.
std::optional<std::string> nullTimeArg(Time t);
// The time a column reads back as (nullTime) after it was written with
// nullTimeArg(t): zero for the zero time and times outside the storable
// range, else t in UTC.
Time storedTime(Time t);
// The time a column reads back as after it was written with formatTime(t).
Time formattedTime(Time t);

// n placeholders for an IN list: "?, ?, ?" (n >= 1).
std::string placeholders(size_t n);

// ---- Columns

// NULL is the zero time, as is a text outOfRangeTime recognises; any other
// text goes through parseTime, whose error is returned.
Result<Time> nullTime(const sqlite::Row& row, int col);
// NULL is absent, anything else its value.
inline std::optional<int64_t> nullIntPtr(const sqlite::Row& row, int col) { return row.OptInt(col); }
inline std::optional<double> nullFloatPtr(const sqlite::Row& row, int col) { return row.OptFloat(col); }

}  // namespace keplo::store
