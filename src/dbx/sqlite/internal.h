// Shared parts of the SQLite adapter: one SQLite connection with its
// interruption (Link), a small pool of them (Handle), the statement stepper,
// the error mapping, the one-statement test and the value conversions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dbx/dbx.h"

struct sqlite3;
struct sqlite3_stmt;

namespace keplo::dbx::sqlite {

// Busy time-out of every connection.
inline constexpr int kBusyTimeoutMs = 5000;
// Length limit of one string, BLOB or row on an agent connection.
inline constexpr int kAgentMaxLength = 1024 * 1024;

// One open SQLite connection. Statements run under Arm(ctx): when ctx ends,
// the running statement is interrupted (sqlite3_interrupt plus the progress
// handler), but only while armed, so a late end cannot reach the next
// statement on the connection.
class Link {
 public:
  // Opens the file by uri (never creating it), applies the connection's
  // settings, then the start-up statements (each exactly one statement) and,
  // for a read-only connection, query_only once more.
  static Result<std::unique_ptr<Link>> Open(const std::string& uri, bool read_only,
                                            const std::vector<std::string>& startup);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  sqlite3* db() const { return db_; }

  class Armed {
   public:
    Armed(Link& link, const Context& ctx);
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    Link& link_;
    CancelRegistration reg_;
  };

 private:
  explicit Link(sqlite3* db);
  static int progress(void* self);

  sqlite3* db_;
  std::mutex mu_;  // guards active_ against the context's callback
  bool active_ = false;
  std::atomic<bool> stop_{false};
};

// At most `max` Links to one URI, made on demand and reused.
class Handle {
 public:
  Handle(std::string uri, bool read_only, std::vector<std::string> startup, int max);
  ~Handle();

  class Lease {
   public:
    Lease(Handle* h, std::unique_ptr<Link> link) : h_(h), link_(std::move(link)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Link& operator*() const { return *link_; }
    Link* operator->() const { return link_.get(); }

   private:
    Handle* h_;
    std::unique_ptr<Link> link_;
  };

  // A free Link, a new one below the maximum, or a wait for one until ctx
  // ends. ErrClosed after Close.
  Result<Lease> Acquire(const Context& ctx);
  // Closes the idle Links; leased ones close when they come back.
  void Close();

 private:
  void release(std::unique_ptr<Link> link);

  const std::string uri_;
  const bool read_only_;
  const std::vector<std::string> startup_;
  const int max_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Link>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// Prepares text (binding args), calls start once with the statement (null for
// a text without a statement), then row for each row until it answers false
// (stopped: the answer is true). A failure is mapped by mapErr, except that
// an interruption after ctx ended answers ctx.Err().
Result<bool> Step(Link& link, const Context& ctx, std::string_view text, std::span<const Value> args,
                  const std::function<keplo::Error(sqlite3_stmt*)>& start,
                  const std::function<Result<bool>(sqlite3_stmt*)>& row);
// Runs text to its end, ignoring rows.
keplo::Error Exec(Link& link, const Context& ctx, std::string_view text);

// The connection's last error as a dbx::Error: the primary result code in
// decimal and SQLite's message.
keplo::Error mapErr(sqlite3* db, int rc);

// The database URI of a configuration (read-only by cfg.ReadOnly).
Result<std::string> dsn(const ConnConfig& cfg);

// Whether text (up to its first zero byte) holds at most one statement.
Result<bool> singleStatement(std::string_view text);
// Whether text is only blanks, ";" and comments.
bool onlyTrivia(std::string_view text);
// "%w: several statements in one run" around ErrNotSupported.
keplo::Error severalStatements();
// singleStatement's refusal or error; none for one statement.
keplo::Error checkSingle(std::string_view text);

// The columns of a prepared statement: name, declared type upper-cased,
// nullable as the schema says (true when the column has no origin).
std::vector<Column> columnsOf(sqlite3* db, sqlite3_stmt* st);
// A value for the grid: integers beyond 2^53-1 and non-finite floats as text,
// BLOBs as "\x" hex.
Value gridValue(sqlite3_stmt* st, int i);
// A value as SQLite holds it (BLOBs as their bytes).
Value rawValue(sqlite3_stmt* st, int i);

// Whether the connection is inside a transaction.
bool inTx(Link& link);

// One statement into a result buffer (with the family's caps and spill
// folder); affected -1 for a result with columns.
Result<std::shared_ptr<ResultHandle>> run(Link& link, const Context& ctx, const Statement& st,
                                          const RunOptions& opts);
// run inside a deferred transaction with query_only on, always rolled back;
// query_only is left as read_only wants it.
Result<std::shared_ptr<ResultHandle>> runReadOnly(Link& link, bool read_only, const Context& ctx,
                                                  const Statement& st, const RunOptions& opts);

// The open connection of the engine.
class SqliteConn final : public Conn, public dbx::Pool, public AgentOpener {
 public:
  SqliteConn(ConnConfig cfg, std::string uri, std::shared_ptr<Handle> handle)
      : cfg_(std::move(cfg)), uri_(std::move(uri)), handle_(std::move(handle)) {}
  ~SqliteConn() override;

  keplo::Error Close() override;
  Result<MetaNode> Introspect(const Context& ctx, const IntrospectRequest& req) override;
  Result<std::unique_ptr<dbx::Session>> NewSession(const Context& ctx, const SessionOptions& opts) override;
  Result<ServerInfo> Ping(const Context& ctx) override;
  dbx::Pool& Pool() override { return *this; }

  Result<std::shared_ptr<ResultHandle>> Run(const Context& ctx, const Statement& st, const RunOptions& opts) override;
  int Size() const override { return 4; }

  Result<std::unique_ptr<AgentConn>> OpenAgent(const Context& ctx) override;

  const ConnConfig& cfg() const { return cfg_; }
  Handle& handle() { return *handle_; }

 private:
  Result<MetaNode> node(const Context& ctx, const std::vector<std::pair<std::string, std::string>>& segs,
                        bool system);

  const ConnConfig cfg_;
  const std::string uri_;
  std::shared_ptr<Handle> handle_;
};

}  // namespace keplo::dbx::sqlite
