#include "winwatch/winwatch.h"

namespace keplo::winwatch {

Limiter::Limiter(Duration every, std::shared_ptr<const Clock> clock)
    : every_(every), clock_(clock ? std::move(clock) : RealClock::Shared()) {}

std::pair<bool, int> Limiter::Allow(std::string_view key) {
  std::lock_guard lock(mu_);
  SteadyTime now = clock_->Steady();
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < every_) {
    auto d = dropped_.find(key);
    if (d == dropped_.end()) d = dropped_.emplace(std::string(key), 0).first;
    d->second++;
    return {false, 0};
  }
  if (it == last_.end()) {
    last_.emplace(std::string(key), now);
  } else {
    it->second = now;
  }
  int held = 0;
  if (auto d = dropped_.find(key); d != dropped_.end()) held = std::exchange(d->second, 0);
  return {true, held};
}

void Logger::write(std::string text, int held) {
  if (held > 0) text += Sprintf(" (+%d like it held back)", held);
  text += '\n';
  (void)w_->Write(text);
}

namespace {

std::shared_mutex mu;  // guards loggerSlot()

// Made on first use (not at the program's start) and never destroyed.
std::shared_ptr<Logger>& loggerSlot() {
  static auto* slot = new std::shared_ptr<Logger>();
  return *slot;
}

}  // namespace

void SetOutput(std::shared_ptr<applog::Writer> w) {
  std::unique_lock lock(mu);
  if (!w) {
    loggerSlot().reset();
    return;
  }
  loggerSlot() = std::make_shared<Logger>(std::move(w), std::make_shared<Limiter>(std::chrono::seconds(1)));
}

std::shared_ptr<Logger> current() {
  std::shared_lock lock(mu);
  return loggerSlot();
}

}  // namespace keplo::winwatch
