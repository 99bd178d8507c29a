// A console session: one server connection of its own, one statement at a
// time, the server's notices on each result, the transaction state followed
// from the server, one reconnect of a connection found broken before a
// statement is sent.
//
// Locks: mu_ guards the session's fields and is not held while a statement
// runs, so Cancel and Close come in meanwhile. The transaction view has its
// own short lock (tx_mu_), so Tx() answers at once even while COMMIT or
// ROLLBACK holds mu_ across a round trip. The running thread owns the server
// connection (shared_ptr): Close only cancels and cuts it, never frees it
// under a running call.
#include <libpq-fe.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "dbx/pg/conn.h"
#include "dbx/pg/session_testing.h"

namespace keplo::dbx::pg {

namespace {

constexpr auto kCancelSettle = std::chrono::milliseconds(100);

bool pgStartsTx(std::string_view text) {
  std::vector<std::string_view> words = Fields(text);
  if (words.empty()) return false;
  std::string first = ToUpperASCII(words[0]);
  return first == "BEGIN" || first == "BEGIN;" || first == "START";
}

class PgSession final : public dbx::Session, public SessionProbe {
 public:
  PgSession(PgConn* owner, ClientSettings base) : owner_(owner), base_(std::move(base)) {}
  ~PgSession() override { (void)Close(); }

  keplo::Error connect(const Context& ctx) {
    NoticeFn sink = [this](Notice n) {
      std::lock_guard lock(notice_mu_);
      notices_.push_back(std::move(n));
    };
    Result<std::unique_ptr<Link>> link = owner_->Dial(ctx, base_, std::move(sink));
    if (!link) return link.error();
    pc_ = std::shared_ptr<Link>(std::move(*link));
    cur_timeout_ms_ = -1;
    return {};
  }

  keplo::Error Cancel(const Context&) override {
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(mu_);
      if (!running_ || !pc_) return {};
      cancel_at_ = std::chrono::steady_clock::now();
      link = pc_;
    }
    return link->Cancel();
  }

  keplo::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (!pc_) return {};
    if (running_) {
      // The running thread owns the call: cancel, then cut the connection so
      // its wait ends; it frees the connection when it returns.
      keplo::Error err = pc_->Cancel();
      pc_->Abort();
      pc_.reset();
      return err;
    }
    pc_.reset();  // PQfinish sends the terminate message
    return {};
  }

  keplo::Error Commit(const Context& ctx) override {
    Result<std::string> tag = exec(ctx, "COMMIT");
    if (!tag) return tag.error();
    if (*tag == "ROLLBACK") {
      Error rec;
      rec.Code = "25P02";
      rec.Message = "The transaction had failed and was rolled back.";
      return ServerError(std::move(rec));
    }
    return {};
  }

  keplo::Error Rollback(const Context& ctx) override {
    Result<std::string> tag = exec(ctx, "ROLLBACK");
    return tag ? keplo::Error() : tag.error();
  }

  TxState Tx() const override {
    std::lock_guard lock(tx_mu_);
    return tx_;
  }

  Result<std::shared_ptr<ResultHandle>> Run(const Context& ctx, const Statement& st, const RunOptions& opts) override {
    std::shared_ptr<Link> link;
    bool with_reset = false;
    {
      std::unique_lock lock(mu_);
      if (closed_) return Fail(ErrClosed);
      if (running_) return Fail(keplo::Error::New("pg: a statement is already running in this session"));
      if (cancel_at_.time_since_epoch().count() != 0) {
        auto settle = cancel_at_ + kCancelSettle;
        if (auto now = std::chrono::steady_clock::now(); now < settle) std::this_thread::sleep_for(settle - now);
      }
      // A connection found broken before anything is sent: with no
      // transaction open it is made anew; with one open the transaction is
      // gone, which the caller learns once, and the next run reconnects.
      if (pc_ && !pc_->Alive()) {
        std::string why(TrimSpace(PQerrorMessage(pc_->raw())));
        pc_.reset();
        if (Tx().Open) {
          setTx(TxState());
          return Fail(Errorf("%w: pg: %s", ErrTxLost, why));
        }
      }
      if (!pc_) {
        if (keplo::Error err = connect(ctx)) return Fail(err);
        setTx(TxState());
        reset_ = true;
      }
      running_ = true;
      link = pc_;
      with_reset = reset_;
      (void)takeNotices();
    }
    Result<std::shared_ptr<ResultHandle>> res = runOnce(ctx, *link, st, opts, with_reset);
    std::lock_guard lock(mu_);
    running_ = false;
    if (closed_) {
      if (res) (void)(*res)->Close();
      return Fail(ErrClosed);
    }
    updateTx(link.get(), st.Text);
    if (!res) return res;  // reset_ stays set for the next success
    reset_ = false;
    return res;
  }

  // SessionProbe
  int TimeoutSets() const override { return timeout_sets_.load(); }
  int BackendPID() const override {
    std::lock_guard lock(mu_);
    return pc_ ? PQbackendPID(pc_->raw()) : 0;
  }
  void SetAbortAfter(Duration d) override {
    std::lock_guard lock(mu_);
    if (pc_) pc_->SetAbortAfter(d);
  }

 private:
  Result<std::shared_ptr<ResultHandle>> runOnce(const Context& ctx, Link& link, const Statement& st,
                                                const RunOptions& opts, bool with_reset) {
    Context rctx = ctx;
    CancelFunc stop;
    if (opts.Timeout > Duration::zero()) {
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.Timeout).count();
      if (ms != cur_timeout_ms_ && link.TxStatus() != PQTRANS_INERROR) {
        if (Result<std::string> r = link.Exec(ctx, "SET statement_timeout = " + std::to_string(ms)); !r) {
          return Fail(r.error());
        }
        ++timeout_sets_;
        cur_timeout_ms_ = ms;
      }
      std::tie(rctx, stop) = WithTimeout(ctx, opts.Timeout + std::chrono::seconds(2));
    }
    TypeNamer types = [this](uint32_t o) { return owner_->TypeName(o); };
    // The first result after a reconnect says so before the server's notices.
    NoticeSource notices = [this, with_reset] {
      std::vector<Notice> out = takeNotices();
      if (with_reset) out.insert(out.begin(), SessionResetNotice());
      return out;
    };
    Result<std::shared_ptr<ResultHandle>> res;
    if (opts.ReadOnlyTx) {
      if (link.TxStatus() != PQTRANS_IDLE) {
        res = Fail(Errorf("%w: a read-only run inside an open transaction", ErrNotSupported));
      } else if (Result<std::string> r = link.Exec(rctx, "BEGIN READ ONLY"); !r) {
        res = Fail(r.error());
      } else {
        res = runStatement(rctx, link, types, notices, st.Text, st.Args, opts);
        rollback(link);
      }
    } else {
      res = runStatement(rctx, link, types, notices, st.Text, st.Args, opts);
    }
    stop();
    return res;
  }

  // With mu_ held.
  Result<std::string> exec(const Context& ctx, std::string_view text) {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosed);
    if (running_) return Fail(keplo::Error::New("pg: a statement is running in this session"));
    if (!pc_ || !pc_->Alive()) {
      pc_.reset();
      setTx(TxState());
      return Fail(keplo::Error::New("pg: the session is disconnected; the server rolled the transaction back"));
    }
    Result<std::string> tag = pc_->Exec(ctx, text);
    updateTx(pc_.get(), text);
    return tag;
  }

  // With mu_ held: the transaction view after a statement on link.
  void updateTx(Link* link, std::string_view text) {
    TxState tx = Tx();
    if (!link || PQstatus(link->raw()) != CONNECTION_OK) {
      if (tx.Open) setTx(TxState());
      return;
    }
    int st = link->TxStatus();
    if (st == PQTRANS_INTRANS || st == PQTRANS_INERROR) {
      if (tx.Open) {
        ++tx.Statements;
      } else {
        tx = TxState();
        tx.Open = true;
        tx.Since = Now();
        tx.Statements = pgStartsTx(text) ? 0 : 1;
      }
      tx.Failed = st == PQTRANS_INERROR;
      setTx(tx);
    } else if (st == PQTRANS_IDLE) {
      if (tx.Open) cur_timeout_ms_ = -1;
      setTx(TxState());
    }
  }

  void setTx(const TxState& tx) {
    std::lock_guard lock(tx_mu_);
    tx_ = tx;
  }

  std::vector<Notice> takeNotices() {
    std::lock_guard lock(notice_mu_);
    std::vector<Notice> out;
    out.swap(notices_);
    return out;
  }

  PgConn* owner_;
  const ClientSettings base_;

  mutable std::mutex mu_;  // guards the fields below but the notices and tx_
  std::shared_ptr<Link> pc_;
  bool running_ = false;
  std::chrono::steady_clock::time_point cancel_at_{};
  int64_t cur_timeout_ms_ = -1;
  bool reset_ = false;
  bool closed_ = false;
  std::atomic<int> timeout_sets_{0};

  mutable std::mutex tx_mu_;  // guards tx_ alone
  TxState tx_;

  std::mutex notice_mu_;  // guards notices_ alone
  std::vector<Notice> notices_;
};

}  // namespace

Result<std::unique_ptr<dbx::Session>> PgConn::NewSession(const Context& ctx, const SessionOptions& opts) {
  ConnConfig cfg = cfg_;
  if (!opts.Database.empty()) cfg.Database = opts.Database;
  std::string schema = opts.Schema.empty() ? cfg_.Schema : opts.Schema;
  std::string label = opts.Label.empty() ? "console" : opts.Label;
  Duration timeout = opts.StatementTimeout > Duration::zero() ? opts.StatementTimeout : cfg_.StatementTimeout;
  Result<ClientSettings> base = connConfig(nullptr, label, schema, timeout, opts.NoStatementTimeout, cfg);
  if (!base) return Fail(base.error());
  auto s = std::make_unique<PgSession>(this, std::move(*base));
  if (keplo::Error err = s->connect(ctx)) return Fail(err);
  return std::unique_ptr<dbx::Session>(std::move(s));
}

}  // namespace keplo::dbx::pg
