#include "core/contexteconomy/service.h"

#include <utility>

#include "base/logtoken.h"
#include "ctxecon/summary.h"
#include "json/codec.h"
#include "sessions/service.h"

namespace keplo::core::contexteconomy {

void Service::inbox::offer(const std::string& id) {
  {
    std::lock_guard lock(mu);
    if (ids.size() >= kQueueSize) {
      queued.erase(id);
      return;
    }
    ids.push_back(id);
  }
  cv.notify_all();
}

Service::Service(Neighbours n)
    : n_(std::move(n)), clock_(n_.clock ? n_.clock : RealClock::Shared()), tracker_(clock_) {}

Service::~Service() = default;

void Service::persist() { tracker_.PersistIn(&snap_); }

void Service::load(const Context& ctx) {
  if (!n_.store) return;
  store::ContextEconomy& repo = n_.store->ContextEconomy;
  if (Error err = repo.Prune(ctx, clock_->Now().Add(-kKeepEvents))) Logf(n_.log, "core: context prune: %v", err);
  // Notices (and conflict dismissals) are loaded by the notices, which
  // build on this service; the links of handoffs are loaded here.
  Result<std::vector<store::Handoff>> links = repo.Handoffs(ctx);
  if (!links) {
    Logf(n_.log, "core: handoffs: %v", links.error());
    return;
  }
  std::lock_guard lock(mu_);
  for (const store::Handoff& h : *links) {
    handTo_.insert_or_assign(h.From, h.To);
    handFrom_.insert_or_assign(h.To, h.From);
  }
}

std::optional<json::RawJson> Service::view(std::string_view id, bool closed) {
  {
    std::lock_guard lock(mu_);
    if (auto it = views_.find(id); it != views_.end()) {
      Result<json::RawJson> raw = json::RawJson::Make(json::ToJson(it->second));
      if (raw) return *raw;
      return std::nullopt;
    }
  }
  if (!closed) schedule(id);
  return std::nullopt;
}

void Service::observe(const contract::SessionView& v) {
  if (v.status == "closed") {
    bool seen;
    {
      std::lock_guard lock(mu_);
      seen = !closedSeen_.insert(v.id).second;
    }
    if (!seen) schedule(v.id);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = closedSeen_.find(v.id); it != closedSeen_.end()) closedSeen_.erase(it);
  }
  schedule(v.id);
}

void Service::observeLiveTokens(std::string_view id, std::optional<int64_t> tokens, Time at) {
  if (!tokens) return;
  std::lock_guard lock(mu_);
  liveTokens_.insert_or_assign(std::string(id), liveTokens{*tokens, at});
}

void Service::schedule(std::string_view id_view) {
  {
    std::lock_guard lock(mu_);
    conflictsDirty_ = true;
  }
  std::string id(id_view);
  {
    std::lock_guard lock(in_->mu);
    if (!in_->queued.insert(id).second) return;
  }
  in_->offer(id);
}

std::vector<std::string> Service::due(const std::vector<std::string>& ids, Time now) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    auto it = refreshed_.find(id);
    if (it != refreshed_.end() && now.Sub(it->second) < kRefreshEvery) {
      // Left in queued until the timer puts it back, so that requests in
      // between are absorbed.
      std::shared_ptr<inbox> in = in_;
      clock_->AfterFunc(kRefreshEvery - now.Sub(it->second), [in, id] { in->offer(id); });
      continue;
    }
    {
      std::lock_guard ilock(in_->mu);
      in_->queued.erase(id);
    }
    refreshed_.insert_or_assign(id, now);
    out.push_back(id);
  }
  return out;
}

void Service::pruneRefreshed() {
  Time now = clock_->Now();
  std::lock_guard lock(mu_);
  std::erase_if(refreshed_, [&](const auto& kv) { return now.Sub(kv.second) >= kRefreshEvery; });
}

void Service::armTick() {
  std::shared_ptr<inbox> in = in_;
  clock_->AfterFunc(kTick, [in] {
    {
      std::lock_guard lock(in->mu);
      in->tick = true;
    }
    in->cv.notify_all();
  });
}

void Service::signalFirstCheck() {
  {
    std::lock_guard lock(mu_);
    firstCheckDone_ = true;
  }
  firstCheck_.notify_all();
}

void Service::run(const Context& ctx) {
  std::shared_ptr<inbox> in = in_;
  CancelRegistration reg = ctx.OnCancel([this, in] {
    {
      std::lock_guard lock(in->mu);
      in->done = true;
    }
    in->cv.notify_all();
    { std::lock_guard lock(mu_); }
    firstCheck_.notify_all();
  });
  armTick();
  if (n_.gate && n_.go) {
    // The start gate's job "conflicts": tells the loop that conflict checks
    // may start, then holds its slot until the first check is over (or the
    // hub stops), so that heavier jobs wait for it.
    n_.go("gate:conflicts", [this, in, ctx] {
      n_.gate(ctx, "conflicts", 1, [&] {
        {
          std::lock_guard lock(in->mu);
          in->ready = true;
        }
        in->cv.notify_all();
        std::unique_lock lock(mu_);
        firstCheck_.wait(lock, [&] { return firstCheckDone_ || ctx.IsDone(); });
      });
    });
  }
  bool checks_allowed = false;
  Time saved_at = clock_->Now();
  for (;;) {
    bool tick = false, ready = false, ids = false;
    {
      std::unique_lock lock(in->mu);
      in->cv.wait(lock, [&] { return in->done || in->tick || in->ready || !in->ids.empty(); });
      if (in->done) break;
      tick = std::exchange(in->tick, false);
      ready = std::exchange(in->ready, false);
      ids = !in->ids.empty();
    }
    if (ready) {
      // The check of files that two live sessions edit joins here; until
      // then the first check is empty and only prunes the rate limit.
      pruneRefreshed();
      signalFirstCheck();
      checks_allowed = true;
    }
    if (tick) {
      if (checks_allowed) {
        std::lock_guard lock(mu_);
        conflictsDirty_ = false;
      }
      if (clock_->Now().Sub(saved_at) >= kSnapshotEvery) {
        saved_at = clock_->Now();
        if (Result<bool> r = tracker_.SaveSnapshot(); !r) Logf(n_.log, "core: context snapshot: %v", r.error());
      }
      armTick();
    }
    if (ids) {
      if (clock_->Sleep(ctx, kGather)) break;
      std::vector<std::string> now_due = due(takeQueued(), clock_->Now());
      if (!now_due.empty()) {
        contract::ContextSettings settings = n_.settings ? n_.settings(ctx) : contract::ContextSettings{};
        for (const std::string& id : now_due) refresh(ctx, id, settings);
      }
    }
  }
  signalFirstCheck();
  if (Result<bool> r = tracker_.SaveSnapshot(); !r) Logf(n_.log, "core: context snapshot: %v", r.error());
}

std::vector<std::string> Service::takeQueued() {
  std::lock_guard lock(in_->mu);
  std::vector<std::string> out(in_->ids.begin(), in_->ids.end());
  in_->ids.clear();
  return out;
}

bool Service::linked(std::string_view id) {
  std::lock_guard lock(mu_);
  return handTo_.contains(id) || handFrom_.contains(id);
}

Result<Service::computed> Service::compute(const Context& ctx, std::string_view id,
                                           const contract::ContextSettings& settings) {
  Result<store::Session> s = n_.store->Sessions.Get(ctx, id);
  if (!s) return std::unexpected(s.error());
  agents::AdapterPtr adapter = n_.adapter ? n_.adapter(s->Agent) : nullptr;
  Time now = clock_->Now();

  ctxecon::SummaryInput in;
  in.agent = s->Agent;
  in.model = !s->Controls.Model.empty() ? s->Controls.Model : s->Model;
  in.infoPct = settings.infoPct;
  in.warnPct = settings.warnPct;
  in.criticalPct = settings.criticalPct;
  if (in.infoPct == 0 && in.warnPct == 0 && in.criticalPct == 0) {
    in.infoPct = 70;
    in.warnPct = 85;
    in.criticalPct = 95;
  }
  for (const auto& [prefix, tokens] : settings.modelWindows) in.windows.insert_or_assign(prefix, tokens);
  in.now = now;
  in.price = n_.price;
  if (!s->Live.At.IsZero()) {
    ctxecon::Live live{.Pct = s->Live.ContextPct, .Size = s->Live.ContextSize, .At = s->Live.At};
    std::lock_guard lock(mu_);
    if (auto it = liveTokens_.find(id); it != liveTokens_.end() && it->second.at >= live.At.Add(-kRefreshEvery)) {
      live.Tokens = it->second.tokens;
    }
    in.live = live;
  }

  computed out{.session = *s};
  std::vector<agents::ContextCompactionFact> list;
  int64_t count = 0;
  bool got = false;
  std::shared_ptr<const agents::ContextSource> src = agents::AsCap<agents::ContextSource>(adapter);
  if (src && !sessions::IsProvisional(id)) {
    agents::KnownSession known = n_.known ? n_.known(ctx, *s) : agents::KnownSession{};
    got = tracker_.With(id, src, known, [&](const agents::ContextFacts& f) {
      in.facts = &f;
      out.context = ctxecon::Summary(in);
      in.facts = nullptr;
      list = f.Compactions.items();
      if (list.empty()) count = f.CompactionCount;
    });
  }
  if (!got) out.context = ctxecon::Summary(in);
  if (!out.context && linked(id)) {
    out.context = contract::SessionContext{.level = "ok", .at = ctxecon::FormatTime(now)};
  }
  out.clockAt = out.context && out.context->at == ctxecon::FormatTime(now);
  if (out.context) decorate(ctx, *out.context, list, count, *s);
  if (!list.empty() && !list.back().At.IsZero()) watch_.endedAt(id, list.back().At);
  return out;
}

void Service::decorate(const Context& ctx, contract::SessionContext& rec,
                       const std::vector<agents::ContextCompactionFact>& list, int64_t count, const store::Session& s) {
  persistCompactions(ctx, s.ID, list, count);
  // The notices of crossed thresholds and the conflicts between sessions
  // build on this record and fill `notice` and `conflicts` once they exist.
  std::lock_guard lock(mu_);
  rec.conflicts = json::List<json::RawJson>::Empty();
  if (auto it = handTo_.find(s.ID); it != handTo_.end()) rec.handedOffTo = it->second;
  if (auto it = handFrom_.find(s.ID); it != handFrom_.end()) rec.handedOffFrom = it->second;
}

void Service::persistCompactions(const Context& ctx, std::string_view id,
                                 const std::vector<agents::ContextCompactionFact>& list, int64_t count) {
  std::optional<int64_t> known;
  {
    std::lock_guard lock(mu_);
    if (auto it = stored_.find(id); it != stored_.end()) known = it->second;
  }
  if (!known) {
    Result<std::vector<store::ContextEvent>> events = n_.store->ContextEconomy.Events(ctx, id);
    if (!events) return;
    known = static_cast<int64_t>(events->size());
  }
  int64_t n = *known;
  std::vector<store::ContextEvent> add;
  int64_t next = n;
  if (!list.empty() && static_cast<int64_t>(list.size()) > n) {
    for (const agents::ContextCompactionFact& c : list) {
      if (c.At.IsZero()) continue;
      store::ContextEvent e{.SessionID = std::string(id), .At = c.At, .Kind = c.Kind};
      if (c.PreTokens > 0) e.PreTokens = c.PreTokens;
      if (c.PostTokens > 0) e.PostTokens = c.PostTokens;
      add.push_back(std::move(e));
    }
    next = static_cast<int64_t>(list.size());
  } else if (count > n) {
    Time now = clock_->Now().UTC();
    for (int64_t i = n; i < count; ++i) {
      add.push_back({.SessionID = std::string(id), .At = now.Add(std::chrono::milliseconds(i - n)), .Kind = "auto"});
    }
    watch_.endedAt(id, now);
    next = count;
  }
  if (Error err = n_.store->ContextEconomy.AddEvents(ctx, add)) {
    Logf(n_.log, "core: context events %s: %v", logToken(id), err);
    return;
  }
  std::lock_guard lock(mu_);
  stored_.insert_or_assign(std::string(id), next);
}

void Service::refresh(const Context& ctx, std::string_view id, const contract::ContextSettings& settings) {
  Result<computed> c = compute(ctx, id, settings);
  if (!c) return;
  store(ctx, id, std::move(c->context), c->clockAt);
}

bool Service::sameContext(const std::optional<contract::SessionContext>& a,
                          const std::optional<contract::SessionContext>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return json::ToJson(*a) == json::ToJson(*b);
}

void Service::store(const Context& ctx, std::string_view id, std::optional<contract::SessionContext> rec,
                    bool clock_at) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    auto it = views_.find(id);
    std::optional<contract::SessionContext> old;
    if (it != views_.end()) old = it->second;
    changed = !sameContext(old, rec);
    if (changed && clock_at && old && rec) {
      // A time taken from the clock changes on every computation: a record
      // that differs only in it is no change, or the re-emitted view would
      // schedule the next refresh forever.
      contract::SessionContext same_time = *rec;
      same_time.at = old->at;
      changed = !sameContext(old, same_time);
    }
    if (changed) {
      if (rec) {
        views_.insert_or_assign(std::string(id), std::move(*rec));
      } else if (it != views_.end()) {
        views_.erase(it);
      }
    }
  }
  if (changed && n_.emitView) n_.emitView(ctx, id);
}

}  // namespace keplo::core::contexteconomy
