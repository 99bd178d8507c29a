// CallPool: the page calls of every connection on a bounded set of threads.
//
// Each connection queues its calls on lanes of its own; a lane runs at most
// its limit of calls at once (1 keeps arrival order), and the threads take
// the next call from the lanes with work in turn, one call per lane at a
// time, so a connection with thousands of queued calls delays another's by
// at most one call per thread. Threads are started as calls need them, up to
// the pool's size, and stay until Stop. How many calls a connection may have
// queued is its own business (the server stops reading its frames).
//
// Thread-safe: Submit and Stop may be called from any thread but the pool's
// own (a call must not Stop its pool).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace keplo::devserver {

class CallPool {
 public:
  // One queue of calls; limit calls of it run at once.
  class Lane {
   public:
    explicit Lane(int limit) : limit_(limit < 1 ? 1 : limit) {}

   private:
    friend class CallPool;
    const int limit_;
    std::deque<std::function<void()>> queue_;  // guarded by the pool's mutex
    int running_ = 0;
    bool listed_ = false;  // in the pool's ready list
  };

  // At most `threads` threads; log tells why a thread did not start.
  CallPool(int threads, LogFunc log);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues fn on lane. False (fn dropped) after Stop, or when the pool has no
  // thread and none can be started.
  bool Submit(const std::shared_ptr<Lane>& lane, std::function<void()> fn);
  // Refuses new calls, runs every queued one, then joins the threads.
  // Idempotent.
  void Stop();

  // Threads started; calls running now; the most that ever ran at once.
  int Threads();
  int Running();
  int MostRunning();

 private:
  void Work();
  // Puts lane on the ready list when it has a call it may start. mu_ held.
  void List(const std::shared_ptr<Lane>& lane);

  const int max_threads_;
  LogFunc log_;
  std::mutex mu_;  // guards everything below and every lane's state
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::shared_ptr<Lane>> ready_;
  std::vector<std::thread> threads_;
  int waiting_ = 0;  // threads waiting for work
  int running_ = 0;
  int most_ = 0;
  int64_t queued_ = 0;  // calls queued and not yet started
  bool stopping_ = false;
  bool start_failed_ = false;  // logged once
};

}  // namespace keplo::devserver
