// A thin RAII layer over the SQLite C API: connections, prepared statements,
// parameter binding and column reading.
//
// Conn owns one sqlite3 connection and a cache of prepared statements keyed
// by their SQL text. Stmt is a prepared statement borrowed from that cache (or
// a private one when the cached statement is already in use); it is reset and
// handed back when the Stmt goes away. Row is a read-only view of the current
// row of a stepping statement.
//
// It lies below the store so that readers of other programs' SQLite files
// (agents/sqlitecopy) use it without the store; the store reaches it as
// store::sqlite.
//
// Thread-safety: a Conn and its statements are used by one thread at a time;
// the store's leases (store/db.h) make sure of that. The interrupt hook is
// the one exception: it is read by SQLite on the thread that steps a statement
// and set by that same lease holder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace keplo::sqlite {

// The payload of every error that comes from the engine: its extended result
// code and its message, captured on the connection right after the failure.
struct SqliteError {
  int code = 0;  // extended result code
  std::string message;
  // The primary result code (the low eight bits of the extended code).
  int primary() const { return code & 0xff; }
};

// Primary result codes used by the store.
inline constexpr int kConstraint = 19;  // SQLITE_CONSTRAINT
inline constexpr int kInterrupt = 9;    // SQLITE_INTERRUPT
inline constexpr int kBusy = 5;         // SQLITE_BUSY
inline constexpr int kReadOnly = 8;     // SQLITE_READONLY

// The engine's "no row": a one-row read found none.
extern const Error ErrNoRows;  // "sql: no rows in result set"

// An engine error with its text and code; `db` may be null (open failures).
Error EngineError(sqlite3* db, int rc);

// What a write statement did: the rows it changed and the last inserted rowid.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// A BLOB parameter (a plain string binds as TEXT).
struct Blob {
  std::string_view bytes;
};

// A run of TEXT parameters bound one after another, for statements built with
// a variable number of placeholders (an IN list, optional conditions).
struct Texts {
  std::span<const std::string> items;
};
// The same for INTEGER parameters.
struct Ints {
  std::span<const int64_t> items;
};

// Read-only view of the current row of a statement. Column indexes start at 0.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int Columns() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Float(int col) const;
  // TEXT of the column (NULL reads as ""); the view lives until the next step.
  std::string_view TextView(int col) const;
  std::string Text(int col) const { return std::string(TextView(col)); }
  // BLOB of the column as bytes (NULL reads as "").
  std::string Bytes(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  std::optional<double> OptFloat(int col) const;
  std::optional<std::string> OptText(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

class Conn;

// A prepared statement borrowed from a Conn. Move-only. Parameters are bound
// with Bind (1-based) or BindAll (in order); Step runs it.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding. An absent optional binds NULL.
  void Bind(int i, std::nullptr_t);
  void Bind(int i, int64_t v);
  void Bind(int i, int v) { Bind(i, static_cast<int64_t>(v)); }
  void Bind(int i, bool v) = delete;  // say what a bool means: boolArg
  void Bind(int i, double v);
  void Bind(int i, std::string_view v);
  void Bind(int i, const std::string& v) { Bind(i, std::string_view(v)); }
  void Bind(int i, const char* v) { Bind(i, std::string_view(v)); }
  void Bind(int i, Blob v);
  template <class T>
  void Bind(int i, const std::optional<T>& v) {
    if (v) {
      Bind(i, *v);
    } else {
      Bind(i, nullptr);
    }
  }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int> &&
             !std::is_same_v<T, int64_t>)
  void Bind(int i, T v) {
    Bind(i, static_cast<int64_t>(v));
  }

  template <class... A>
  void BindAll(const A&... args) {
    [[maybe_unused]] int i = 0;
    (bindNext(i, args), ...);
  }

  // Runs one step: true when a row is ready, false when the statement is
  // done, or the engine's error.
  Result<bool> Step();
  // Steps the statement to its end, ignoring rows.
  Error Run();
  Row row() const { return Row(stmt_); }
  // The SQL text of the statement.
  std::string_view sql() const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Conn;
  template <class T>
  void bindNext(int& i, const T& v) {
    Bind(++i, v);
  }
  void bindNext(int& i, const Texts& v) {
    for (const std::string& t : v.items) Bind(++i, t);
  }
  void bindNext(int& i, const Ints& v) {
    for (int64_t n : v.items) Bind(++i, n);
  }
  Stmt(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  void Release();

  sqlite3_stmt* stmt_ = nullptr;
  // The in-use flag of the connection's cache entry; null for a statement of
  // its own, which is finalized instead of reset.
  bool* in_use_ = nullptr;
};

// One SQLite connection. Move-free: held by unique_ptr.
class Conn {
 public:
  // Opens a connection on a file name or URI with the given sqlite3_open_v2
  // flags, and turns extended result codes on. On failure nothing stays open.
  static Result<std::unique_ptr<Conn>> Open(const std::string& name, int flags);
  // Open flags used by the store: read-write, create, URI names, serialised.
  static int StoreFlags();

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Finalizes every statement and closes the connection; later calls do nothing.
  Error Close();

  // Prepares one statement (reused from the cache when possible).
  Result<Stmt> Prepare(std::string_view sql);
  // Runs one statement without parameters to its end.
  Error Exec(std::string_view sql);
  // Runs every statement of a script in order (prepare loop over its tail).
  Error ExecScript(std::string_view script);

  // Rows changed by the latest INSERT, UPDATE or DELETE on this connection.
  int64_t Changes() const;
  int64_t LastInsertRowid() const;
  // Whether the connection is outside a transaction.
  bool Autocommit() const;

  // Installs the check that interrupts a running statement: SQLite calls it
  // every few hundred virtual-machine steps and stops the statement with
  // SQLITE_INTERRUPT when it returns true. Null removes the check.
  using InterruptCheck = bool (*)(void* state);
  void SetInterrupt(InterruptCheck check, void* state);

  sqlite3* raw() const { return db_; }

 private:
  friend class Stmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  static int Progress(void* self);

  sqlite3* db_ = nullptr;
  InterruptCheck check_ = nullptr;
  void* check_state_ = nullptr;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // SQL text -> prepared statement; capped so that generated SQL cannot grow it
  // without bound (beyond the cap, statements are prepared for one use).
  // Looked up by the SQL text as a string_view, without a copy.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Cached, textHash, std::equal_to<>> cache_;
};

}  // namespace keplo::sqlite
