#include "core/usage/service.h"

#include <ctime>

#include <algorithm>

#include "base/format.h"
#include "core/pageerr/shared.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core::usage {

namespace {

// One accumulator of the summary: an agent, a project or the total.
struct summaryPart {
  store::Usage sum;
  bool exact = false, estimate = false, none = false;

  void add(const store::Usage& u, std::string_view kind) {
    sum.Input += u.Input;
    sum.Output += u.Output;
    sum.CacheRead += u.CacheRead;
    sum.CacheWrite += u.CacheWrite;
    if (u.CostUSDMicros) sum.CostUSDMicros = sum.CostUSDMicros.value_or(0) + *u.CostUSDMicros;
    if (kind == agents::kUsageExact) {
      exact = true;
    } else if (kind == agents::kUsageEstimate) {
      estimate = true;
    } else {
      none = true;
    }
  }
  int64_t tokens() const { return sum.Input + sum.Output + sum.CacheRead + sum.CacheWrite; }
  bool counts() const { return tokens() > 0 || sum.CostUSDMicros.has_value(); }
  contract::Usage view() const {
    std::string kind = "none";
    if (exact && !estimate && !none) {
      kind = "exact";
    } else if (exact || estimate) {
      kind = "estimate";
    }
    return contract::Usage{.kind = std::move(kind),
                           .input = sum.Input,
                           .output = sum.Output,
                           .cacheRead = sum.CacheRead,
                           .cacheWrite = sum.CacheWrite,
                           .costUsdMicros = sum.CostUSDMicros};
  }
};

// Parts by key, listed by token sum (largest first), then key.
template <class Row>
json::List<Row> summaryRows(const std::map<std::string, summaryPart>& parts,
                            void (*setKey)(Row&, const std::string&)) {
  std::vector<std::pair<const std::string*, const summaryPart*>> order;
  for (const auto& [k, p] : parts) {
    if (p.counts()) order.emplace_back(&k, &p);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second->tokens() > b.second->tokens(); });
  std::vector<Row> rows;
  for (const auto& [k, p] : order) {
    Row r;
    static_cast<contract::Usage&>(r) = p->view();
    setKey(r, *k);
    rows.push_back(std::move(r));
  }
  return json::List<Row>(std::move(rows));
}

class storeWindowSource final : public WindowSource {
 public:
  explicit storeWindowSource(store::Store* st) : st_(st) {}
  uint64_t sessionToken() override { return st_->Sessions.Token(); }
  store::ChangeSet sessionsChanged(uint64_t t) override { return st_->Sessions.ChangedSince(t); }
  uint64_t usageToken() override { return st_->UsageMessages.Token(); }
  store::ChangeSet usageChanged(uint64_t t) override { return st_->UsageMessages.ChangedSince(t); }
  Result<std::vector<store::Session>> list(const Context& ctx, Time from) override {
    Result<store::SessionPage> page = st_->Sessions.List(ctx, store::SessionFilter{.From = from});
    if (!page) return Fail(page.error());
    return std::move(page->Sessions);
  }
  Result<store::Session> get(const Context& ctx, std::string_view id) override { return st_->Sessions.Get(ctx, id); }
  Result<std::unordered_map<std::string, store::Usage>> window(const Context& ctx, Time from) override {
    return st_->UsageMessages.Window(ctx, from);
  }
  Result<std::unordered_set<std::string>> withReplies(const Context& ctx, std::span<const std::string> ids) override {
    return st_->UsageMessages.Sessions(ctx, ids);
  }
  Result<store::SessionWindowUsage> sessionWindow(const Context& ctx, std::string_view id, Time from) override {
    return st_->UsageMessages.SessionWindow(ctx, id, from);
  }

 private:
  store::Store* st_;
};

}  // namespace

std::unique_ptr<WindowSource> StoreWindowSource(store::Store* st) { return std::make_unique<storeWindowSource>(st); }

Time LocalDayStart(Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return Time::FromUnix(t.Unix() - (t.Unix() % 86400 + 86400) % 86400);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const time_t midnight = mktime(&tm);
  return Time::FromUnix(static_cast<int64_t>(midnight));
}

std::string formatTime(Time t) { return t.UTC().FormatRFC3339Fixed(3); }

Service::Service(store::Store* st, const Registry* reg, contract::Emitter* em, Options opts)
    : st_(st), reg_(reg), em_(em), clock_(RealClock::Shared()), opts_(std::move(opts)) {
  if (reg_ == nullptr) {
    for (const agents::AdapterPtr& a : agents::Registered()) ownReg_.emplace(a->ID(), a);
    reg_ = &ownReg_;
  }
  if (!opts_.DayStart) opts_.DayStart = LocalDayStart;
  if (opts_.ReportDebounce <= Duration::zero()) opts_.ReportDebounce = std::chrono::seconds(5);
  src_ = opts_.Source ? opts_.Source : std::shared_ptr<WindowSource>(StoreWindowSource(st_));
}

Result<Time> Service::Start(std::string_view window, Time now) const {
  if (window == "today") return opts_.DayStart(now);
  if (window == "5h") return now.Add(-std::chrono::hours(5));
  if (window == "7d") return now.Add(-std::chrono::hours(168));
  return Fail(Errorf("%w: usage window %q", ports::ErrUsageInvalid, window));
}

std::string Service::kindOf(std::string_view agent, const store::Usage& u) const {
  std::string cap(agents::kUsageEstimate);
  if (auto it = reg_->find(agent); it != reg_->end() && it->second) cap = std::string(it->second->Capabilities().Usage);
  if (cap.empty() || cap == agents::kUsageNone) return "";
  if (u.Kind == agents::kUsageExact) return cap == agents::kUsageExact ? "exact" : "estimate";
  if (u.Kind == agents::kUsageEstimate) return "estimate";
  return "none";
}

namespace {

// The session's usage inside the window: its replies' sums when it stores
// replies (kind kept, cost dropped), else its whole usage.
void windowUsage(store::Session& s, const std::unordered_map<std::string, store::Usage>& win) {
  store::Usage u;
  if (auto it = win.find(s.ID); it != win.end()) u = it->second;
  u.Kind = s.Usage.Kind;
  u.CostUSDMicros.reset();
  s.Usage = u;
}

std::vector<std::string> sortedMissing(const std::unordered_map<std::string, store::Usage>& win,
                                       const std::function<bool(const std::string&)>& known) {
  std::vector<std::string> ids;
  for (const auto& [id, u] : win) {
    if (!known(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

Result<std::vector<store::Session>> Service::windowSessions(const Context& ctx, Time from) {
  Result<std::vector<store::Session>> rows = src_->list(ctx, from);
  if (!rows) return Fail(rows.error());
  Result<std::unordered_map<std::string, store::Usage>> win = src_->window(ctx, from);
  if (!win) return Fail(win.error());
  std::vector<std::string> ids;
  std::unordered_set<std::string> listed;
  for (const store::Session& s : *rows) {
    ids.push_back(s.ID);
    listed.insert(s.ID);
  }
  Result<std::unordered_set<std::string>> replies = src_->withReplies(ctx, ids);
  if (!replies) return Fail(replies.error());
  std::vector<store::Session> out = std::move(*rows);
  for (store::Session& s : out) {
    if (replies->contains(s.ID)) windowUsage(s, *win);
  }
  for (const std::string& id : sortedMissing(*win, [&](const std::string& i) { return listed.contains(i); })) {
    Result<store::Session> s = src_->get(ctx, id);
    if (!s) {
      if (Is(s.error(), store::ErrNotFound)) continue;
      return Fail(s.error());
    }
    windowUsage(*s, *win);
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<store::Session>> Service::windowFor(const Context& ctx, std::string_view window, Time from) {
  if (window == "today") return cachedWindow(ctx, from);
  return windowSessions(ctx, from);
}

Result<std::vector<RateLimitView>> Service::rateLimits(const Context& ctx, Time now) {
  Result<std::vector<store::RateLimit>> rows = st_->RateLimits.List(ctx);
  if (!rows) return Fail(rows.error());
  std::vector<RateLimitView> out;
  for (const store::RateLimit& r : *rows) {
    if (!r.ResetsAt.IsZero() && r.ResetsAt < now) continue;
    RateLimitView v{.agent = r.Agent,
                    .account = r.Account,
                    .window = r.Window,
                    .usedPercent = r.UsedPercent,
                    .observedAt = formatTime(r.ObservedAt)};
    if (!r.ResetsAt.IsZero()) v.resetsAt = formatTime(r.ResetsAt);
    out.push_back(std::move(v));
  }
  return out;
}

Result<Summary> Service::Summary(const Context& ctx, std::string_view window) {
  const Time now = clock_->Now();
  Result<Time> from = Start(window, now);
  if (!from) return Fail(from.error());
  Result<std::vector<store::Session>> rows = windowFor(ctx, window, *from);
  if (!rows) return Fail(rows.error());
  std::map<std::string, summaryPart> byAgent, byProject;
  summaryPart total;
  for (const store::Session& s : *rows) {
    const std::string k = kindOf(s.Agent, s.Usage);
    if (k.empty()) continue;
    byAgent[s.Agent].add(s.Usage, k);
    if (!s.ProjectID.empty()) byProject[s.ProjectID].add(s.Usage, k);
    total.add(s.Usage, k);
  }
  usage::Summary out;
  out.window = std::string(window);
  out.byAgent = summaryRows<contract::AgentUsage>(byAgent, [](contract::AgentUsage& r, const std::string& k) {
    r.agent = k;
  });
  out.byProject = summaryRows<contract::ProjectUsage>(byProject, [](contract::ProjectUsage& r, const std::string& k) {
    r.projectId = k;
  });
  out.total = total.counts() ? total.view() : contract::Usage{.kind = "none"};
  Result<std::vector<RateLimitView>> limits = rateLimits(ctx, now);
  if (!limits) return Fail(limits.error());
  out.rateLimits = json::List<RateLimitView>(std::move(*limits));
  return out;
}

void Service::Notify(const Context& ctx) {
  notifyReport(ctx);
  Result<usage::Summary> s = Summary(ctx, "today");
  if (!s) {
    Logf(opts_.Logf, "usage: summary: %v", s.error());
    return;
  }
  std::string text = json::ToJson(*s);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (text != last_) {
      last_ = std::move(text);
      changed = true;
    }
  }
  if (changed && em_ != nullptr) em_->Emit("usage:update", contract::Payload::Of(std::move(*s)));
}

}  // namespace keplo::core::usage
