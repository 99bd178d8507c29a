// Turn-end settling: the end of a turn shows only after a short grace, so
// that work resumed within it reads as one stretch.
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::sessions {

bool Service::settleLocked(Held h, const std::string& key, bool ended, bool reset_seen, Time prev_since,
                           const statusFields& fields) {
  auto it = settling_.find(key);
  if (!ended || fields.TurnFailed || opts_.TurnEndGrace <= Duration::zero()) {
    if (it == settling_.end() || (fields.Status == status::kComplete && fields.TurnEnded)) return reset_seen;
    // Work again (or another change) within the grace: the hold goes.
    std::shared_ptr<settle> hold = it->second;
    settling_.erase(it);
    hold->timer.Stop();
    if (fields.Status == status::kWorking && !hold->since.IsZero()) since_[key] = hold->since;
    return reset_seen;
  }

  if (it != settling_.end()) it->second->timer.Stop();
  auto hold = std::make_shared<settle>();
  hold->resetSeen = reset_seen;
  hold->since = prev_since;
  if (auto s = since_.find(key); s != since_.end()) hold->ended = s->second;
  if (!prev_since.IsZero()) since_[key] = prev_since;
  std::weak_ptr<settle> weak = hold;
  // The loop settles the turn; the timer only posts (the loop runs inside
  // the service, so the job may use it).
  hold->timer = clock_->AfterFunc(opts_.TurnEndGrace, poster([this, weak, key] {
                                    if (std::shared_ptr<settle> held = weak.lock()) settleTurn(key, held);
                                  }));
  settling_[key] = hold;

  if (opts_.ScanNow) {
    if (auto s = subagents_.find(key); s != subagents_.end()) {
      for (const BackgroundTaskView& task : s->second.tasks) {
        if (task.kind == "shell" && task.status == "running") {
          opts_.ScanNow();
          break;
        }
      }
    }
  }
  (void)h;
  return false;
}

void Service::settleTurn(const std::string& key, const std::shared_ptr<settle>& hold) {
  std::unique_lock lock(mu_);
  Held h(lock);
  auto it = settling_.find(key);
  if (it == settling_.end() || it->second != hold) return;  // cancelled or replaced
  settling_.erase(it);
  if (ctx_.IsDone()) return;
  Result<store::Session> row = st_->Sessions.Get(ctx_, key);
  if (!row) return;
  const statusFields f = statusOf(*row);
  if (f.Status != status::kComplete || !f.TurnEnded) return;
  if (!hold->ended.IsZero()) since_[key] = hold->ended;
  if (hold->resetSeen && !row->SeenAt.IsZero()) {
    if (Error err = st_->Sessions.SetSeen(ctx_, key, Time())) logf("sessions: reset seen %s: %v", key, err);
  }
  if (Error err = emitLocked(h, ctx_, key)) logf("sessions: settle %s: %v", key, err);
}

void Service::stopSettling() {
  std::lock_guard lock(mu_);
  for (auto& [key, hold] : settling_) hold->timer.Stop();
  settling_.clear();
}

}  // namespace keplo::sessions
