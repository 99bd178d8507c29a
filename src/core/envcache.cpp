#include "core/envcache.h"

namespace keplo::core {

std::vector<std::string> envCache::get() {
  std::vector<std::string> env;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (!set_) {
      Resolved r = resolve_ ? resolve_(kLimit) : Resolved{};
      env_ = std::move(r.env);
      ok_ = r.ok;
      set_ = true;
    }
    env = env_;
    if (!ok_) hook = on_fallback_;
  }
  if (hook) hook();
  return env;
}

void envCache::setOnFallback(std::function<void()> fn) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    on_fallback_ = fn;
    now = set_ && !ok_;
  }
  if (now && fn) fn();
}

bool envCache::refreshWithin(Duration limit) {
  Resolved r = resolve_ ? resolve_(limit) : Resolved{};
  std::lock_guard lock(mu_);
  if (!r.ok && set_) return false;
  env_ = std::move(r.env);
  ok_ = r.ok;
  set_ = true;
  return true;
}

bool envCache::resolved() {
  std::lock_guard lock(mu_);
  return set_;
}

bool envCache::fallback() {
  std::lock_guard lock(mu_);
  return set_ && !ok_;
}

}  // namespace keplo::core
