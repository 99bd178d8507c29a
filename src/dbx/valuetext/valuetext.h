// Text forms of database values, shared by the exports (CSV, JSON Lines,
// SQL INSERT statements) and by every feature that writes SQL for a dialect:
// quoted identifiers, SQL literals, binary literals, the text of a value.
//
// Values are the normalised values of a result buffer: null, bool, 64-bit
// integer, 64-bit float or text (times as RFC 3339 text, byte strings as
// "\x" and lower-case hexadecimal digits). All functions are pure.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbx/dbx.h"
#include "sqlscan/sqlscan.h"

namespace keplo::dbx::valuetext {

using sqlscan::Dialect;

// name quoted as one identifier: backticks for MySQL, MariaDB and ClickHouse
// (ClickHouse doubles a backslash first), square brackets for SQL Server,
// double quotes elsewhere; the closing quote character inside is doubled.
std::string dbQuoteIdent(Dialect d, std::string_view name);

// Appends v as an SQL literal of the dialect: NULL; TRUE/FALSE (1/0 on SQL
// Server); digits; a finite float's shortest text; 'NaN', '+Inf', '-Inf';
// any text in single quotes with ' doubled (and \ doubled in MySQL, MariaDB
// and ClickHouse), N'...' on SQL Server.
void dbSQLLiteral(std::string& out, Dialect d, const Value& v);

// Appends a binary literal for a byte string ("\x" and hexadecimal digits)
// and says whether it did: X'..' in MySQL, MariaDB and SQLite, 0x.. on SQL
// Server, each only for an even number of hexadecimal digits; nothing in
// other dialects or for any other text.
bool dbBytesLiteral(std::string& out, Dialect d, std::string_view text);

// Appends the row's values to out (which holds the "INSERT INTO t (..)
// VALUES (" prefix) separated by ", ", then ");" and a line feed. Values past
// the row's end count as null; a text in a binary column is written as a
// binary literal when dbBytesLiteral takes it.
void dbInsertLine(std::string& out, Dialect d, std::span<const Value> row, size_t columns,
                  const std::vector<bool>& binary);

// The text of value `index` of the row: empty for null or past the row's
// end, "true"/"false", digits, a float's shortest text (1e+06 from a million
// up, 1e-05 below 0.0001), a text itself.
std::string dbCellText(std::span<const Value> row, size_t index);
// dbCellText appended to out, so that a record's texts can be reused row after row.
void dbAppendCellText(std::string& out, std::span<const Value> row, size_t index);

// Appends one JSON object and a line feed: each column's name and value in
// column order (a name given twice is written twice), NaN and infinities as
// null, invalid UTF-8 as U+FFFD. Values past the row's end are null.
void dbJSONLine(std::string& out, std::span<const std::string> names, std::span<const Value> row);

// One flag per column: whether its type (upper-cased) is a binary type of
// the dialect (MySQL/MariaDB: BIT BLOB BINARY GEOMETRY LONGBLOB TINYBLOB
// VARBINARY MEDIUMBLOB; SQLite: BLOB; SQL Server: IMAGE BINARY TIMESTAMP
// VARBINARY ROWVERSION; none elsewhere).
std::vector<bool> dbBinaryColumns(Dialect d, std::span<const Column> columns);

// Appends one CSV record and a line feed: comma-separated, a field quoted
// (with " doubled) when it holds a comma, a quote, CR or LF, begins with
// Unicode white space, or is exactly "\."; an empty field is never quoted.
void dbCSVRecord(std::string& out, std::span<const std::string> fields);

}  // namespace keplo::dbx::valuetext
