// The page's records of a session's context window: the record carried under
// a session view's key `context`, its prompt-cache state, and the pieces of
// the detailed view (fill history, compactions, breakdown, advice).
//
// Every key is always written: an absent optional value as null, and lists as
// arrays (empty when there is nothing to list). Times are page times (UTC,
// exactly three fraction digits, "Z"; the zero time as "").
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// The prompt-cache state of a session: how long the provider keeps the
// prompt and what re-reading the context costs cold and warm.
struct ContextCache {
  std::string rule;  // "claude-1h", "claude-5m" or "openai-30m"
  int64_t ttlSeconds = 0;
  std::string lastAt;  // the cache counts from here
  bool certain = false;  // the transcript states the lifetime
  int64_t rereadTokens = 0;
  std::optional<double> coldCostUsd;
  std::optional<double> warmCostUsd;
};
KEPLO_RECORD(ContextCache, (), (rule, ttlSeconds, lastAt, certain, rereadTokens, coldCostUsd, warmCostUsd));

// A session's context record.
struct SessionContext {
  int64_t usedTokens = 0;
  int64_t windowTokens = 0;
  double usedPct = 0;
  std::string level;         // "ok", "info", "warn", "critical"
  std::string source;        // "agent", "transcript", "statusline"
  std::string windowSource;  // "agent", "setting", "table", "default"
  bool estimated = false;
  std::string model;
  std::optional<int64_t> turnsLeft;
  int64_t autoCompactTokens = 0;
  int64_t compactions = 0;
  std::optional<std::string> lastCompactAt;
  std::string at;
  std::optional<json::RawJson> notice;
  json::List<json::RawJson> conflicts = json::List<json::RawJson>::Empty();
  std::optional<std::string> handedOffTo;
  std::optional<std::string> handedOffFrom;
  std::optional<ContextCache> cache;
};
KEPLO_RECORD(SessionContext, (),
             (usedTokens, windowTokens, usedPct, level, source, windowSource, estimated, model, turnsLeft,
              autoCompactTokens, compactions, lastCompactAt, at, notice, conflicts, handedOffTo, handedOffFrom, cache));

struct ContextSample {
  std::string at;
  int64_t usedTokens = 0;
};
KEPLO_RECORD(ContextSample, (), (at, usedTokens));

struct ContextCompaction {
  std::string at;
  std::string kind;
  std::optional<int64_t> preTokens;
  std::optional<int64_t> postTokens;
};
KEPLO_RECORD(ContextCompaction, (), (at, kind, preTokens, postTokens));

struct ContextItem {
  std::string label;
  int64_t tokens = 0;
};
KEPLO_RECORD(ContextItem, (), (label, tokens));

struct ContextToolShare {
  std::string tool;
  int64_t calls = 0;
  int64_t tokens = 0;
  json::List<ContextItem> largest = json::List<ContextItem>::Empty();
};
KEPLO_RECORD(ContextToolShare, (), (tool, calls, tokens, largest));

struct ContextRead {
  std::string path;
  int64_t count = 0;
  int64_t tokens = 0;
};
KEPLO_RECORD(ContextRead, (), (path, count, tokens));

struct ContextStatic {
  int64_t firstTurnTokens = 0;
  int64_t tokens = 0;
  json::List<ContextItem> memoryFiles = json::List<ContextItem>::Empty();
  int64_t mcpTools = 0;
};
KEPLO_RECORD(ContextStatic, (), (firstTurnTokens, tokens, memoryFiles, mcpTools));

struct ContextBreakdown {
  bool estimated = false;
  json::List<ContextToolShare> tools = json::List<ContextToolShare>::Empty();
  json::List<ContextRead> reads = json::List<ContextRead>::Empty();
  ContextStatic static_;
};
KEPLO_RECORD(ContextBreakdown, (), (estimated, tools, reads, static_));

// One piece of advice; the page words it from the rule and its figures.
struct ContextAdvice {
  std::string rule;  // "compact_now", "start_fresh", "repeated_read", "static_overhead", "low_cache"
  std::string path;
  int64_t count = 0;
  int64_t tokens = 0;
  double pct = 0;
  json::List<std::string> files = json::List<std::string>::Empty();
};
KEPLO_RECORD(ContextAdvice, (), (rule, path, count, tokens, pct, files));

}  // namespace keplo::contract
