#include "core/databases/queue.h"

#include <algorithm>

namespace keplo::core::databases {

DbQueue::DbQueue(int size) : free_(std::max(size, 1)) {}

Error DbQueue::acquire(const Context& ctx, int prio) {
  std::unique_lock lk(mu_);
  if (free_ > 0 && waiting_.empty()) {
    --free_;
    return {};
  }
  std::pair<int, int64_t> key{prio, ++seq_};
  auto w = std::make_shared<Waiter>();
  waiting_.emplace(key, w);
  // A grant and the context's end may meet: the grant wins, so the slot is
  // never lost (the caller holds it and releases it as usual).
  if (WaitCondition(ctx, w->cv, lk, [&] { return w->granted; })) return {};
  waiting_.erase(key);
  Error err = ctx.Err();
  return err ? err : ErrCanceled;
}

void DbQueue::release() {
  std::lock_guard lk(mu_);
  if (waiting_.empty()) {
    ++free_;
    return;
  }
  auto first = waiting_.begin();
  std::shared_ptr<Waiter> w = std::move(first->second);
  waiting_.erase(first);
  w->granted = true;
  w->cv.notify_one();
}

int DbQueue::freeSlots() const {
  std::lock_guard lk(mu_);
  return free_;
}

int DbQueue::waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiting_.size());
}

}  // namespace keplo::core::databases
