// A console session: one SQLite connection of its own for the session's
// whole life (no reconnect), one statement at a time, the transaction state
// probed after every statement.
#include <sqlite3.h>

#include "base/text.h"
#include "dbx/sqlite/internal.h"

namespace keplo::dbx::sqlite {

namespace {

class SqliteSession final : public dbx::Session {
 public:
  SqliteSession(bool read_only, std::unique_ptr<Link> link, Duration timeout)
      : read_only_(read_only), link_(std::move(link)), timeout_(timeout) {}
  ~SqliteSession() override { (void)Close(); }

  keplo::Error Cancel(const Context&) override {
    std::lock_guard lock(mu_);
    if (running_) cancel_();
    return {};
  }

  keplo::Error Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    if (running_) cancel_();
    // The running statement still uses the connection: wait for it to end.
    idle_.wait(lk, [&] { return !running_; });
    link_.reset();
    return {};
  }

  keplo::Error Commit(const Context& ctx) override { return exec(ctx, "COMMIT"); }
  keplo::Error Rollback(const Context& ctx) override { return exec(ctx, "ROLLBACK"); }

  TxState Tx() const override {
    std::lock_guard lock(mu_);
    return tx_;
  }

  Result<std::shared_ptr<ResultHandle>> Run(const Context& ctx, const Statement& st,
                                            const RunOptions& opts) override {
    auto [cctx, cancel] = WithCancel(ctx);
    Context rctx = cctx;
    CancelFunc stop_timer;
    TxState tx;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ErrClosed);
      if (running_) return Fail(keplo::Error::New("sqlite: a statement is already running in this session"));
      Duration timeout = opts.Timeout > Duration::zero() ? opts.Timeout : timeout_;
      if (timeout > Duration::zero()) std::tie(rctx, stop_timer) = WithTimeout(cctx, timeout);
      cancel_ = cancel;
      running_ = true;
      tx = tx_;
    }
    Result<std::shared_ptr<ResultHandle>> res;
    if (opts.ReadOnlyTx) {
      if (tx.Open) {
        res = Fail(Errorf("%w: a read-only run inside an open transaction", ErrNotSupported));
      } else {
        res = runReadOnly(*link_, read_only_, rctx, st, opts);
      }
    } else {
      res = run(*link_, rctx, st, opts);
    }
    {
      std::lock_guard lock(mu_);
      running_ = false;
      cancel_ = CancelFunc();
      updateTx(st.Text);
    }
    idle_.notify_all();
    if (!res && rctx.IsDone() && !As<dbx::Error>(res.error())) {
      res = Fail(Errorf("sqlite: statement interrupted: %w", rctx.Err()));
    }
    stop_timer();
    cancel();
    return res;
  }

 private:
  // With mu_ held.
  void updateTx(std::string_view text) {
    if (!inTx(*link_)) {
      tx_ = TxState();
      return;
    }
    if (tx_.Open) {
      ++tx_.Statements;
      return;
    }
    tx_ = TxState();
    tx_.Open = true;
    tx_.Since = Now();
    std::vector<std::string_view> words = Fields(text);
    std::string first = words.empty() ? "" : ToUpperASCII(words[0]);
    tx_.Statements = (first == "BEGIN" || first == "BEGIN;" || first == "SAVEPOINT") ? 0 : 1;
  }

  keplo::Error exec(const Context& ctx, std::string_view text) {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    if (running_) return keplo::Error::New("sqlite: a statement is running in this session");
    keplo::Error err = Exec(*link_, ctx, text);
    updateTx(text);
    return err;
  }

  const bool read_only_;
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable idle_;
  std::unique_ptr<Link> link_;
  Duration timeout_;
  bool running_ = false;
  bool closed_ = false;
  CancelFunc cancel_;
  TxState tx_;
};

}  // namespace

Result<std::unique_ptr<dbx::Session>> SqliteConn::NewSession(const Context&, const SessionOptions& opts) {
  Result<std::unique_ptr<Link>> link = Link::Open(uri_, cfg_.ReadOnly, cfg_.StartupSQL);
  if (!link) return Fail(link.error());
  Duration timeout = cfg_.StatementTimeout;
  if (opts.NoStatementTimeout) {
    timeout = Duration::zero();
  } else if (opts.StatementTimeout > Duration::zero()) {
    timeout = opts.StatementTimeout;
  }
  return std::unique_ptr<dbx::Session>(new SqliteSession(cfg_.ReadOnly, std::move(*link), timeout));
}

}  // namespace keplo::dbx::sqlite
