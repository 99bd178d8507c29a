#include "core/windowwatch/sleepwatch.h"

#include <utility>

#include "base/format.h"

namespace keplo::core::windowwatch {

Duration RoundToSecond(Duration d) {
  const int64_t n = d.count();
  const int64_t s = kSecond.count();
  int64_t whole = n / s;
  const int64_t rest = n % s;
  if (rest >= s / 2) ++whole;
  if (rest <= -s / 2) --whole;
  return Duration(whole * s);
}

std::optional<Duration> Detector::observe(Time wall, Duration elapsed) {
  if (!seen_) {
    seen_ = true;
    wall_ = wall;
    elapsed_ = elapsed;
    return std::nullopt;
  }
  const Duration jump = wall.Sub(wall_) - (elapsed - elapsed_);
  wall_ = wall;
  elapsed_ = elapsed;
  if (jump > kSleepTolerance || jump < -kSleepTolerance) return jump;
  return std::nullopt;
}

Waker::Waker(std::shared_ptr<const Clock> clock, WakeSteps steps)
    : clock_(clock ? std::move(clock) : RealClock::Shared()), steps_(std::move(steps)) {}

bool Waker::wake(std::string_view reason, Duration slept) {
  {
    std::lock_guard lock(mu_);
    const Time now = clock_->Now();
    if (!last_.IsZero()) {
      const Duration since = now.Sub(last_);
      if (since >= Duration::zero() && since < kWakeDebounce) return false;
    }
    last_ = now;
  }
  if (steps_.log) {
    steps_.log(Sprintf("wake: reason=%s slept=%s events=%d", reason, DurationString(RoundToSecond(slept)),
                       steps_.events ? steps_.events() : 0));
  }
  if (steps_.resyncWatch) steps_.resyncWatch();
  if (steps_.scanProcesses) steps_.scanProcesses();
  if (steps_.refresh) steps_.refresh();
  if (steps_.closeIdleConsoles) steps_.closeIdleConsoles();
  if (steps_.resumed) steps_.resumed(reason, slept);
  if (steps_.paintCheck) steps_.paintCheck();
  return true;
}

void RunSleepWatch(const Context& ctx, const Clock& clock, const std::function<void(Duration)>& onJump) {
  Detector d;
  const SteadyTime start = clock.Steady();
  auto observe = [&] {
    if (std::optional<Duration> jump = d.observe(clock.Now(), clock.Since(start)); jump && onJump) onJump(*jump);
  };
  observe();
  while (!clock.Sleep(ctx, kSleepTick)) observe();
}

void RunHeartbeat(const Context& ctx, const Clock& clock, const std::function<void(Time)>& beat) {
  while (!clock.Sleep(ctx, kHeartbeatEvery)) {
    if (beat) beat(clock.Now());
  }
}

}  // namespace keplo::core::windowwatch
