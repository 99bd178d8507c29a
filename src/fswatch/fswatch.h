// A watcher of single files and of the direct entries of folders, over
// Linux inotify. Each watched path reports its changes as events of one path
// and a set of operation bits: a file's own changes carry its path, a
// change of a folder's entry carries the entry's path (folder + "/" + name).
//
// Operations: create (IN_CREATE, IN_MOVED_TO), write (IN_MODIFY), remove
// (IN_DELETE, IN_DELETE_SELF), rename (IN_MOVED_FROM, IN_MOVE_SELF),
// attribute (IN_ATTRIB). A watch follows an inode, not a name: when a
// watched path is removed or renamed away its watch ends (the kernel's
// IN_IGNORED) and the owner must add the path again to watch what later
// takes that name. A full kernel queue (IN_Q_OVERFLOW) is reported as an
// error.
//
// One inotify instance per Watcher (the per-user limit is 128 instances,
// shared with the user's other programs), read by one thread of its own
// that waits on the inotify descriptor and an eventfd that Close rings: the
// handlers run on that thread, one at a time, and must not call Close.
//
// Thread-safe: Add, Remove and Close may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keplo::fswatch {

enum Op : uint32_t {
  kCreate = 1,
  kWrite = 2,
  kRemove = 4,
  kRename = 8,
  kAttribute = 16,
};

struct Event {
  std::string Path;
  uint32_t Ops = 0;  // a set of Op bits
  bool Has(Op op) const { return (Ops & op) != 0; }
};

// Where a watcher's reports go; each may be empty. Closed runs once, after
// the last event, when the watcher stops reading (Close or a failed read).
struct Handlers {
  std::function<void(const Event&)> OnEvent;
  std::function<void(const Error&)> OnError;
  std::function<void()> OnClosed;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches a file or a folder's direct entries; adding a watched path again
  // is no error.
  virtual Error Add(std::string_view path) = 0;
  // Stops watching a path; an error when it is not watched.
  virtual Error Remove(std::string_view path) = 0;
  // Stops the reading thread and waits for it; the handlers are not called
  // afterwards. Safe to call more than once.
  virtual void Close() = 0;
};

// Makes a watcher over a new inotify instance with its reading thread.
Result<std::unique_ptr<Watcher>> NewInotify(Handlers h);

// Makes a watcher; the watch services take one of these so tests can hand
// in a scripted one.
using Factory = std::function<Result<std::unique_ptr<Watcher>>(Handlers h)>;

}  // namespace keplo::fswatch
