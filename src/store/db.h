// The store's connection pools, leases and write transactions.
//
// A Pool is one database handle of the store: the writer (exactly one
// connection), the readers (up to four query-only connections, opened on
// demand) or, for an in-memory store, the one shared connection that serves
// both. A caller borrows a connection as a Lease for a whole statement, row
// iteration or transaction; while it is held, the holder's Context interrupts
// the running statement when it is cancelled. A Tx is a write transaction
// (BEGIN IMMEDIATE ... COMMIT) on a writer lease.
//
// Statements are run through Exec (no rows), Query (a callback per row) and
// QueryRow (one row; sqlite::ErrNoRows when there is none) on a Pool, which
// takes a lease per call, or on a Tx, which uses its own.
//
// Thread-safety: a Pool may be used from any number of threads. Waiting for a
// connection can be cancelled by the caller's Context. A thread that already
// holds every connection of a pool (the writer, or the one in-memory
// connection) and asks for another fails at once with ErrNestedLease instead
// of waiting for itself. A Lease and a Tx belong to the thread that took them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace keplo::store {

// A store call made while this thread holds every connection it could use.
extern const Error ErrNestedLease;  // "store: nested store call on a connection this thread holds"
// A lease asked for after Close began.
extern const Error ErrClosed;  // "store: closed"
// A batch whose transaction the engine rolled back (an I/O error, an
// interrupted write): every later call inside it fails, and so does its end.
extern const Error ErrBatchFailed;  // "store: the batch's transaction was lost; the batch was rolled back"

class Pool;

// A pooled connection with the contexts that may interrupt its statement.
struct PooledConn {
  std::unique_ptr<sqlite::Conn> conn;
  const Context* lease_ctx = nullptr;  // the lease holder's
  const Context* stmt_ctx = nullptr;   // the running statement's, inside a Tx
};

// A connection borrowed from a Pool; given back when the Lease goes away. A
// writer connection that is still inside a transaction is rolled back first.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)),
        pc_(std::exchange(o.pc_, nullptr)),
        borrowed_(std::exchange(o.borrowed_, false)) {}
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  sqlite::Conn& conn() const { return *pc_->conn; }
  PooledConn* pooled() const { return pc_; }
  explicit operator bool() const { return pc_ != nullptr; }
  // The batch's connection lent to one of its statements or transactions:
  // giving it back leaves the connection, its transaction and its holder's
  // context as they are.
  bool borrowed() const { return borrowed_; }
  void Release();

 private:
  friend class Pool;
  Lease(Pool* pool, PooledConn* pc, bool borrowed = false) : pool_(pool), pc_(pc), borrowed_(borrowed) {}
  Pool* pool_ = nullptr;
  PooledConn* pc_ = nullptr;
  bool borrowed_ = false;
};

namespace detail {

// Fills in the running statement's context for the interrupt check, and takes
// it out again.
class StmtScope {
 public:
  StmtScope(PooledConn* pc, const Context& ctx) : pc_(pc), prev_(pc->stmt_ctx) { pc_->stmt_ctx = &ctx; }
  ~StmtScope() { pc_->stmt_ctx = prev_; }
  StmtScope(const StmtScope&) = delete;
  StmtScope& operator=(const StmtScope&) = delete;

 private:
  PooledConn* pc_;
  const Context* prev_;
};

// An interrupted statement reports the cancellation that interrupted it.
Error finish(Error err, const PooledConn& pc, const Context& ctx);

template <class... A>
Result<sqlite::ExecResult> exec(PooledConn& pc, const Context& ctx, std::string_view sql, const A&... args) {
  if (Error e = ctx.Err()) return Fail(e);
  StmtScope scope(&pc, ctx);
  auto st = pc.conn->Prepare(sql);
  if (!st) return Fail(finish(st.error(), pc, ctx));
  st->BindAll(args...);
  if (Error e = st->Run()) return Fail(finish(e, pc, ctx));
  return sqlite::ExecResult{pc.conn->Changes(), pc.conn->LastInsertRowid()};
}

template <class F, class... A>
Error query(PooledConn& pc, const Context& ctx, std::string_view sql, F&& each, const A&... args) {
  if (Error e = ctx.Err()) return e;
  StmtScope scope(&pc, ctx);
  auto st = pc.conn->Prepare(sql);
  if (!st) return finish(st.error(), pc, ctx);
  st->BindAll(args...);
  for (;;) {
    auto more = st->Step();
    if (!more) return finish(more.error(), pc, ctx);
    if (!*more) return {};
    if (Error e = each(st->row())) return e;
  }
}

template <class F, class... A>
Error queryRow(PooledConn& pc, const Context& ctx, std::string_view sql, F&& scan, const A&... args) {
  bool found = false;
  Error err = query(
      pc, ctx, sql,
      [&](const sqlite::Row& row) -> Error {
        if (found) return {};
        found = true;
        return scan(row);
      },
      args...);
  if (err) return err;
  return found ? Error() : sqlite::ErrNoRows;
}

}  // namespace detail

// A write transaction on the writer. Made by Pool::Begin; ends with Commit or
// Rollback, or is rolled back when it goes away unfinished.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  template <class... A>
  Result<sqlite::ExecResult> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    return detail::exec(*lease_.pooled(), ctx, sql, args...);
  }
  template <class F, class... A>
  Error Query(const Context& ctx, std::string_view sql, F&& each, const A&... args) {
    return detail::query(*lease_.pooled(), ctx, sql, std::forward<F>(each), args...);
  }
  template <class F, class... A>
  Error QueryRow(const Context& ctx, std::string_view sql, F&& scan, const A&... args) {
    return detail::queryRow(*lease_.pooled(), ctx, sql, std::forward<F>(scan), args...);
  }
  // Runs every statement of a script (no parameters), in order.
  Error ExecScript(const Context& ctx, std::string_view script);

  // Commits; a context cancelled before this point rolls back instead and
  // reports the cancellation. The transaction is over afterwards either way.
  Error Commit();
  // Rolls back with the interrupt check switched off; its own error is
  // ignored, as nothing further can be done about it.
  void Rollback();

  sqlite::Conn& conn() const { return lease_.conn(); }

 private:
  friend class Pool;
  Tx(Lease lease, const Context& ctx, bool* batch_lost = nullptr)
      : lease_(std::move(lease)), ctx_(&ctx), batchLost_(batch_lost) {}
  Lease lease_;
  const Context* ctx_;
  // Inside a batch (a savepoint of its transaction): the batch's flag of a
  // transaction lost, set when going back to the savepoint fails.
  bool* batchLost_ = nullptr;
  bool done_ = false;
};

// One database handle of the store: a set of at most `max` connections of one
// role, opened on demand and kept for the pool's life.
class Pool {
 public:
  // Runs the settings of a new connection; an error discards it.
  using Setup = std::function<Error(sqlite::Conn&)>;

  // A pool on a file name or URI; nothing is opened yet.
  Pool(std::string name, int max, Setup setup);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Borrows a connection: an idle one, a new one while fewer than max are
  // open, else the first one given back. Fails with the context's error when
  // it ends first, with ErrClosed after Close, with ErrNestedLease when this
  // thread already holds max connections of this pool, or with the error of
  // opening a connection.
  Result<Lease> Acquire(const Context& ctx);

  // Opens the first connection when none is open (the writer's ping).
  Error Ping(const Context& ctx);

  // Begins a write transaction: BEGIN IMMEDIATE on a borrowed connection;
  // inside this thread's batch, a savepoint of the batch's transaction (its
  // commit keeps the writes for the batch's commit, its rollback undoes them
  // alone).
  Result<Tx> Begin(const Context& ctx);

  // The batch of the calling thread (one at a time per thread and pool):
  // BeginBatch holds a connection in a transaction (BEGIN IMMEDIATE) that
  // every Acquire and Begin of this thread on this pool then shares, until
  // EndBatch commits it (or rolls it back when commit is false, the context
  // has ended or the transaction was lost: ErrBatchFailed), calls
  // before_release with whether it committed, and gives the connection back.
  // BeginBatch fails as Begin does, and with ErrNestedLease when the thread
  // already holds a connection of the pool or a batch.
  Error BeginBatch(const Context& ctx);
  Error EndBatch(bool commit, const std::function<void(bool committed)>& before_release = nullptr);
  // Whether the calling thread has a batch open on this pool.
  bool Batching() const;

  template <class... A>
  Result<sqlite::ExecResult> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    auto lease = Acquire(ctx);
    if (!lease) return Fail(lease.error());
    return detail::exec(*lease->pooled(), ctx, sql, args...);
  }
  template <class F, class... A>
  Error Query(const Context& ctx, std::string_view sql, F&& each, const A&... args) {
    auto lease = Acquire(ctx);
    if (!lease) return lease.error();
    return detail::query(*lease->pooled(), ctx, sql, std::forward<F>(each), args...);
  }
  template <class F, class... A>
  Error QueryRow(const Context& ctx, std::string_view sql, F&& scan, const A&... args) {
    auto lease = Acquire(ctx);
    if (!lease) return lease.error();
    return detail::queryRow(*lease->pooled(), ctx, sql, std::forward<F>(scan), args...);
  }

  // Refuses new leases, waits until every lease is given back, then closes
  // every connection; their errors are joined.
  Error Close();

  // Connections open now (for tests and diagnostics).
  int OpenConns() const;
  int max() const { return max_; }

 private:
  friend class Lease;
  void GiveBack(PooledConn* pc);
  struct Batch;
  Batch* batchHere() const;

  const std::string name_;
  const int max_;
  const Setup setup_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;  // signalled when a connection comes back, on Close and on cancellation
  std::vector<std::unique_ptr<PooledConn>> conns_;  // every open connection
  std::vector<PooledConn*> idle_;                   // those not leased
  int opening_ = 0;                                 // connections being opened outside mu_
  int leased_ = 0;
  bool closed_ = false;
};

}  // namespace keplo::store
