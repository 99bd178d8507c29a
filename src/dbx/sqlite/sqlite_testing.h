// Helpers of the SQLite adapter's tests: real database files made with the
// SQLite C API, connections opened through the engine.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testing.h"
#include "dbx/dbx.h"
#include "dbx/sqlite/sqlite.h"

namespace keplo::dbx::sqlite::testing {

// Creates (or extends) the file at path by running script on it directly.
inline void MakeDB(const std::string& path, const std::string& script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &msg);
  std::string text = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// A single integer read from the file directly.
inline int64_t ReadInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  int64_t out = -999;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    out = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class NoSecrets final : public SecretSource {
 public:
  Result<std::string> Secret(const Context&, const SecretKind&) override { return std::string(); }
};

inline Result<std::unique_ptr<Conn>> OpenFile(const std::string& path, bool read_only = false,
                                              std::vector<std::string> startup = {}) {
  ConnConfig cfg;
  cfg.Kind = "sqlite";
  cfg.File = path;
  cfg.ReadOnly = read_only;
  cfg.StartupSQL = std::move(startup);
  NoSecrets secrets;
  return NewEngine()->Open(Context(), cfg, secrets, {});
}

// The SQLite result code of a mapped error, or "" when it is none.
inline std::string CodeOf(const keplo::Error& err) {
  const dbx::Error* rec = As<dbx::Error>(err);
  return rec ? rec->Code : "";
}

// The whole first page of a result.
inline std::vector<std::vector<Value>> AllRows(const ResultHandle& res) {
  Result<dbx::Page> page = res.Page(0, 1000, {});
  std::vector<std::vector<Value>> rows;
  if (!page) return rows;
  size_t n = page->Data.empty() ? 0 : page->Data[0].size();
  for (size_t r = 0; r < n; ++r) {
    std::vector<Value> row;
    for (const auto& col : page->Data) row.push_back(col[r]);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace keplo::dbx::sqlite::testing
