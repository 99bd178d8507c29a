#include "dbx/dbx.h"

#include <re2/re2.h>

#include <array>

#include "base/netaddr.h"
#include "base/text.h"

namespace keplo::dbx {

const keplo::Error ErrClosed = keplo::Error::New("dbx: closed");
const keplo::Error ErrNotSupported = keplo::Error::New("dbx: not supported by this engine");
const keplo::Error ErrReadOnly = keplo::Error::New("dbx: connection is read-only");
const keplo::Error ErrAgentUnsupported = keplo::Error::New("dbx: agent access is not supported for this server");
const keplo::Error ErrConnLost = keplo::Error::New("dbx: the connection was lost");
const keplo::Error ErrTxLost =
    keplo::Error::New("dbx: the connection was lost and the open transaction was rolled back");
const keplo::Error ErrUnknownEngine = keplo::Error::New("dbx: unknown engine");
const keplo::Error ErrAgentTooMuch = keplo::Error::New("dbx: the agent call received too much data");

namespace {

constexpr std::array<std::string_view, 10> kDbxKinds = {kPostgres, kSQLite, kMySQL,  kMariaDB, kMongoDB,
                                                        kElasticsearch, kOpenSearch, kMSSQL, kOracle, kClickHouse};

}  // namespace

bool Known(std::string_view kind) {
  for (std::string_view k : kDbxKinds) {
    if (k == kind) return true;
  }
  return false;
}

std::string DefaultTLSMode(std::string_view mode, std::string_view host, std::string_view socket) {
  if (!mode.empty()) return std::string(mode);
  bool local = !socket.empty() || host.empty() || host.find('/') != std::string_view::npos ||
               EqualFold(host, "localhost") || IsLoopbackIP(host);
  return local ? "prefer" : "verify-full";
}

Caps CapsOf(std::string_view kind) {
  using enum ReadOnlyLevel;
  if (kind == kPostgres) return {true, {"json", "analyze", "buffers"}, ReadOnlyServer, true, true, true, true};
  if (kind == kSQLite) return {true, {"query-plan"}, ReadOnlyServer, true, false, true, true};
  if (kind == kMySQL || kind == kMariaDB) return {true, {"json", "analyze"}, ReadOnlyServer, true, false, true, true};
  if (kind == kMSSQL) return {true, {"xml"}, ReadOnlyChecked, true, true, true, true};
  if (kind == kOracle) return {true, {"text"}, ReadOnlyChecked, false, true, true, true};
  if (kind == kClickHouse) return {true, {"text"}, ReadOnlyServer, true, false, false, true};
  if (kind == kMongoDB) return {true, {"queryPlanner", "executionStats"}, ReadOnlyChecked, true, false, false, true};
  if (kind == kElasticsearch || kind == kOpenSearch) return {true, {}, ReadOnlyChecked, false, false, false, false};
  return {};
}

Notice SessionResetNotice() {
  return {"INFO", "kp-session-reset", "The session reconnected; session settings and temporary tables were reset."};
}

keplo::Error ServerError(Error rec) {
  std::string msg = "dbx: server error " + rec.Code;
  return keplo::Error::WithPayload(std::move(msg), std::move(rec));
}

keplo::Error StartupErrorOf(int index) {
  // ErrReadOnly rides as the cause so that Is(err, ErrReadOnly) holds; the
  // text is the refusal's own.
  return keplo::Error::WithPayload(
      Sprintf("startup statement %d would write or change read-only on a read-only connection", index),
      StartupError{index}, {ErrReadOnly});
}

bool AgentSystemSchema(std::string_view name) {
  std::string n = ToLower(TrimSpace(name));
  return n == "sys" || n == "mysql" || n == "information_schema" || n == "performance_schema";
}

bool SecretName(std::string_view field) {
  static const re2::RE2 re("(?i)passw|passwd|pwd|secret|token|api_?key|access_?key|private_?key|credential|otp_?seed|totp");
  return re2::RE2::PartialMatch(field, re);
}

}  // namespace keplo::dbx
