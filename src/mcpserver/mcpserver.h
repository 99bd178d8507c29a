// The "mcp" sub-command: a Model Context Protocol server over standard input
// and output (JSON-RPC 2.0, one message per line) that an agent starts for
// database access. It reads and deletes its one-use grant file, attaches to
// the running application over the local socket, offers three read-only
// tools (db_list_connections, db_describe, db_query) and relays each tool
// call as one db_call. It holds no database connection and no secret besides
// the grant token; every decision is the application's.
//
// Threads: one reads standard input and answers everything but tool calls;
// each tool call runs on a thread of its own; the attach attempt and the
// attachment's reader run beside them. A mutex guards the attachment fields,
// the failure text and the running calls; the writer's lock keeps each
// response one whole line.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/clock.h"

namespace keplo::mcpserver {

// The version reported in initialize's serverInfo ("dev" when empty); set by
// the executable's entry before Run.
void SetVersion(std::string version);

struct Options {
  Duration GrantWait = std::chrono::seconds(3);  // for the grant file to appear
  Duration AttachWindow = std::chrono::seconds(5);
  std::shared_ptr<const keplo::Clock> Clock;  // null: the real clock
};

// Serves until standard input ends; returns the exit code (2 with a usage
// line on err for bad arguments).
int Run(std::span<const std::string> args, int in, int out, int err, const Options& opts = {});

}  // namespace keplo::mcpserver
