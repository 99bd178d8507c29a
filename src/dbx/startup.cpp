#include <re2/re2.h>

#include "dbx/dbx.h"

namespace keplo::dbx {

namespace {

// Settings and statements that would turn a read-only session writable or
// change who the session acts as.
const re2::RE2& StartupReadOnlyChange() {
  static const re2::RE2 re(
      "(?i)\\b(default_transaction_read_only|transaction_read_only|tx_read_only|query_only|sql_mode)\\b"
      "|\\bset\\s+(session\\s+|local\\s+)?role\\b"
      "|\\bsession\\s+authorization\\b"
      "|\\bset\\s+session\\s+characteristics\\b"
      "|\\breset\\s+all\\b"
      "|\\bdiscard\\s+all\\b");
  return re;
}

}  // namespace

keplo::Error CheckStartup(sqlscan::Dialect dialect, const ConnConfig& cfg) {
  if (!cfg.ReadOnly) return {};
  int index = 0;
  for (const std::string& sql : cfg.StartupSQL) {
    ++index;
    if (re2::RE2::PartialMatch(sqlscan::Clean(dialect, sql), StartupReadOnlyChange())) return StartupErrorOf(index);
    for (const sqlscan::Stmt& st : sqlscan::Split(dialect, sql)) {
      if (st.Kind != sqlscan::Kind::KindRead || st.ReadOnlyEscape) return StartupErrorOf(index);
    }
  }
  return {};
}

}  // namespace keplo::dbx
