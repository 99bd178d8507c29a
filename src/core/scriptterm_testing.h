// Test helpers for the hub's screen work: a clock whose sleeps move virtual
// time by exactly their length, and a pseudo-terminal whose writes are logged
// with that time and handed to a reaction (the agent drawing its answer). A
// delivering thread then runs its whole key sequence in exact milliseconds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "ptyx/session.h"

namespace keplo::core::testing {

// A clock whose sleeps move virtual time by exactly their length and return:
// one delivering thread then runs its whole ladder in exact milliseconds.
class SteppingClock final : public Clock {
 public:
  Time Now() const override { return f_->Now(); }
  SteadyTime Steady() const override { return f_->Steady(); }
  Timer AfterFunc(Duration d, std::function<void()> fn) const override { return f_->AfterFunc(d, std::move(fn)); }
  Error Sleep(const Context& ctx, Duration d) const override {
    if (Error err = ctx.Err()) return err;
    if (d > Duration::zero()) f_->Advance(d);
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      for (auto it = at_.begin(); it != at_.end() && it->first <= Ms();) {
        due.push_back(std::move(it->second));
        it = at_.erase(it);
      }
    }
    for (auto& fn : due) fn();
    return {};
  }
  // Runs fn inside the first sleep that reaches ms.
  void At(int64_t ms, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    at_.emplace(ms, std::move(fn));
  }
  // Milliseconds since the clock was made.
  int64_t Ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(f_->Steady() - start_).count(); }
  void Advance(Duration d) const { f_->Advance(d); }

 private:
  std::shared_ptr<FakeClock> f_ = std::make_shared<FakeClock>();
  SteadyTime start_ = f_->Steady();
  mutable std::mutex mu_;  // guards at_
  mutable std::multimap<int64_t, std::function<void()>> at_;
};

// A pseudo-terminal whose writes are logged with their virtual time and
// handed to a reaction (the agent drawing its answer).
class ScriptTerm final : public ptyx::Session {
 public:
  struct Sent {
    int64_t ms;
    std::string bytes;
    bool operator==(const Sent&) const = default;
  };
  explicit ScriptTerm(std::shared_ptr<const SteppingClock> clock) : clock_(std::move(clock)) {}
  std::function<void(std::string_view)> react;
  Error fail;

  Error Close() override { return {}; }
  int Pid() const override { return 0; }
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  Error Resize(uint16_t, uint16_t) override { return {}; }
  ptyx::ExitStatus Wait() override { return {}; }
  Result<size_t> Write(std::string_view d) override {
    if (fail) return Fail(fail);
    {
      std::lock_guard lock(mu_);
      writes_.push_back({clock_->Ms(), std::string(d)});
    }
    if (react) react(d);
    return d.size();
  }
  std::vector<Sent> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string all() {
    std::string out;
    for (const Sent& w : writes()) out += w.bytes;
    return out;
  }

 private:
  std::shared_ptr<const SteppingClock> clock_;
  std::mutex mu_;
  std::vector<Sent> writes_;
};

}  // namespace keplo::core::testing
