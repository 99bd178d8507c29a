// Exact usage from rollouts: every "token_count" event carries the session's
// running totals (and usually the account's rate-limit windows and plan);
// one reply's figures are the growth of the totals since the previous
// counted event. A later rollout of the same id that starts its count anew
// adds to the earlier ones.
#include <sys/stat.h>

#include <re2/re2.h>

#include <algorithm>

#include "agents/codex/adapter.h"
#include "agents/codex/items.h"
#include "agents/codex/rollouts.h"
#include "agents/jsonl.h"
#include "agents/times.h"
#include "base/format.h"
#include "json/record_codec.h"

namespace keplo::agents::codex {

// The records of a "token_count" or "thread_settings_applied" event.
struct tokenTotals {
  int64_t input_tokens = 0;  // all input, cached input included
  int64_t cached_input_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  int64_t output_tokens = 0;
};
KEPLO_RECORD(tokenTotals, (), (input_tokens, cached_input_tokens, cache_write_input_tokens, output_tokens));

struct tokenInfo {
  std::optional<tokenTotals> total_token_usage;
};
KEPLO_RECORD(tokenInfo, (), (total_token_usage));

struct limitWindow {
  double used_percent = 0;
  int64_t window_minutes = 0;
  int64_t resets_at = 0;  // Unix seconds; 0 or less: none
};
KEPLO_RECORD(limitWindow, (), (used_percent, window_minutes, resets_at));

struct limitsInfo {
  std::optional<limitWindow> primary;
  std::optional<limitWindow> secondary;
  std::string plan_type;
};
KEPLO_RECORD(limitsInfo, (), (primary, secondary, plan_type));

struct threadSettings {
  std::string model;
};
KEPLO_RECORD(threadSettings, (), (model));

struct eventMsg {
  std::string type;
  std::optional<tokenInfo> info;
  std::optional<limitsInfo> rate_limits;
  std::optional<threadSettings> thread_settings;
};
KEPLO_RECORD(eventMsg, (), (type, info, rate_limits, thread_settings));

KEPLO_RECORD_CODEC(tokenTotals)
KEPLO_RECORD_CODEC(tokenInfo)
KEPLO_RECORD_CODEC(limitWindow)
KEPLO_RECORD_CODEC(limitsInfo)
KEPLO_RECORD_CODEC(threadSettings)
KEPLO_RECORD_CODEC(eventMsg)

namespace {

int64_t usageSum(const tokenTotals& t) {
  return t.input_tokens + t.cached_input_tokens + t.cache_write_input_tokens + t.output_tokens;
}

int64_t grownBy(int64_t prev, int64_t cur) { return std::max<int64_t>(0, cur - prev); }

RateLimit limitOf(const limitWindow& w) {
  RateLimit r{.Window = WindowName(w.window_minutes), .UsedPercent = w.used_percent};
  if (w.resets_at > 0) r.ResetsAt = Time::FromUnix(w.resets_at);
  return r;
}

}  // namespace

// One reply's figures: the growth of each total (at least 0), input less the
// cache read; positive when they add up to more than 0.
std::pair<UsageMessage, bool> turnUsage(const tokenTotals& prev, const tokenTotals& cur) {
  UsageMessage m;
  m.CacheRead = grownBy(prev.cached_input_tokens, cur.cached_input_tokens);
  m.Input = std::max<int64_t>(0, grownBy(prev.input_tokens, cur.input_tokens) - m.CacheRead);
  m.Output = grownBy(prev.output_tokens, cur.output_tokens);
  m.CacheWrite = grownBy(prev.cache_write_input_tokens, cur.cache_write_input_tokens);
  return {m, m.Input + m.Output + m.CacheRead + m.CacheWrite > 0};
}

Result<UsageReport> Adapter::Usage(const Context& ctx, const KnownSession& s) const {
  std::vector<std::string> files;
  if (!s.TranscriptPath.empty()) {
    files.push_back(s.TranscriptPath);
  } else {
    files = rolloutsOf(ctx, s.NativeID);
  }
  bool present = !files.empty();
  for (const std::string& f : files) {
    struct stat st {};
    present = present && ::stat(f.c_str(), &st) == 0;
  }
  if (!present) return Fail(Errorf("codex %s: %w", s.NativeID, ErrSessionFilesNotFound));

  static const RE2 planPattern("^[a-z0-9_-]{1,32}$");
  Time last;
  std::string model;
  bool counted = false;
  std::optional<eventMsg> lastCount;
  tokenTotals prev, carried;
  Time limitsAt;
  std::vector<UsageMessage> messages;
  for (size_t fi = 0; fi < files.size(); ++fi) {
    bool firstOfFile = true;
    JSONLScan scan = ScanJSONL(files[fi], [&](int64_t line_number, LineBytes bytes) {
      std::optional<rolloutLine> l = decodeLine(bytes.text);
      if (!l) return;
      if (Time t = lineTime(*l); !t.IsZero()) last = t;
      if (l->type == "turn_context") {
        if (std::optional<turnContext> tc = decodePayload<turnContext>(l->payload); tc && !tc->model.empty()) {
          model = tc->model;
        }
        return;
      }
      if (l->type != "event_msg") return;
      std::optional<eventMsg> ev = decodePayload<eventMsg>(l->payload);
      if (!ev) return;
      if (ev->type == "thread_settings_applied") {
        if (ev->thread_settings && !ev->thread_settings->model.empty()) model = ev->thread_settings->model;
        return;
      }
      if (ev->type != "token_count" || !ev->info || !ev->info->total_token_usage) return;
      const tokenTotals cur = *ev->info->total_token_usage;
      if (firstOfFile && counted && usageSum(cur) < usageSum(prev)) {
        // This file started its count anew.
        carried.input_tokens += prev.input_tokens;
        carried.cached_input_tokens += prev.cached_input_tokens;
        carried.cache_write_input_tokens += prev.cache_write_input_tokens;
        carried.output_tokens += prev.output_tokens;
        prev = tokenTotals{};
      }
      firstOfFile = false;
      counted = true;
      limitsAt = last;
      auto [m, positive] = turnUsage(prev, cur);
      if (positive) {
        m.ID = fi == 0 ? Sprintf("codex:%s:%d", s.NativeID, line_number)
                       : Sprintf("codex:%s:%d:%d", s.NativeID, fi, line_number);
        m.At = last;
        m.Model = model;
        messages.push_back(std::move(m));
      }
      prev = cur;
      lastCount = std::move(ev);
    });
    if (scan.err) return Fail(scan.err);
  }

  UsageReport r{.Kind = std::string(counted ? kUsageExact : kUsageNone), .Model = model};
  if (!counted) return r;
  const tokenTotals& t = *lastCount->info->total_token_usage;
  const int64_t cacheRead = carried.cached_input_tokens + t.cached_input_tokens;
  r.InputTokens = std::max<int64_t>(0, carried.input_tokens + t.input_tokens - cacheRead);
  r.OutputTokens = carried.output_tokens + t.output_tokens;
  r.CacheReadTokens = cacheRead;
  r.CacheWriteTokens = carried.cache_write_input_tokens + t.cache_write_input_tokens;
  if (const std::optional<limitsInfo>& lim = lastCount->rate_limits) {
    if (lim->primary) r.RateLimits.push_back(limitOf(*lim->primary));
    if (lim->secondary) r.RateLimits.push_back(limitOf(*lim->secondary));
    r.RateLimitsAt = limitsAt;
    if (RE2::FullMatch(lim->plan_type, planPattern)) r.Plan = lim->plan_type;
  }
  r.Messages = std::move(messages);
  return r;
}

}  // namespace keplo::agents::codex
