#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "dbx/sqlite/internal.h"
#include "dbx/sqlite/sqlite.h"

namespace keplo::dbx::sqlite {

namespace {

class SqliteEngine final : public Engine {
 public:
  Caps Capabilities() const override { return CapsOf(kSQLite); }
  EngineKind Kind() const override { return std::string(kSQLite); }

  // There is no server, password or tunnel: secrets and dial are not used.
  Result<std::unique_ptr<Conn>> Open(const Context& ctx, const ConnConfig& cfg, SecretSource&,
                                     const DialFunc&) override {
    if (keplo::Error err = CheckStartup(sqlscan::Dialect::SQLite, cfg)) return Fail(err);
    Result<std::string> uri = dsn(cfg);
    if (!uri) return Fail(uri.error());
    auto handle = std::make_shared<Handle>(*uri, cfg.ReadOnly, cfg.StartupSQL, 4);
    {
      // A first connection, so that a bad file or start-up item fails the open.
      Result<Handle::Lease> lease = handle->Acquire(ctx);
      if (!lease) {
        handle->Close();
        return Fail(lease.error());
      }
    }
    return std::unique_ptr<Conn>(new SqliteConn(cfg, *uri, std::move(handle)));
  }
};

}  // namespace

std::shared_ptr<Engine> NewEngine() { return std::make_shared<SqliteEngine>(); }

SqliteConn::~SqliteConn() { handle_->Close(); }

keplo::Error SqliteConn::Close() {
  handle_->Close();
  return {};
}

Result<ServerInfo> SqliteConn::Ping(const Context& ctx) {
  ServerInfo info;
  info.Product = "SQLite";
  info.CanWrite = "unknown";
  auto t0 = std::chrono::steady_clock::now();
  Result<Handle::Lease> lease = handle_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  std::string version;
  Result<bool> r = Step(**lease, ctx, "SELECT sqlite_version()", {}, nullptr, [&](sqlite3_stmt* st) -> Result<bool> {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    version = p ? p : "";
    return false;
  });
  if (!r) return Fail(r.error());
  info.Version = version;
  info.Latency = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0);
  // Whether the file itself can be written, whatever the connection's mode:
  // opened for writing without creating, truncating or blocking, closed at once.
  int fd = ::open(cfg_.File.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    info.CanWrite = "yes";
  } else if (errno == EACCES || errno == EPERM || errno == EROFS) {
    info.CanWrite = "no";
  }
  return info;
}

Result<std::shared_ptr<ResultHandle>> SqliteConn::Run(const Context& ctx, const Statement& st,
                                                      const RunOptions& opts) {
  Context rctx = ctx;
  CancelFunc stop;
  if (opts.Timeout > Duration::zero()) std::tie(rctx, stop) = WithTimeout(ctx, opts.Timeout);
  Result<std::shared_ptr<ResultHandle>> res;
  {
    Result<Handle::Lease> lease = handle_->Acquire(rctx);
    if (!lease) {
      stop();
      return Fail(lease.error());
    }
    if (opts.ReadOnlyTx) {
      res = runReadOnly(**lease, cfg_.ReadOnly, rctx, st, opts);
    } else {
      res = run(**lease, rctx, st, opts);
      // No transaction goes back to the pool.
      if (inTx(**lease)) (void)Exec(**lease, Context(), "ROLLBACK");
    }
  }
  stop();
  return res;
}

}  // namespace keplo::dbx::sqlite
