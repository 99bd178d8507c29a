#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "base/encoding.h"
#include "base/text.h"
#include "dbx/resultbuf/resultbuf.h"
#include "dbx/sqlite/internal.h"
#include "dbx/sqlite/sqlite.h"

namespace keplo::dbx::sqlite {

KEPLO_SENTINEL(ErrFileNotFound, "sqlite: database file not found");
KEPLO_SENTINEL(ErrUnknownNode, "sqlite: unknown node");

namespace {

// The largest integer a double (and the page) holds exactly.
constexpr int64_t kLinkMaxExact = 9007199254740991;

}  // namespace

// ---- Link ----------------------------------------------------------------

Link::Link(sqlite3* db) : db_(db) { sqlite3_progress_handler(db_, 1000, &Link::progress, this); }

Link::~Link() { sqlite3_close_v2(db_); }

int Link::progress(void* self) { return static_cast<Link*>(self)->stop_.load(std::memory_order_relaxed) ? 1 : 0; }

Result<std::unique_ptr<Link>> Link::Open(const std::string& uri, bool read_only,
                                         const std::vector<std::string>& startup) {
  sqlite3* db = nullptr;
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    keplo::Error err = db ? mapErr(db, rc) : mapErr(nullptr, rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  std::unique_ptr<Link> link(new Link(db));
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  Context bg;
  if (read_only) {
    if (keplo::Error err = Exec(*link, bg, "PRAGMA query_only=1")) return Fail(err);
  }
  if (startup.empty()) return link;
  for (const std::string& item : startup) {
    if (keplo::Error err = checkSingle(item)) return Fail(err);
    if (keplo::Error err = Exec(*link, bg, item)) return Fail(err);
  }
  if (read_only) {
    if (keplo::Error err = Exec(*link, bg, "PRAGMA query_only=1")) return Fail(err);
  }
  return link;
}

Link::Armed::Armed(Link& link, const Context& ctx) : link_(link) {
  {
    std::lock_guard lock(link_.mu_);
    link_.active_ = true;
    link_.stop_ = false;
  }
  Link* l = &link_;
  reg_ = ctx.OnCancel([l] {
    std::lock_guard lock(l->mu_);
    if (!l->active_) return;
    l->stop_ = true;
    sqlite3_interrupt(l->db_);
  });
}

Link::Armed::~Armed() {
  reg_.Remove();  // waits for a callback already running
  std::lock_guard lock(link_.mu_);
  link_.active_ = false;
  link_.stop_ = false;
}

// ---- Handle --------------------------------------------------------------

Handle::Handle(std::string uri, bool read_only, std::vector<std::string> startup, int max)
    : uri_(std::move(uri)), read_only_(read_only), startup_(std::move(startup)), max_(max) {}

Handle::~Handle() { Close(); }

Handle::Lease::~Lease() {
  if (link_) h_->release(std::move(link_));
}

Result<Handle::Lease> Handle::Acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  bool ready = WaitCondition(ctx, cv_, lk, [&] { return closed_ || !idle_.empty() || open_ < max_; });
  if (!ready) return Fail(ctx.Err());
  if (closed_) return Fail(ErrClosed);
  if (!idle_.empty()) {
    std::unique_ptr<Link> link = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(link));
  }
  ++open_;
  lk.unlock();
  Result<std::unique_ptr<Link>> link = Link::Open(uri_, read_only_, startup_);
  if (!link) {
    lk.lock();
    --open_;
    cv_.notify_one();
    return Fail(link.error());
  }
  return Lease(this, std::move(*link));
}

void Handle::release(std::unique_ptr<Link> link) {
  std::unique_ptr<Link> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      drop = std::move(link);
      --open_;
    } else {
      idle_.push_back(std::move(link));
    }
  }
  cv_.notify_one();
}

void Handle::Close() {
  std::vector<std::unique_ptr<Link>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  cv_.notify_all();
}

// ---- Statements ----------------------------------------------------------

keplo::Error mapErr(sqlite3* db, int rc) {
  Error rec;
  rec.Code = std::to_string(rc & 0xff);
  rec.Message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return ServerError(std::move(rec));
}

Result<bool> Step(Link& link, const Context& ctx, std::string_view text, std::span<const Value> args,
                  const std::function<keplo::Error(sqlite3_stmt*)>& start,
                  const std::function<Result<bool>(sqlite3_stmt*)>& row) {
  sqlite3* db = link.db();
  Link::Armed armed(link, ctx);
  if (ctx.IsDone()) return Fail(ctx.Err());
  auto failed = [&](int rc) -> keplo::Error {
    if (ctx.IsDone() && (rc & 0xff) == SQLITE_INTERRUPT) return ctx.Err();
    return mapErr(db, rc);
  };
  // Only the text up to a zero byte counts.
  if (size_t z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return Fail(failed(rc));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
  if (!raw) {
    if (start) {
      if (keplo::Error err = start(nullptr)) return Fail(err);
    }
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const Value& v = args[i];
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(raw, idx);
    } else if (const bool* b = std::get_if<bool>(&v)) {
      rc = sqlite3_bind_int64(raw, idx, *b ? 1 : 0);
    } else if (const int64_t* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(raw, idx, *n);
    } else if (const double* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(raw, idx, *d);
    } else {
      const std::string& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(raw, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Fail(mapErr(db, rc));
  }
  if (start) {
    if (keplo::Error err = start(raw)) return Fail(err);
  }
  for (;;) {
    rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return Fail(failed(rc));
    if (!row) continue;
    Result<bool> more = row(raw);
    if (!more) return Fail(more.error());
    if (!*more) return true;
  }
}

keplo::Error Exec(Link& link, const Context& ctx, std::string_view text) {
  Result<bool> r = Step(link, ctx, text, {}, nullptr, nullptr);
  return r ? keplo::Error() : r.error();
}

bool inTx(Link& link) { return sqlite3_get_autocommit(link.db()) == 0; }

// ---- Configuration -------------------------------------------------------

Result<std::string> dsn(const ConnConfig& cfg) {
  if (cfg.File.empty()) return Fail(ErrFileNotFound);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(cfg.File, ec);
  if (ec) return Fail(Errorf("sqlite: %s: %s", cfg.File, ec.message()));
  abs = abs.lexically_normal();
  struct stat sb {};
  if (::stat(abs.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return Fail(ErrFileNotFound);
  std::string path = abs.string();
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  // Only unreserved bytes and "/" stay as they are, so "?", "#" and "%" in a
  // file name stay part of the path.
  std::string uri = "file:" + PercentEscape(path, "/");
  uri += cfg.ReadOnly ? "?mode=ro" : "?mode=rw";
  return uri;
}

// ---- Columns and values --------------------------------------------------

std::vector<Column> columnsOf(sqlite3* db, sqlite3_stmt* st) {
  std::vector<Column> cols;
  if (!st) return cols;
  int n = sqlite3_column_count(st);
  cols.reserve(n);
  for (int i = 0; i < n; ++i) {
    Column c;
    const char* name = sqlite3_column_name(st, i);
    c.Name = name ? name : "";
    const char* decl = sqlite3_column_decltype(st, i);
    c.DataType = decl ? ToUpperASCII(decl) : "";
    c.Nullable = true;
    const char* table = sqlite3_column_table_name(st, i);
    const char* origin = sqlite3_column_origin_name(st, i);
    if (table && origin) {
      int notnull = 0;
      if (sqlite3_table_column_metadata(db, sqlite3_column_database_name(st, i), table, origin, nullptr, nullptr,
                                        &notnull, nullptr, nullptr) == SQLITE_OK) {
        c.Nullable = notnull == 0;
      }
    }
    cols.push_back(std::move(c));
  }
  return cols;
}

Value rawValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return Value(std::string(p ? p : "", p ? static_cast<size_t>(sqlite3_column_bytes(st, i)) : 0));
    }
    default:
      return Value();
  }
}

Value gridValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: {
      int64_t n = sqlite3_column_int64(st, i);
      if (n < -kLinkMaxExact || n > kLinkMaxExact) return Value(std::to_string(n));
      return Value(n);
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, i);
      if (std::isnan(d)) return Value(std::string("NaN"));
      if (std::isinf(d)) return Value(std::string(d > 0 ? "Infinity" : "-Infinity"));
      return Value(d);
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(st, i));
      size_t n = p ? static_cast<size_t>(sqlite3_column_bytes(st, i)) : 0;
      return resultbuf::Normalize(std::span<const std::byte>(p, n));
    }
    default:
      return rawValue(st, i);
  }
}

// ---- Runs ----------------------------------------------------------------

Result<std::shared_ptr<ResultHandle>> run(Link& link, const Context& ctx, const Statement& st,
                                          const RunOptions& opts) {
  if (keplo::Error err = checkSingle(st.Text)) return Fail(err);
  sqlite3* db = link.db();
  int64_t before = sqlite3_total_changes64(db);
  auto buf = std::make_shared<resultbuf::Buffer>(opts.SpillDir, resultbuf::kMemRows, resultbuf::kMemBytes);
  int64_t rows = 0;
  bool has_cols = false;
  int ncols = 0;
  Result<bool> r = Step(
      link, ctx, st.Text, st.Args,
      [&](sqlite3_stmt* s) {
        std::vector<Column> cols = columnsOf(db, s);
        ncols = static_cast<int>(cols.size());
        has_cols = ncols > 0;
        buf->SetColumns(std::move(cols));
        return keplo::Error();
      },
      [&](sqlite3_stmt* s) -> Result<bool> {
        if (buf->Full(opts.MaxRows, opts.MaxBytes)) {
          buf->SetCapped();
          return false;
        }
        std::vector<Value> vals;
        vals.reserve(ncols);
        for (int i = 0; i < ncols; ++i) vals.push_back(gridValue(s, i));
        if (keplo::Error err = buf->Append(std::move(vals))) {
          if (Is(err, resultbuf::ErrMemoryCap)) return false;
          return Fail(err);
        }
        ++rows;
        if (opts.Progress && rows % 10000 == 0) opts.Progress(rows);
        return true;
      });
  if (!r) {
    buf->Close();
    return Fail(r.error());
  }
  if (opts.Progress) opts.Progress(rows);
  auto res = std::make_shared<resultbuf::Result>(buf);
  int64_t affected = -1;
  if (!has_cols) affected = sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
  res->SetAffected(affected);
  return std::shared_ptr<ResultHandle>(std::move(res));
}

Result<std::shared_ptr<ResultHandle>> runReadOnly(Link& link, bool read_only, const Context& ctx,
                                                  const Statement& st, const RunOptions& opts) {
  if (keplo::Error err = Exec(link, ctx, "BEGIN DEFERRED")) return Fail(err);
  Context bg;
  auto cleanup = [&] {
    (void)Exec(link, bg, "ROLLBACK");
    (void)Exec(link, bg, read_only ? "PRAGMA query_only=1" : "PRAGMA query_only=0");
  };
  if (keplo::Error err = Exec(link, ctx, "PRAGMA query_only=1")) {
    cleanup();
    return Fail(err);
  }
  auto res = run(link, ctx, st, opts);
  cleanup();
  return res;
}

}  // namespace keplo::dbx::sqlite
