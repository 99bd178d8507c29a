// The PostgreSQL engine adapter over libpq: client settings from a
// ConnConfig (target, TLS mode and trusted pin, application name, read-only
// session, time-outs, search path, start-up SQL), a pool of at most four
// metadata connections, Ping with the server's facts and the user's write
// right, pooled runs streamed into a result buffer, and console sessions with
// their own server connection. CockroachDB speaks the same protocol and is
// recognised at Ping.
//
// Every server connection is made with libpq's keyword arrays (never a
// conninfo string) and names every setting explicitly, so that the user's
// PG* variables, ~/.pgpass and ~/.postgresql/* never change where or how a
// saved connection connects.
//
// Thread-safety: the engine is stateless; a connection's pool hands each
// caller a server connection of its own; a session takes Cancel, Tx and Close
// from other threads while a statement runs (see dbx.h).
#pragma once

#include <memory>

#include "dbx/dbx.h"

namespace keplo::dbx::pg {

// The engine of kind "postgres".
std::shared_ptr<dbx::Engine> NewEngine();

// Removes the libpq variables that cannot be overridden by an explicit
// connection keyword (PGSERVICE, PGSYSCONFDIR, PGOPTIONS, PGTZ, ...) from the
// process environment. Call from main before any thread starts.
void ScrubEnvironment();

}  // namespace keplo::dbx::pg
