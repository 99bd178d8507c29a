// The context parser's saved state: save part-way, restore, feed the rest,
// and get what one parser reading everything gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude/adapter.h"
#include "agents/claude/context.h"
#include "base/testing.h"
#include "json/codec.h"

namespace keplo::agents::claude {
namespace {

std::string toolUse(std::string_view id, std::string_view name, std::string_view input) {
  return std::string(R"({"type":"assistant","message":{"model":"claude-x","content":[{"type":"tool_use","id":")") +
         std::string(id) + R"(","name":")" + std::string(name) + R"(","input":)" + std::string(input) + "}]}}";
}

std::string toolResult(std::string_view id, std::string_view content) {
  return std::string(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")") +
         std::string(id) + R"(","content":)" + std::string(content) + R"(,"is_error":false}]}})";
}

std::string usage(std::string_view id, int in) {
  return std::string(R"({"type":"assistant","timestamp":"2026-01-01T10:00:00Z","message":{"id":")") + std::string(id) +
         R"(","model":"claude-opus","content":[{"type":"text","text":"reply"}],"usage":{"input_tokens":)" +
         std::to_string(in) + R"(,"cache_creation":{"ephemeral_1h_input_tokens":3}}}})";
}

// A transcript touching every part of the parser's state.
const std::vector<std::string> kLines = {
    R"({"type":"user","message":{"role":"user","content":"first prompt"}})",
    R"({"type":"attachment","attachment":{"type":"instructions","files":[{"path":"/h/CLAUDE.md","content":"12345678"}]}})",
    R"({"type":"attachment","attachment":{"type":"deferred_tools_delta","addedNames":["mcp__db__query","mcp__db__list"]}})",
    usage("m1", 1000),
    toolUse("r1", "Read", R"({"file_path":"/x/a.go"})"),
    toolUse("b1", "Bash", R"({"command":"go test ./..."})"),
    usage("m1", 1200),  // the same message again: the turn grows, lastID holds
    toolResult("r1", R"("package a\nfunc A() {}")"),
    R"({"type":"attachment","attachment":{"type":"deferred_tools_delta","removedNames":["mcp__db__list"]}})",
    toolResult("b1", R"("ok  all passed")"),
    usage("m2", 2000),
    R"({"type":"user","message":{"role":"user","content":"second prompt"}})",
};

const Adapter kAdapter;

std::string factsOf(const agents::ContextParser& p) { return json::ToJson(p.Facts()); }

TEST(ContextSnapshot, RestoredParserContinues) {
  contextParser whole;
  for (const std::string& l : kLines) whole.Line(0, l);
  const std::string want = factsOf(whole);

  for (size_t cut = 0; cut <= kLines.size(); ++cut) {
    SCOPED_TRACE(cut);
    contextParser first;
    for (size_t i = 0; i < cut; ++i) first.Line(0, kLines[i]);
    std::optional<std::string> state = kAdapter.ContextParserState(first);
    ASSERT_TRUE(state.has_value());
    Result<std::unique_ptr<agents::ContextParser>> restored = kAdapter.RestoreContextParser(KnownSession{}, *state);
    ASSERT_OK(restored);
    EXPECT_EQ(factsOf(**restored), factsOf(first));
    // The restored parser saves the same state again.
    EXPECT_EQ(kAdapter.ContextParserState(**restored), state);
    for (size_t i = cut; i < kLines.size(); ++i) (*restored)->Line(0, kLines[i]);
    EXPECT_EQ(factsOf(**restored), want);
  }
}

TEST(ContextSnapshot, AfterACompactionTheTalliesAreUsable) {
  contextParser p;
  p.Line(0, usage("m1", 5000));
  p.Line(0, R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"trigger":"manual","preTokens":9,"postTokens":3}})");
  std::optional<std::string> state = kAdapter.ContextParserState(p);
  ASSERT_TRUE(state.has_value());
  Result<std::unique_ptr<agents::ContextParser>> restored = kAdapter.RestoreContextParser(KnownSession{}, *state);
  ASSERT_OK(restored);
  ContextFacts f = (*restored)->Facts();
  EXPECT_TRUE(f.Tools.filled());
  EXPECT_TRUE(f.Reads.filled());
  EXPECT_TRUE(f.Tools.empty());
  (*restored)->Line(0, toolUse("r1", "Read", R"({"file_path":"/x/b.go"})"));
  (*restored)->Line(0, toolResult("r1", R"("12345678")"));
  f = (*restored)->Facts();
  EXPECT_EQ(f.Tools.items().at("Read").Calls, 1);
  EXPECT_EQ(f.Reads.items().at("/x/b.go").Count, 1);
  EXPECT_EQ(f.CacheTTL, kHour);
}

TEST(ContextSnapshot, OtherVersionsAndGarbage) {
  const std::string fresh = factsOf(contextParser());
  for (std::string_view state : {R"({"Version":2,"F":{"Model":"x"}})", R"({"Version":1})", R"({})",
                                 R"({"Version":1,"F":null})"}) {
    Result<std::unique_ptr<agents::ContextParser>> got = kAdapter.RestoreContextParser(KnownSession{}, state);
    ASSERT_OK(got) << state;
    EXPECT_EQ(factsOf(**got), fresh) << state;
  }
  // Tallies written as null come back as usable empty maps.
  Result<std::unique_ptr<agents::ContextParser>> got =
      kAdapter.RestoreContextParser(KnownSession{}, R"({"Version":1,"F":{"Tools":null,"Reads":null},"Calls":null})");
  ASSERT_OK(got);
  EXPECT_TRUE((*got)->Facts().Tools.filled());
  for (std::string_view state : {"garbage", "", R"({"Version":"one"})", "[1,2]"}) {
    EXPECT_FALSE(kAdapter.RestoreContextParser(KnownSession{}, state).has_value()) << state;
  }
}

// Another adapter's parser cannot be saved by this one.
class foreignParser : public agents::ContextParser {
 public:
  ContextFacts Facts() const override { return {}; }
  void Line(int64_t, std::string_view) override {}
};

TEST(ContextSnapshot, ForeignParserRefused) {
  foreignParser p;
  EXPECT_FALSE(kAdapter.ContextParserState(p).has_value());
}

}  // namespace
}  // namespace keplo::agents::claude
