// The contract between the application's database features and the engine
// adapters: the records that cross it, the shared error values, the abstract
// interfaces every adapter fills (Engine, Conn, Pool, Session, ResultHandle,
// and the optional AgentOpener and ScopedWriteChecker), the registry of
// engines by kind, the start-up statement check of read-only connections and
// the byte budget of agent connections (agentlimit.h).
//
// Ownership: Engine::Open gives a unique_ptr<Conn>; NewSession a
// unique_ptr<Session>; a run gives a shared_ptr<ResultHandle>, because a
// result outlives the session or pooled connection that made it.
//
// Thread-safety: records are plain values. Conn and Pool are used from many
// threads at once; a Session runs one statement at a time but takes Cancel,
// Tx and Close from other threads; result handles are safe for concurrent
// use. The registry is guarded by its own read-write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "sqlscan/sqlscan.h"

namespace keplo::dbx {

// ---- Enumerations -------------------------------------------------------

// The engine of a saved connection.
using EngineKind = std::string;
inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kSQLite = "sqlite";
inline constexpr std::string_view kMySQL = "mysql";
inline constexpr std::string_view kMariaDB = "mariadb";
inline constexpr std::string_view kMongoDB = "mongodb";
inline constexpr std::string_view kElasticsearch = "elasticsearch";
inline constexpr std::string_view kOpenSearch = "opensearch";
inline constexpr std::string_view kMSSQL = "mssql";
inline constexpr std::string_view kOracle = "oracle";
inline constexpr std::string_view kClickHouse = "clickhouse";

// Returns true iff kind is one of the ten engine kinds above, byte for byte.
bool Known(std::string_view kind);

// "disable", "prefer", "require", "verify-ca", "verify-full"; empty is the
// default of DefaultTLSMode.
using TLSMode = std::string;

// How a read-only connection is enforced.
enum class ReadOnlyLevel : int {
  ReadOnlyNone = 0,
  ReadOnlyChecked = 1,  // only by the application's statement checks
  ReadOnlyServer = 2,   // by the server session itself
};

// Whether the signed-in user can write: "yes", "no", "unknown".
using WriteAccess = std::string;
// The kind of a schema-tree node ("server", "database", "table", ...).
using MetaKind = std::string;
// Which secret an adapter asks for: "password" or "ssh".
using SecretKind = std::string;

// ---- Values ------------------------------------------------------------

// One database value as it crosses the contract: null, bool, signed 64-bit
// integer, 64-bit float or text (UTF-8 or raw bytes).
using Value = std::variant<std::monostate, bool, int64_t, double, std::string>;

// ---- Records -----------------------------------------------------------

struct TLSConfig {
  TLSMode Mode;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string PinnedSHA256;  // expected SHA-256 fingerprint of the server certificate
};

struct TLSState {
  bool Enabled = false;
  std::string Protocol;   // the TLS version's name
  bool Verified = false;  // the certificate was checked (verify-full, or a pin)
};

// The TLS mode in force: mode itself when set; otherwise "prefer" for a
// socket or a local host (empty host, a path, "localhost" in any case, a
// loopback address) and "verify-full" for any other host. Shared by the
// adapters and the connection runtime.
std::string DefaultTLSMode(std::string_view mode, std::string_view host, std::string_view socket);

struct ConnConfig {
  std::string ID;
  EngineKind Kind;
  std::string Host;
  int Port = 0;
  std::string Socket;  // a local socket path
  std::string File;    // the SQLite database file
  std::string URL;     // the search engines' base URL
  std::string Database;
  std::string Schema;
  std::string User;
  bool ReadOnly = false;
  TLSConfig TLS;
  Duration ConnectTimeout{0};
  Duration StatementTimeout{0};
  Duration IdleTimeout{0};
  std::vector<std::string> StartupSQL;         // run on every new server connection
  std::map<std::string, std::string> Options;  // engine-specific ("instance" for SQL Server)
};

struct Caps {
  bool ServerCancel = false;
  std::vector<std::string> ExplainFormats;
  ReadOnlyLevel ReadOnly = ReadOnlyLevel::ReadOnlyNone;
  bool Databases = false;
  bool Schemas = false;
  bool Transactions = false;
  bool Streaming = false;
  friend bool operator==(const Caps&, const Caps&) = default;
};

// The capabilities of an engine kind as every adapter reports them; an
// unknown kind gives empty Caps.
Caps CapsOf(std::string_view kind);

struct Column {
  std::string Name;
  std::string DataType;  // the engine's type name
  bool Nullable = false;
  friend bool operator==(const Column&, const Column&) = default;
};

struct Notice {
  std::string Severity;
  std::string Code;  // the server's, or the application's own "kp-..." codes
  std::string Message;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The notice a session adds after it reconnected.
Notice SessionResetNotice();

struct Statement {
  std::string Text;
  std::vector<Value> Args;  // bound to the placeholders, in order
  std::string ID;           // the caller's id of the run
};

struct RunOptions {
  Duration Timeout{0};   // zero or less: the session's or connection's own
  int64_t MaxRows = 0;   // below 1: no limit
  int64_t MaxBytes = 0;  // below 1: no limit
  std::string SpillDir;  // empty: no spilling
  bool ReadOnlyTx = false;
  std::function<void(int64_t rows)> Progress;  // every 10,000 rows and once at the end
};

struct SessionOptions {
  std::string Database;  // overrides the configuration's when not empty
  std::string Schema;
  Duration StatementTimeout{0};  // zero or less: the configuration's
  bool NoStatementTimeout = false;
  bool NoReconnect = false;
  std::string Label;  // names the server connection; "console" when empty
};

struct TxState {
  bool Open = false;
  bool Failed = false;     // only a rollback can end it
  int64_t Statements = 0;  // run inside it, not counting the BEGIN that opened it
  Time Since;
};

struct ServerInfo {
  std::string Product;
  std::string Version;
  Duration Latency{0};
  TLSState TLS;
  std::string User;
  WriteAccess CanWrite;
};

// One page of a result in column order.
struct Page {
  int64_t Offset = 0;
  std::vector<int> Cols;                       // the chosen column indexes
  std::vector<std::vector<Value>> Data;        // one list per chosen column
  std::vector<std::pair<int, int>> Truncated;  // (position in Cols, row in page) of each cut text
};

struct MetaNode {
  std::string Key;
  std::string Name;
  MetaKind Kind;
  bool HasChildren = false;
  std::vector<MetaNode> Children;
  int64_t Count = 0;
  int64_t RowEstimate = 0;
  int64_t SizeBytes = 0;
  std::string DataType;
  bool Nullable = false;
  bool PrimaryKey = false;
  std::string Default;
  std::string Comment;
  std::map<std::string, std::string> Attrs;
};

struct IntrospectRequest {
  std::string NodeKey;
  int Depth = 0;
  bool IncludeSystem = false;
};

struct AgentQuery {
  std::string Text;
  Duration Timeout{0};
  Duration LockTimeout{0};
  std::function<void(const std::vector<Column>&)> Columns;  // called once
  std::function<bool(const std::vector<Value>&)> Row;       // false stops the query
};

struct AgentOutcome {
  bool Stopped = false;  // the Row callback stopped the query
};

// A server's own error. It travels inside a keplo::Error made by
// ServerError, whose text is "dbx: server error " followed by Code; reach the
// record with As<dbx::Error>(err).
struct Error {
  std::string Code;  // SQLSTATE, error number or the server's own code
  std::string Message;
  std::string Detail;
  int64_t Position = 0;  // 0 when none
};
keplo::Error ServerError(Error rec);

// A refused start-up statement (1-based). It travels inside a keplo::Error
// made by StartupErrorOf that Is() ErrReadOnly.
struct StartupError {
  int Index = 0;
};
keplo::Error StartupErrorOf(int index);

// ---- Shared error values -----------------------------------------------

extern const keplo::Error ErrClosed;            // "dbx: closed"
extern const keplo::Error ErrNotSupported;      // "dbx: not supported by this engine"
extern const keplo::Error ErrReadOnly;          // "dbx: connection is read-only"
extern const keplo::Error ErrAgentUnsupported;  // "dbx: agent access is not supported for this server"
extern const keplo::Error ErrConnLost;          // "dbx: the connection was lost"
extern const keplo::Error ErrTxLost;            // "dbx: the connection was lost and the open transaction was rolled back"
extern const keplo::Error ErrUnknownEngine;     // "dbx: unknown engine"
extern const keplo::Error ErrAgentTooMuch;      // "dbx: the agent call received too much data"

// ---- Network streams ---------------------------------------------------

// One open network stream. Read answers 0 at the end of the stream. Close
// may come from any thread and wakes a Read blocked in another; the
// descriptor itself is released only when the object goes, so no other
// thread can be inside Read then.
class NetConn {
 public:
  virtual ~NetConn() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Result<size_t> Write(std::span<const char> buf) = 0;
  virtual keplo::Error Close() = 0;
};

// Opens a network stream (network "tcp" or "unix", an address). Given to
// Open when the connection goes through a tunnel; absent otherwise.
using DialFunc =
    std::function<Result<std::shared_ptr<NetConn>>(const Context&, std::string_view network, std::string_view address)>;

// A NetConn over a connected socket descriptor it owns.
std::shared_ptr<NetConn> NewFdConn(int fd);

// ---- Interfaces --------------------------------------------------------

// A finished result; the holder closes it.
class ResultHandle {
 public:
  virtual ~ResultHandle() = default;
  virtual int64_t Affected() const = 0;  // -1 when the statement returned rows
  virtual bool Capped() const = 0;
  virtual keplo::Error Close() = 0;
  virtual std::vector<Column> Columns() const = 0;
  virtual std::vector<Notice> Notices() const = 0;
  virtual Result<dbx::Page> Page(int64_t offset, int64_t limit, const std::vector<int>& cols) const = 0;
  virtual int64_t Rows() const = 0;
};

class Pool {
 public:
  virtual ~Pool() = default;
  virtual Result<std::shared_ptr<ResultHandle>> Run(const Context& ctx, const Statement& st,
                                                    const RunOptions& opts) = 0;
  virtual int Size() const = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual keplo::Error Cancel(const Context& ctx) = 0;
  virtual keplo::Error Close() = 0;
  virtual keplo::Error Commit(const Context& ctx) = 0;
  virtual keplo::Error Rollback(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<ResultHandle>> Run(const Context& ctx, const Statement& st,
                                                    const RunOptions& opts) = 0;
  virtual TxState Tx() const = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual keplo::Error Close() = 0;
  virtual Result<MetaNode> Introspect(const Context& ctx, const IntrospectRequest& req) = 0;
  virtual Result<std::unique_ptr<Session>> NewSession(const Context& ctx, const SessionOptions& opts) = 0;
  virtual Result<ServerInfo> Ping(const Context& ctx) = 0;
  virtual dbx::Pool& Pool() = 0;
};

// Gives a connection's secrets: "password", "ssh"; any other kind gives
// empty text and no error.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual Result<std::string> Secret(const Context& ctx, const SecretKind& kind) = 0;
};

// One value per kind, stateless, registered once.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Caps Capabilities() const = 0;
  virtual EngineKind Kind() const = 0;
  // dial may be empty: the adapter dials directly.
  virtual Result<std::unique_ptr<Conn>> Open(const Context& ctx, const ConnConfig& cfg, SecretSource& secrets,
                                             const DialFunc& dial) = 0;
};

// One agent's read-only connection; one query at a time.
class AgentConn {
 public:
  virtual ~AgentConn() = default;
  virtual void Close() = 0;
  virtual Result<AgentOutcome> Query(const Context& ctx, const AgentQuery& q) = 0;
  virtual bool Usable() const = 0;
};

// Optional on a Conn (found with dynamic_cast): opens agent connections.
class AgentOpener {
 public:
  virtual ~AgentOpener() = default;
  virtual Result<std::unique_ptr<AgentConn>> OpenAgent(const Context& ctx) = 0;
};

// Optional on a Conn (the search engines): write access within index patterns.
class ScopedWriteChecker {
 public:
  virtual ~ScopedWriteChecker() = default;
  virtual Result<WriteAccess> CanWriteScope(const Context& ctx, const std::vector<std::string>& patterns) = 0;
};

// ---- Registry ----------------------------------------------------------

// Engines by kind. Register takes the write lock, Get the read lock.
class Registry {
 public:
  keplo::Error Register(std::string_view kind, std::shared_ptr<Engine> engine);
  Result<std::shared_ptr<Engine>> Get(std::string_view kind) const;

 private:
  mutable std::shared_mutex mu_;  // guards engines_
  std::map<std::string, std::shared_ptr<Engine>, std::less<>> engines_;
};

// The program's registry, filled at start by register_builtin_engines.
Registry& DefaultRegistry();

// Registers every engine adapter built into the program; called from main.
// A failure stops the program's start. Defined in dbx/engines (keplo_dbx_engines),
// which links the adapters.
keplo::Error register_builtin_engines(Registry& reg);

// ---- Checks ------------------------------------------------------------

// Refuses a read-only configuration whose start-up statements could write
// or leave read-only mode: a StartupError (Is ErrReadOnly) with the 1-based
// number of the first such statement. Anything passes when not read-only.
keplo::Error CheckStartup(sqlscan::Dialect dialect, const ConnConfig& cfg);

// Whether name (blank space trimmed, any case) is one of the MySQL family's
// own schemas.
bool AgentSystemSchema(std::string_view name);

// Whether a field name looks like it holds a secret.
bool SecretName(std::string_view field);

}  // namespace keplo::dbx
