// Small helpers of the hub: environment lists, the PATH lookup in an
// environment, ids fit for log lines, and the file chores of the start-up
// and the stop.
//
// Thread-safety: pure functions, or file operations on paths the caller
// owns; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace keplo::core {

// The value of the last entry for name in a list of KEY=VALUE texts; empty
// when there is none.
std::string envValue(const std::vector<std::string>& env, std::string_view name);

// The full path of a program found on the PATH of env (absolute folders
// only; an executable regular file); empty when there is none.
std::string lookPath(const std::vector<std::string>& env, std::string_view name);

// The text unchanged when it matches ^[A-Za-z0-9._:\[\]-]{1,64}$, else
// "<invalid>": every id written into a log line passes through it.
std::string logToken(std::string_view s);

// Removes the data folder's "mcp" folder with everything in it, then makes
// it again (0700): the two errors.
std::pair<Error, Error> dbAgentPurge(std::string_view root);

// Whether a terminal id may name its saved files: not empty, not "." or
// "..", and without "/", "\" and ":".
bool safeFileID(std::string_view id);

// The part of a terminal's output kept in its saved file: all of it up to
// 512 KiB, else the last 512 KiB starting after the first line feed within
// their first 4 KiB (whole when there is none).
std::string restoreTail(std::string_view out);

// Deletes a terminal's saved files (<id>.scrollback and <id>.cwd in the data
// folder's "terminals"): missing files are no error, other failures are
// logged, an id unfit for a file name is ignored.
void dropTerminalFiles(std::string_view root, std::string_view terminal_id, const LogFunc& log);

// The path of this program (/proc/self/exe).
Result<std::string> selfExecutable();

}  // namespace keplo::core
