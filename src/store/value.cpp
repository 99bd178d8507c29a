#include "store/value.h"

namespace keplo::store {

Time earliestTime() {
  static const Time t = Time::Date(0, 1, 1);
  return t;
}

Time latestTime() {
  static const Time t = Time::Date(9999, 12, 31, 23, 59, 59, 999'999'999);
  return t;
}

bool storable(Time t) { return !(t < earliestTime()) && !(t > latestTime()); }

std::string formatTime(Time t) {
  if (t < earliestTime()) t = earliestTime();
  if (t > latestTime()) t = latestTime();
  return t.UTC().FormatRFC3339Fixed(9);
}

std::optional<Time> outOfRangeTime(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  size_t hyphen = s.find('-');
  if (hyphen == std::string_view::npos || hyphen == 0) return std::nullopt;
  std::string_view year = s.substr(0, hyphen);
  for (char c : year) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (s.substr(hyphen + 1).find('T') == std::string_view::npos) return std::nullopt;
  if (negative) return earliestTime();
  if (year.size() > 4) return latestTime();
  return std::nullopt;
}

namespace {

// SQLite's own form: date, a blank and a time without zone, optionally with a
// fraction after the seconds; read as UTC.
std::optional<Time> parseSQLiteTime(std::string_view s) {
  if (s.size() < 11 || s[10] != ' ') return std::nullopt;
  if (s.find_first_of("TtZz+") != std::string_view::npos) return std::nullopt;
  if (s.find('-', 11) != std::string_view::npos) return std::nullopt;
  std::string rfc(s);
  rfc[10] = 'T';
  rfc.push_back('Z');
  auto t = ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return t->UTC();
}

}  // namespace

Result<Time> parseTime(std::string_view s) {
  if (auto t = ParseRFC3339(s)) return t->UTC();
  if (auto t = outOfRangeTime(s)) return *t;
  if (auto t = parseSQLiteTime(s)) return *t;
  return Fail(Errorf("store: bad timestamp %q", s));
}

std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::optional<std::string> nullTimeArg(Time t) {
  if (t.IsZero() || !storable(t)) return std::nullopt;
  return formatTime(t);
}

Time storedTime(Time t) {
  if (t.IsZero() || !storable(t)) return Time();
  return t.UTC();
}

Time formattedTime(Time t) {
  if (t < earliestTime()) return earliestTime().UTC();
  if (t > latestTime()) return latestTime().UTC();
  return t.UTC();
}

Result<Time> nullTime(const sqlite::Row& row, int col) {
  if (row.IsNull(col)) return Time();
  std::string_view s = row.TextView(col);
  if (outOfRangeTime(s)) return Time();
  return parseTime(s);
}

}  // namespace keplo::store
