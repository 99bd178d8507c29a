// The live connection runtime: at most one open connection per saved
// connection (DbLive), opened on first need under its own open lock and
// shared by everything the user and the agents do on it; pooled runs that
// take a slot of the connection's queue by priority; holds that keep a
// connection from being closed for idleness; the console records with
// their server sessions and transaction state; and forgetting a connection
// when its settings change or it is deleted.
//
// Locks: the runtime lock (mu_) guards the maps and the fields marked
// "runtime lock"; a record's open lock guards its connection. The open lock
// may be held while the runtime lock is taken, never the reverse. Neither is
// held across a server call made for someone else, an event or a log line
// (the open itself runs under its record's open lock: that is what
// serialises it). Tx() of a session is asked under the runtime lock: every
// session answers it from a short lock of its own.
//
// Records are shared: a caller may still hold a record that was removed;
// its connection is then empty and the caller gets "dbx: closed" or
// "retry".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "core/contract/settings.h"
#include "core/databases/credcmd.h"
#include "core/databases/record.h"
#include "core/databases/options.h"
#include "core/databases/queue.h"
#include "dbx/dbx.h"
#include "store/databases.h"

namespace keplo::core::databases {

class Service;

// A console run in progress; the consoles feature fills it, the runtime
// only asks whether a console has one.
class DbRunRecord {
 public:
  virtual ~DbRunRecord() = default;
};

// A fetch-all or export job of the consoles.
class DbJobRecord {
 public:
  virtual ~DbJobRecord() = default;
  virtual std::string connID() const = 0;
  // Ends the job's context and cancels its statement on its session.
  virtual void cancel() = 0;
};

// A running MongoDB operation that can be cancelled.
struct DbMongoOp {
  std::string connID;
  std::string comment;
  std::function<void()> cancel;
};

// One live connection.
struct DbLive {
  DbLive(std::string id_, std::string engine_) : id(std::move(id_)), engine(std::move(engine_)) {}

  const std::string id;
  // Runtime lock.
  std::string engine;  // the engine check may correct it
  Duration idle{0};    // 0 until opened
  Time lastUse;
  Time agentUse;
  int busy = 0;  // outstanding holds
  // Open lock: serialises opening; guards the fields below.
  std::mutex openMu;
  // The secret source the engine asks at each new server connection; it
  // outlives the connection and every session made from it.
  std::shared_ptr<dbx::SecretSource> secrets;
  std::shared_ptr<dbx::Conn> conn;  // empty while not open and after a close
  std::shared_ptr<DbQueue> queue;
  dbx::DialFunc dial;
  dbx::ConnConfig cfg;
  std::string fingerprint;  // agent access: the shared settings at open time
};

// The runtime record of one console; every field under the runtime lock.
struct DbConsoleRT {
  std::string id;
  std::string connID;
  std::shared_ptr<dbx::Session> sess;
  std::shared_ptr<dbx::SecretSource> secrets;  // kept as long as sess
  std::shared_ptr<DbRunRecord> run;
  Time lastActivity;
  bool warned = false;
  bool reset = false;  // the runtime closed the session; the next one says so once
  bool busy = false;   // a commit or rollback is in progress
};

// The page's view of a console's transaction.
struct DbTxView {
  bool open = false;
  bool failed = false;
  int64_t statements = 0;
  std::string since;
  std::string idleSince;
  friend bool operator==(const DbTxView&, const DbTxView&) = default;
};
std::string encodeDbTxView(const DbTxView& v);

// What the runtime needs of the hub besides the saved-connection service.
struct RuntimeDeps {
  std::shared_ptr<const DatabaseOptions> options;  // may be null
  // The settings' databases section (normalised).
  std::function<contract::DbSettings(const Context&)> settings;
  // Writes a saved connection row back (the engine correction).
  std::function<Error(const Context&, const store::DbConnection&)> putConnection;
  // The agent-access fingerprint of a row (empty until agent access exists).
  std::function<std::string(const store::DbConnection&)> fingerprint;
  LogFunc log;
  std::function<void(std::string_view name, std::string json)> emit;
  dbx::Registry* registry = nullptr;  // null: the program's registry
};

class Runtime {
 public:
  Runtime(Service& svc, RuntimeDeps deps);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The open live connection of id, opened when needed. retry: the record
  // was replaced while this caller waited; call again.
  struct LiveOnce {
    std::shared_ptr<DbLive> live;
    bool retry = false;
  };
  Result<LiveOnce> dbLiveOnce(const Context& ctx, std::string_view id);
  // dbLiveOnce until it no longer answers retry.
  Result<std::shared_ptr<DbLive>> getLive(const Context& ctx, std::string_view id);

  // The engine of a kind: the hub option's first, then the registry's.
  Result<std::shared_ptr<dbx::Engine>> dbEngine(std::string_view kind) const;

  // Runs fn with the open connection while holding one slot of its queue.
  Error dbPoolRun(const Context& ctx, DbLive& live, int prio, const std::function<Error(dbx::Conn&)>& fn);
  // Keeps the connection from an idle close until the returned function
  // runs (once).
  std::function<void()> dbHold(const std::shared_ptr<DbLive>& live);

  std::shared_ptr<DbConsoleRT> dbConsoleRT(std::string_view console_id, std::string_view conn_id);
  struct SessionOnce {
    std::shared_ptr<dbx::Session> sess;
    bool reset = false;  // the console's earlier session was closed by the runtime
  };
  Result<SessionOnce> dbSession(const Context& ctx, const std::shared_ptr<DbConsoleRT>& console,
                                std::string_view database, std::string_view schema);
  // Sends "db:console" with the console's transaction state and notice.
  void emitDbConsole(const std::shared_ptr<DbConsoleRT>& console, std::string_view notice);
  // Closes the console's session when nothing runs in it and no transaction
  // is open, or always when forced; answers whether it closed one.
  bool dbCloseSession(const std::shared_ptr<DbConsoleRT>& console, bool force);
  // Forgets the live connection of id: removed first, its consoles' sessions
  // closed (busy ones kept unless forced), then its connection closed.
  void dbForget(std::string_view id, bool force);

  // The page's connection test of an input: every outcome is a result (a
  // refused input, a missing password or SQLite file, an engine of a later
  // version, a classified failure, or the server's facts). The test opens
  // its own connection, never the live one, and closes it.
  DbTestResult testDbConnection(const Context& ctx, DbConnectionInput raw);

  // The live record of id as it stands, without opening (null when none).
  std::shared_ptr<DbLive> peekLive(std::string_view id) const;

  // The maps the consoles fill (runs, jobs, MongoDB operations).
  void putRun(std::string run_id, std::shared_ptr<DbRunRecord> run);
  void dropRun(std::string_view run_id);
  void putJob(std::string job_id, std::shared_ptr<DbJobRecord> job);
  void dropJob(std::string_view job_id);
  void putMongoOp(std::string op_id, DbMongoOp op);
  void dropMongoOp(std::string_view op_id);

 private:
  DbTestResult dbTestRun(const Context& ctx, bool password_at_hand, const DbConnectionInput& in, const DbConfig& c,
                         dbx::SecretSource& secrets);
  void checkEngine(const Context& ctx, dbx::Conn& conn, const store::DbConnection& row, const std::string& opened_as);
  void logf(std::string line) const;

  Service& svc_;
  RuntimeDeps deps_;
  mutable std::mutex mu_;  // the runtime lock
  std::map<std::string, std::shared_ptr<DbLive>, std::less<>> conns_;
  std::map<std::string, std::shared_ptr<DbConsoleRT>, std::less<>> consoles_;
  std::map<std::string, std::shared_ptr<DbRunRecord>, std::less<>> runs_;
  std::map<std::string, std::shared_ptr<DbJobRecord>, std::less<>> jobs_;
  std::map<std::string, DbMongoOp, std::less<>> mongoOps_;
};

// The test result as the page reads it.
std::string encodeDbTestResult(const DbTestResult& r);

// The transaction view of a session (none: the empty view).
DbTxView dbTx(const dbx::Session* sess, Time last_activity);

// The short code a database failure is logged and reported under.
std::string dbErrCode(const Error& err);

// 16 random bytes as 32 lower-case hex digits.
std::string newDbID();

}  // namespace keplo::core::databases
