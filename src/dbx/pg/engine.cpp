// The engine, Open, the metadata pool, Ping and pooled runs.
#include <libpq-fe.h>

#include <chrono>

#include "dbx/pg/conn.h"
#include "dbx/pg/pg.h"

namespace keplo::dbx::pg {

namespace {

// Whether the signed-in user can write anything in the current database.
constexpr const char* kCanWriteSQL =
    "SELECT coalesce((SELECT rolsuper FROM pg_roles WHERE rolname = current_user), false)\n"
    "  OR has_database_privilege(current_database(), 'CREATE')\n"
    "  OR EXISTS (SELECT 1 FROM pg_namespace n\n"
    "             WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_%'\n"
    "               AND has_schema_privilege(n.oid, 'CREATE'))\n"
    "  OR EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "             WHERE c.relkind IN ('r', 'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema')\n"
    "               AND n.nspname NOT LIKE 'pg\\_%' AND has_table_privilege(c.oid, 'INSERT, UPDATE, DELETE, "
    "TRUNCATE'))";

class PgEngine final : public Engine {
 public:
  Caps Capabilities() const override { return CapsOf(kPostgres); }
  EngineKind Kind() const override { return std::string(kPostgres); }

  Result<std::unique_ptr<Conn>> Open(const Context& ctx, const ConnConfig& cfg, SecretSource& secrets,
                                     const DialFunc& dial) override {
    if (keplo::Error err = CheckStartup(sqlscan::Dialect::Postgres, cfg)) return Fail(err);
    Result<ClientSettings> settings = connConfig(dial, "metadata", "", cfg.StatementTimeout, false, cfg);
    if (!settings) return Fail(settings.error());
    auto conn = std::make_unique<PgConn>(cfg, &secrets, std::move(*settings));
    // One ping, so that a bad address, password or start-up item fails the
    // open and nothing stays open.
    if (Result<ServerInfo> info = conn->Ping(ctx); !info) {
      (void)conn->Close();
      return Fail(info.error());
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }
};

}  // namespace

std::shared_ptr<Engine> NewEngine() { return std::make_shared<PgEngine>(); }

PgConn::~PgConn() { (void)Close(); }

keplo::Error PgConn::Close() {
  std::deque<std::unique_ptr<Link>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  freed_.notify_all();
  return {};  // the links close as they go
}

PgConn::Lease::~Lease() {
  if (link_) owner_->release(std::move(link_));
}

void PgConn::release(std::unique_ptr<Link> link) {
  std::unique_ptr<Link> drop;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && link->Idle()) {
      idle_.push_back(std::move(link));
    } else {
      --open_;
      drop = std::move(link);
    }
  }
  freed_.notify_one();
}

Result<std::unique_ptr<Link>> PgConn::Dial(const Context& ctx, const ClientSettings& settings, NoticeFn notices) {
  std::string password;
  if (secrets_) {
    Result<std::string> pw = secrets_->Secret(ctx, "password");
    if (!pw) return Fail(pw.error());
    password = std::move(*pw);
  }
  return Link::Connect(ctx, settings, password, std::move(notices));
}

Result<PgConn::Lease> PgConn::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ErrClosed);
    while (!idle_.empty()) {
      std::unique_ptr<Link> link = std::move(idle_.front());
      idle_.pop_front();
      if (link->Alive()) return Lease(this, std::move(link));
      --open_;  // broken while idle: closed as it goes
      lock.unlock();
      link.reset();
      lock.lock();
    }
    if (open_ < kPoolSize) {
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<Link>> link = Dial(ctx, settings_, nullptr);
      if (!link) {
        lock.lock();
        --open_;
        freed_.notify_one();
        return Fail(link.error());
      }
      return Lease(this, std::move(*link));
    }
    if (ctx.IsDone()) return Fail(ctx.Err());
    int wait = ctx.PollTimeout(50);
    freed_.wait_for(lock, std::chrono::milliseconds(wait < 0 ? 50 : wait));
  }
}

std::string PgConn::TypeName(uint32_t oid) {
  if (std::string_view b = builtinTypeName(oid); !b.empty()) return std::string(b);
  {
    std::shared_lock lock(types_mu_);
    if (auto it = types_.find(oid); it != types_.end()) return it->second;
  }
  std::string name = "oid:" + std::to_string(oid);
  auto [ctx, stop] = WithTimeout(Context(), std::chrono::seconds(2));
  if (Result<Lease> lease = Acquire(ctx)) {
    RunOptions opts;
    Result<std::shared_ptr<ResultHandle>> res = runStatement(
        ctx, **lease, [](uint32_t o) { return "oid:" + std::to_string(o); }, nullptr,
        "SELECT format_type($1::oid, NULL)", {Value(static_cast<int64_t>(oid))}, opts);
    if (res) {
      Result<dbx::Page> page = (*res)->Page(0, 1, {});
      if (page && !page->Data.empty() && !page->Data[0].empty()) {
        if (const std::string* s = std::get_if<std::string>(&page->Data[0][0]); s && !s->empty()) name = *s;
      }
      (void)(*res)->Close();
    }
  }
  stop();
  std::unique_lock lock(types_mu_);
  types_[oid] = name;
  return name;
}

Result<ServerInfo> PgConn::Ping(const Context& ctx) {
  Result<Lease> lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  PGconn* raw = (*lease)->raw();
  ServerInfo info;
  info.Product = "PostgreSQL";
  info.CanWrite = "unknown";
  if (const char* crdb = PQparameterStatus(raw, "crdb_version"); crdb && *crdb) info.Product = "CockroachDB";
  if (const char* v = PQparameterStatus(raw, "server_version")) info.Version = v;

  auto t0 = std::chrono::steady_clock::now();
  Result<std::shared_ptr<ResultHandle>> who =
      runStatement(ctx, **lease, [this](uint32_t o) { return TypeName(o); }, nullptr, "SELECT current_user", {}, {});
  if (!who) return Fail(who.error());
  info.Latency = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0);
  if (Result<dbx::Page> page = (*who)->Page(0, 1, {}); page && !page->Data.empty() && !page->Data[0].empty()) {
    if (const std::string* s = std::get_if<std::string>(&page->Data[0][0])) info.User = *s;
  }
  (void)(*who)->Close();

  if (PQsslInUse(raw)) {
    info.TLS.Enabled = true;
    std::string proto = PQsslAttribute(raw, "protocol") ? PQsslAttribute(raw, "protocol") : "";
    if (proto.starts_with("TLSv")) proto = "TLS " + proto.substr(4);
    info.TLS.Protocol = proto;
    info.TLS.Verified = settings_.Verified;
  }

  // The write right; a failure leaves "unknown" and is no error.
  Result<std::shared_ptr<ResultHandle>> can =
      runStatement(ctx, **lease, [](uint32_t o) { return std::string(builtinTypeName(o)); }, nullptr, kCanWriteSQL,
                   {}, {});
  if (can) {
    if (Result<dbx::Page> page = (*can)->Page(0, 1, {}); page && !page->Data.empty() && !page->Data[0].empty()) {
      if (const bool* b = std::get_if<bool>(&page->Data[0][0])) info.CanWrite = *b ? "yes" : "no";
    }
    (void)(*can)->Close();
  }
  return info;
}

Result<std::shared_ptr<ResultHandle>> PgConn::Run(const Context& ctx, const Statement& st, const RunOptions& opts) {
  Context rctx = ctx;
  CancelFunc stop;
  if (opts.Timeout > Duration::zero()) std::tie(rctx, stop) = WithTimeout(ctx, opts.Timeout);
  Result<std::shared_ptr<ResultHandle>> res;
  {
    Result<Lease> lease = Acquire(rctx);
    if (!lease) {
      stop();
      return Fail(lease.error());
    }
    TypeNamer types = [this](uint32_t o) { return TypeName(o); };
    if (opts.ReadOnlyTx) {
      if (Result<std::string> r = (*lease)->Exec(rctx, "BEGIN READ ONLY"); !r) {
        stop();
        return Fail(r.error());
      }
      if (opts.Timeout > Duration::zero()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.Timeout).count();
        if (Result<std::string> r = (*lease)->Exec(rctx, "SET LOCAL statement_timeout = " + std::to_string(ms)); !r) {
          rollback(**lease);
          stop();
          return Fail(r.error());
        }
      }
      res = runStatement(rctx, **lease, types, nullptr, st.Text, st.Args, opts);
      rollback(**lease);
    } else {
      // A statement that leaves a transaction open gets its connection
      // closed on release instead of reused.
      res = runStatement(rctx, **lease, types, nullptr, st.Text, st.Args, opts);
    }
  }
  stop();
  return res;
}

Result<MetaNode> PgConn::Introspect(const Context&, const IntrospectRequest&) {
  return Fail(Errorf("%w: pg: the schema tree is not available yet", ErrNotSupported));
}

}  // namespace keplo::dbx::pg
