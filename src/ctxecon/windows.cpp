#include "ctxecon/windows.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"

namespace keplo::ctxecon {

namespace {

struct windowRow {
  std::string_view prefix;
  int64_t tokens;
};

constexpr std::array<windowRow, 20> kWindowTable{{
    {"claude-fable", 1'000'000},   {"claude-sonnet-5", 1'000'000}, {"claude-haiku-5-5", 1'000'000},
    {"claude-opus-5", 1'000'000},  {"claude-opus-4-7", 1'000'000}, {"claude-opus-4-8", 1'000'000},
    {"claude-opus-4", 200'000},    {"claude-sonnet-4", 200'000},   {"claude-haiku-4", 200'000},
    {"claude-haiku-5", 200'000},   {"claude-3", 200'000},          {"gpt-5", 272'000},
    {"gpt-4.1", 1'000'000},        {"o3", 200'000},                {"o4", 200'000},
    {"gemini-2", 1'000'000},       {"gemini-3", 1'000'000},        {"grok-4", 256'000},
    {"grok-code", 256'000},        {"grok-build", 256'000},
}};

std::string windowsFold(std::string_view s) { return ToLower(TrimSpace(s)); }

const RE2& openAIPattern() {
  static const RE2* re = new RE2(R"(^gpt-(\d+)(?:\.(\d+))?)");
  return *re;
}

int64_t windowsNumber(std::string_view digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc()) return 0;
  return v;
}

}  // namespace

std::optional<int64_t> longest(std::string_view name, const ModelWindows& user) {
  // The map iterates in key order, so ties are settled the same way on
  // every run.
  std::optional<int64_t> best;
  size_t best_len = 0;
  for (const auto& [key, tokens] : user) {
    std::string k = windowsFold(key);
    if (k.empty() || k.size() <= best_len || !name.starts_with(k)) continue;
    best = tokens;
    best_len = k.size();
  }
  return best;
}

std::pair<int64_t, std::string> WindowOf(std::string_view model, const ModelWindows& user) {
  std::string name = windowsFold(model);
  if (name.empty()) return {kDefaultWindow, "default"};
  if (std::optional<int64_t> v = longest(name, user)) return {*v, "setting"};
  if (name.find("[1m]") != std::string::npos) return {1'000'000, "table"};
  const windowRow* best = nullptr;
  for (const windowRow& row : kWindowTable) {
    if (name.starts_with(row.prefix) && (!best || row.prefix.size() > best->prefix.size())) best = &row;
  }
  if (best) return {best->tokens, "table"};
  return {kDefaultWindow, "default"};
}

bool openAI30m(std::string_view model) {
  std::string name = windowsFold(model);
  std::string major, minor;
  if (!RE2::PartialMatch(name, openAIPattern(), &major, &minor)) return false;
  int64_t mj = windowsNumber(major);
  int64_t mn = minor.empty() ? 0 : windowsNumber(minor);
  return mj > 5 || (mj == 5 && mn >= 6);
}

double AutoCompactFraction(std::string_view agent) {
  if (agent == "codex") return 0.9;
  if (agent == "copilot") return 0.8;
  if (agent == "grok") return 0.85;
  return 0.95;
}

std::optional<contract::ContextCache> CacheOf(std::string_view agent, const agents::ContextFacts* facts,
                                              std::string_view model, int64_t reread, const PriceFunc& price) {
  if (!facts || reread <= 0) return std::nullopt;
  Time ref = facts->Turns.empty() ? facts->UsedAt : facts->Turns.back().At;
  if (ref.IsZero()) return std::nullopt;
  std::string m(TrimSpace(facts->Model));
  if (m.empty()) m = std::string(TrimSpace(model));
  contract::ContextCache c;
  double multiplier = 0;
  if (agent == "claude" && facts->CacheTTL == std::chrono::hours(1)) {
    c.rule = "claude-1h";
    c.ttlSeconds = 3600;
    c.certain = true;
    multiplier = 2;
  } else if (agent == "claude" && facts->CacheTTL == std::chrono::minutes(5)) {
    c.rule = "claude-5m";
    c.ttlSeconds = 300;
    c.certain = true;
  } else if (agent == "codex" && openAI30m(m)) {
    c.rule = "openai-30m";
    c.ttlSeconds = 1800;
    c.certain = false;
    multiplier = 1;
  } else {
    return std::nullopt;
  }
  c.lastAt = FormatTime(ref);
  c.rereadTokens = reread;
  if (price) {
    if (Price p = price(m); p.found) {
      double cold = multiplier > 0 ? multiplier * p.input : p.cacheWrite;
      c.coldCostUsd = cold * static_cast<double>(reread) / 1'000'000;
      c.warmCostUsd = static_cast<double>(reread) * p.cacheRead / 1'000'000;
    }
  }
  return c;
}

int64_t BriefBudget(int64_t window, int64_t setting) {
  if (setting > 0) return setting;
  if (window <= 0) window = kDefaultWindow;
  return std::clamp<int64_t>(window * 4 / 100, 8'000, 40'000);
}

std::string FormatTime(Time t) {
  if (t.IsZero()) return "";
  return t.UTC().FormatRFC3339Fixed(3);
}

}  // namespace keplo::ctxecon
