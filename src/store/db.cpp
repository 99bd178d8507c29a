#include "store/db.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace keplo::store {

KEPLO_SENTINEL(ErrNestedLease, "store: nested store call on a connection this thread holds");
KEPLO_SENTINEL(ErrClosed, "store: closed");
KEPLO_SENTINEL(ErrBatchFailed, "store: the batch's transaction was lost; the batch was rolled back");

namespace {

// Leases this thread holds, per pool. A thread that holds as many connections
// as a pool has would wait for itself forever; Acquire refuses instead.
struct Held {
  const Pool* pool;
  int count;
};
thread_local std::vector<Held> t_held;

int heldHere(const Pool* pool) {
  for (const Held& h : t_held) {
    if (h.pool == pool) return h.count;
  }
  return 0;
}

void noteHeld(const Pool* pool, int delta) {
  for (auto it = t_held.begin(); it != t_held.end(); ++it) {
    if (it->pool == pool) {
      it->count += delta;
      if (it->count <= 0) t_held.erase(it);
      return;
    }
  }
  if (delta > 0) t_held.push_back({pool, delta});
}

// The open batch of this thread, per pool (at most one each).
struct OpenBatch {
  const Pool* pool;
  void* batch;
};
thread_local std::vector<OpenBatch> t_batches;

// The interrupt check of a leased connection: the lease holder's context or
// the running statement's has ended.
bool cancelled(void* state) {
  auto* pc = static_cast<const PooledConn*>(state);
  return (pc->lease_ctx != nullptr && pc->lease_ctx->IsDone()) || (pc->stmt_ctx != nullptr && pc->stmt_ctx->IsDone());
}

}  // namespace

namespace detail {

Error finish(Error err, const PooledConn& pc, const Context& ctx) {
  const auto* engine = As<sqlite::SqliteError>(err);
  if (engine == nullptr || engine->primary() != sqlite::kInterrupt) return err;
  if (Error e = ctx.Err()) return e;
  if (pc.lease_ctx != nullptr) {
    if (Error e = pc.lease_ctx->Err()) return e;
  }
  return err;
}

}  // namespace detail

// ---- Lease

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::exchange(o.pool_, nullptr);
    pc_ = std::exchange(o.pc_, nullptr);
    borrowed_ = std::exchange(o.borrowed_, false);
  }
  return *this;
}

void Lease::Release() {
  if (pc_ == nullptr) return;
  if (borrowed_) {
    // The batch keeps the connection, its transaction and its context.
    pool_ = nullptr;
    pc_ = nullptr;
    borrowed_ = false;
    return;
  }
  pc_->lease_ctx = nullptr;
  pc_->stmt_ctx = nullptr;
  pc_->conn->SetInterrupt(nullptr, nullptr);
  // A transaction must never outlive its lease: the next holder of the writer
  // would write inside it.
  if (!pc_->conn->Autocommit()) (void)pc_->conn->Exec("ROLLBACK");
  noteHeld(pool_, -1);
  pool_->GiveBack(pc_);
  pool_ = nullptr;
  pc_ = nullptr;
}

// ---- Tx

Tx::~Tx() {
  if (!done_ && lease_) Rollback();
}

Error Tx::ExecScript(const Context& ctx, std::string_view script) {
  if (Error e = ctx.Err()) return e;
  PooledConn* pc = lease_.pooled();
  detail::StmtScope scope(pc, ctx);
  return detail::finish(pc->conn->ExecScript(script), *pc, ctx);
}

Error Tx::Commit() {
  if (done_ || !lease_) return Error::New("store: transaction has already been committed or rolled back");
  if (Error e = ctx_->Err()) {
    Rollback();
    return e;
  }
  // Inside a batch the transaction is a savepoint: it joins the batch's.
  auto r = detail::exec(*lease_.pooled(), *ctx_, batchLost_ != nullptr ? "RELEASE tx" : "COMMIT");
  if (!r) {
    Rollback();
    return r.error();
  }
  done_ = true;
  lease_.Release();
  return {};
}

void Tx::Rollback() {
  done_ = true;
  if (!lease_) return;
  PooledConn* pc = lease_.pooled();
  if (batchLost_ != nullptr) {
    // Back to the savepoint, the batch's earlier writes kept; the batch's
    // context is switched off for it as below and then put back. When the
    // engine has already rolled back the whole transaction (or cannot go
    // back), the batch is lost.
    const Context* held = std::exchange(pc->lease_ctx, nullptr);
    pc->stmt_ctx = nullptr;
    bool lost = pc->conn->Autocommit();
    if (!lost && pc->conn->Exec("ROLLBACK TO tx")) lost = true;
    if (!lost && pc->conn->Exec("RELEASE tx")) lost = true;
    if (lost) *batchLost_ = true;
    pc->lease_ctx = held;
    lease_.Release();
    return;
  }
  // The rollback must run even when the context that interrupts statements
  // has ended; an interrupted statement may already have rolled back.
  pc->lease_ctx = nullptr;
  pc->stmt_ctx = nullptr;
  if (!pc->conn->Autocommit()) (void)pc->conn->Exec("ROLLBACK");
  lease_.Release();
}

// ---- Pool

Pool::Pool(std::string name, int max, Setup setup) : name_(std::move(name)), max_(max), setup_(std::move(setup)) {}

Pool::~Pool() { (void)Close(); }

int Pool::OpenConns() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

struct Pool::Batch {
  Lease lease;
  const Context* ctx = nullptr;
  bool lost = false;  // its transaction is gone (rolled back by the engine)
};

Pool::Batch* Pool::batchHere() const {
  for (const OpenBatch& b : t_batches) {
    if (b.pool == this) return static_cast<Batch*>(b.batch);
  }
  return nullptr;
}

bool Pool::Batching() const { return batchHere() != nullptr; }

Error Pool::BeginBatch(const Context& ctx) {
  if (batchHere() != nullptr) return ErrNestedLease;
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  auto r = detail::exec(*lease->pooled(), ctx, "BEGIN IMMEDIATE");
  if (!r) return r.error();
  auto* b = new Batch{std::move(*lease), &ctx};
  t_batches.push_back(OpenBatch{this, b});
  return {};
}

Error Pool::EndBatch(bool commit, const std::function<void(bool committed)>& before_release) {
  Batch* b = batchHere();
  if (b == nullptr) return Error::New("store: no batch is open");
  std::erase_if(t_batches, [this](const OpenBatch& o) { return o.pool == this; });
  std::unique_ptr<Batch> owned(b);
  PooledConn* pc = b->lease.pooled();
  Error err;
  if (commit && (b->lost || pc->conn->Autocommit())) err = ErrBatchFailed;
  if (commit && !err) {
    err = b->ctx->Err();
    if (!err) {
      auto r = detail::exec(*pc, *b->ctx, "COMMIT");
      if (!r) err = r.error();
    }
  }
  const bool committed = commit && !err;
  if (!pc->conn->Autocommit()) {
    pc->lease_ctx = nullptr;
    pc->stmt_ctx = nullptr;
    (void)pc->conn->Exec("ROLLBACK");
  }
  if (before_release) before_release(committed);
  b->lease.Release();
  return err;
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  if (Batch* b = batchHere()) {
    if (Error e = ctx.Err()) return Fail(e);
    // A statement outside the batch's transaction would commit by itself.
    if (b->lost || b->lease.conn().Autocommit()) {
      b->lost = true;
      return Fail(ErrBatchFailed);
    }
    return Lease(this, b->lease.pooled(), /*borrowed=*/true);
  }
  if (heldHere(this) >= max_) return Fail(ErrNestedLease);
  if (Error e = ctx.Err()) return Fail(e);
  PooledConn* pc = nullptr;
  std::unique_lock lock(mu_);
  for (;;) {
    bool ready = WaitCondition(ctx, cv_, lock, [this] {
      return closed_ || !idle_.empty() || static_cast<int>(conns_.size()) + opening_ < max_;
    });
    if (closed_) return Fail(ErrClosed);
    if (!ready) return Fail(ctx.Err());
    if (!idle_.empty()) {
      pc = idle_.back();
      idle_.pop_back();
      break;
    }
    // Open a new connection outside the lock; the slot is reserved meanwhile.
    ++opening_;
    lock.unlock();
    auto conn = sqlite::Conn::Open(name_, sqlite::Conn::StoreFlags());
    Error err = conn ? (setup_ ? setup_(**conn) : Error()) : conn.error();
    if (err && conn) (void)(*conn)->Close();
    lock.lock();
    --opening_;
    if (err) {
      cv_.notify_all();
      return Fail(err);
    }
    conns_.push_back(std::make_unique<PooledConn>(PooledConn{std::move(*conn)}));
    pc = conns_.back().get();
    break;
  }
  ++leased_;
  lock.unlock();
  pc->lease_ctx = &ctx;
  pc->conn->SetInterrupt(&cancelled, pc);
  noteHeld(this, +1);
  return Lease(this, pc);
}

void Pool::GiveBack(PooledConn* pc) {
  std::lock_guard lock(mu_);
  idle_.push_back(pc);
  --leased_;
  cv_.notify_all();
}

Error Pool::Ping(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  return {};
}

Result<Tx> Pool::Begin(const Context& ctx) {
  if (Batch* b = batchHere()) {
    // A savepoint: rolled back alone, as a transaction of its own would be.
    auto lease = Acquire(ctx);
    if (!lease) return Fail(lease.error());
    auto r = detail::exec(*lease->pooled(), ctx, "SAVEPOINT tx");
    if (!r) return Fail(r.error());
    return Tx(std::move(*lease), ctx, &b->lost);
  }
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto r = detail::exec(*lease->pooled(), ctx, "BEGIN IMMEDIATE");
  if (!r) return Fail(r.error());
  return Tx(std::move(*lease), ctx);
}

Error Pool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return leased_ == 0 && opening_ == 0; });
  std::vector<Error> errs;
  for (auto& pc : conns_) {
    if (Error e = pc->conn->Close()) errs.push_back(e);
  }
  conns_.clear();
  idle_.clear();
  return Join(errs);
}

}  // namespace keplo::store
