#include "dbx/valuetext/valuetext.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/text.h"
#include "json/writer.h"

namespace keplo::dbx::valuetext {

namespace {

bool backslashQuoting(Dialect d) {
  return d == Dialect::MySQL || d == Dialect::MariaDB || d == Dialect::ClickHouse;
}

void appendInt64(std::string& out, int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// The text of a non-null value (dbCellText's rules).
void appendValueText(std::string& out, const Value& v) {
  switch (v.index()) {
    case 1: out += std::get<bool>(v) ? "true" : "false"; break;
    case 2: appendInt64(out, std::get<int64_t>(v)); break;
    case 3: out += FormatFloat(std::get<double>(v), 'g', -1); break;
    case 4: out += std::get<std::string>(v); break;
    default: break;
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string dbQuoteIdent(Dialect d, std::string_view name) {
  char open = '"', close = '"';
  switch (d) {
    case Dialect::MySQL:
    case Dialect::MariaDB:
    case Dialect::ClickHouse: open = close = '`'; break;
    case Dialect::MSSQL: open = '['; close = ']'; break;
    default: break;
  }
  std::string out;
  out.reserve(name.size() + 2);
  out += open;
  for (char c : name) {
    if (d == Dialect::ClickHouse && c == '\\') out += '\\';
    if (c == close) out += close;
    out += c;
  }
  out += close;
  return out;
}

void dbSQLLiteral(std::string& out, Dialect d, const Value& v) {
  switch (v.index()) {
    case 0: out += "NULL"; return;
    case 1:
      if (d == Dialect::MSSQL) {
        out += std::get<bool>(v) ? "1" : "0";
      } else {
        out += std::get<bool>(v) ? "TRUE" : "FALSE";
      }
      return;
    case 2: appendInt64(out, std::get<int64_t>(v)); return;
    case 3: {
      double f = std::get<double>(v);
      if (std::isfinite(f)) {
        out += FormatFloat(f, 'g', -1);
      } else {
        out += '\'';
        out += FormatFloat(f, 'g', -1);
        out += '\'';
      }
      return;
    }
    default: break;
  }
  const std::string& s = std::get<std::string>(v);
  const bool backslash = backslashQuoting(d);
  if (d == Dialect::MSSQL) out += 'N';
  out += '\'';
  for (char c : s) {
    if (c == '\'' || (backslash && c == '\\')) out += c;
    out += c;
  }
  out += '\'';
}

bool dbBytesLiteral(std::string& out, Dialect d, std::string_view text) {
  if (!text.starts_with("\\x")) return false;
  std::string_view digits = text.substr(2);
  // Only whole bytes of hexadecimal digits: anything else would reach the
  // script raw (SQL Server's 0x form has no quotes to stop it).
  if (digits.size() % 2 != 0) return false;
  for (char c : digits) {
    if (!isHex(c)) return false;
  }
  switch (d) {
    case Dialect::MySQL:
    case Dialect::MariaDB:
    case Dialect::SQLite:
      out += "X'";
      out += digits;
      out += '\'';
      return true;
    case Dialect::MSSQL:
      out += "0x";
      out += digits;
      return true;
    default: return false;
  }
}

void dbInsertLine(std::string& out, Dialect d, std::span<const Value> row, size_t columns,
                  const std::vector<bool>& binary) {
  static const Value null;
  for (size_t i = 0; i < columns; i++) {
    if (i > 0) out += ", ";
    const Value& v = i < row.size() ? row[i] : null;
    if (v.index() == 4 && i < binary.size() && binary[i] && dbBytesLiteral(out, d, std::get<std::string>(v))) continue;
    dbSQLLiteral(out, d, v);
  }
  out += ");\n";
}

std::string dbCellText(std::span<const Value> row, size_t index) {
  std::string out;
  dbAppendCellText(out, row, index);
  return out;
}

void dbAppendCellText(std::string& out, std::span<const Value> row, size_t index) {
  if (index < row.size()) appendValueText(out, row[index]);
}

void dbJSONLine(std::string& out, std::span<const std::string> names, std::span<const Value> row) {
  out += '{';
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ',';
    json::AppendString(out, names[i], json::Escape::kGo);
    out += ':';
    if (i >= row.size()) {
      out += "null";
      continue;
    }
    const Value& v = row[i];
    switch (v.index()) {
      case 0: out += "null"; break;
      case 1: out += std::get<bool>(v) ? "true" : "false"; break;
      case 2: appendInt64(out, std::get<int64_t>(v)); break;
      case 3: json::AppendFloat(out, std::get<double>(v)); break;  // null when not finite
      default: json::AppendString(out, std::get<std::string>(v), json::Escape::kGo); break;
    }
  }
  out += "}\n";
}

std::vector<bool> dbBinaryColumns(Dialect d, std::span<const Column> columns) {
  static constexpr std::string_view kMySQL[] = {"BIT",      "BLOB",     "BINARY",    "GEOMETRY",
                                                "LONGBLOB", "TINYBLOB", "VARBINARY", "MEDIUMBLOB"};
  static constexpr std::string_view kSQLite[] = {"BLOB"};
  static constexpr std::string_view kMSSQL[] = {"IMAGE", "BINARY", "TIMESTAMP", "VARBINARY", "ROWVERSION"};
  std::span<const std::string_view> types;
  switch (d) {
    case Dialect::MySQL:
    case Dialect::MariaDB: types = kMySQL; break;
    case Dialect::SQLite: types = kSQLite; break;
    case Dialect::MSSQL: types = kMSSQL; break;
    default: break;
  }
  std::vector<bool> out(columns.size(), false);
  for (size_t i = 0; i < columns.size(); i++) {
    const std::string t = ToUpper(columns[i].DataType);
    for (std::string_view b : types) {
      if (t == b) out[i] = true;
    }
  }
  return out;
}

void dbCSVRecord(std::string& out, std::span<const std::string> fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    bool quote = false;
    if (!f.empty()) {
      quote = f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos || IsSpace(DecodeRune(f).rune);
    }
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace keplo::dbx::valuetext
