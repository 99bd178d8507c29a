// A session's context record from its transcript facts and the figures its
// agent last put on the status line: fill, level, sources, auto-compaction
// point and turns left, compactions, cache state; and the pieces of the
// detailed view (fill history, compactions, growth, cache hit rate,
// breakdown) with the advice rules.
//
// Thread-safety: pure functions; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/contextfacts.h"
#include "base/time.h"
#include "core/contract/context.h"
#include "ctxecon/windows.h"

namespace keplo::ctxecon {

// The figures of the agent's status line; At zero: none reported.
struct Live {
  std::optional<double> Pct;
  std::optional<int64_t> Size;
  std::optional<int64_t> Tokens;
  Time At;
};

struct SummaryInput {
  std::string agent;
  const agents::ContextFacts* facts = nullptr;  // none when unknown
  std::optional<Live> live;
  std::string model;  // the model the session was started or last switched with
  int64_t infoPct = 0;
  int64_t warnPct = 0;
  int64_t criticalPct = 0;
  ModelWindows windows;
  Time now;
  PriceFunc price;
};

// The context record, or none when no fill is known or the window is 0.
std::optional<contract::SessionContext> Summary(const SummaryInput& in);

// The turns after the last compaction (all of them without compactions).
std::span<const agents::ContextTurn> sinceCompaction(const agents::ContextFacts& f);
// Tokens per turn over the last six turns since the last compaction; 0 when
// unknown (fewer than three turns, or no growth).
int64_t Growth(const agents::ContextFacts* f);
// The prompt-cache hit percentage over the last ten turns with input, and
// the number of turns counted; none when no turn had input.
std::pair<std::optional<double>, int> CacheHitPct(const agents::ContextFacts* f);
std::vector<contract::ContextSample> History(const agents::ContextFacts* f);
std::vector<contract::ContextCompaction> Compactions(const agents::ContextFacts* f);
// What fills the context: the largest tools, the files read more than once
// and the fixed overhead; none without facts.
std::optional<contract::ContextBreakdown> Breakdown(const agents::ContextFacts* f, std::string_view home);
// The fixed overhead every turn carries: the agent's own figure, else the
// first turn less the first prompt's estimate, else the memory files.
int64_t StaticTokens(const agents::ContextFacts& f);
// A path for display: "~/..." inside home, else unchanged.
std::string ShortPath(std::string_view path, std::string_view home);

// The advice for a session, in rule order; never absent.
std::vector<contract::ContextAdvice> Advice(const contract::SessionContext* summary, const agents::ContextFacts* f,
                                            std::string_view status, std::string_view home, int64_t warn_pct);

}  // namespace keplo::ctxecon
