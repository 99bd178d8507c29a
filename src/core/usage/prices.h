// List prices of models and the cost of token counts.
//
// The table maps a normalised model key to its price in US dollars per
// million tokens. Keys match exactly after normalisation (no prefix or family
// matching), so a model the table lacks has no cost, never a cost of zero.
//
// Thread-safety: the tables are built once and never change; every function
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keplo::core::usage {

// Dollars per million tokens (cache write before cache read).
struct Price {
  double Input = 0;
  double Output = 0;
  double CacheWrite = 0;
  double CacheRead = 0;
};

// The price-table key of a model name as an agent reports it: trimmed and
// lower-cased; cut before "[", after the last "ririzazud.", before "@"; a
// "-v1:0" ending and a trailing "-YYYYMMDD" or "-YYYY-MM-DD" dropped.
std::string normalizeModel(std::string_view name);

// The model's price; none when the table lacks its key.
std::optional<Price> PriceOf(std::string_view model);

// The cost in dollars of the counts (input, output, cache read, cache
// write); none when the model has no price.
std::optional<double> Cost(std::string_view model, int64_t in, int64_t out, int64_t cache_read, int64_t cache_write);

// The name of an agent's provider ("" for an unknown agent).
std::string ProviderOf(std::string_view agent);

}  // namespace keplo::core::usage
