#include "store/db.h"

#include <algorithm>

namespace keplo::store {

KEPLO_SENTINEL(ErrNestedLease, "store: nested store call on a connection this thread holds");
KEPLO_SENTINEL(ErrClosed, "store: closed");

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
  }
  return *this;
}

void Lease::Release() {
  if (pc_ == nullptr) return;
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
  auto r = detail::exec(*lease_.pooled(), *ctx_, "COMMIT");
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

Result<Lease> Pool::Acquire(const Context& ctx) {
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
