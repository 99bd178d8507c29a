// The window cache: today's session rows kept between lookups and brought up
// to date from the store's two change logs (session rows and stored replies)
// instead of listing every session and summing every reply again. It gives
// the rows windowSessions gives for the same start; only the order differs.
#include <algorithm>

#include "core/usage/service.h"
#include "store/errors.h"

namespace keplo::core::usage {

namespace {

// Above this many rows the cache still answers but stays invalid, so every
// lookup reloads in full (memory stays bounded).
constexpr size_t kWindowMaxRows = 5000;

Time activityOf(const store::Session& s) { return !s.LastActivityAt.IsZero() ? s.LastActivityAt : s.StartedAt; }

void windowRowUsage(store::Session& s, const std::unordered_map<std::string, store::Usage>& win) {
  store::Usage u;
  if (auto it = win.find(s.ID); it != win.end()) u = it->second;
  u.Kind = s.Usage.Kind;
  u.CostUSDMicros.reset();
  s.Usage = u;
}

}  // namespace

int64_t Service::windowReloads() {
  std::lock_guard<std::mutex> lock(window_.mu);
  return window_.reloads;
}

size_t Service::ReleaseWindow() {
  std::lock_guard<std::mutex> lock(window_.mu);
  const size_t n = window_.rows.size();
  window_.valid = false;
  window_.rows.clear();
  window_.win.clear();
  window_.perReply.clear();
  return n;
}

Result<std::vector<store::Session>> Service::cachedWindow(const Context& ctx, Time from) {
  std::lock_guard<std::mutex> lock(window_.mu);
  windowCache& c = window_;
  Error err = (!c.valid || c.from != from) ? reloadWindow(ctx, from) : followWindow(ctx);
  if (err) return Fail(err);
  std::vector<store::Session> out;
  out.reserve(c.rows.size());
  for (const auto& [id, row] : c.rows) {
    store::Session s = row;
    if (auto it = c.perReply.find(id); it != c.perReply.end() && it->second) windowRowUsage(s, c.win);
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const store::Session& a, const store::Session& b) {
    const Time ta = activityOf(a), tb = activityOf(b);
    if (ta != tb) return ta > tb;
    return a.ID < b.ID;
  });
  std::vector<std::string> missing;
  for (const auto& [id, u] : c.win) {
    if (!c.rows.contains(id)) missing.push_back(id);
  }
  std::sort(missing.begin(), missing.end());
  for (const std::string& id : missing) {
    Result<store::Session> s = src_->get(ctx, id);
    if (!s) {
      if (Is(s.error(), store::ErrNotFound)) continue;
      return Fail(s.error());
    }
    windowRowUsage(*s, c.win);
    out.push_back(std::move(*s));
  }
  return out;
}

Error Service::reloadWindow(const Context& ctx, Time from) {
  windowCache& c = window_;
  c.valid = false;
  ++c.reloads;
  // Tokens first: a change landing during the reload is seen again by the
  // next follow.
  const uint64_t sessTok = src_->sessionToken();
  const uint64_t usageTok = src_->usageToken();
  Result<std::vector<store::Session>> rows = src_->list(ctx, from);
  if (!rows) return rows.error();
  Result<std::unordered_map<std::string, store::Usage>> win = src_->window(ctx, from);
  if (!win) return win.error();
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const store::Session& s : *rows) ids.push_back(s.ID);
  Result<std::unordered_set<std::string>> replies = src_->withReplies(ctx, ids);
  if (!replies) return replies.error();
  c.rows.clear();
  c.perReply.clear();
  for (store::Session& s : *rows) {
    c.perReply[s.ID] = replies->contains(s.ID);
    std::string id = s.ID;
    c.rows.insert_or_assign(std::move(id), std::move(s));
  }
  for (const auto& [id, u] : *win) c.perReply[id] = true;
  c.win = std::move(*win);
  c.from = from;
  c.sessTok = sessTok;
  c.usageTok = usageTok;
  c.valid = c.rows.size() <= kWindowMaxRows;
  return {};
}

Error Service::followWindow(const Context& ctx) {
  windowCache& c = window_;
  store::ChangeSet sess = src_->sessionsChanged(c.sessTok);
  if (sess.all) return reloadWindow(ctx, c.from);
  store::ChangeSet use = src_->usageChanged(c.usageTok);
  if (use.all) return reloadWindow(ctx, c.from);
  auto fail = [&c](Error e) {
    c.valid = false;
    return e;
  };
  std::vector<std::string> fresh;
  for (const std::string& id : sess.ids) {
    Result<store::Session> s = src_->get(ctx, id);
    if (!s) {
      if (Is(s.error(), store::ErrNotFound)) {
        c.rows.erase(id);
        c.win.erase(id);
        c.perReply.erase(id);
        continue;
      }
      return fail(s.error());
    }
    if (activityOf(*s) < c.from) {
      c.rows.erase(id);
      continue;
    }
    if (!c.rows.contains(id) && !c.perReply.contains(id)) fresh.push_back(id);
    c.rows.insert_or_assign(id, std::move(*s));
  }
  if (!fresh.empty()) {
    Result<std::unordered_set<std::string>> replies = src_->withReplies(ctx, fresh);
    if (!replies) return fail(replies.error());
    for (const std::string& id : fresh) c.perReply[id] = replies->contains(id);
  }
  for (const std::string& id : use.ids) {
    Result<store::SessionWindowUsage> w = src_->sessionWindow(ctx, id, c.from);
    if (!w) return fail(w.error());
    if (w->InWindow) {
      store::Usage u = w->Usage;
      u.Kind.clear();
      u.CostUSDMicros.reset();
      c.win.insert_or_assign(id, u);
    } else {
      c.win.erase(id);
    }
    c.perReply[id] = w->PerReply;
    if (!c.rows.contains(id) && !w->InWindow) c.perReply.erase(id);
  }
  c.sessTok = sess.token;
  c.usageTok = use.token;
  if (c.rows.size() > kWindowMaxRows) c.valid = false;
  return {};
}

}  // namespace keplo::core::usage
