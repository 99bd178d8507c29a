// A scripted pseudo-terminal for the hub's tile tests: the test prints the
// process's output, ends it or hangs it up, and reads back what was written.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ptyx/session.h"

namespace keplo::core::testing {

// A pseudo-terminal whose output, exit and hang-up the test scripts.
class ScriptedPty final : public ptyx::Session {
 public:
  // Output the process prints.
  void Print(std::string s) {
    std::lock_guard lock(mu_);
    out_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The process ends with the code (the terminal may stay open).
  void Exit(int code) {
    std::lock_guard lock(mu_);
    code_ = code;
    ended_ = true;
    cv_.notify_all();
  }
  // The last process let go of the terminal: reads end after the output.
  void Hangup() {
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Waits until n answers were written.
  std::vector<std::string> WaitWrites(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return writes_.size() >= n; });
    return writes_;
  }
  // Waits until every output was read and the reader waits for more: the
  // reader has handed every chunk to the pump.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return out_.empty() && waiting_ > 0; });
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    closed_ = true;
    if (!ended_) {
      ended_ = true;
      code_ = -1;
    }
    cv_.notify_all();
    return {};
  }
  int Pid() const override { return 0; }
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !out_.empty() || eof_ || closed_; });
    --waiting_;
    if (closed_ || out_.empty()) return size_t{0};
    std::string& front = out_.front();
    size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    if (front.empty()) out_.pop_front();
    return n;
  }
  Error Resize(uint16_t, uint16_t) override { return {}; }
  ptyx::ExitStatus Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return {.code = code_};
  }
  Result<size_t> Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(d);
    cv_.notify_all();
    return d.size();
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::string> out_;
  std::vector<std::string> writes_;
  bool ended_ = false, eof_ = false, closed_ = false;
  int code_ = 0;
  int closes_ = 0;
  int waiting_ = 0;  // reads blocked for output
};

// Hands out scripted terminals, the newest kept for the test.
class ScriptedSpawner final : public ptyx::Spawner {
 public:
  Result<std::unique_ptr<ptyx::Session>> Spawn(const Context&, const ptyx::Spec& spec) override {
    std::lock_guard lock(mu_);
    specs.push_back(spec);
    auto p = std::make_unique<ScriptedPty>();
    last = p.get();
    return std::unique_ptr<ptyx::Session>(std::move(p));
  }
  std::mutex mu_;
  std::vector<ptyx::Spec> specs;
  ScriptedPty* last = nullptr;
};

}  // namespace keplo::core::testing
