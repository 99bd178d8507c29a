// A read-write lock that prefers writers: once a writer waits, new readers
// wait behind it, so a trust change is never starved by a steady stream of
// editor opens (glibc's rwlock lets readers overtake waiting writers).
//
// Meets the SharedMutex requirements used by std::shared_lock and
// std::unique_lock. Not recursive.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace keplo::core::langservers {

class TrustLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    waitingWriters_++;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    waitingWriters_--;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    waitingReaders_++;
    cv_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
    waitingReaders_--;
    readers_++;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }

 // How many wait now (for tests that order waiters).
  std::pair<int, int> waitingForTest() {
    std::lock_guard l(mu_);
    return {waitingReaders_, waitingWriters_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  int waitingReaders_ = 0;
  bool writer_ = false;
};

}  // namespace keplo::core::langservers
