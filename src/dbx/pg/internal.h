// Shared parts of the PostgreSQL adapter: the client settings made from a
// ConnConfig, one libpq connection with its waits and cancellation (Link),
// the statement runner that streams rows into a result buffer, the value
// codings and the error mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "dbx/dbx.h"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace keplo::dbx::pg {

// How long a call whose context ended waits, after the cancel request, for
// the server to give up before the network connection is cut.
inline constexpr Duration kAbortAfter = std::chrono::seconds(5);

// ---- Settings -----------------------------------------------------------

// Whether host names a local server: empty, a path, "localhost" in any case
// or a loopback address (brackets trimmed). Never resolves a name.
bool isLocal(std::string_view host);

// The TLS mode in force for cfg: its own, else "prefer" for a socket or a
// local host, else "verify-full".
std::string tlsMode(const ConnConfig& cfg);

// A pin text (hex digits, colons and blanks around allowed, either case) as
// 64 lower-case hex digits, or "pg: pinned fingerprint is not a SHA-256 hex
// digest".
Result<std::string> parsePin(std::string_view text);

// A run-time parameter value escaped for libpq's "options" keyword: every
// white-space character and backslash gets a backslash before it, so the
// value stays one word of one -c switch.
std::string escapeOptionValue(std::string_view value);

// The server's "-c" run-time parameters of one connection, in key order.
struct ClientSettings {
  // libpq keywords and values, every setting named explicitly.
  std::vector<std::pair<std::string, std::string>> Keywords;
  Duration ConnectTimeout{0};
  std::string Pin;            // 64 lower-case hex digits, or empty
  std::string EffectiveMode;  // the TLS mode in force ("disable" on a socket)
  bool Verified = false;      // a pin or verify-full: Ping reports the TLS as verified
  bool ReadOnly = false;
  std::vector<std::string> StartupSQL;
  // The value of one keyword, or empty.
  std::string Get(std::string_view key) const;
};

// Client settings of one server connection (label: "metadata", "console",
// ...; schema: the search path's first entry, or none). Errors: "pg:
// connection has no host or socket", "pg: port %d out of range", the TLS
// checks of buildTLS.
Result<ClientSettings> connConfig(const DialFunc& dial, std::string_view label, std::string_view schema,
                                  Duration statement_timeout, bool no_timeout, const ConnConfig& cfg);

// ---- Values -------------------------------------------------------------

// Arguments as the text libpq sends; nullopt is SQL NULL.
std::vector<std::optional<std::string>> encodeArgs(const std::vector<Value>& args);
// A 64-bit float in the fewest digits that read back to it: plain notation
// for decimal exponents -4 to 5, else d.ddde±XX.
std::string formatFloat(double v);
// A value of a text-format result field by its type OID; null is absent.
Value decodeText(uint32_t oid, const char* raw, size_t len);
// The catalog name of a built-in type, or empty.
std::string_view builtinTypeName(uint32_t oid);

// A server error result as a dbx::Error; any other failure of res (or a
// null res) as "pg: " + libpq's message of conn.
keplo::Error mapResultErr(const pg_result* res, const pg_conn* conn);

// ---- One server connection ----------------------------------------------

using NoticeFn = std::function<void(Notice)>;

class Link {
 public:
  // Connects by settings with password, drives the handshake under ctx and
  // the settings' connect time-out, checks a pin as soon as the server's
  // certificate arrives (before anything is authenticated), then runs the
  // start-up SQL and, read-only, the read-only switch. notices (may be empty)
  // receives the server's notices on libpq's thread.
  static Result<std::unique_ptr<Link>> Connect(const Context& ctx, const ClientSettings& settings,
                                               const std::string& password, NoticeFn notices);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  pg_conn* raw() const { return conn_; }

  // Sends text through the simple protocol and reads all its results: the
  // last command tag, or the first error (mapped).
  Result<std::string> Exec(const Context& ctx, std::string_view text);

  // Waits, under ctx, until libpq has a result ready; when ctx ends, asks the
  // server to cancel and cuts the network connection kAbortAfter later.
  keplo::Error Await(const Context& ctx);
  // The next result of the running command (null at its end), or an error.
  Result<std::shared_ptr<pg_result>> Next(const Context& ctx);

  // Marks a new command as sent (its context's end has not been acted on).
  void Sent() { cancel_sent_ = false; }

  // Thread-safe: sends the server a cancel request for what runs here.
  keplo::Error Cancel();
  // Thread-safe: shuts the network connection down so that a call blocked
  // on it fails; the connection is broken afterwards.
  void Abort();
  // Whether the connection is still usable: reads what the server sent
  // meanwhile (a termination notice, the end of the stream) without a round
  // trip.
  bool Alive();
  // PQTRANS_IDLE, ... of the last ready message.
  int TxStatus() const;
  bool Idle() const;

  // Tests shorten the wait between the cancel request and the cut.
  void SetAbortAfter(Duration d) { abort_after_ = d; }

 private:
  Link(pg_conn* conn, NoticeFn notices);
  static void onNotice(void* arg, const pg_result* res);

  pg_conn* conn_;
  pg_cancel* cancel_ = nullptr;  // made once after connecting; PQcancel is thread-safe on it
  int sock_ = -1;
  int wake_ = -1;  // eventfd written when a wait's context ends
  NoticeFn notices_;
  Duration abort_after_ = kAbortAfter;
  bool cancel_sent_ = false;  // for the command in flight; the caller's thread only
};

// ---- Running one statement ----------------------------------------------

// The type name of a result column's OID (the conn's cache).
using TypeNamer = std::function<std::string(uint32_t oid)>;
// Hands over the notices gathered so far.
using NoticeSource = std::function<std::vector<Notice>()>;

// Runs one statement with its arguments through the extended protocol on
// link, streams the rows into a result buffer within opts' caps and answers
// the result handle with the affected count and the notices.
Result<std::shared_ptr<ResultHandle>> runStatement(const Context& ctx, Link& link, const TypeNamer& types,
                                                   const NoticeSource& notices, std::string_view text,
                                                   const std::vector<Value>& args, const RunOptions& opts);

// Sends ROLLBACK under its own 5 s, whatever the caller's context; the
// outcome is ignored.
void rollback(Link& link);

// The affected count of a command tag: the decimal digits at its end, 0 when
// it ends without one.
int64_t affectedOf(std::string_view tag);

}  // namespace keplo::dbx::pg
