#include "core/databases/runtime.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/random.h"
#include "core/contract/errors.h"
#include "core/databases/open.h"
#include "core/databases/service.h"
#include "core/pageerr/errors.h"

namespace keplo::core::databases {

namespace {

using ojson = nlohmann::ordered_json;

// The open and a new session run under the connect time-out plus this.
constexpr Duration kOpenGrace = std::chrono::seconds(10);

// The engine a MySQL-family server's product belongs to; empty when the
// product is not known.
std::string engineOfProduct(std::string_view product) {
  if (product == "MySQL" || product == "Percona Server" || product == "TiDB") return "mysql";
  if (product == "MariaDB") return "mariadb";
  return "";
}

// The failure's code, then its server code when it has one.
std::string failureCodes(const DbTestResult& r) {
  return r.serverCode.empty() ? r.errorCode : r.errorCode + " " + r.serverCode;
}

}  // namespace

std::string encodeDbTxView(const DbTxView& v) {
  return ojson{{"open", v.open},
               {"failed", v.failed},
               {"statements", v.statements},
               {"since", v.since},
               {"idleSince", v.idleSince}}
      .dump();
}

Runtime::Runtime(Service& svc, RuntimeDeps deps) : svc_(svc), deps_(std::move(deps)) {}

Runtime::~Runtime() {
  // Whatever is still open goes with the hub: sessions first, then the
  // connections.
  std::map<std::string, std::shared_ptr<DbConsoleRT>, std::less<>> consoles;
  std::map<std::string, std::shared_ptr<DbLive>, std::less<>> conns;
  {
    std::lock_guard lk(mu_);
    consoles.swap(consoles_);
    conns.swap(conns_);
  }
  for (auto& [id, c] : consoles) {
    if (c->sess) (void)c->sess->Close();
  }
  for (auto& [id, live] : conns) {
    std::lock_guard open(live->openMu);
    if (live->conn) (void)live->conn->Close();
    live->conn.reset();
  }
}

void Runtime::logf(std::string line) const {
  if (deps_.log) deps_.log(line);
}

Result<std::shared_ptr<dbx::Engine>> Runtime::dbEngine(std::string_view kind) const {
  if (deps_.options) {
    auto it = deps_.options->Engines.find(kind);
    if (it != deps_.options->Engines.end() && it->second) return it->second;
  }
  dbx::Registry& reg = deps_.registry ? *deps_.registry : dbx::DefaultRegistry();
  return reg.Get(kind);
}

Result<Runtime::LiveOnce> Runtime::dbLiveOnce(const Context& ctx, std::string_view id) {
  Result<store::DbConnection> row = svc_.getDbConnection(ctx, id);
  if (!row) return Fail(row.error());

  std::shared_ptr<DbLive> live;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) {
      it = conns_.emplace(std::string(id), std::make_shared<DbLive>(std::string(id), row->Engine)).first;
    }
    live = it->second;
    live->lastUse = Now();
  }

  std::unique_lock open(live->openMu);
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second != live) return LiveOnce{nullptr, true};
  }
  if (live->conn) return LiveOnce{live, false};

  DbConfig c = parseDbConfig(row->ConfigJSON);
  auto [password, known] = svc_.dbPassword(id, c);
  if (row->Engine != "sqlite" && c.credentialSource == "ask" && !known) {
    return Fail(apiError(contract::code::kUnavailable,
                         "enter the password of this connection first: it asks for it every time"));
  }
  Result<std::shared_ptr<dbx::Engine>> engine = dbEngine(row->Engine);
  if (!engine) {
    return Fail(apiError(contract::code::kLaterVersion, "this database engine is supported in a later version"));
  }
  dbx::ConnConfig cfg = svc_.dbConnConfig(ctx, *row);
  auto [octx, cancel] = WithTimeout(ctx, cfg.ConnectTimeout + kOpenGrace);
  SteadyTime start = std::chrono::steady_clock::now();
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  std::shared_ptr<DbSecretSource> secrets =
      svc_.dbSecrets(std::move(password), svc_.dbSSHSecret(id), row->ApprovedCode, c);
  Service::Opened opened = svc_.dbOpen(octx, **engine, cfg, c, *secrets);
  if (opened.err || !opened.conn) {
    Error err = opened.err ? opened.err : dbx::ErrClosed;
    DbTestResult failure = dbFailure(octx, opened.tunnel.dial, err, cfg);
    (void)opened.tunnel.Close();
    cancel();
    logf(Sprintf("databases: connect %s failed (%s) in %dms", id, failureCodes(failure), elapsedMs()));
    return Fail(apiError(contract::code::kUnavailable, failure.message, err));
  }
  logf(Sprintf("databases: connected %s in %dms", id, elapsedMs()));
  std::shared_ptr<dbx::Conn> conn = std::move(opened.conn);
  if (dbMySQLLike(row->Engine)) checkEngine(octx, *conn, *row, row->Engine);
  cancel();

  live->secrets = std::move(secrets);
  live->conn = conn;
  live->cfg = cfg;
  live->dial = opened.tunnel.dial;
  live->fingerprint = deps_.fingerprint ? deps_.fingerprint(*row) : "";
  Duration idle{0};
  if (deps_.options && deps_.options->IdleAfter > Duration::zero()) {
    idle = deps_.options->IdleAfter;
  } else if (c.timeouts.idleSec >= 1) {
    idle = std::chrono::seconds(c.timeouts.idleSec);
  } else {
    int64_t min = deps_.settings ? deps_.settings(ctx).idleDisconnectMin : 0;
    idle = std::chrono::minutes(min > 0 ? min : 15);
  }
  {
    std::lock_guard lk(mu_);
    live->idle = idle;
  }
  live->queue = std::make_shared<DbQueue>(conn->Pool().Size());
  if (deps_.emit) {
    deps_.emit("db:link", ojson{{"connectionId", id}, {"connected", true}, {"reason", "connect"}}.dump());
  }
  return LiveOnce{live, false};
}

Result<std::shared_ptr<DbLive>> Runtime::getLive(const Context& ctx, std::string_view id) {
  for (;;) {
    Result<LiveOnce> once = dbLiveOnce(ctx, id);
    if (!once) return Fail(once.error());
    if (!once->retry) return once->live;
  }
}

void Runtime::checkEngine(const Context& ctx, dbx::Conn& conn, const store::DbConnection& row,
                          const std::string& opened_as) {
  Result<dbx::ServerInfo> info = conn.Ping(ctx);
  if (!info) return;
  std::string engine = engineOfProduct(info->Product);
  if (engine.empty() || engine == opened_as) return;
  Result<store::DbConnection> fresh = svc_.getDbConnection(ctx, row.ID);
  if (!fresh || fresh->Engine != opened_as) return;
  fresh->Engine = engine;
  Error err = deps_.putConnection ? deps_.putConnection(ctx, *fresh) : Error(dbx::ErrNotSupported);
  logf(Sprintf("databases: engine of %s corrected=%t", row.ID, !err));
  if (err) return;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(row.ID);
    if (it != conns_.end()) it->second->engine = engine;
  }
  svc_.emitDbConnections(ctx);
  if (deps_.emit) {
    deps_.emit("db:notice",
               ojson{{"connectionId", row.ID},
                     {"text", dbEngineNotice(fresh->Name, info->Product, info->Version, engine)}}
                   .dump());
  }
}

Error Runtime::dbPoolRun(const Context& ctx, DbLive& live, int prio, const std::function<Error(dbx::Conn&)>& fn) {
  std::shared_ptr<dbx::Conn> conn;
  std::shared_ptr<DbQueue> queue;
  {
    std::lock_guard open(live.openMu);
    conn = live.conn;
    queue = live.queue;
  }
  if (!conn || !queue) return dbx::ErrClosed;
  if (Error err = queue->acquire(ctx, prio)) return err;
  struct Slot {
    DbQueue& q;
    ~Slot() { q.release(); }
  } slot{*queue};
  {
    std::lock_guard lk(mu_);
    (prio == dbPrioAgent ? live.agentUse : live.lastUse) = Now();
  }
  return fn(*conn);
}

std::function<void()> Runtime::dbHold(const std::shared_ptr<DbLive>& live) {
  {
    std::lock_guard lk(mu_);
    ++live->busy;
  }
  auto done = std::make_shared<std::once_flag>();
  return [this, live, done] {
    std::call_once(*done, [&] {
      std::lock_guard lk(mu_);
      --live->busy;
      live->lastUse = Now();
    });
  };
}

std::shared_ptr<DbConsoleRT> Runtime::dbConsoleRT(std::string_view console_id, std::string_view conn_id) {
  std::lock_guard lk(mu_);
  auto it = consoles_.find(console_id);
  if (it != consoles_.end()) return it->second;
  auto rec = std::make_shared<DbConsoleRT>();
  rec->id = std::string(console_id);
  rec->connID = std::string(conn_id);
  rec->lastActivity = Now();
  consoles_.emplace(rec->id, rec);
  return rec;
}

Result<Runtime::SessionOnce> Runtime::dbSession(const Context& ctx, const std::shared_ptr<DbConsoleRT>& console,
                                                std::string_view database, std::string_view schema) {
  bool reset = false;
  {
    std::lock_guard lk(mu_);
    if (console->sess) return SessionOnce{console->sess, false};
    reset = console->reset;
  }
  Result<std::shared_ptr<DbLive>> live = getLive(ctx, console->connID);
  if (!live) return Fail(live.error());
  std::shared_ptr<dbx::Conn> conn;
  std::shared_ptr<dbx::SecretSource> secrets;
  dbx::ConnConfig cfg;
  dbx::DialFunc dial;
  {
    std::lock_guard open((*live)->openMu);
    conn = (*live)->conn;
    secrets = (*live)->secrets;
    cfg = (*live)->cfg;
    dial = (*live)->dial;
  }
  if (!conn) return Fail(apiError(contract::code::kUnavailable, "the connection closed; run again"));
  dbx::SessionOptions so;
  so.Database = std::string(database);
  so.Schema = std::string(schema);
  if (cfg.StatementTimeout > Duration::zero()) {
    so.StatementTimeout = cfg.StatementTimeout;
  } else {
    int64_t sec = deps_.settings ? deps_.settings(ctx).statementTimeoutSec : 0;
    so.StatementTimeout = std::chrono::seconds(sec > 0 ? sec : 60);
  }
  so.Label = "console";
  auto [sctx, cancel] = WithTimeout(ctx, cfg.ConnectTimeout + kOpenGrace);
  Result<std::unique_ptr<dbx::Session>> sess = conn->NewSession(sctx, so);
  if (!sess) {
    DbTestResult failure = dbFailure(sctx, dial, sess.error(), cfg);
    logf(Sprintf("databases: session %s failed (%s)", console->id, failure.errorCode));
    return Fail(apiError(contract::code::kUnavailable, failure.message, sess.error()));
  }
  std::shared_ptr<dbx::Session> shared = std::move(*sess);
  std::unique_lock lk(mu_);
  if (console->sess) {
    // Another run of the same console opened one meanwhile: keep that one.
    std::shared_ptr<dbx::Session> kept = console->sess;
    lk.unlock();
    (void)shared->Close();
    return SessionOnce{kept, false};
  }
  console->sess = shared;
  console->secrets = std::move(secrets);
  console->reset = false;
  (*live)->lastUse = Now();
  return SessionOnce{shared, reset};
}

DbTxView dbTx(const dbx::Session* sess, Time last_activity) {
  if (!sess) return {};
  dbx::TxState tx = sess->Tx();
  if (!tx.Open) return {};
  return DbTxView{true, tx.Failed, tx.Statements, formatRFC(tx.Since), formatRFC(last_activity)};
}

void Runtime::emitDbConsole(const std::shared_ptr<DbConsoleRT>& console, std::string_view notice) {
  std::shared_ptr<dbx::Session> sess;
  Time last;
  {
    std::lock_guard lk(mu_);
    sess = console->sess;
    last = console->lastActivity;
  }
  if (!deps_.emit) return;
  DbTxView tx = dbTx(sess.get(), last);
  ojson payload{{"consoleId", console->id},
                {"tx", ojson::parse(encodeDbTxView(tx))},
                {"notice", std::string(notice)}};
  deps_.emit("db:console", payload.dump());
}

bool Runtime::dbCloseSession(const std::shared_ptr<DbConsoleRT>& console, bool force) {
  std::shared_ptr<dbx::SecretSource> secrets;  // released after the session
  std::shared_ptr<dbx::Session> sess;
  {
    std::lock_guard lk(mu_);
    if (!console->sess) return false;
    bool idle = !console->run && !console->busy && !console->sess->Tx().Open;
    if (!idle && !force) return false;
    sess = std::move(console->sess);
    console->sess.reset();
    secrets = std::move(console->secrets);
    console->reset = true;
  }
  (void)sess->Close();
  return true;
}

void Runtime::dbForget(std::string_view id, bool force) {
  std::shared_ptr<DbLive> live;
  std::vector<std::shared_ptr<DbConsoleRT>> consoles;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it != conns_.end()) {
      live = it->second;
      conns_.erase(it);
    }
    for (auto& [cid, c] : consoles_) {
      if (c->connID == id) consoles.push_back(c);
    }
  }
  for (auto& c : consoles) (void)dbCloseSession(c, force);
  if (!live) return;
  // The agents' own connection on this record closes here once agent
  // access exists; nothing else holds one yet.
  std::shared_ptr<dbx::Conn> conn;
  {
    std::lock_guard open(live->openMu);
    conn = std::move(live->conn);
    live->conn.reset();
  }
  if (conn) (void)conn->Close();
}

std::shared_ptr<DbLive> Runtime::peekLive(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

void Runtime::putRun(std::string run_id, std::shared_ptr<DbRunRecord> run) {
  std::lock_guard lk(mu_);
  runs_[std::move(run_id)] = std::move(run);
}
void Runtime::dropRun(std::string_view run_id) {
  std::lock_guard lk(mu_);
  if (auto it = runs_.find(run_id); it != runs_.end()) runs_.erase(it);
}
void Runtime::putJob(std::string job_id, std::shared_ptr<DbJobRecord> job) {
  std::lock_guard lk(mu_);
  jobs_[std::move(job_id)] = std::move(job);
}
void Runtime::dropJob(std::string_view job_id) {
  std::lock_guard lk(mu_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) jobs_.erase(it);
}
void Runtime::putMongoOp(std::string op_id, DbMongoOp op) {
  std::lock_guard lk(mu_);
  mongoOps_[std::move(op_id)] = std::move(op);
}
void Runtime::dropMongoOp(std::string_view op_id) {
  std::lock_guard lk(mu_);
  if (auto it = mongoOps_.find(op_id); it != mongoOps_.end()) mongoOps_.erase(it);
}

std::string dbErrCode(const Error& err) {
  if (!err) return "ok";
  if (const dbx::Error* server = As<dbx::Error>(err)) return server->Code;
  if (Is(err, ErrCanceled)) return "cancelled";
  if (Is(err, ErrDeadlineExceeded)) return "timeout";
  if (Is(err, dbx::ErrClosed)) return "closed";
  if (Is(err, dbx::ErrNotSupported)) return "unsupported";
  return "error";
}

std::string newDbID() {
  Result<std::string> raw = RandomBytes(16);
  if (!raw) {
    // No random source at all: the program cannot make safe ids.
    std::abort();
  }
  return HexEncode(*raw);
}

}  // namespace keplo::core::databases
