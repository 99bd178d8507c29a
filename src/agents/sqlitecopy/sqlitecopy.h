// Read-only access to other programs' SQLite stores (agents' conversation
// summaries and chat stores, memory providers), which their own process may be
// writing at the same moment. Nothing here ever writes to such a store, takes
// its write lock or disturbs its write-ahead log:
//
// - OpenInPlace opens the store where it lies, read-only and query-only,
//   waiting up to 2 s while it is busy. A store in write-ahead-log mode whose
//   shared-memory file is missing is opened as immutable (no locks, no shared
//   memory), which also means committed pages still in its "-wal" file are
//   not seen and a concurrent writer may confuse the reader: prefer OpenIn
//   where freshness matters.
// - OpenIn copies the store and its "-wal" file into a private folder
//   ("keplo-sqlite-" and a random part, 0700, in the caller's scratch
//   folder), checks that the store did not change while it was copied (four
//   attempts), and opens the copy; closing the handle removes the folder.
//
// Thread-safety: a DB is one connection behind a mutex, so queries through
// it are serialised; the functions keep no state and may run concurrently
// (every OpenIn works in a folder of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "sqlite/sqlite.h"

namespace keplo::agents::sqlitecopy {

// All four copy attempts saw the store change.
extern const Error ErrChangedDuringCopy;  // "sqlitecopy: database changed during every copy attempt"

// One read-only connection (pinged at open), and for a private copy the
// folder that holds it. Close (or the destructor) closes the connection and
// then removes the folder.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs fn with the connection, one caller at a time.
  template <class F>
  auto With(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(*conn_);
  }

  // Closes the connection, then removes the private folder (when there is
  // one); returns the removal's error. Later calls do nothing.
  Error Close();

  // The private folder of a copy; empty for a store opened in place.
  const std::string& dir() const { return dir_; }

 private:
  friend Result<std::unique_ptr<DB>> openURI(const std::string& uri, bool busy_wait, std::string dir);
  DB(std::unique_ptr<keplo::sqlite::Conn> conn, std::string dir) : conn_(std::move(conn)), dir_(std::move(dir)) {}

  std::mutex mu_;  // held by the one caller of the connection
  std::unique_ptr<keplo::sqlite::Conn> conn_;
  std::string dir_;
  bool closed_ = false;  // guarded by mu_
};

// Opens the store at path where it lies, read-only. Fails with "sqlitecopy:
// %s: not a regular file" (the base name) or "sqlitecopy: open: %w".
Result<std::unique_ptr<DB>> OpenInPlace(std::string_view path);

// Opens a private copy of the store at path made in scratch. Fails with
// "sqlitecopy: no scratch directory given", "sqlitecopy: temp dir: %w",
// "sqlitecopy: stat %s: %w", the copy's errors, "sqlitecopy: open: %w" or
// ErrChangedDuringCopy; no folder is left behind on failure.
Result<std::unique_ptr<DB>> OpenIn(std::string_view scratch, std::string_view path);

// Internals, exposed for tests.

// Whether the database header says write-ahead-log mode (bytes 18 and 19
// both 2); false for a short or unreadable file.
bool walHeader(std::string_view path);
// "file://" + the absolute path escaped as a URL path + "?" + query.
std::string fileURI(std::string_view path, std::string_view query);
// The URI OpenInPlace uses for path: "mode=ro", or "mode=ro&immutable=1" for
// a write-ahead-log store without its "-shm" file.
std::string inPlaceURI(std::string_view path);

// Size and modification time of a store and of its "-wal" file (zero without
// one).
struct StoreState {
  int64_t size = 0;
  Time mod;
  int64_t wal_size = 0;
  Time wal_mod;
  friend bool operator==(const StoreState&, const StoreState&) = default;
};
Result<StoreState> stateOf(std::string_view path);

// Called after every copy attempt with its number (1 to 4); tests change the
// store here. Returns the previous hook.
using CopyHook = std::function<void(int attempt)>;
CopyHook SetCopyHookForTest(CopyHook hook);

}  // namespace keplo::agents::sqlitecopy
