// Sleep and wake: after the machine sleeps, much of what the hub watches is
// stale. A wake is noticed from the system's own signals and from a jump
// between the wall clock and the monotonic clock (which stands still while
// the machine is suspended); either runs one short wake handling. Beside it a
// heartbeat tells the page every 15 s that the back end is alive.
//
// Thread-safety: Detector is used by one task. Waker::wake may be called from
// any thread; its lock makes the 5 s debounce exact and is released before
// the handling's steps run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace keplo::core::windowwatch {

inline constexpr Duration kSleepTolerance = std::chrono::seconds(20);
inline constexpr Duration kSleepTick = std::chrono::seconds(5);
inline constexpr Duration kHeartbeatEvery = std::chrono::seconds(15);
inline constexpr Duration kWakeDebounce = std::chrono::seconds(5);

// A duration rounded to whole seconds, halves away from zero (Go's Round).
Duration RoundToSecond(Duration d);

// Notices a suspension: the part of an interval that passed on the wall
// clock but not on the monotonic one.
class Detector {
 public:
  // wall: the wall-clock time; elapsed: monotonic time since the watch
  // started. The jump when it is more than 20 s either way.
  std::optional<Duration> observe(Time wall, Duration elapsed);

 private:
  bool seen_ = false;
  Time wall_;
  Duration elapsed_{};
};

// The steps of the wake handling, in order; an empty one is skipped.
struct WakeSteps {
  LogFunc log;
  std::function<int64_t()> events;        // the hub's event counter, for the log line
  std::function<void()> resyncWatch;      // the session service's file watch
  std::function<void()> scanProcesses;    // empty when process scanning is off
  std::function<void()> refresh;          // the hub's refresh worker, without waiting
  std::function<void()> closeIdleConsoles;
  std::function<void(std::string_view reason, Duration slept)> resumed;  // "app:resumed"
  std::function<void()> paintCheck;       // empty without a window
};

class Waker {
 public:
  Waker(std::shared_ptr<const Clock> clock, WakeSteps steps);
  // Runs the wake handling unless one ran less than 5 s ago on the wall
  // clock (the signals of one wake arrive in a burst). Returns whether it ran.
  bool wake(std::string_view reason, Duration slept);

 private:
  std::shared_ptr<const Clock> clock_;
  WakeSteps steps_;
  std::mutex mu_;
  Time last_;  // wall clock: time spent suspended counts
};

// Observes once at once, then every 5 s until ctx ends, calling onJump with
// each jump.
void RunSleepWatch(const Context& ctx, const Clock& clock, const std::function<void(Duration)>& onJump);

// Every 15 s (not at once) calls beat with the current time until ctx ends.
void RunHeartbeat(const Context& ctx, const Clock& clock, const std::function<void(Time)>& beat);

}  // namespace keplo::core::windowwatch
