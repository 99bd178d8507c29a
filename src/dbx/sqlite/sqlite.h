// The SQLite engine adapter: opens an existing database file (never creating
// one) read-write or read-only, runs pooled statements and console sessions
// on it one statement at a time, answers its schema tree and opens the
// read-only connections agents query through.
//
// Every connection is set up the same way: the file opened by a "file:" URI
// whose path is percent-escaped (so a file name cannot add URI parameters),
// with mode=rw or mode=ro, trusted_schema off, a busy time-out of 5000 ms,
// query_only on for a read-only connection, then the start-up statements and,
// read-only, query_only once more.
//
// Thread-safety: the engine is stateless; a connection's pool hands each
// caller a SQLite connection of its own; a session and an agent connection
// take Cancel/Close from other threads (see dbx.h).
#pragma once

#include <memory>

#include "dbx/dbx.h"

namespace keplo::dbx::sqlite {

extern const keplo::Error ErrFileNotFound;  // "sqlite: database file not found"
extern const keplo::Error ErrUnknownNode;   // "sqlite: unknown node"

// The engine of kind "sqlite".
std::shared_ptr<dbx::Engine> NewEngine();

}  // namespace keplo::dbx::sqlite
