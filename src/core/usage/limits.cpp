// The intake of rate-limit reports: which reported windows are believed, and
// their storage in the rate_limits table and in two settings per account
// (the windows' labels and the plan).
#include <charconv>

#include "base/format.h"
#include "core/usage/service.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "store/errors.h"
#include "store/settings_json.h"
#include "store/store.h"

namespace keplo::core::usage {

namespace {

// The maps of the intake are forgotten wholesale at this size.
constexpr size_t kLimitMapCap = 4096;

}  // namespace

// The two per-account setting records.
struct windowName {
  std::string window;
  json::OmitEmpty<std::string> label;
  friend bool operator==(const windowName&, const windowName&) = default;
};
KEPLO_RECORD(windowName, (), (window, label));

struct windowNamesRecord {
  Time observedAt;
  json::List<windowName> windows;
};
KEPLO_RECORD(windowNamesRecord, (), (observedAt, windows));

struct planRecord {
  std::string plan;
  Time observedAt;
};
KEPLO_RECORD(planRecord, (), (plan, observedAt));

KEPLO_RECORD_CODEC(windowName)
KEPLO_RECORD_CODEC(windowNamesRecord)
KEPLO_RECORD_CODEC(planRecord)
KEPLO_RECORD_CODEC(RateLimitView)
KEPLO_RECORD_CODEC(Summary)

namespace {

std::string accountOrDefault(std::string_view account) {
  return account.empty() ? std::string("default") : std::string(account);
}

store::RateLimit storedRow(std::string_view agent, std::string_view account, Time at, const agents::RateLimit& l) {
  return store::RateLimit{.Agent = std::string(agent),
                          .Account = std::string(account),
                          .Window = l.Window,
                          .UsedPercent = l.UsedPercent,
                          .ResetsAt = l.ResetsAt.value_or(Time()),
                          .ObservedAt = at,
                          .UsedUSD = l.UsedUSD,
                          .LimitUSD = l.LimitUSD};
}

}  // namespace

std::string windowsKey(std::string_view agent, std::string_view account) {
  return Sprintf("usage.windows.%s.%s", agent, accountOrDefault(account));
}

std::string planKey(std::string_view agent, std::string_view account) {
  return Sprintf("usage.plan.%s.%s", agent, accountOrDefault(account));
}

std::string shortDecimal(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return Sprintf("%v", v);
  return std::string(buf, end);
}

Error PersistRateLimits(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                        Time at, std::span<const agents::RateLimit> limits) {
  std::vector<Error> errs;
  for (const agents::RateLimit& l : limits) {
    if (Error err = st->RateLimits.Upsert(ctx, storedRow(agent, account, at, l))) errs.push_back(std::move(err));
  }
  return Join(errs);
}

Error replaceRateLimits(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                        Time at, std::span<const agents::RateLimit> limits, std::string_view keep) {
  if (limits.empty()) return {};
  const Time utc = at.UTC();
  std::vector<store::RateLimit> rows;
  rows.reserve(limits.size());
  for (const agents::RateLimit& l : limits) rows.push_back(storedRow(agent, account, utc, l));
  return st->RateLimits.ReplaceWindowsKeeping(ctx, agent, account, keep, rows, utc);
}

Error ReplaceRateLimits(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                        Time at, std::span<const agents::RateLimit> limits) {
  if (Error err = replaceRateLimits(ctx, st, agent, account, at, limits, "")) return err;
  if (limits.empty()) return {};
  return persistWindowNames(ctx, st, agent, account, at, limits);
}

Error persistWindowNames(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                         Time at, std::span<const agents::RateLimit> limits) {
  std::vector<windowName> names;
  bool labelled = false;
  for (const agents::RateLimit& l : limits) {
    names.push_back(windowName{.window = l.Window, .label = l.Label});
    labelled = labelled || !l.Label.empty();
  }
  if (!labelled) return {};
  const std::string key = windowsKey(agent, account);
  windowNamesRecord old;
  store::SettingLookup got = st->Settings.Get(ctx, key, old);
  if (got.err) return got.err;
  if (got.found) {
    if (old.observedAt > at) return {};
    if (std::vector<windowName>(old.windows.begin(), old.windows.end()) == names) return {};
  }
  return st->Settings.Put(ctx, key, windowNamesRecord{.observedAt = at.UTC(), .windows = json::List(std::move(names))});
}

std::optional<WindowNames> loadWindowNames(const Context& ctx, store::Store* st, std::string_view agent,
                                           std::string_view account) {
  windowNamesRecord rec;
  store::SettingLookup got = st->Settings.Get(ctx, windowsKey(agent, account), rec);
  if (got.err || !got.found) return std::nullopt;
  WindowNames out;
  int pos = 0;
  for (const windowName& w : rec.windows) {
    if (!w.label->empty()) out.labels[w.window] = *w.label;
    out.order.emplace(w.window, pos);
    ++pos;
  }
  return out;
}

Error PersistPlan(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                  std::string_view plan, Time at) {
  const std::string key = planKey(agent, account);
  Result<std::optional<std::string>> raw = st->Settings.GetRaw(ctx, key);
  if (!raw) return raw.error();
  // Earlier builds stored the bare plan name; such a value carries no time
  // and is replaced.
  if (raw->has_value() && !(*raw)->empty() && (**raw)[0] != '"') {
    Result<planRecord> old = json::FromJson<planRecord>(**raw);
    if (!old) return Errorf("store: setting %q: %w", key, old.error());
    if (old->observedAt > at) return {};
  }
  return st->Settings.Put(ctx, key, planRecord{.plan = std::string(plan), .observedAt = at.UTC()});
}

std::string storedPlan(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account) {
  Result<std::optional<std::string>> raw = st->Settings.GetRaw(ctx, planKey(agent, account));
  if (!raw || !raw->has_value() || (*raw)->empty()) return "";
  // Earlier builds stored the bare plan name as a JSON text.
  if ((**raw)[0] == '"') {
    Result<std::string> bare = json::FromJson<std::string>(**raw);
    return bare ? *bare : std::string();
  }
  Result<planRecord> rec = json::FromJson<planRecord>(**raw);
  return rec ? rec->plan : std::string();
}

// ---- The status-line road

void Service::HandleMessage(const ipc::Message& m) {
  if (m.type != ipc::kTypeRateLimits || !m.rateLimits->has_value()) return;
  const ipc::RateLimitsMessage& r = **m.rateLimits;
  // The store work must not end with the caller's connection.
  const Context ctx;
  const std::string_view agent = r.agent;
  if (const std::string& plan = *r.plan; !plan.empty()) {
    if (Error err = PersistPlan(ctx, st_, agent, r.account, plan, r.observedAt)) {
      Logf(opts_.Logf, "usage: plan of %s: %v", agent, err);
    } else if (r.windows.empty()) {
      Notify(ctx);
    }
  }
  if (r.windows.empty()) return;
  const bool claude = agent == "claude";
  const bool fresh = !claude || freshClaudeReport(r);
  std::vector<agents::RateLimit> kept;
  for (const ipc::RateLimitWindow& w : r.windows) {
    if (!fresh && !fillsWindow(r, w)) continue;
    kept.push_back(agents::RateLimit{.Window = w.window,
                                     .UsedPercent = w.usedPercent,
                                     .ResetsAt = w.resetsAt,
                                     .UsedUSD = *w.usedUsd,
                                     .LimitUSD = *w.limitUsd});
  }
  if (claude) logClaudeLimits(r, !kept.empty());
  if (kept.empty()) return;
  Error err = fresh ? replaceRateLimits(ctx, st_, agent, r.account, r.observedAt, kept, claude ? "seven_day_" : "")
                    : PersistRateLimits(ctx, st_, agent, r.account, r.observedAt, kept);
  if (err) {
    Logf(opts_.Logf, "usage: rate limits of %s: %v", agent, err);
    return;
  }
  Notify(ctx);
}

bool Service::freshClaudeReport(const ipc::RateLimitsMessage& m) {
  if (m.nativeSessionId.empty() || !m.apiDurationMs->has_value()) return false;
  const int64_t now = **m.apiDurationMs;
  std::lock_guard<std::mutex> lock(limitsMu_);
  if (limitAPI_.size() >= kLimitMapCap) limitAPI_ = {};
  auto it = limitAPI_.find(m.nativeSessionId);
  const bool known = it != limitAPI_.end();
  const int64_t before = known ? it->second : 0;
  limitAPI_.insert_or_assign(m.nativeSessionId, now);
  return known && now > before;
}

bool Service::fillsWindow(const ipc::RateLimitsMessage& m, const ipc::RateLimitWindow& w) {
  Result<store::RateLimit> row = st_->RateLimits.Get(Context(), m.agent, m.account, w.window);
  if (!row) {
    if (Is(row.error(), store::ErrNotFound)) return true;
    Logf(opts_.Logf, "usage: rate limit %s %s: %v", std::string_view(m.agent), w.window, row.error());
    return false;
  }
  return w.resetsAt.has_value() && !row->ResetsAt.IsZero() && *w.resetsAt > row->ResetsAt;
}

void Service::logClaudeLimits(const ipc::RateLimitsMessage& m, bool kept) {
  auto figure = [&m](std::string_view name) -> std::string {
    for (const ipc::RateLimitWindow& w : m.windows) {
      if (w.window == name) return shortDecimal(w.usedPercent);
    }
    return "-";
  };
  const std::string key = m.nativeSessionId.empty() ? std::string("-") : m.nativeSessionId;
  std::string line = Sprintf("usage: claude limits session=%s 5h=%s 7d=%s %s", key, figure("5h"), figure("7d"),
                             kept ? "accepted" : "stale");
  {
    std::lock_guard<std::mutex> lock(limitsMu_);
    if (limitLogs_.size() >= kLimitMapCap) limitLogs_ = {};
    auto it = limitLogs_.find(key);
    if (it != limitLogs_.end() && it->second == line) return;
    limitLogs_.insert_or_assign(key, line);
  }
  Logf(opts_.Logf, "%s", line);
}

}  // namespace keplo::core::usage
