#include "agents/claude/limits.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "agents/capabilities.h"
#include "agents/claude/adapter.h"
#include "agents/claude/zone.h"
#include "agents/launch.h"
#include "agents/listing.h"
#include "agents/locate.h"
#include "base/env.h"
#include "base/text.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents::claude {

KEPLO_SENTINEL(ErrUsageModelTurn, "claude answered /usage with a model turn");

// The usage run's answer, as far as it is read.
struct usageTokens {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
};
KEPLO_RECORD(usageTokens, (), (input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens));
struct usageOutput {
  bool is_error = false;
  std::string local_command;
  int64_t num_turns = 0;
  double total_cost_usd = 0;
  usageTokens usage;
  std::string result;
};
KEPLO_RECORD(usageOutput, (), (is_error, local_command, num_turns, total_cost_usd, usage, result));
KEPLO_RECORD_CODEC(usageTokens)
KEPLO_RECORD_CODEC(usageOutput)

namespace {

const RE2& panelLine() {
  static const RE2* re = new RE2(R"(^Current ([^:]{1,80}): (\d{1,3}(?:\.\d+)?)% used(?: · resets (.{1,60}))?$)");
  return *re;
}

const RE2& weeklyName() {
  static const RE2* re = new RE2(R"(^week \((.{1,80})\)$)");
  return *re;
}

const RE2& resetText() {
  static const RE2* re = new RE2(
      R"(^([A-Z][a-z]{2}) (\d{1,2})(?:, (\d{4}))? at (\d{1,2})(?::(\d{2}))?(am|pm) \(([A-Za-z0-9_+/-]{1,40})\)$)");
  return *re;
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthOf(std::string_view name) {
  for (int i = 0; i < 12; i++) {
    if (kMonths[i] == name) return i + 1;
  }
  return 0;
}

int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

std::string Capitalize(std::string_view s) {
  if (s.empty()) return {};
  const DecodedRune r = DecodeRune(s);
  return ToUpper(s.substr(0, r.width)) + std::string(s.substr(r.width));
}

}  // namespace

std::vector<std::string> usageArgs() {
  return {"-p",
          "/usage",
          "--output-format",
          "json",
          "--no-session-persistence",
          "--safe-mode",
          "--settings",
          R"({"disableAllHooks":true})",
          "--max-budget-usd",
          "0.01"};
}

std::optional<usageWindowID> usageWindow(std::string_view name) {
  if (EqualFold(name, "session")) return usageWindowID{"5h", ""};
  std::string inner_capture;
  if (RE2::FullMatch(name, weeklyName(), &inner_capture)) {
    const std::string inner(TrimSpace(inner_capture));
    if (EqualFold(inner, "all models")) return usageWindowID{"7d", ""};
    std::optional<std::string> id = ModelWeekWindow(inner);
    if (!id) return std::nullopt;
    return usageWindowID{std::move(*id), "Weekly (" + inner + ")"};
  }
  if (ToLower(name).starts_with("week (")) return std::nullopt;
  std::string slug = WindowSlug(name, 32);
  if (slug.empty()) return std::nullopt;
  return usageWindowID{std::move(slug), Capitalize(name)};
}

std::optional<Time> parseUsageReset(std::string_view text, Time now) {
  // Absent optional groups capture the empty text.
  std::string month_name, day_s, year_v, hour_s, minute_v, ampm, zone;
  if (!RE2::FullMatch(text, resetText(), &month_name, &day_s, &year_v, &hour_s, &minute_v, &ampm, &zone)) {
    return std::nullopt;
  }
  if (!KnownZone(zone)) return std::nullopt;
  const int month = MonthOf(month_name);
  if (month == 0) return std::nullopt;
  const int day = Number(day_s);
  int hour = Number(hour_s);
  const int minute = minute_v.empty() ? 0 : Number(minute_v);
  if (hour < 1 || hour > 12 || minute > 59 || day < 1 || day > 31) return std::nullopt;
  if (ampm == "am") {
    if (hour == 12) hour = 0;
  } else if (hour != 12) {
    hour += 12;
  }
  const bool year_given = !year_v.empty();
  int year;
  if (year_given) {
    year = Number(year_v);
  } else {
    std::optional<WallClock> today = ZoneWallClock(zone, now);
    if (!today) return std::nullopt;
    year = today->year;
  }
  auto at = [&](int y) -> std::optional<Time> {
    std::optional<Time> t = ZoneInstant(zone, {y, month, day, hour, minute});
    if (!t) return std::nullopt;
    std::optional<WallClock> shown = ZoneWallClock(zone, *t);
    if (!shown || shown->day != day) return std::nullopt;  // a date that rolled over
    return t->UTC();
  };
  std::optional<Time> t = at(year);
  // A date without a year that lies well in the past is next year's: the
  // panel shows resets to come ("Jan 2" read on 30 December).
  if (t && !year_given && *t < now.Add(-std::chrono::hours(24))) t = at(year + 1);
  return t;
}

Result<std::vector<RateLimit>> ParseUsage(std::string_view output, Time now) {
  Result<usageOutput> out = json::FromJson<usageOutput>(output);
  if (!out) return Fail(Error::New("claude /usage: unreadable answer"));
  if (out->local_command != "usage") return Fail(Error::New("claude /usage: not a usage answer"));
  const usageTokens& u = out->usage;
  if (out->num_turns > 0 || out->total_cost_usd > 0 ||
      u.input_tokens + u.output_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens > 0) {
    return Fail(ErrUsageModelTurn);
  }
  if (out->is_error) return Fail(Error::New("claude /usage: reported an error"));
  std::vector<RateLimit> windows;
  std::string_view rest = out->result;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    std::string name, percent, reset_v;
    if (RE2::FullMatch(line, panelLine(), &name, &percent, &reset_v)) {
      std::optional<usageWindowID> w = usageWindow(TrimSpace(name));
      double used = -1;  // from_chars: independent of the locale
      std::from_chars(percent.data(), percent.data() + percent.size(), used);
      if (w && used >= 0 && used <= 100) {
        RateLimit r{.Window = w->id, .UsedPercent = used, .Label = w->label};
        if (!reset_v.empty()) r.ResetsAt = parseUsageReset(reset_v, now);
        auto same =
            std::find_if(windows.begin(), windows.end(), [&](const RateLimit& x) { return x.Window == r.Window; });
        if (same != windows.end()) {
          *same = std::move(r);
        } else {
          windows.push_back(std::move(r));
        }
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return windows;
}

Result<LimitsReport> Adapter::ReadLimits(const Context& ctx, const EnvList& env) const {
  std::optional<EnvList> given;
  if (!env.empty()) given = env;
  Result<std::string> exe =
      ResolveBinary([this](const EnvList& e) { return LocateBinary(e); }, Bin, LaunchParams{.Env = given});
  if (!exe) return Fail(exe.error());
  auto [run_ctx, cancel] = WithTimeout(ctx, kUsageTimeout);
  std::string dir = GetenvWith(HookOptions.Getenv, "TMPDIR");
  if (dir.empty()) dir = "/tmp";
  keplo::Command cmd;
  cmd.args.push_back(*exe);
  for (std::string& a : usageArgs()) cmd.args.push_back(std::move(a));
  cmd.dir = dir;
  ListingRun run = ListingCommand(cmd, given);
  cmd.env->push_back("DISABLE_AUTOUPDATER=1");
  Result<RunResult> r = RunCommand(run_ctx, cmd);
  run.Finish(r ? r->pid : 0);
  const Error ended = run_ctx.Err();
  cancel();
  if (r && r->Success()) {
    Result<std::vector<RateLimit>> windows = ParseUsage(r->stdout_data, keplo::Now());
    if (!windows) return Fail(windows.error());
    return LimitsReport{.RateLimits = std::move(*windows)};
  }
  if ((r && r->canceled) || ended) return Fail(Errorf("claude /usage: %w", r && r->canceled ? r->cancel_cause : ended));
  return Fail(Error::New("claude /usage failed"));
}

}  // namespace keplo::agents::claude
