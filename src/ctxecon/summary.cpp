#include "ctxecon/summary.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/text.h"

namespace keplo::ctxecon {

namespace {

bool summaryHasMarker(std::string_view model) { return ToLowerASCII(model).find("[1m]") != std::string::npos; }

// Tokens of a text estimated as its bytes / 4, rounded up.
int64_t summaryEstimate(std::string_view text) { return static_cast<int64_t>((text.size() + 3) / 4); }

}  // namespace

std::optional<contract::SessionContext> Summary(const SummaryInput& in) {
  const agents::ContextFacts* f = in.facts;
  std::string model = in.model;
  if (!summaryHasMarker(in.model) && f && !f->Model.empty()) model = f->Model;

  int64_t window = 0;
  std::string window_source;
  bool live_at = in.live && !in.live->At.IsZero();
  if (live_at && in.live->Size && *in.live->Size > 0) {
    window = *in.live->Size;
    window_source = "agent";
  } else if (f && f->Window > 0) {
    window = f->Window;
    window_source = "agent";
  } else {
    std::tie(window, window_source) = WindowOf(model, in.windows);
  }

  std::optional<int64_t> used;
  Time at;
  std::string source;
  if (f && f->Used > 0) {
    used = f->Used;
    at = f->UsedAt;
    source = f->FromAgent ? "agent" : "transcript";
  }
  if (live_at && (!used || in.live->At >= f->UsedAt.Add(-std::chrono::seconds(2)))) {
    if (in.live->Tokens && *in.live->Tokens > 0) {
      used = *in.live->Tokens;
      at = in.live->At;
      source = "statusline";
    } else if (in.live->Pct && *in.live->Pct > 0) {
      used = static_cast<int64_t>(std::round(*in.live->Pct * static_cast<double>(window) / 100));
      at = in.live->At;
      source = "statusline";
    }
  }
  if (!used || window <= 0) return std::nullopt;
  if (at.IsZero()) at = in.now;

  contract::SessionContext c;
  c.usedTokens = *used;
  c.windowTokens = window;
  c.usedPct = std::round(1000.0 * static_cast<double>(*used) / static_cast<double>(window)) / 10;
  if (in.criticalPct > 0 && c.usedPct >= static_cast<double>(in.criticalPct)) {
    c.level = "critical";
  } else if (in.warnPct > 0 && c.usedPct >= static_cast<double>(in.warnPct)) {
    c.level = "warn";
  } else if (in.infoPct > 0 && c.usedPct >= static_cast<double>(in.infoPct)) {
    c.level = "info";
  } else {
    c.level = "ok";
  }
  c.source = source;
  c.windowSource = window_source;
  c.estimated = window_source == "default";
  c.model = model;
  c.at = FormatTime(at);
  if (!f) return c;

  c.cache = CacheOf(in.agent, f, model, *used, in.price);
  c.autoCompactTokens = f->AutoCompactAt > 0
                            ? f->AutoCompactAt
                            : static_cast<int64_t>(AutoCompactFraction(in.agent) * static_cast<double>(window));
  c.compactions = std::max<int64_t>(static_cast<int64_t>(f->Compactions.size()), f->CompactionCount);
  if (!f->Compactions.empty() && !f->Compactions.back().At.IsZero()) {
    c.lastCompactAt = FormatTime(f->Compactions.back().At);
  }
  if (int64_t g = Growth(f); g > 0) {
    c.turnsLeft = *used < c.autoCompactTokens ? (c.autoCompactTokens - *used) / g : 0;
  }
  return c;
}

std::span<const agents::ContextTurn> sinceCompaction(const agents::ContextFacts& f) {
  std::span<const agents::ContextTurn> turns(f.Turns.items());
  if (f.Compactions.empty()) return turns;
  Time last = f.Compactions.back().At;
  size_t start = turns.size();
  while (start > 0 && turns[start - 1].At > last) --start;
  return turns.subspan(start);
}

int64_t Growth(const agents::ContextFacts* f) {
  if (!f) return 0;
  std::span<const agents::ContextTurn> turns = sinceCompaction(*f);
  if (turns.size() < 3) return 0;
  if (turns.size() > 6) turns = turns.last(6);
  int64_t d = turns.back().Used - turns.front().Used;
  if (d <= 0) return 0;
  return d / static_cast<int64_t>(turns.size() - 1);
}

std::pair<std::optional<double>, int> CacheHitPct(const agents::ContextFacts* f) {
  if (!f) return {std::nullopt, 0};
  std::span<const agents::ContextTurn> turns(f->Turns.items());
  if (turns.size() > 10) turns = turns.last(10);
  int64_t read = 0, input = 0;
  int counted = 0;
  for (const agents::ContextTurn& t : turns) {
    if (t.Input <= 0) continue;
    read += t.CacheRead;
    input += t.Input;
    ++counted;
  }
  if (input == 0) return {std::nullopt, 0};
  return {std::round(1000.0 * static_cast<double>(read) / static_cast<double>(input)) / 10, counted};
}

std::vector<contract::ContextSample> History(const agents::ContextFacts* f) {
  std::vector<contract::ContextSample> out;
  if (!f) return out;
  out.reserve(f->Turns.size());
  for (const agents::ContextTurn& t : f->Turns) out.push_back({FormatTime(t.At), t.Used});
  return out;
}

std::vector<contract::ContextCompaction> Compactions(const agents::ContextFacts* f) {
  std::vector<contract::ContextCompaction> out;
  if (!f) return out;
  for (const agents::ContextCompactionFact& c : f->Compactions) {
    contract::ContextCompaction r{.at = FormatTime(c.At), .kind = c.Kind};
    if (c.PreTokens > 0) r.preTokens = c.PreTokens;
    if (c.PostTokens > 0) r.postTokens = c.PostTokens;
    out.push_back(std::move(r));
  }
  return out;
}

int64_t StaticTokens(const agents::ContextFacts& f) {
  if (f.StaticKnown > 0) return f.StaticKnown;
  if (f.FirstTurn > 0) return std::max<int64_t>(0, f.FirstTurn - summaryEstimate(f.FirstPrompt));
  int64_t sum = 0;
  for (const agents::ContextMemoryFile& m : f.MemoryFiles) sum += m.Tokens;
  return sum;
}

std::optional<contract::ContextBreakdown> Breakdown(const agents::ContextFacts* f, std::string_view home) {
  if (!f) return std::nullopt;
  contract::ContextBreakdown b;
  b.estimated = f->SizesEstimated;
  std::vector<contract::ContextToolShare> tools;
  for (const auto& [name, tally] : f->Tools) {
    contract::ContextToolShare t{.tool = name, .calls = tally.Calls, .tokens = tally.Tokens};
    for (const agents::ContextSized& item : tally.Largest) t.largest.push_back({ShortPath(item.Label, home), item.Tokens});
    tools.push_back(std::move(t));
  }
  std::ranges::sort(tools, [](const auto& x, const auto& y) {
    return x.tokens != y.tokens ? x.tokens > y.tokens : x.tool < y.tool;
  });
  if (tools.size() > 8) tools.resize(8);
  for (auto& t : tools) b.tools.push_back(std::move(t));

  std::vector<contract::ContextRead> reads;
  for (const auto& [path, tally] : f->Reads) {
    if (tally.Count < 2) continue;
    reads.push_back({ShortPath(path, home), tally.Count, tally.Tokens});
  }
  std::ranges::sort(reads, [](const auto& x, const auto& y) {
    return x.tokens != y.tokens ? x.tokens > y.tokens : x.path < y.path;
  });
  if (reads.size() > 10) reads.resize(10);
  for (auto& r : reads) b.reads.push_back(std::move(r));

  b.static_.firstTurnTokens = f->FirstTurn;
  b.static_.tokens = StaticTokens(*f);
  std::vector<contract::ContextItem> files;
  for (const agents::ContextMemoryFile& m : f->MemoryFiles) files.push_back({ShortPath(m.Path, home), m.Tokens});
  std::ranges::sort(files, [](const auto& x, const auto& y) {
    return x.tokens != y.tokens ? x.tokens > y.tokens : x.label < y.label;
  });
  for (auto& m : files) b.static_.memoryFiles.push_back(std::move(m));
  b.static_.mcpTools = f->McpTools;
  return b;
}

std::string ShortPath(std::string_view path, std::string_view home) {
  if (home.empty() || !path.starts_with("/")) return std::string(path);
  std::error_code ec;
  std::filesystem::path rel = std::filesystem::path(path).lexically_relative(std::filesystem::path(home));
  if (rel.empty()) return std::string(path);
  std::string r = rel.generic_string();
  if (r.starts_with("..")) return std::string(path);
  return "~/" + r;
}

std::vector<contract::ContextAdvice> Advice(const contract::SessionContext* summary, const agents::ContextFacts* f,
                                            std::string_view status, std::string_view home, int64_t warn_pct) {
  std::vector<contract::ContextAdvice> out;
  if (!summary) return out;
  if ((status == "working" || status == "pending") && warn_pct > 0 &&
      summary->usedPct >= static_cast<double>(warn_pct)) {
    out.push_back({.rule = "compact_now", .pct = summary->usedPct});
  }
  if (status == "complete" && summary->usedPct >= 50) out.push_back({.rule = "start_fresh", .pct = summary->usedPct});
  if (!f) return out;

  struct adviceRead {
    std::string path;
    int64_t count, tokens;
  };
  std::vector<adviceRead> repeated;
  for (const auto& [path, tally] : f->Reads) {
    if (tally.Count >= 3) repeated.push_back({path, tally.Count, tally.Tokens});
  }
  std::ranges::sort(repeated, [](const auto& x, const auto& y) {
    return x.tokens != y.tokens ? x.tokens > y.tokens : x.path < y.path;
  });
  for (size_t i = 0; i < repeated.size() && i < 3; ++i) {
    out.push_back({.rule = "repeated_read",
                   .path = ShortPath(repeated[i].path, home),
                   .count = repeated[i].count,
                   .tokens = repeated[i].tokens});
  }

  int64_t overhead = StaticTokens(*f);
  int64_t window = summary->windowTokens;
  if (window > 0 && 100 * overhead > 15 * window) {
    contract::ContextAdvice a{.rule = "static_overhead", .tokens = overhead};
    a.pct = std::floor(1000.0 * static_cast<double>(overhead) / static_cast<double>(window) + 0.5) / 10;
    std::vector<std::string> files;
    for (const agents::ContextMemoryFile& m : f->MemoryFiles) files.push_back(ShortPath(m.Path, home));
    std::ranges::sort(files);
    for (auto& p : files) a.files.push_back(std::move(p));
    out.push_back(std::move(a));
  }

  if (auto [pct, count] = CacheHitPct(f); pct && count >= 10 && *pct < 30) {
    out.push_back({.rule = "low_cache", .count = count, .pct = *pct});
  }
  return out;
}

}  // namespace keplo::ctxecon
