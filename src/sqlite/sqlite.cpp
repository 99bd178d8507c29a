#include "sqlite/sqlite.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

namespace keplo::sqlite {

namespace {

// Statements kept prepared per connection; the store's own SQL is far fewer.
constexpr size_t kMaxCached = 256;
// Virtual-machine steps between interrupt checks.
constexpr int kProgressSteps = 1000;

}  // namespace

KEPLO_SENTINEL(ErrNoRows, "sql: no rows in result set");

Error EngineError(sqlite3* db, int rc) {
  SqliteError e;
  e.code = rc;
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    e.message = sqlite3_errmsg(db);
  } else {
    e.message = sqlite3_errstr(rc);
  }
  std::string text = e.message;
  return Error::WithPayload(std::move(text), std::move(e));
}

// ---- Row

int Row::Columns() const { return sqlite3_column_count(stmt_); }
bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::Float(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Row::TextView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string Row::Bytes(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::optional<double> Row::OptFloat(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Float(col);
}

std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), in_use_(std::exchange(o.in_use_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    in_use_ = std::exchange(o.in_use_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

void Stmt::Bind(int i, std::nullptr_t) { sqlite3_bind_null(stmt_, i); }
void Stmt::Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
void Stmt::Bind(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
void Stmt::Bind(int i, std::string_view v) {
  sqlite3_bind_text64(stmt_, i, v.data() != nullptr ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Stmt::Bind(int i, Blob v) {
  sqlite3_bind_blob64(stmt_, i, v.bytes.data() != nullptr ? v.bytes.data() : "", v.bytes.size(), SQLITE_TRANSIENT);
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = EngineError(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return Fail(err);
}

Error Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

std::string_view Stmt::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s != nullptr ? std::string_view(s) : std::string_view();
}

// ---- Conn

int Conn::StoreFlags() { return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX; }

namespace {

// Every pager makes an up-front allocation for 20 pages of cache (about
// 87 KB) and frees it when it closes; a CHECK of the form "x IN (a, b, c)"
// runs through a temporary table with a pager of its own, so each insert into
// sessions (six such checks) made and freed that block several times, and
// glibc gave the memory back to the kernel each time (1 to 2 ms per statement
// instead of about 10 µs). Without the up-front block pages are allocated as
// they are needed. The setting is process-wide and only takes effect before
// SQLite initialises; when something else initialised it first, nothing
// changes.
void configureOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& name, int flags) {
  configureOnce();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = EngineError(db, rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  sqlite3_extended_result_codes(db, 1);
  auto conn = std::unique_ptr<Conn>(new Conn(db));
  sqlite3_progress_handler(db, kProgressSteps, &Conn::Progress, conn.get());
  return conn;
}

Conn::~Conn() { (void)Close(); }

Error Conn::Close() {
  if (db_ == nullptr) return {};
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  Error err;
  if (rc != SQLITE_OK) err = EngineError(db_, rc);
  db_ = nullptr;
  return err;
}

int Conn::Progress(void* self) {
  auto* c = static_cast<Conn*>(self);
  return (c->check_ != nullptr && c->check_(c->check_state_)) ? 1 : 0;
}

void Conn::SetInterrupt(InterruptCheck check, void* state) {
  check_ = check;
  check_state_ = state;
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(it->second.stmt, &it->second.in_use);
  }
  bool cache = it == cache_.end() && cache_.size() < kMaxCached;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(EngineError(db_, rc));
  if (stmt == nullptr) return Fail(Error::New("sqlite: empty statement"));
  if (cache) {
    auto [pos, _] = cache_.emplace(std::string(sql), Cached{stmt, true});
    return Stmt(stmt, &pos->second.in_use);
  }
  return Stmt(stmt, nullptr);
}

Error Conn::Exec(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return st.error();
  return st->Run();
}

Error Conn::ExecScript(std::string_view script) {
  const char* p = script.data();
  const char* end = script.data() + script.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return EngineError(db_, rc);
    p = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    Stmt owned(stmt, nullptr);
    if (Error err = owned.Run()) return err;
  }
  return {};
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
bool Conn::Autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

}  // namespace keplo::sqlite
