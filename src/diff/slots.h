// SlotPool: at most N diff computations at once across all sessions (the
// session service keeps one pool of 2). Waiters someone waits for (urgent)
// are served before background work (normal); first come first served
// within a class. A released slot is handed straight to the next waiter, so
// while anyone waits a slot never becomes free in between.
//
// Thread-safe. The mutex is held only inside Acquire and Release, never
// while a caller waits, and must never be nested with the session service's
// diff lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace keplo::diff {

class SlotPool {
 public:
  explicit SlotPool(int slots = 2) : free_(slots) {}

  // Takes a slot, waiting while none is free; true when the caller now
  // holds one, false when ctx ended first (nothing is held then).
  bool Acquire(const Context& ctx, bool urgent);
  // Gives a held slot back (exactly once per successful Acquire).
  void Release();

  // For tests: slots nobody holds or was handed; waiters in line.
  int Free();
  size_t Waiting();

 private:
  struct waiter {
    bool served = false;  // a slot was handed over; guarded by mu_
  };
  void releaseLocked();

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int free_;
  std::deque<std::shared_ptr<waiter>> urgent_;
  std::deque<std::shared_ptr<waiter>> normal_;
};

// Gives a held slot back when it goes out of scope.
class SlotHold {
 public:
  explicit SlotHold(SlotPool& p) : p_(p) {}
  ~SlotHold() { p_.Release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  SlotPool& p_;
};

}  // namespace keplo::diff
