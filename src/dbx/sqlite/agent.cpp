// The agents' connection: one SQLite connection opened read-only (open mode
// and query_only) whatever the saved connection says, with a 1 MiB length
// limit; each query runs in a deferred transaction that is always rolled
// back. A failed BEGIN or ROLLBACK gives the connection up.
#include <sqlite3.h>

#include <chrono>

#include "dbx/sqlite/internal.h"

namespace keplo::dbx::sqlite {

namespace {

class SqliteAgent final : public AgentConn {
 public:
  explicit SqliteAgent(std::unique_ptr<Link> link) : link_(std::move(link)) {}
  ~SqliteAgent() override { Close(); }

  bool Usable() const override {
    std::lock_guard lock(mu_);
    return !bad_ && link_;
  }

  void Close() override {
    {
      std::lock_guard lock(cm_);
      cancel_();  // interrupts a running query
    }
    std::lock_guard lock(mu_);
    drop();
  }

  Result<AgentOutcome> Query(const Context& ctx, const AgentQuery& q) override {
    std::lock_guard lock(mu_);
    if (bad_ || !link_) return Fail(ErrClosed);
    if (keplo::Error err = checkSingle(q.Text)) return Fail(err);
    auto [cctx, cancel] = WithCancel(ctx);
    Context qctx = cctx;
    CancelFunc stop_timer;
    if (q.Timeout > Duration::zero()) std::tie(qctx, stop_timer) = WithTimeout(cctx, q.Timeout);
    {
      std::lock_guard cl(cm_);
      cancel_ = cancel;
    }
    if (keplo::Error err = Exec(*link_, qctx, "BEGIN DEFERRED")) {
      drop();
      return Fail(err);
    }
    Result<AgentOutcome> out = read(qctx, q);
    {
      auto [rctx, rstop] = WithTimeout(Context(), std::chrono::seconds(5));
      if (Exec(*link_, rctx, "ROLLBACK")) drop();
      rstop();
    }
    if (!out && Is(qctx.Err(), ErrDeadlineExceeded)) out = Fail(qctx.Err());
    stop_timer();
    cancel();
    return out;
  }

 private:
  Result<AgentOutcome> read(const Context& ctx, const AgentQuery& q) {
    sqlite3* db = link_->db();
    int ncols = 0;
    Result<bool> r = Step(
        *link_, ctx, q.Text, {},
        [&](sqlite3_stmt* st) {
          std::vector<Column> cols = columnsOf(db, st);
          ncols = static_cast<int>(cols.size());
          if (q.Columns) q.Columns(cols);
          return keplo::Error();
        },
        [&](sqlite3_stmt* st) -> Result<bool> {
          std::vector<Value> vals;
          vals.reserve(ncols);
          for (int i = 0; i < ncols; ++i) vals.push_back(rawValue(st, i));
          if (q.Row) return q.Row(vals);
          return true;
        });
    if (!r) return Fail(r.error());
    return AgentOutcome{.Stopped = *r};
  }

  // With mu_ held.
  void drop() {
    bad_ = true;
    link_.reset();
  }

  mutable std::mutex mu_;  // held for a whole query; guards link_ and bad_
  std::unique_ptr<Link> link_;
  bool bad_ = false;
  std::mutex cm_;  // guards cancel_ alone
  CancelFunc cancel_;
};

}  // namespace

Result<std::unique_ptr<AgentConn>> SqliteConn::OpenAgent(const Context&) {
  ConnConfig cfg = cfg_;
  cfg.ReadOnly = true;
  if (keplo::Error err = CheckStartup(sqlscan::Dialect::SQLite, cfg)) return Fail(err);
  Result<std::string> uri = dsn(cfg);
  if (!uri) return Fail(uri.error());
  Result<std::unique_ptr<Link>> link = Link::Open(*uri, true, cfg.StartupSQL);
  if (!link) return Fail(link.error());
  sqlite3* db = (*link)->db();
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kAgentMaxLength);
  // No further ATTACH: an agent reads the saved file (and what its start-up
  // statements attached), never another file of the machine.
  int dbs = 0;
  while (sqlite3_db_name(db, dbs)) ++dbs;
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, dbs > 2 ? dbs - 2 : 0);
  return std::unique_ptr<AgentConn>(new SqliteAgent(std::move(*link)));
}

}  // namespace keplo::dbx::sqlite
