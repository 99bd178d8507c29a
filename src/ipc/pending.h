// The pending event queue: the file events/pending.jsonl in the data folder,
// where a hook command leaves its event line when the application does not
// answer, and which the socket server drains.
//
// Every change of the queue (append, trim, drain, set aside) happens under an
// exclusive flock on events/pending.lock, so any number of hook processes may
// append while the server drains. The queue stays at or below 4 MiB: an
// append that would pass it first trims the file to its last 2 MiB of whole
// lines behind the marker line {"pendingOverflow":true}.
//
// Nothing that is acknowledged is lost or torn:
// - an append starts on a fresh line (a newline first when the file does not
//   end with one, as after a hook killed mid-write) and a failed or short
//   write is cut back to the size before it;
// - a drain reads a batch without changing the file; once the batch is
//   handed on, commitPending replaces the queue by what follows the batch
//   (a temporary file in the same folder renamed over it), so a crash at any
//   point leaves the old queue or the new one, never half of each. A crash
//   between the two hands the batch on again: the receiver keeps events by
//   their id, so a repeat is absorbed there;
// - only regular files are opened, without following a last symbolic link
//   and without blocking, so a FIFO or a device in place of a queue file is
//   a failure, never a hang;
// - appends write only into a data folder and an events/ folder that belong
//   to the process's user, so a hook run under another user (root through
//   sudo -E) never leaves files the folder's owner cannot use.
//
// Thread-safety: the functions keep no state; concurrent callers (threads or
// processes) are serialised by the lock file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace keplo::ipc {

inline constexpr int64_t kMaxPendingBytes = 4'194'304;   // largest queue after an append
inline constexpr int64_t kPendingTrimKeep = 2'097'152;   // what a trim keeps
inline constexpr size_t kMaxQueueLine = 65'536;          // longest queue line, trimmed
inline constexpr int64_t kDrainBatchBytes = 1'048'576;   // one drain batch
inline constexpr Duration kServerLockWait = 5 * kSecond;  // longest lock wait of a drain
inline constexpr std::string_view kOverflowMarker = R"({"pendingOverflow":true})";

// "ipc: not a regular file": a queue or lock file is a FIFO, a device, a
// folder or a symbolic link.
extern const Error ErrNotRegularQueue;
// "ipc: owned by another user": a queue folder or file belongs to a user
// other than the process's.
extern const Error ErrForeignOwner;

// Appends one event line (without its LF) to the queue of the data folder
// root. ctx bounds the wait for the lock.
Error AppendPending(const Context& ctx, std::string_view root, std::string_view line);

// How AppendPendingLines writes.
struct PendingAppend {
  // The lines are on disk (fsync) before it returns: what the server
  // acknowledges must outlive the machine's end as well as its own.
  bool sync = false;
  // Set: a broken lock file is set aside and replaced (the server's right
  // alone), and what was set aside is told here.
  Error* repaired = nullptr;
};

// Appends event lines (each without its LF) with one lock, one write and,
// when asked, one sync. A failed write leaves the queue as it was.
Error AppendPendingLines(const Context& ctx, std::string_view root, std::span<const std::string_view> lines,
                         const PendingAppend& how);

// One batch read from the queue by a drain.
struct PendingBatch {
  std::vector<std::string> lines;  // non-empty lines, in file order
  bool more = false;               // lines remain after the batch
  int64_t skipped = 0;             // lines skipped for their length
  Error err;
  // Where the batch ends in the file, and which file it was read from
  // (device and inode), for commitPending.
  int64_t end = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Reads the next batch of about 1 MiB of lines from the queue without
// changing it. Waits for the lock at most lock_wait (and no longer than
// ctx). A queue that may not be opened, or that is not a regular file, is
// set aside as "pending.jsonl.unreadable"; an events folder of another user
// is set aside as "events.foreign" (numbered when that exists).
//
// With repaired, a broken lock file (not a regular file, another user's) is
// set aside as "pending.lock.unreadable" and replaced, and *repaired tells
// what was set aside; without it a broken lock is an error.
PendingBatch takePending(const Context& ctx, std::string_view root, Duration lock_wait = kServerLockWait,
                         Error* repaired = nullptr);

// Removes a handed-on batch from the queue: what follows it (lines appended
// meanwhile included) is written to "pending.jsonl.new" in the same folder
// and renamed over the queue; nothing follows: the queue is emptied. A queue
// replaced meanwhile (trimmed, or set aside) no longer holds the batch and is
// left alone. On failure the queue is as it was.
Error commitPending(const Context& ctx, std::string_view root, const PendingBatch& batch,
                    Duration lock_wait = kServerLockWait);

// Rewrites the queue at path to the marker line and the whole lines of its
// last 2 MiB.
Error trimPending(const std::string& path, int64_t size);

// Whether dir is a folder (not a symbolic link) owned by the process's
// effective user; else ErrForeignOwner or ErrNotRegularQueue, wrapped with
// the path.
Error checkOwnFolder(const std::string& dir);

}  // namespace keplo::ipc
