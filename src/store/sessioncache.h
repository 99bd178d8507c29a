// SessionCache keeps copies of recently read sessions, so that Get is answered
// without a query while neither the row nor a table joined into it has been
// written since. Every write of a session row runs inside the one-row bracket
// (writing), every write of a joined table or of many sessions inside the join
// bracket (writingJoins, or Store::inTx); both brackets also move the session
// change log on.
//
// How a read stays correct: a reader takes a ticket (mark) before it reads the
// row and offers the row with that ticket (put). A bracket makes its id (or,
// for joins, every id) stale before and after the write, so a row read before
// or during the write is refused or made stale, and a reader that starts after
// the bracket has ended sees the written row.
//
// Written through: a one-row write may say what it does to a session (an
// apply function). When the id's entry was current before the write, no other
// bracket of the id or of the joins ran meanwhile and the write succeeded,
// the entry becomes the applied copy instead of going, so the writer's next
// Get costs no query.
//
// A batch (Store::Batch) joins one thread's writes into one transaction that
// commits at its end. While it is open, that thread's brackets take their
// second step only at the end (after the commit, still holding the writer),
// and the sessions it reads or writes live in an overlay that only that
// thread sees: other threads keep reading the committed rows (their entries
// of written ids are gone with the first step). When the batch has
// committed, the overlay's copies become the shared entries (if no other
// bracket of theirs ran meanwhile); when it fails, they are dropped.
//
// Thread-safety: every operation may be called from any thread. mu_ guards the
// entries, versions and joins generation; the change log has its own mutex.
// The two are never held together: touch and touchJoins release mu_ before
// they mark the change log. The brackets hold no lock while the write runs.
// The batch's overlay belongs to its thread (batch_thread_ is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "store/changelog.h"
#include "store/session.h"

namespace keplo::store {

class SessionCache {
 public:
  // Sessions held at most.
  static constexpr size_t kMaxEntries = 512;

  // Taken by a reader before it reads a row.
  struct Ticket {
    uint64_t version = 0;   // the id's version
    uint64_t joinsGen = 0;  // the joins generation
  };

  // A copy of the current entry of the id, or nothing.
  std::optional<Session> get(std::string_view id);
  // The ticket for a read of the id that starts now.
  Ticket mark(std::string_view id);
  // Offers a freshly read session; kept only while the ticket is current.
  void put(const Ticket& t, const Session& s);
  // One-row step: the id's cached copy is stale, and the session changed.
  // Inside a batch, the id is taken again at the batch's end.
  void touch(std::string_view id);
  // Join step: every cached copy is stale, and every session changed.
  // Inside a batch, taken again at the batch's end.
  void touchJoins();

  // What a one-row write does to a session, for the written-through copy;
  // false when the copy cannot be derived (then there is none).
  using Apply = std::function<bool(Session&)>;

  // The one-row bracket: touch(id), the write, touch(id) again however the
  // write ends (in a batch: at the batch's end). Returns the write's error.
  // With apply, a successful write keeps the id's entry as the applied copy
  // (see above).
  template <class F>
  Error writing(std::string_view id, F&& write, const Apply& apply = nullptr) {
    if (batching()) {
      Held base = batchBase(id);
      touch(id);
      Error err = std::forward<F>(write)();
      batchWrote(id, err ? nullptr : &apply, std::move(base));
      return err;
    }
    Held held = apply ? hold(id) : Held{};
    touch(id);
    struct After {
      SessionCache* c;
      std::string_view id;
      ~After() { c->touch(id); }
    };
    Error err;
    {
      After after{this, id};
      err = std::forward<F>(write)();
    }
    if (!err && held.s) putApplied(id, held, apply);
    return err;
  }

  // The join bracket: touchJoins, the write, touchJoins again however the
  // write ends (in a batch: at the batch's end). Returns the write's error.
  template <class F>
  Error writingJoins(F&& write) {
    touchJoins();
    if (batching()) return std::forward<F>(write)();
    struct After {
      SessionCache* c;
      ~After() { c->touchJoins(); }
    } after{this};
    return std::forward<F>(write)();
  }

  // Batch mode of the calling thread (Store::Batch): begin, then end with
  // whether the batch's transaction committed; end takes the brackets'
  // second steps and, after a commit, keeps the overlay's copies.
  void beginBatch();
  void endBatch(bool committed);
  // Whether the calling thread has a batch open.
  bool batching() const { return batch_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // The batch's copy of the id (its thread only): the session as the batch
  // last read or wrote it; a miss when it has none or may not use the shared
  // entry (an id it wrote without a copy).
  std::optional<Session> batchGet(std::string_view id);
  // Whether the batch may answer the id from the shared entries.
  bool batchMayShare(std::string_view id) const;
  // Offers a session the batch's thread read (inside its transaction).
  void batchPut(const Ticket& t, const Session& s);

  // The session change log (Token and ChangedSince of Sessions read it).
  ChangeLog& changes() { return changes_; }

  // Entries held now (for tests).
  size_t size() const;

 private:
  struct CachedSession {
    Session s;
    uint64_t version = 0;
    uint64_t joinsGen = 0;
  };
  using Map = StringMap<CachedSession>;

  // The entry a written-through copy starts from, with its version.
  struct Held {
    std::optional<Session> s;
    uint64_t version = 0;
    uint64_t joinsGen = 0;
  };
  Held hold(std::string_view id);
  void putApplied(std::string_view id, const Held& held, const Apply& apply);
  void storeLocked(const Session& s, uint64_t version, uint64_t joins_gen);

  // The batch's base for a written-through copy: its own copy, else the
  // shared entry when current; with the joins generation it was made in.
  Held batchBase(std::string_view id);
  // After one of the batch's writes: the copy applied, or none (also when
  // the joined tables were written meanwhile).
  void batchWrote(std::string_view id, const Apply* apply, Held base);
  void bumpVersion(std::string_view id);
  void bumpJoins();

  uint64_t versionLocked(std::string_view id) const;

  mutable std::mutex mu_;  // guards entries_, versions_ and joins_
  Map entries_;
  // Version of every id written since start (missing = 0); never shrinks.
  StringMap<uint64_t> versions_;
  uint64_t joins_ = 0;
  ChangeLog changes_;

  // The open batch (its thread's only; batch_thread_ is read by any thread).
  std::atomic<std::thread::id> batch_thread_{};
  struct Overlaid {
    std::optional<Session> s;  // none: written, read it again inside the batch
    uint64_t version = 0;      // the id's version when the copy was made
    uint64_t joinsGen = 0;
    bool written = false;
  };
  StringMap<Overlaid> overlay_;
  bool batchJoins_ = false;
};

}  // namespace keplo::store
