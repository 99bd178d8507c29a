// Payloads of the terminal events: output of a tile's process and its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// "terminal:data": one chunk of a tile's output, covering the stream
// positions end - len(chunk) up to end.
struct TerminalData {
  std::string id;
  std::string dataB64;  // standard base64 with padding
  int64_t end = 0;      // the tile's written count after this chunk
};
KEPLO_RECORD(TerminalData, (), (id, dataB64, end));

// "terminal:exit": the tile's process ended.
struct TerminalExit {
  std::string id;
  int64_t exitCode = 0;
  bool closedByUser = false;
};
KEPLO_RECORD(TerminalExit, (), (id, exitCode, closedByUser));

// A scrollback read: the bytes and the stream position after the last one.
struct Scrollback {
  std::string dataB64;
  int64_t end = 0;
};
KEPLO_RECORD(Scrollback, (), (dataB64, end));

// The page's request for a plain terminal.
struct OpenTerminalRequest {
  std::string projectId;  // empty: the user's home folder
  std::string fenrowId;   // empty: the default fenrow
  int64_t cols = 0;       // 0 or less: 120
  int64_t rows = 0;       // 0 or less: 50
};
KEPLO_RECORD(OpenTerminalRequest, (), (projectId, fenrowId, cols, rows));

// The last finished command of a terminal whose shell reports its commands.
struct TerminalCommand {
  std::string command;              // the command line as shown (first line, secrets masked)
  std::optional<int64_t> exitCode;  // absent when the end came without a code
  int64_t durationMs = 0;           // whole milliseconds from start to end
  std::string endedAt;              // UTC, RFC 3339 to the second ("...Z")
};
KEPLO_RECORD(TerminalCommand, (), (command, exitCode, durationMs, endedAt));

// A plain terminal as the page shows it. The identity fields (integration
// to lastCommand) stay empty until the shell reports through its
// integration.
struct TerminalView {
  std::string id;
  std::string projectId;
  std::string shell;  // the program started
  std::string title;  // its own title, else the base name of shell
  std::string fenrowId;
  bool alive = false;
  std::optional<int64_t> exitCode;
  bool closedByUser = false;
  bool named = false;  // the terminal has a title of its own
  bool integration = false;                     // the shell reports (shell integration)
  std::string cwd;                              // the shell's folder
  std::string command;                          // the command that runs now
  std::optional<std::string> commandStartedAt;  // when it started (UTC, to the second); absent: none runs
  std::optional<TerminalCommand> lastCommand;   // the last finished command
};
KEPLO_RECORD(TerminalView, (), (id, projectId, shell, title, fenrowId, alive, exitCode, closedByUser, named,
                                integration, cwd, command, commandStartedAt, lastCommand));

}  // namespace keplo::contract
