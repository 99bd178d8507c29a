#include "dbx/valuetext/valuetext.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace keplo::dbx::valuetext {
namespace {

const double kNaN = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

Value text(std::string s) { return Value(std::move(s)); }

TEST(DbQuoteIdent, Cases) {
  const struct {
    Dialect d;
    std::string name, want;
  } cases[] = {
      {Dialect::MySQL, "order", "`order`"},
      {Dialect::MySQL, "a`b", "`a``b`"},
      {Dialect::MariaDB, "exported_rows", "`exported_rows`"},
      {Dialect::MySQL, "a\\b\"c", "`a\\b\"c`"},
      {Dialect::MSSQL, "Order Details", "[Order Details]"},
      {Dialect::MSSQL, "a]b[c", "[a]]b[c]"},
      {Dialect::ClickHouse, "a\\`b", "`a\\\\``b`"},
      {Dialect::ClickHouse, "x", "`x`"},
      {Dialect::Postgres, "exported_rows", "\"exported_rows\""},
      {Dialect::Postgres, "say \"hi\"", "\"say \"\"hi\"\"\""},
      {Dialect::SQLite, "a.b", "\"a.b\""},
      {Dialect::Oracle, "a`b]", "\"a`b]\""},
      {Dialect::Generic, "", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dbQuoteIdent(c.d, c.name), c.want) << c.name;
}

TEST(DbSQLLiteral, Cases) {
  const struct {
    Dialect d;
    Value v;
    std::string want;
  } cases[] = {
      {Dialect::Postgres, Value(), "NULL"},
      {Dialect::MSSQL, Value(), "NULL"},
      {Dialect::Postgres, true, "TRUE"},
      {Dialect::MySQL, false, "FALSE"},
      {Dialect::MSSQL, true, "1"},
      {Dialect::MSSQL, false, "0"},
      {Dialect::SQLite, int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {Dialect::Postgres, 1234567.0, "1.234567e+06"},
      {Dialect::Postgres, 0.5, "0.5"},
      {Dialect::Postgres, 0.00001, "1e-05"},
      {Dialect::Postgres, kNaN, "'NaN'"},
      {Dialect::MSSQL, kInf, "'+Inf'"},
      {Dialect::Postgres, -kInf, "'-Inf'"},
      {Dialect::MSSQL, text("O'Brien"), "N'O''Brien'"},
      {Dialect::Postgres, text("O'Brien"), "'O''Brien'"},
      {Dialect::Postgres, text("a\\b"), "'a\\b'"},
      {Dialect::MySQL, text("a\\b'c"), "'a\\\\b''c'"},
      {Dialect::MariaDB, text("\\"), "'\\\\'"},
      {Dialect::ClickHouse, text("x\\'"), "'x\\\\'''"},
      {Dialect::SQLite, text(""), "''"},
      {Dialect::Oracle, text("2024-01-02T03:04:05Z"), "'2024-01-02T03:04:05Z'"},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    dbSQLLiteral(out, c.d, c.v);
    EXPECT_EQ(out, "<" + c.want) << c.want;
  }
}

TEST(DbBytesLiteral, Cases) {
  const struct {
    Dialect d;
    std::string in;
    bool wrote;
    std::string want;
  } cases[] = {
      {Dialect::MySQL, "\\x0aff", true, "X'0aff'"},
      {Dialect::MariaDB, "\\x", true, "X''"},
      {Dialect::SQLite, "\\xDEADbeef", true, "X'DEADbeef'"},
      {Dialect::MySQL, "\\x0af", false, ""},
      {Dialect::MySQL, "\\x0g", false, ""},
      {Dialect::MySQL, "0aff", false, ""},
      {Dialect::MSSQL, "\\x0aff", true, "0x0aff"},
      // A text that is not whole hexadecimal bytes never reaches the script raw.
      {Dialect::MSSQL, "\\x00;DROP TABLE t--", false, ""},
      {Dialect::MSSQL, "\\xabc", false, ""},
      {Dialect::Postgres, "\\x0aff", false, ""},
      {Dialect::Oracle, "\\x0aff", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(dbBytesLiteral(out, c.d, c.in), c.wrote) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(DbInsertLine, Cases) {
  const std::string prefix = "INSERT INTO t (a, b, c) VALUES (";
  const struct {
    Dialect d;
    std::vector<Value> row;
    std::vector<bool> binary;
    std::string want;
  } cases[] = {
      {Dialect::Postgres, {int64_t{1}, text("x"), Value()}, {false, false, false}, "1, 'x', NULL);\n"},
      // A short row: the missing values are null.
      {Dialect::Postgres, {int64_t{1}}, {false, false, false}, "1, NULL, NULL);\n"},
      {Dialect::MySQL, {text("\\x0aff"), text("\\x0af"), text("\\x0aff")}, {true, true, false},
       "X'0aff', '\\\\x0af', '\\\\x0aff');\n"},
      {Dialect::MSSQL, {true, text("O'Brien"), text("\\x01")}, {false, false, true}, "1, N'O''Brien', 0x01);\n"},
      {Dialect::SQLite, {1234567.0, kNaN, int64_t{-3}}, {}, "1.234567e+06, 'NaN', -3);\n"},
  };
  for (const auto& c : cases) {
    std::string out = prefix;
    dbInsertLine(out, c.d, c.row, 3, c.binary);
    EXPECT_EQ(out, prefix + c.want);
  }
}

TEST(DbCellText, Cases) {
  const std::vector<Value> row = {Value(),       true,       false,    int64_t{-42}, 1234567.0, 0.0001,
                                  0.00001,       123456.0,   kNaN,     -kInf,        -0.0,      text("as is"),
                                  text("\\x0a")};
  const std::string want[] = {"",      "true", "false", "-42", "1.234567e+06", "0.0001", "1e-05",
                              "123456", "NaN", "-Inf",  "-0",  "as is",        "\\x0a"};
  for (size_t i = 0; i < std::size(want); i++) EXPECT_EQ(dbCellText(row, i), want[i]) << i;
  EXPECT_EQ(dbCellText(row, row.size()), "");
  EXPECT_EQ(dbCellText({}, 0), "");
}

TEST(DbJSONLine, Cases) {
  const struct {
    std::vector<std::string> names;
    std::vector<Value> row;
    std::string want;
  } cases[] = {
      {{"n", "b", "i", "f", "s"},
       {Value(), true, int64_t{-7}, 0.5, text("a\"b\\c\n")},
       R"({"n":null,"b":true,"i":-7,"f":0.5,"s":"a\"b\\c\n"})"
       "\n"},
      {{"nan", "inf", "ninf", "big"}, {kNaN, kInf, -kInf, 1e21}, R"({"nan":null,"inf":null,"ninf":null,"big":1e+21})" "\n"},
      // A name given twice is written twice, in column order.
      {{"id", "z", "id"}, {int64_t{1}, int64_t{2}, int64_t{3}}, R"({"id":1,"z":2,"id":3})" "\n"},
      {{"bad\xff"}, {text("x\xc3(y")}, R"({"bad\ufffd":"x\ufffd(y"})" "\n"},
      {{"a", "b"}, {text("only")}, R"({"a":"only","b":null})" "\n"},
      {{}, {}, "{}\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    dbJSONLine(out, c.names, c.row);
    EXPECT_EQ(out, c.want);
  }
}

TEST(DbBinaryColumns, Cases) {
  const std::vector<Column> cols = {{"a", "blob"},      {"b", "VARBINARY"}, {"c", "text"}, {"d", "BIT"},
                                    {"e", "rowversion"}, {"f", "IMAGE"},    {"g", "bytea"}, {"h", "BLOB SUB_TYPE"}};
  const struct {
    Dialect d;
    std::vector<bool> want;
  } cases[] = {
      {Dialect::MySQL, {true, true, false, true, false, false, false, false}},
      {Dialect::MariaDB, {true, true, false, true, false, false, false, false}},
      {Dialect::SQLite, {true, false, false, false, false, false, false, false}},
      {Dialect::MSSQL, {false, true, false, false, true, true, false, false}},
      {Dialect::Postgres, {false, false, false, false, false, false, false, false}},
      {Dialect::ClickHouse, {false, false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(dbBinaryColumns(c.d, cols), c.want) << sqlscan::String(c.d);
}

TEST(DbCSVRecord, Cases) {
  const struct {
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {{"a", "b"}, "a,b\n"},
      {{"a,b"}, "\"a,b\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"cr\rx"}, "\"cr\rx\"\n"},
      {{"lf\nx"}, "\"lf\nx\"\n"},
      {{" lead"}, "\" lead\"\n"},
      {{"\tlead"}, "\"\tlead\"\n"},
      {{"\u00a0nbsp"}, "\"\u00a0nbsp\"\n"},
      {{"trail "}, "trail \n"},
      {{"\\."}, "\"\\.\"\n"},
      {{"\\.x"}, "\\.x\n"},
      {{"", "", ""}, ",,\n"},
      {{"1.234567e+06"}, "1.234567e+06\n"},
      {{}, "\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    dbCSVRecord(out, c.fields);
    EXPECT_EQ(out, c.want);
  }
}

// Runs a Python program over input and parses the JSON it prints.
nlohmann::json valuetextPython(const std::string& program, const std::string& input) {
  Command cmd;
  cmd.args = {KEPLO_PYTHON3, "-c", program};
  cmd.stdin_data = input;
  cmd.timeout = std::chrono::minutes(1);
  auto r = RunCommand(Context(), cmd);
  EXPECT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().message());
  if (!r || !r->Success()) return nullptr;
  return nlohmann::json::parse(r->stdout_data);
}

// Python's csv module reads every field back as it was written.
TEST(DbCSVRecord, PythonReadsItBack) {
  const std::vector<std::vector<std::string>> records = {
      {"id", "name", "note"},
      {"1", "a,b", "say \"hi\""},
      {"2", " lead", "multi\nline\r\nend"},
      {"3", "\\.", ""},
      {"4", "\u00a0nbsp", "cr\ronly"},
  };
  std::string csv;
  for (const auto& r : records) dbCSVRecord(csv, r);
  const nlohmann::json got = valuetextPython(
      "import csv, io, json, sys\n"
      "data = sys.stdin.buffer.read().decode('utf-8')\n"
      "json.dump(list(csv.reader(io.StringIO(data, newline=''))), sys.stdout)\n",
      csv);
  EXPECT_EQ(got, nlohmann::json(records));
}

// Each JSON line parses on its own, with names in column order and twice
// where a name is given twice.
TEST(DbJSONLine, PythonReadsItBack) {
  std::string out;
  const std::vector<std::string> names = {"id", "text", "id", "f"};
  dbJSONLine(out, names, std::vector<Value>{int64_t{9007199254740993}, text("a\u2028b\"\\\n"), Value(), kNaN});
  dbJSONLine(out, names, std::vector<Value>{int64_t{-1}, text("<&>"), true, 1e-7});
  const nlohmann::json got = valuetextPython(
      "import json, sys\n"
      "rows = [json.loads(l, object_pairs_hook=lambda p: p) for l in sys.stdin.read().split('\\n') if l]\n"
      "json.dump(rows, sys.stdout)\n",
      out);
  const nlohmann::json want = nlohmann::json::parse(R"([
    [["id", 9007199254740993], ["text", "a\u2028b\"\\\n"], ["id", null], ["f", null]],
    [["id", -1], ["text", "<&>"], ["id", true], ["f", 1e-7]]
  ])");
  EXPECT_EQ(got, want);
}

// SQLite itself takes the identifiers and INSERT lines written for it and
// gives every value back as it was.
TEST(DbInsertLine, SQLiteRunsTheScript) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const std::string table = dbQuoteIdent(Dialect::SQLite, "odd \"name\"");
  const std::vector<Column> cols = {{"i d", "INTEGER"}, {"t\"x", "TEXT"}, {"f", "REAL"}, {"b", "BLOB"}, {"k", "BOOLEAN"}};
  std::string ddl = "CREATE TABLE " + table + " (";
  std::string prefix = "INSERT INTO " + table + " (";
  for (size_t i = 0; i < cols.size(); i++) {
    ddl += (i ? ", " : "") + dbQuoteIdent(Dialect::SQLite, cols[i].Name) + " " + cols[i].DataType;
    prefix += (i ? ", " : "") + dbQuoteIdent(Dialect::SQLite, cols[i].Name);
  }
  ddl += ");";
  prefix += ") VALUES (";
  const std::vector<std::vector<Value>> rows = {
      {int64_t{1}, text("O'Brien \\ \"x\""), 0.1 + 0.2, text("\\x00ff10"), true},
      {int64_t{-9223372036854775807 - 1}, text(""), 1e-300, text("\\x"), false},
      {Value(), Value(), 1234567.0, Value(), Value()},
  };
  const std::vector<bool> binary = dbBinaryColumns(Dialect::SQLite, cols);
  std::string script = ddl;
  for (const auto& r : rows) {
    script += prefix;
    dbInsertLine(script, Dialect::SQLite, r, cols.size(), binary);
  }
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << script;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT *, hex(b) FROM " + table + " ORDER BY rowid").c_str(), -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))), "O'Brien \\ \"x\"");
  EXPECT_EQ(sqlite3_column_double(st, 2), 0.1 + 0.2);
  EXPECT_EQ(sqlite3_column_type(st, 3), SQLITE_BLOB);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 5))), "00FF10");
  EXPECT_EQ(sqlite3_column_int(st, 4), 1);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(sqlite3_column_double(st, 2), 1e-300);
  EXPECT_EQ(sqlite3_column_type(st, 3), SQLITE_BLOB);
  EXPECT_EQ(sqlite3_column_int(st, 4), 0);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(st, 0), SQLITE_NULL);
  EXPECT_EQ(sqlite3_column_double(st, 2), 1234567.0);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
}  // namespace keplo::dbx::valuetext
