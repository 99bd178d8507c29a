// The slot queue of one live connection: it counts the free places of the
// engine's small pool and hands the next one out by priority (lowest value
// first), then by arrival. A returned slot goes straight to the first
// waiter; a newcomer never overtakes someone who waits. A waiter gives up
// only when its context ends.
//
// Thread-safety: acquire and release may be called from any thread. The
// lock guards the counters and the waiting list only; nobody waits while
// holding it, and each waiter sleeps on its own condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace keplo::core::databases {

// Request priorities, lowest served first.
enum DbPriority : int {
  dbPrioInteractive = 0,  // what the user is looking at in data tabs
  dbPrioCompletion = 1,   // completion lists
  dbPrioBackground = 2,   // schema tree, explain, widgets, server panel
  dbPrioAgent = 3,        // agent queries
};

class DbQueue {
 public:
  // A queue with size free slots (at least 1).
  explicit DbQueue(int size);
  DbQueue(const DbQueue&) = delete;
  DbQueue& operator=(const DbQueue&) = delete;

  // Takes a slot: no error once the caller holds one, the context's error
  // when it ended first. A free slot with nobody waiting is taken without
  // looking at the context.
  Error acquire(const Context& ctx, int prio);
  // Gives one slot back: to the first waiter, else to the free count. Every
  // successful acquire is followed by exactly one release.
  void release();

  int freeSlots() const;
  int waiting() const;

 private:
  struct Waiter {
    bool granted = false;
    std::condition_variable cv;
  };
  mutable std::mutex mu_;  // guards free_, seq_ and waiting_
  int free_;
  int64_t seq_ = 0;
  // Ordered by (priority, arrival): the first entry is served next.
  std::map<std::pair<int, int64_t>, std::shared_ptr<Waiter>> waiting_;
};

}  // namespace keplo::core::databases
