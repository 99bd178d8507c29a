// goBG, the refresh worker and the drop logger.
#include <exception>

#include "core/core.h"

namespace keplo::core {

bool Core::goBG(std::string_view name, std::function<void()> fn) {
  std::string n(name);
  {
    std::lock_guard lock(tasksMu_);
    running_.insert(n);
    // The start-up order is what is kept; the tasks of tiles come and go
    // for as long as the hub runs.
    if (started_.size() < kStartedKept) started_.push_back(n);
  }
  auto task = [this, n, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // Logged once, with the task's name; the application goes on.
      LogPanic(
          [this, &n](std::string_view line) {
            if (opts_.Log) opts_.Log(std::string(line) + "\ntask: " + n);
          },
          std::current_exception());
    }
    std::lock_guard lock(tasksMu_);
    running_.erase(running_.find(n));
    if (running_.empty()) tasksIdle_.notify_all();
  };
  if (!bg_.Go(std::move(task))) {
    // The runner refused (the hub is gone): nothing will run it.
    std::lock_guard lock(tasksMu_);
    running_.erase(running_.find(n));
    if (running_.empty()) tasksIdle_.notify_all();
    return false;
  }
  return true;
}

std::vector<std::string> Core::startedTasks() {
  std::lock_guard lock(tasksMu_);
  return started_;
}

std::vector<std::string> Core::runningTasks() {
  std::lock_guard lock(tasksMu_);
  return {running_.begin(), running_.end()};
}

// The refresh worker: a burst of kicks costs one refresh; refreshes are at
// least 500 ms apart, and a first one (or one long after the last) waits
// 50 ms so that the burst can gather.
void Core::worker() {
  std::optional<SteadyTime> last;
  for (;;) {
    if (kick_.Wait(ctx_)) return;
    Duration wait = kRefreshFirst;
    if (last) wait = std::max(kRefreshFirst, kRefreshEvery - clock_->Since(*last));
    if (clock_->Sleep(ctx_, wait)) return;
    kick_.TryWait();
    last = clock_->Steady();
    refresh();
  }
}

void Core::refresh() {
  refreshFenrows(ctx_);
  usage_->Notify(ctx_);
  tasks_->schedulerKick();
}

dropLogger::dropLogger(Duration period, LogFunc log, std::shared_ptr<const Clock> clock)
    : period_(period), log_(std::move(log)), clock_(clock ? std::move(clock) : RealClock::Shared()) {}

void dropLogger::operator()(const Error& err) {
  int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    ++count_;
    SteadyTime now = clock_->Steady();
    if (reported_ && now - last_ < period_) return;
    reported_ = true;
    last_ = now;
    count = count_;
    count_ = 0;
  }
  Logf(log_, "core: hook listener dropped %d line(s), last: %v", count, err);
}

}  // namespace keplo::core
