// Session rows: one row per agent session the application has known, read
// together with its fenrow membership and its project.
//
// Upsert writes a session's own facts and never the columns that only the
// field setters own (usage, live figures, controls, title override, account
// and the like). A session written with a status other than closed drops its
// diff summary and, when its membership is archived and not held, comes back
// to the end of its fenrow (bringing an archived fenrow back alone).
//
// Get is served by the session cache while neither the row nor its joined
// tables were written; List always reads. Token and ChangedSince tell a
// poller which sessions changed.
//
// Thread-safety: Sessions holds only the store and may be used from any
// thread. Writes run inside the session cache's brackets; Session values
// handed out are the caller's own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/changelog.h"
#include "store/db.h"
#include "store/session.h"
#include "store/sqlite.h"

namespace keplo::store {

class Store;

class Sessions {
 public:
  explicit Sessions(Store* s) : s_(s) {}

  // Inserts the session or overwrites its facts. Agent and NativeID are
  // required; an empty ID becomes "agent:native_id", another ID is refused;
  // an empty StatusSource becomes "hook". Refusals write nothing.
  Error Upsert(const Context& ctx, SessionRecord r);
  // One session with its joined columns; none is ErrNotFound.
  Result<Session> Get(const Context& ctx, std::string_view id);
  // The sessions that pass the filter, newest activity first, ties by id.
  Result<SessionPage> List(const Context& ctx, const SessionFilter& f) const;
  // The session change log's current token.
  uint64_t Token() const;
  // The sessions changed since token, or the all-changed flag.
  ChangeSet ChangedSince(uint64_t token) const;
  // Removes the session and closes the gap in its fenrow; none is ErrNotFound.
  Error Delete(const Context& ctx, std::string_view id);

  // ---- Field setters (session_setters.cpp). Each writes one UPDATE of its
  // own column group on the writer, inside the one-row cache bracket, and
  // moves updated_at to now (SetRunningAtQuit excepted). An unknown id is
  // ErrNotFound. A zero time is stored as NULL where a column allows it.

  // The user's title; empty stores NULL (the automatic title shows again).
  Error SetTitleOverride(const Context& ctx, std::string_view id, std::string_view title);
  // The session that launched this one; empty for none.
  Error SetLaunchedBy(const Context& ctx, std::string_view id, std::string_view launcher);
  // The account key ('' = default account); account_since stays as it is.
  Error SetAccount(const Context& ctx, std::string_view id, std::string_view account);
  // The account the application decided on, and since when. A zero time is
  // ErrInvalid, refused before anything is written.
  Error DecideAccount(const Context& ctx, std::string_view id, std::string_view account, Time at);
  // When the session was put to sleep; zero = awake.
  Error SetSleptAt(const Context& ctx, std::string_view id, Time at);
  // Whether the session ran when the application quit; updated_at stays.
  Error SetRunningAtQuit(const Context& ctx, std::string_view id, bool running);
  Error SetKeepAwake(const Context& ctx, std::string_view id, bool keep);
  // When the user last saw the session; zero = never.
  Error SetSeen(const Context& ctx, std::string_view id, Time at);
  // The baseline of the session's own repository; an empty Tree clears all three columns.
  Error SetDiffBase(const Context& ctx, std::string_view id, const DiffBase& base);
  // How the instructions reached the session; an empty Method clears all three columns.
  Error SetInstructions(const Context& ctx, std::string_view id, const Instructions& in);
  // Replaces the whole set of controls (nothing is merged with what is stored).
  Error SetControls(const Context& ctx, std::string_view id, const Controls& c);
  // The status-line figures, kept only when not older than the stored ones:
  // true when written, false (no error) when the stored figures are newer.
  // A zero At is ErrInvalid, refused before any cache step.
  Result<bool> SetLive(const Context& ctx, std::string_view id, const Live& live);
  // Replaces the token figures; an empty Kind is stored as "none".
  Error UpdateUsage(const Context& ctx, std::string_view id, const Usage& u);

  // ---- Discovered and resumable sessions (discovered.cpp).

  // Adds agent:native as a closed, external session, unless that id or the
  // (agent, native) pair is known already: then nothing changes. True when
  // a row was added.
  Result<bool> InsertDiscovered(const Context& ctx, std::string_view agent, std::string_view native,
                                const SessionMeta& meta);
  // Replaces the metadata columns only when the row's updated_at is still
  // expected (the UpdatedAt the caller read): true when written, false (no
  // error) when the row was written since.
  Result<bool> SetMetaIfUnchanged(const Context& ctx, std::string_view id, Time expected, const SessionMeta& meta);
  // Closed sessions with a project, newest activity first, narrowed by agent,
  // project and a substring of the shown title or the id (each when not
  // empty); limit <= 0 = all. Read without the session cache.
  Result<std::vector<Session>> ListResumable(const Context& ctx, std::string_view agent, std::string_view project,
                                             std::string_view query, int64_t limit) const;

  // ---- Diff summaries of ended sessions (sidetables.cpp). They are not
  // part of Session, so these skip the session cache.

  // The stored summary, or nothing.
  Result<std::optional<store::DiffSummary>> DiffSummary(const Context& ctx, std::string_view id) const;
  // Stores or replaces the summary; an unknown session is ErrNotFound.
  Error SetDiffSummary(const Context& ctx, std::string_view id, const store::DiffSummary& sum);
  // Deletes the summary; none is no error. Engine errors are not classified.
  Error ClearDiffSummary(const Context& ctx, std::string_view id);

  // ---- For the store's own accessors.

  // The read of sessions with their joined columns: 65 values, for
  // scanSession; append a WHERE clause and an order.
  static const std::string& selectSQL();
  // One row of selectSQL as a Session.
  static Result<Session> scanSession(const sqlite::Row& row);
  // The write of Upsert on tx; true when it brought an archived membership back.
  Result<bool> upsertIn(const Context& ctx, Tx& tx, const SessionRecord& r, Time updated);

 private:
  Store* s_;
};

}  // namespace keplo::store
