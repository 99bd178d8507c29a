#include "devserver/callpool.h"

#include <algorithm>
#include <system_error>

#include "base/tasks.h"

namespace keplo::devserver {

CallPool::CallPool(int threads, LogFunc log) : max_threads_(threads < 1 ? 1 : threads), log_(std::move(log)) {}

CallPool::~CallPool() { Stop(); }

void CallPool::List(const std::shared_ptr<Lane>& lane) {
  if (lane->listed_ || lane->queue_.empty() || lane->running_ >= lane->limit_) return;
  lane->listed_ = true;
  ready_.push_back(lane);
  work_.notify_one();
}

bool CallPool::Submit(const std::shared_ptr<Lane>& lane, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  lane->queue_.push_back(std::move(fn));
  queued_++;
  List(lane);
  // A thread more when more calls may start now than threads wait for work
  // and the pool may grow (calls held by their lane's limit need none).
  int may_start = 0;
  for (const std::shared_ptr<Lane>& l : ready_) {
    may_start += std::min(static_cast<int>(l->queue_.size()), l->limit_ - l->running_);
  }
  if (may_start > waiting_ && static_cast<int>(threads_.size()) < max_threads_) {
    try {
      threads_.emplace_back([this] { Work(); });
      waiting_++;  // counted from here, so the next call does not start another for it
    } catch (const std::system_error& e) {
      if (!start_failed_ && log_) Logf(log_, "devserver: a call thread did not start: %v", e.what());
      start_failed_ = true;
      if (threads_.empty()) {
        // Nothing will ever run it.
        lane->queue_.pop_back();
        queued_--;
        if (lane->queue_.empty() && lane->listed_) {
          std::erase(ready_, lane);
          lane->listed_ = false;
        }
        return false;
      }
    }
  }
  return true;
}

void CallPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return !ready_.empty() || (stopping_ && queued_ == 0); });
    if (ready_.empty()) break;
    std::shared_ptr<Lane> lane = std::move(ready_.front());
    ready_.pop_front();
    lane->listed_ = false;
    std::function<void()> fn = std::move(lane->queue_.front());
    lane->queue_.pop_front();
    queued_--;
    waiting_--;
    lane->running_++;
    most_ = std::max(most_, ++running_);
    // The lane's next call goes to the back of the line, behind the others.
    List(lane);
    lock.unlock();
    try {
      fn();
    } catch (...) {
      LogPanic(log_, std::current_exception());
    }
    fn = nullptr;  // what the call holds goes before the next one
    lock.lock();
    lane->running_--;
    running_--;
    waiting_++;
    List(lane);
    if (running_ == 0 && queued_ == 0) idle_.notify_all();
    if (stopping_ && queued_ == 0) work_.notify_all();  // the others may leave too
  }
  waiting_--;
}

void CallPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    idle_.wait(lock, [&] { return running_ == 0 && queued_ == 0; });
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

int CallPool::Threads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

int CallPool::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

int CallPool::MostRunning() {
  std::lock_guard lock(mu_);
  return most_;
}

}  // namespace keplo::devserver
