#include "core/windowwatch/watch.h"

#include <utility>

#include "base/format.h"
#include "core/windowwatch/sleepwatch.h"

namespace keplo::core::windowwatch {

bool KnownPaintProblem(std::string_view what) { return what == "no-frame" || what == "hit-test"; }

std::shared_ptr<Watch> Watch::Make(WatchNeighbours n) { return std::shared_ptr<Watch>(new Watch(std::move(n))); }

Watch::Watch(WatchNeighbours n) : n_(std::move(n)) {
  if (!n_.clock) n_.clock = RealClock::Shared();
}

Watch::~Watch() { wait_.Stop(); }

std::string Watch::arm(bool recomposite) {
  ++seq_;
  std::string token = "paint-" + std::to_string(seq_);
  pending_ = token;
  recomposed_ = recomposite;
  wait_.Stop();
  wait_ = n_.clock->AfterFunc(kPaintWait, [weak = weak_from_this(), token] {
    if (std::shared_ptr<Watch> w = weak.lock()) w->timeout(token);
  });
  return token;
}

void Watch::checkLocked(std::string_view reason, Effects& fx) {
  if (!pending_.empty()) return;
  if (backgroundLocked()) {
    const bool first = deferred_.empty();
    deferred_ = std::string(reason);
    if (first) {
      fx.lines.push_back(
          Sprintf("window: paint check after %s waits until the window is in the foreground", reason));
    }
    return;
  }
  deferred_.clear();
  fx.token = arm(false);
  fx.emit = true;
  fx.recomposite = false;
  fx.lines.push_back(Sprintf("window: paint check after %s", reason));
}

void Watch::check(std::string_view reason) {
  Effects fx;
  {
    std::lock_guard lock(mu_);
    checkLocked(reason, fx);
  }
  apply(std::move(fx));
}

void Watch::problem(std::string_view what) {
  Effects fx;
  {
    std::lock_guard lock(mu_);
    const Time now = n_.clock->Now();
    if (!pending_.empty()) return;
    if (!lastProblem_.IsZero() && now.Sub(lastProblem_) < kProblemGap) return;
    lastProblem_ = now;
    fx.token = arm(true);
    fx.emit = true;
    fx.recomposite = true;
    fx.doRecomposite = true;
    fx.lines.push_back(Sprintf("window: the page reports %s, re-compositing", what));
  }
  apply(std::move(fx));
}

void Watch::painted(std::string_view token) {
  Effects fx;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty() || token != pending_) return;
    pending_.clear();
    wait_.Stop();
    wait_ = Timer();
    fx.lines.push_back(recomposed_ ? "window: painted after re-compositing, not reloading"
                                   : "window: painted after pause");
  }
  apply(std::move(fx));
}

void Watch::timeout(const std::string& token) {
  Effects fx;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty() || token != pending_) return;
    pending_.clear();
    wait_ = Timer();
    if (backgroundLocked()) {
      deferred_ = "an unanswered paint check";
      recomposed_ = false;
      fx.lines.push_back("window: no paint, but the window is in the background; nothing done until it is back");
    } else if (recomposed_) {
      recomposed_ = false;
      const Time now = n_.clock->Now();
      if (!lastReload_.IsZero() && now.Sub(lastReload_) < kReloadGap) {
        fx.lines.push_back(Sprintf("window: no paint after pause, not reloading (one ran less than %s ago)",
                                   DurationString(kReloadGap)));
      } else {
        lastReload_ = now;
        fx.lines.push_back("window: still no paint after re-compositing, reloading");
        fx.doReload = true;
      }
    } else {
      fx.token = arm(true);
      fx.emit = true;
      fx.recomposite = true;
      fx.doRecomposite = true;
      fx.lines.push_back("window: no paint after pause, re-compositing first");
    }
  }
  apply(std::move(fx));
}

void Watch::focus(bool focused) {
  std::string reason;
  {
    std::lock_guard lock(mu_);
    const Time now = n_.clock->Now();
    if (!focused) {
      if (blurredAt_.IsZero()) blurredAt_ = now;
      return;
    }
    const Time blurred = std::exchange(blurredAt_, Time{});
    const std::string deferred = deferred_;
    if (!blurred.IsZero() && now.Sub(blurred) > kFocusAway) {
      reason = "the focus came back after " + DurationString(RoundToSecond(now.Sub(blurred)));
    } else if (!deferred.empty()) {
      reason = "the focus came back (held back: " + deferred + ")";
    }
  }
  if (!reason.empty()) check(reason);
}

void Watch::screens(bool off) {
  std::string reason;
  {
    std::lock_guard lock(mu_);
    screensOff_ = off;
    if (!off && !deferred_.empty()) reason = "the screens woke (held back: " + deferred_ + ")";
  }
  if (!reason.empty()) check(reason);
}

void Watch::noteReload() {
  std::lock_guard lock(mu_);
  lastReload_ = n_.clock->Now();
}

void Watch::tick() {
  Duration gap{};
  {
    std::lock_guard lock(mu_);
    const Time now = n_.clock->Now();
    const Time previous = std::exchange(lastTick_, now);
    if (previous.IsZero() || now.Sub(previous) <= kPauseGap) return;
    gap = now.Sub(previous);
  }
  if (n_.log) n_.log(Sprintf("window: the app did not run for %s", DurationString(RoundToSecond(gap))));
  check("a pause");
}

void Watch::run(const Context& ctx) {
  tick();
  while (!n_.clock->Sleep(ctx, kTickEvery)) tick();
}

void Watch::apply(Effects fx) {
  for (const std::string& line : fx.lines) {
    if (n_.log) n_.log(line);
  }
  if (fx.doRecomposite && n_.recomposite) n_.recomposite();
  if (fx.doReload && n_.reload) n_.reload();
  if (fx.emit && n_.emit) n_.emit(fx.token, fx.recomposite);
}

}  // namespace keplo::core::windowwatch
