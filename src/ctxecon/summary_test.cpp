#include "ctxecon/summary.h"

#include <gtest/gtest.h>

#include "json/codec.h"

namespace keplo::ctxecon {
namespace {

const Time kSummaryT0 = Time::Date(2026, 3, 1, 10, 0, 0);

agents::ContextFacts summaryFacts(int64_t used) {
  agents::ContextFacts f;
  f.Used = used;
  f.UsedAt = kSummaryT0;
  return f;
}

SummaryInput summaryInput(const agents::ContextFacts* f, std::string agent = "claude") {
  return SummaryInput{.agent = std::move(agent), .facts = f, .infoPct = 70, .warnPct = 85, .criticalPct = 95,
                      .now = kSummaryT0.Add(std::chrono::minutes(5))};
}

TEST(SummaryTest, EveryKeyIsWritten) {
  agents::ContextFacts f = summaryFacts(123'456);
  auto c = Summary(summaryInput(&f));
  ASSERT_TRUE(c);
  EXPECT_EQ(json::ToJson(*c),
            R"({"usedTokens":123456,"windowTokens":200000,"usedPct":61.7,"level":"ok","source":"transcript",)"
            R"("windowSource":"default","estimated":true,"model":"","turnsLeft":null,"autoCompactTokens":190000,)"
            R"("compactions":0,"lastCompactAt":null,"at":"2026-03-01T10:00:00.000Z","notice":null,"conflicts":[],)"
            R"("handedOffTo":null,"handedOffFrom":null,"cache":null})");
}

TEST(SummaryTest, UsedCountAndLevels) {
  struct tc {
    const char* name;
    int64_t facts_used;  // 0: facts without a count
    std::optional<Live> live;
    int64_t used;  // -1: no record
    std::string source;
    std::string level;
  };
  auto live = [](Duration before, std::optional<int64_t> tokens, std::optional<double> pct = std::nullopt,
                 std::optional<int64_t> size = std::nullopt) {
    return Live{.Pct = pct, .Size = size, .Tokens = tokens, .At = kSummaryT0.Add(-before)};
  };
  const std::vector<tc> cases = {
      {"live 1.5 s early wins", 100'000, live(std::chrono::milliseconds(1500), 120'000), 120'000, "statusline", "ok"},
      {"live 3 s early loses", 100'000, live(std::chrono::seconds(3), 120'000), 100'000, "transcript", "ok"},
      {"live pct of the window", 0, live(Duration(0), std::nullopt, 42.3), 84'600, "statusline", "ok"},
      {"live without figures keeps facts", 100'000, live(Duration(0), 0, 0.0), 100'000, "transcript", "ok"},
      {"no count at all", 0, std::nullopt, -1, "", ""},
      {"84.9 is info", 169'800, std::nullopt, 169'800, "transcript", "info"},
      {"85.0 is warn", 170'000, std::nullopt, 170'000, "transcript", "warn"},
      {"95.0 is critical", 190'000, std::nullopt, 190'000, "transcript", "critical"},
      {"69.9 is ok", 139'800, std::nullopt, 139'800, "transcript", "ok"},
  };
  for (const tc& c : cases) {
    agents::ContextFacts f = summaryFacts(c.facts_used);
    SummaryInput in = summaryInput(&f);
    in.live = c.live;
    auto got = Summary(in);
    if (c.used < 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->usedTokens, c.used) << c.name;
    EXPECT_EQ(got->source, c.source) << c.name;
    EXPECT_EQ(got->level, c.level) << c.name;
  }
  // A threshold of 0 turns its level off.
  agents::ContextFacts f = summaryFacts(190'000);
  SummaryInput in = summaryInput(&f);
  in.criticalPct = 0;
  EXPECT_EQ(Summary(in)->level, "warn");
  // Nothing known: no record.
  EXPECT_FALSE(Summary(summaryInput(nullptr)));
}

TEST(SummaryTest, WindowSources) {
  agents::ContextFacts f = summaryFacts(50'000);
  f.Window = 400'000;
  SummaryInput in = summaryInput(&f);
  in.live = Live{.Size = 0, .Tokens = 50'000, .At = kSummaryT0};
  EXPECT_EQ(Summary(in)->windowTokens, 400'000);  // a live size of 0 falls back to the facts
  EXPECT_EQ(Summary(in)->windowSource, "agent");
  in.live->Size = 1'000'000;
  EXPECT_EQ(Summary(in)->windowTokens, 1'000'000);
  f.Window = 0;
  in.live->Size = std::nullopt;
  in.model = "claude-opus-4-7";
  auto c = Summary(in);
  EXPECT_EQ(c->windowSource, "table");
  EXPECT_FALSE(c->estimated);
  // The facts' model wins unless the given one has the long-context marker.
  f.Model = "claude-sonnet-4-5";
  EXPECT_EQ(Summary(in)->windowTokens, 200'000);
  in.model = "claude-sonnet-4-5[1m]";
  EXPECT_EQ(Summary(in)->windowTokens, 1'000'000);
}

TEST(SummaryTest, AutoCompactionAndTurnsLeft) {
  agents::ContextFacts f = summaryFacts(100'000);
  EXPECT_EQ(Summary(summaryInput(&f, "claude"))->autoCompactTokens, 190'000);
  f.Window = 128'000;
  EXPECT_EQ(Summary(summaryInput(&f, "copilot"))->autoCompactTokens, 102'400);
  f.Window = 0;

  // Growth over the last six turns: (25,000 - 12,000) / 5.
  agents::ContextFacts g;
  int64_t used[] = {10'000, 12'000, 15'000, 17'000, 20'000, 22'000, 25'000};
  for (int i = 0; i < 7; ++i) g.AddTurn(kSummaryT0.Add(std::chrono::minutes(i)), used[i], 0, 0);
  EXPECT_EQ(Growth(&g), 2'600);
  auto c = Summary(summaryInput(&g));
  ASSERT_TRUE(c->turnsLeft);
  EXPECT_EQ(*c->turnsLeft, (190'000 - 25'000) / 2'600);
  // At or past the compaction point: 0 turns left.
  g.AutoCompactAt = 20'000;
  EXPECT_EQ(*Summary(summaryInput(&g))->turnsLeft, 0);

  // A compaction at a turn's time counts that turn before it: two turns
  // after it are too few for growth.
  agents::ContextFacts h;
  for (int i = 0; i < 5; ++i) h.AddTurn(kSummaryT0.Add(std::chrono::minutes(i)), 10'000 * (i + 1), 0, 0);
  h.Compactions.push_back({.At = kSummaryT0.Add(std::chrono::minutes(2)), .Kind = "auto"});
  EXPECT_EQ(sinceCompaction(h).size(), 2u);
  EXPECT_EQ(Growth(&h), 0);
  c = Summary(summaryInput(&h));
  EXPECT_FALSE(c->turnsLeft);
  EXPECT_EQ(c->compactions, 1);
  EXPECT_EQ(*c->lastCompactAt, "2026-03-01T10:02:00.000Z");
  h.CompactionCount = 4;
  EXPECT_EQ(Summary(summaryInput(&h))->compactions, 4);
}

TEST(SummaryTest, DetailLists) {
  agents::ContextFacts f;
  EXPECT_FALSE(CacheHitPct(&f).first);
  for (int i = 0; i < 12; ++i) f.AddTurn(kSummaryT0.Add(std::chrono::minutes(i)), 1000 + i, i < 2 ? 0 : 1000, 299);
  auto [pct, count] = CacheHitPct(&f);
  EXPECT_EQ(count, 10);
  EXPECT_DOUBLE_EQ(*pct, 29.9);
  EXPECT_EQ(History(&f).size(), 12u);
  EXPECT_TRUE(History(nullptr).empty());
  f.Compactions.push_back({.At = kSummaryT0, .Kind = "manual", .PreTokens = 5, .PostTokens = 0});
  auto comps = Compactions(&f);
  ASSERT_EQ(comps.size(), 1u);
  EXPECT_EQ(json::ToJson(comps[0]), R"({"at":"2026-03-01T10:00:00.000Z","kind":"manual","preTokens":5,"postTokens":null})");
}

TEST(SummaryTest, Breakdown) {
  EXPECT_FALSE(Breakdown(nullptr, "/Users/ann"));
  agents::ContextFacts f;
  for (int i = 0; i < 12; ++i) {
    f.AddToolResult("tool" + std::to_string(i % 12), i == 0 ? "/Users/ann/p/big.txt" : "", 100 * (i % 6));
  }
  f.AddRead("/Users/ann/p/a.go", 10);
  f.AddRead("/Users/ann/p/a.go", 10);
  f.AddRead("/etc/hosts", 50);
  f.FirstTurn = 1000;
  f.FirstPrompt = std::string(401, 'x');  // 101 tokens
  f.MemoryFiles.push_back({"/Users/ann/p/CLAUDE.md", 40});
  f.MemoryFiles.push_back({"/Users/ann/AGENTS.md", 40});
  auto b = Breakdown(&f, "/Users/ann");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->tools.size(), 8u);
  EXPECT_EQ(b->tools[0].tool, "tool11");  // 500 tokens, ties by name
  EXPECT_EQ(b->tools[1].tool, "tool5");
  ASSERT_EQ(b->reads.size(), 1u);  // a file read once is not listed
  EXPECT_EQ(b->reads[0].path, "~/p/a.go");
  EXPECT_EQ(b->static_.tokens, 1000 - 101);
  ASSERT_EQ(b->static_.memoryFiles.size(), 2u);
  EXPECT_EQ(b->static_.memoryFiles[0].label, "~/AGENTS.md");

  f.FirstTurn = 50;  // below the prompt's estimate: floored at 0
  EXPECT_EQ(StaticTokens(f), 0);
  f.FirstTurn = 0;
  EXPECT_EQ(StaticTokens(f), 80);
  f.StaticKnown = 7;
  EXPECT_EQ(StaticTokens(f), 7);

  EXPECT_EQ(ShortPath("/Users/ann/p/CLAUDE.md", "/Users/ann"), "~/p/CLAUDE.md");
  EXPECT_EQ(ShortPath("/etc/hosts", "/Users/ann"), "/etc/hosts");
  EXPECT_EQ(ShortPath("p/x", "/Users/ann"), "p/x");
  EXPECT_EQ(ShortPath("/Users/ann2/x", "/Users/ann"), "/Users/ann2/x");
  EXPECT_EQ(ShortPath("/Users/ann/x", ""), "/Users/ann/x");
}

std::vector<std::string> adviceRules(const std::vector<contract::ContextAdvice>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.rule);
  return out;
}

TEST(SummaryTest, AdviceRules) {
  contract::SessionContext s{.windowTokens = 200'000, .usedPct = 85.0};
  using V = std::vector<std::string>;
  EXPECT_EQ(adviceRules(Advice(&s, nullptr, "working", "", 85)), V{"compact_now"});
  EXPECT_EQ(adviceRules(Advice(&s, nullptr, "pending", "", 85)), V{"compact_now"});
  EXPECT_EQ(adviceRules(Advice(&s, nullptr, "working", "", 0)), V{});
  EXPECT_EQ(adviceRules(Advice(&s, nullptr, "closed", "", 85)), V{});
  EXPECT_EQ(adviceRules(Advice(&s, nullptr, "complete", "", 85)), V{"start_fresh"});
  s.usedPct = 49.9;
  EXPECT_EQ(adviceRules(Advice(&s, nullptr, "complete", "", 85)), V{});
  s.usedPct = 50.0;
  EXPECT_EQ(adviceRules(Advice(&s, nullptr, "complete", "", 85)), V{"start_fresh"});
  EXPECT_TRUE(Advice(nullptr, nullptr, "working", "", 85).empty());

  agents::ContextFacts f;
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < 3; ++k) f.AddRead("/h/f" + std::to_string(i), 10 * (i + 1));
  }
  f.AddRead("/h/twice", 1000);
  f.AddRead("/h/twice", 1000);
  f.StaticKnown = 30'000;
  f.MemoryFiles.push_back({"/h/b.md", 0});
  f.MemoryFiles.push_back({"/h/a.md", 5});
  for (int i = 0; i < 10; ++i) f.AddTurn(kSummaryT0.Add(std::chrono::minutes(i)), 1000, 1000, 299);
  s.usedPct = 90;
  auto a = Advice(&s, &f, "working", "/h", 85);
  EXPECT_EQ(adviceRules(a), (V{"compact_now", "repeated_read", "repeated_read", "repeated_read", "low_cache"}));
  EXPECT_EQ(a[1].path, "~/f4");
  EXPECT_EQ(a[1].tokens, 150);
  EXPECT_DOUBLE_EQ(a[4].pct, 29.9);
  EXPECT_EQ(a[4].count, 10);
  // Exactly 15 % gives no overhead advice; one token more does.
  f.StaticKnown = 30'001;
  a = Advice(&s, &f, "other", "/h", 85);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[3].rule, "static_overhead");
  EXPECT_DOUBLE_EQ(a[3].pct, 15.0);
  EXPECT_EQ(json::ToJson(a[3].files), R"(["~/a.md","~/b.md"])");
  // One of the last ten turns without input: no cache advice.
  f.AddTurn(kSummaryT0.Add(std::chrono::hours(1)), 1000, 0, 0);
  EXPECT_EQ(adviceRules(Advice(&s, &f, "other", "/h", 85)).back(), "static_overhead");
}

}  // namespace
}  // namespace keplo::ctxecon
