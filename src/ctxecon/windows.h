// The look-ups every context figure rests on: a model's context window and
// where that number came from, the share of the window at which each agent
// compacts by itself, the prompt-cache rule of a session with the cost of
// re-reading its context, the budget of a brief, and the page's time text.
//
// Thread-safety: pure functions over tables fixed at start; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/contextfacts.h"
#include "base/time.h"
#include "core/contract/context.h"

namespace keplo::ctxecon {

// User windows: a model-name prefix to a window in tokens.
using ModelWindows = std::map<std::string, int64_t, std::less<>>;

inline constexpr int64_t kDefaultWindow = 200'000;

// A model's list prices in dollars per million tokens.
struct Price {
  bool found = false;
  double input = 0;
  double cacheWrite = 0;
  double cacheRead = 0;
};
using PriceFunc = std::function<Price(std::string_view model)>;

// The window of a model and its source: "setting" (the user's map),
// "table" (the "[1m]" marker or the built-in table) or "default".
std::pair<int64_t, std::string> WindowOf(std::string_view model, const ModelWindows& user);
// The user-map step of WindowOf: the longest trimmed, lower-cased non-empty
// key that prefixes the (already trimmed and lower-cased) name; of keys of
// equal length the first in key order wins.
std::optional<int64_t> longest(std::string_view name, const ModelWindows& user);
// Whether an OpenAI model is gpt-5.6 or later (its prompt cache lasts 30 min).
bool openAI30m(std::string_view model);
// The share of the window at which the agent compacts by itself.
double AutoCompactFraction(std::string_view agent);
// The prompt-cache state of a session, or none when no rule applies, the
// facts are absent, nothing is to be re-read or no time is known.
std::optional<contract::ContextCache> CacheOf(std::string_view agent, const agents::ContextFacts* facts,
                                              std::string_view model, int64_t reread, const PriceFunc& price);
// The token budget of a brief for a window: the setting when above 0, else
// 4 % of the window (200,000 when unknown) kept within 8,000..40,000.
int64_t BriefBudget(int64_t window, int64_t setting);
// The page's time text: UTC, exactly three fraction digits, "Z"; "" for the
// zero time.
std::string FormatTime(Time t);

}  // namespace keplo::ctxecon
