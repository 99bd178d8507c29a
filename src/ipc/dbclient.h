// The client side of the database relay: an MCP helper process attaches to
// the running application (DbAttach, one long-lived connection) and sends
// each tool call as one db_call exchange (DbCall, one connection per call).
//
// Thread-safety: no state; DbCall may run on several threads at once, each
// with its own connection.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ipc/conn.h"
#include "ipc/message.h"

namespace keplo::ipc {

// "ipc: Keplo is not running": the socket could not be reached or the
// exchange broke off.
extern const Error ErrKeploNotRunning;
// "ipc: the running Keplo does not know this request": no acknowledgement.
extern const Error ErrUnknownRequest;

inline constexpr Duration kDbAttachLimit = std::chrono::seconds(10);
inline constexpr Duration kDbCallLimit = std::chrono::seconds(55);

// The attachment: the still-open connection when attached (none when the
// application refused; the reply says why).
struct DbAttachment {
  std::optional<Conn> conn;
  DbReplyMessage reply;
};

// Attaches to the application at the socket path addr. The payload is checked
// before dialling. Errors: the payload's check, ErrKeploNotRunning,
// ErrUnknownRequest, "ipc: unexpected reply", or ctx's error (a deadline: the
// exchange's 10 s limit passed).
Result<DbAttachment> DbAttach(const Context& ctx, std::string_view addr, int version, std::string_view token);

// One database call: the application's reply. Errors as DbAttach's (55 s
// limit), and "ipc: reply to another call".
Result<DbReplyMessage> DbCall(const Context& ctx, std::string_view addr, int version, std::string_view call_id,
                              std::string_view token, std::string_view tool, std::string_view connection,
                              std::string_view table, std::string_view statement);

}  // namespace keplo::ipc
