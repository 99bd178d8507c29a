// BackgroundTasks: the counted starter of long-lived or detached work.
//
// Go starts fn on a thread of its own, counted from before it starts until it
// returns. Anything fn throws is caught and logged as
// "panic: background task stopped: %v" followed by what is known of where it
// came from; the program goes on. Tasks are expected to end by watching a
// context their owner cancels; Stop refuses new tasks and waits for (and
// joins) all of them.
//
// Thread-safe: Go, Count and Wait may be called from any thread, including
// from inside a task (but a task must not Wait or Stop its own runner).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace keplo {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(LogFunc log = {});
  // Stops: waits for every task.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts fn as a counted task; false (and fn not run) after Stop or when
  // no thread can be started (logged), the count unchanged.
  bool Go(std::function<void()> fn);
  // Tasks started and not yet returned.
  int Count();
  // Waits until no task runs and joins their threads. New tasks may still
  // be started afterwards.
  void Wait();
  // Refuses new tasks, then Wait. Safe to call more than once.
  void Stop();

 private:
  void RunTask(uint64_t id, const std::function<void()>& fn);
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  LogFunc log_;
  std::mutex mu_;  // guards everything below
  std::condition_variable idle_;
  bool stopped_ = false;
  int running_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;  // returned, not yet joined
};

// Logs an exception caught at the top of a task the way BackgroundTasks
// does; for other runners that must survive their functions.
void LogPanic(const LogFunc& log, std::exception_ptr e);

// SerialLanes: jobs that must keep their order per key, and only per key.
// Jobs added under one key run one after another in the order they were
// added; jobs of different keys run side by side, so a job that blocks holds
// up only the jobs of its own key. Each key with jobs waiting has one task,
// started through the caller's starter when the key gets its first job and
// ending when the key has none left; an idle key costs nothing.
//
// Thread-safe: Add may be called from any thread, including from a job.
class SerialLanes {
 public:
  using Starter = std::function<bool(std::function<void()>)>;

  // Adds job to the lane of key. False when the lane's task had to be
  // started and start refused: job is then dropped and not run. start must
  // run the function it is given on another thread (BackgroundTasks::Go).
  bool Add(std::string_view key, std::function<void()> job, const Starter& start);
  // Keys with jobs waiting or running.
  size_t Busy();

 private:
  void Run(const std::string& key);

  std::mutex mu_;  // guards lanes_
  std::map<std::string, std::deque<std::function<void()>>, std::less<>> lanes_;  // only busy keys
};

}  // namespace keplo
