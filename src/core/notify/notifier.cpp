#include "core/notify/notifier.h"

#include <thread>
#include <utility>

#include "base/format.h"
#include "notifications/center.h"

namespace keplo::core::notify {

SessionNotifier::SessionNotifier(NotifierDeps d) : d_(std::move(d)), life_(std::make_shared<Life>()) {
  if (!d_.clock) d_.clock = RealClock::Shared();
}

SessionNotifier::~SessionNotifier() {
  {
    std::lock_guard<std::mutex> life(life_->mu);
    life_->alive = false;
  }
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [id, s] : state_) s.timer.Stop();
}

void SessionNotifier::seed(const std::vector<contract::SessionView>& views) {
  std::lock_guard<std::mutex> l(mu_);
  for (const contract::SessionView& v : views) {
    state_[v.id] = State{.key = notificationKey(v), .view = v};
  }
}

void SessionNotifier::observe(const contract::SessionView& v) {
  std::string stale;
  {
    std::lock_guard<std::mutex> l(mu_);
    State& s = state_[v.id];
    s.view = v;
    std::string key = notificationKey(v);
    if (key == s.key) return;
    s.key = key;
    if (!s.sent.empty() && s.sent != key) {
      stale = std::move(s.sent);
      s.sent.clear();
    }
    s.timer.Stop();
    s.timer = Timer();
    if (!key.empty() && !onScreenLocked(v.id) && d_.notifier) {
      s.timer = d_.clock->AfterFunc(d_.delay, [this, life = life_, id = v.id, key] {
        std::lock_guard<std::mutex> hold(life->mu);
        if (life->alive) fire(id, key);
      });
    }
  }
  if (!stale.empty()) remove(stale);
}

void SessionNotifier::forget(std::string_view session_id) {
  State s;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = state_.find(session_id);
    if (it == state_.end()) return;
    s = std::move(it->second);
    state_.erase(it);
  }
  s.timer.Stop();
  if (!s.sent.empty()) remove(s.sent);
}

void SessionNotifier::setFocused(bool focused) {
  std::lock_guard<std::mutex> l(mu_);
  focused_ = focused;
}

void SessionNotifier::setVisible(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> l(mu_);
  visible_ = std::set<std::string, std::less<>>(ids.begin(), ids.end());
  visibleKnown_ = true;
}

bool SessionNotifier::onScreen(std::string_view session_id) {
  std::lock_guard<std::mutex> l(mu_);
  return onScreenLocked(session_id);
}

bool SessionNotifier::onScreenLocked(std::string_view id) const {
  return focused_ && (!visibleKnown_ || id.empty() || visible_.contains(id));
}

void SessionNotifier::fire(const std::string& id, const std::string& key) {
  contract::SessionView v;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = state_.find(id);
    if (it == state_.end() || it->second.key != key || onScreenLocked(id)) return;
    v = it->second.view;
  }
  contract::Settings st = d_.settings ? d_.settings() : contract::Settings{};
  const bool done = v.badge.kind == "done";
  if (!done && st.notifications.pending != notifications::kDeliverySystem) return;
  if (done && st.notifications.done != notifications::kDeliverySystem) return;
  if (done && v.tileId && d_.ownsTile && d_.ownsTile(*v.tileId)) return;
  if (v.launchedBy && !v.launchedBy->empty() && v.fenrowId != "ungrouped") return;
  Notification n = d_.content(v);
  n.ID = key;
  // The agent's own reply stays as it is; the plain texts are translated.
  if ((!done || n.Body == "Finished") && d_.noteText) n.Body = d_.noteText(n.Body);
  if (Error err = d_.notifier->Notify(n)) {
    Logf(d_.log, "core: notification: %v", err);
    return;
  }
  bool stale = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = state_.find(id);
    if (it != state_.end() && it->second.key == key) {
      it->second.sent = key;
    } else {
      stale = true;
    }
  }
  if (stale) remove(key);
}

void SessionNotifier::remove(const std::string& id) {
  if (id.empty() || !d_.notifier) return;
  auto task = [n = d_.notifier, id] { n->Remove(id); };
  if (d_.detach) {
    d_.detach(task);
  } else {
    std::thread(task).detach();
  }
}

}  // namespace keplo::core::notify
