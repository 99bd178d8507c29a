#include "store/sessioncache.h"

namespace keplo::store {

uint64_t SessionCache::versionLocked(std::string_view id) const {
  auto it = versions_.find(id);
  return it == versions_.end() ? 0 : it->second;
}

std::optional<Session> SessionCache::get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  const CachedSession& c = it->second;
  if (c.version != versionLocked(id) || c.joinsGen != joins_) return std::nullopt;
  return c.s;
}

SessionCache::Ticket SessionCache::mark(std::string_view id) {
  std::lock_guard lock(mu_);
  return Ticket{versionLocked(id), joins_};
}

void SessionCache::put(const Ticket& t, const Session& s) {
  std::lock_guard lock(mu_);
  if (t.version != versionLocked(s.ID) || t.joinsGen != joins_) return;  // a write began after the ticket
  storeLocked(s, t.version, t.joinsGen);
}

void SessionCache::storeLocked(const Session& s, uint64_t version, uint64_t joins_gen) {
  auto it = entries_.find(std::string_view(s.ID));
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());  // any one; no recency is kept
    entries_.emplace(s.ID, CachedSession{s, version, joins_gen});
    return;
  }
  it->second = CachedSession{s, version, joins_gen};
}

SessionCache::Held SessionCache::hold(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.version != versionLocked(id) || it->second.joinsGen != joins_) return {};
  return Held{it->second.s, it->second.version, it->second.joinsGen};
}

void SessionCache::putApplied(std::string_view id, const Held& held, const Apply& apply) {
  Session s = *held.s;
  if (!apply(s)) return;
  std::lock_guard lock(mu_);
  // The write's own two steps and nothing else since the entry was current.
  const uint64_t version = versionLocked(id);
  if (version != held.version + 2 || joins_ != held.joinsGen) return;
  storeLocked(s, version, joins_);
}

void SessionCache::beginBatch() {
  overlay_.clear();
  batchJoins_ = false;
  batch_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void SessionCache::endBatch(bool committed) {
  batch_thread_.store(std::thread::id(), std::memory_order_relaxed);
  // The second steps of the batch's brackets.
  for (const auto& [id, o] : overlay_) {
    if (o.written) bumpVersion(id);
  }
  if (batchJoins_) bumpJoins();
  if (committed && !batchJoins_) {
    std::lock_guard lock(mu_);
    for (const auto& [id, o] : overlay_) {
      if (!o.s) continue;
      const uint64_t want = o.version + (o.written ? 1 : 0);
      if (versionLocked(id) == want && joins_ == o.joinsGen) storeLocked(*o.s, want, joins_);
    }
  }
  overlay_.clear();
  batchJoins_ = false;
}

std::optional<Session> SessionCache::batchGet(std::string_view id) {
  auto it = overlay_.find(id);
  if (it == overlay_.end() || !it->second.s) return std::nullopt;
  return it->second.s;
}

bool SessionCache::batchMayShare(std::string_view id) const {
  auto it = overlay_.find(id);
  return it == overlay_.end() || !it->second.written;
}

void SessionCache::batchPut(const Ticket& t, const Session& s) {
  Overlaid& o = overlay_[s.ID];
  o.s = s;
  o.version = t.version;
  o.joinsGen = t.joinsGen;
}

SessionCache::Held SessionCache::batchBase(std::string_view id) {
  if (auto it = overlay_.find(id); it != overlay_.end()) {
    return Held{it->second.s, it->second.version, it->second.joinsGen};
  }
  return hold(id);
}

void SessionCache::batchWrote(std::string_view id, const Apply* apply, Held base) {
  Overlaid& o = overlay_[std::string(id)];  // made written by the write's touch
  o.s.reset();
  if (apply == nullptr || !*apply || !base.s) return;
  std::lock_guard lock(mu_);
  if (joins_ != base.joinsGen) return;  // the joined columns may differ now
  if (!(*apply)(*base.s)) return;
  o.s = std::move(base.s);
  o.version = versionLocked(id);
  o.joinsGen = joins_;
}

void SessionCache::bumpVersion(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    auto v = versions_.find(id);
    if (v == versions_.end()) {
      versions_.emplace(std::string(id), 1);
    } else {
      ++v->second;
    }
    auto e = entries_.find(id);
    if (e != entries_.end()) entries_.erase(e);
  }
  changes_.mark(id);
}

void SessionCache::bumpJoins() {
  {
    std::lock_guard lock(mu_);
    ++joins_;
  }
  changes_.markAll();
}

void SessionCache::touch(std::string_view id) {
  bumpVersion(id);
  if (batching()) {
    Overlaid& o = overlay_[std::string(id)];
    o.written = true;
    o.s.reset();
  }
}

void SessionCache::touchJoins() {
  bumpJoins();
  if (batching()) {
    // Every copy's joined columns may have changed: read them again.
    for (auto& [id, o] : overlay_) o.s.reset();
    batchJoins_ = true;
  }
}

size_t SessionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace keplo::store
