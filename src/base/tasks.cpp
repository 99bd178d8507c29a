#include "base/tasks.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>

namespace keplo {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

void LogPanic(const LogFunc& log, std::exception_ptr e) {
  if (!log) return;
  std::string value = "unknown exception";
  std::string type = "unknown";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    value = ex.what();
    type = Demangle(abi::__cxa_current_exception_type()->name());
  } catch (...) {
    if (const std::type_info* t = abi::__cxa_current_exception_type(); t != nullptr) type = Demangle(t->name());
  }
  // The throwing frames are gone once the exception is caught; the type is
  // what is left to tell where it came from.
  Logf(log, "panic: background task stopped: %v\nexception of type %s", value, type);
}

BackgroundTasks::BackgroundTasks(LogFunc log) : log_(std::move(log)) {}

BackgroundTasks::~BackgroundTasks() { Stop(); }

bool BackgroundTasks::Go(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  JoinFinished(lock);
  uint64_t id = next_id_++;
  // The slot is made first, so nothing can fail once the thread runs; the
  // thread is started under the lock, so it is in threads_ before it can
  // report itself finished. A thread that cannot be started (the process or
  // user is out of threads) leaves no slot and no count behind.
  auto slot = threads_.emplace(id, std::thread()).first;
  try {
    slot->second = std::thread([this, id, fn = std::move(fn)] { RunTask(id, fn); });
  } catch (const std::system_error& e) {
    threads_.erase(slot);
    if (log_) Logf(log_, "background task not started: %v", e.what());
    return false;
  }
  ++running_;
  return true;
}

void BackgroundTasks::RunTask(uint64_t id, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    LogPanic(log_, std::current_exception());
  }
  std::lock_guard lock(mu_);
  finished_.push_back(id);
  if (--running_ == 0) idle_.notify_all();
}

int BackgroundTasks::Count() {
  std::lock_guard lock(mu_);
  return running_;
}

void BackgroundTasks::JoinFinished(std::unique_lock<std::mutex>& lock) {
  while (!finished_.empty()) {
    std::vector<std::thread> done;
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
    // The finished threads only have to leave RunTask; join without the lock.
    lock.unlock();
    for (std::thread& t : done) t.join();
    lock.lock();
  }
}

void BackgroundTasks::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
  JoinFinished(lock);
}

void BackgroundTasks::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  Wait();
}

bool SerialLanes::Add(std::string_view key, std::function<void()> job, const Starter& start) {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(key);
  if (it != lanes_.end()) {
    it->second.push_back(std::move(job));  // the lane's task takes it in turn
    return true;
  }
  // A new lane: its task starts under the lock (it waits for the lock before
  // taking its first job), so a refused start leaves no job behind.
  it = lanes_.emplace(std::string(key), std::deque<std::function<void()>>{}).first;
  it->second.push_back(std::move(job));
  if (start([this, k = std::string(key)] { Run(k); })) return true;
  lanes_.erase(it);
  return false;
}

size_t SerialLanes::Busy() {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

void SerialLanes::Run(const std::string& key) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      auto it = lanes_.find(key);
      if (it == lanes_.end()) return;
      if (it->second.empty()) {
        lanes_.erase(it);
        return;
      }
      job = std::move(it->second.front());
      it->second.pop_front();
    }
    job();
  }
}

}  // namespace keplo
