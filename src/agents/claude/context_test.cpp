#include "agents/claude/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude/adapter.h"
#include "base/testing.h"
#include "json/codec.h"

namespace keplo::agents::claude {
namespace {

ContextFacts feed(const std::vector<std::string>& lines) {
  contextParser p;
  for (const std::string& l : lines) p.Line(0, l);
  return p.Facts();
}

std::string assistantUsage(std::string_view id, std::string_view model, int in, int create, int read,
                           std::string_view content = "[]") {
  return std::string(R"({"type":"assistant","timestamp":"2026-01-01T10:00:00Z","message":{"id":")") +
         std::string(id) + R"(","model":")" + std::string(model) + R"(","content":)" + std::string(content) +
         R"(,"usage":{"input_tokens":)" + std::to_string(in) +
         R"(,"cache_creation_input_tokens":)" + std::to_string(create) +
         R"(,"cache_read_input_tokens":)" + std::to_string(read) + "}}}";
}

std::string userText(std::string_view text, std::string_view extra = "") {
  return std::string(R"({"type":"user",)") + std::string(extra) + R"("message":{"role":"user","content":")" +
         std::string(text) + R"("}})";
}

std::string ctxToolUse(std::string_view id, std::string_view name, std::string_view input) {
  return std::string(R"({"type":"assistant","message":{"model":"claude-x","content":[{"type":"tool_use","id":")") +
         std::string(id) + R"(","name":")" + std::string(name) + R"(","input":)" + std::string(input) + "}]}}";
}

std::string ctxToolResult(std::string_view id, std::string_view content, bool is_error = false) {
  return std::string(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")") +
         std::string(id) + R"(","content":)" + std::string(content) + R"(,"is_error":)" +
         (is_error ? "true" : "false") + "}]}}";
}

TEST(ContextParser, TurnsByMessageIDAndSyntheticModels) {
  ContextFacts f = feed({
      assistantUsage("m1", "claude-opus", 100, 0, 0),
      assistantUsage("m1", "claude-opus", 100, 50, 10),
      assistantUsage("m1", "claude-opus", 90, 0, 0),
      assistantUsage("m2", "claude-opus", 300, 0, 0),
      assistantUsage("m3", "<synthetic>", 999, 0, 0, R"([{"type":"text","text":"still counts"}])"),
      assistantUsage("m4", "claude-opus", 0, 0, 0),
  });
  EXPECT_EQ(f.Model, "claude-opus");
  ASSERT_EQ(f.Turns.items().size(), 2u);
  EXPECT_EQ(f.Turns.items()[0].Used, 160);
  EXPECT_EQ(f.Turns.items()[0].CacheRead, 10);
  EXPECT_EQ(f.Turns.items()[1].Used, 300);
  EXPECT_EQ(f.Used, 300);
  EXPECT_EQ(f.FirstTurn, 100);
  EXPECT_EQ(f.LastReply, "still counts");
  EXPECT_TRUE(f.SizesEstimated);
}

TEST(ContextParser, SyntheticModelKeepsTheMessageID) {
  // The synthetic line does not move the last id, so m1 again is the same turn.
  ContextFacts f = feed({assistantUsage("m1", "claude-opus", 100, 0, 0), assistantUsage("m9", "<synthetic>", 5, 0, 0),
                         assistantUsage("m1", "claude-opus", 200, 0, 0)});
  ASSERT_EQ(f.Turns.items().size(), 1u);
  EXPECT_EQ(f.Turns.items()[0].Used, 200);
}

TEST(ContextParser, CacheLifetime) {
  contextParser p;
  p.Line(0, R"({"type":"assistant","message":{"id":"a","model":"m","content":[],"usage":{"input_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":3}}}})");
  EXPECT_EQ(p.Facts().CacheTTL, 5 * kMinute);
  p.Line(0, R"({"type":"assistant","message":{"id":"b","model":"m","content":[],"usage":{"input_tokens":1,"cache_creation":{"ephemeral_1h_input_tokens":3}}}})");
  EXPECT_EQ(p.Facts().CacheTTL, kHour);
}

TEST(ContextParser, CompactionsAndClears) {
  ContextFacts f = feed({
      assistantUsage("m1", "m", 5000, 0, 0),
      ctxToolUse("r1", "Read", R"({"file_path":"/x/a.go"})"),
      ctxToolResult("r1", R"("12345678")"),
      R"({"type":"system","subtype":"compact_boundary","timestamp":"2026-01-01T11:00:00Z","compactMetadata":{"trigger":"manual","preTokens":90000,"postTokens":30000}})",
  });
  ASSERT_EQ(f.Compactions.items().size(), 1u);
  EXPECT_EQ(f.Compactions.items()[0].Kind, "manual");
  EXPECT_EQ(f.Used, 30000);
  EXPECT_TRUE(f.Tools.items().empty());
  EXPECT_TRUE(f.Reads.items().empty());

  f = feed({assistantUsage("m1", "m", 5000, 0, 0), R"({"type":"system","subtype":"compact_boundary"})"});
  ASSERT_EQ(f.Compactions.items().size(), 1u);
  EXPECT_EQ(f.Compactions.items()[0].Kind, "auto");
  EXPECT_EQ(f.Compactions.items()[0].PreTokens, 0);
  EXPECT_EQ(f.Used, 5000);

  f = feed({assistantUsage("m1", "m", 5000, 0, 0),
            userText("<command-name>/clear</command-name> more", R"("isMeta":true,)"),
            assistantUsage("m1", "m", 700, 0, 0)});
  ASSERT_EQ(f.Compactions.items().size(), 1u);
  EXPECT_EQ(f.Compactions.items()[0].Kind, "clear");
  // The clear forgot m1, so the same id makes a new turn.
  EXPECT_EQ(f.Turns.items().size(), 2u);
  EXPECT_EQ(f.Used, 700);
}

TEST(ContextParser, PromptFilters) {
  struct Case {
    std::string text;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"fix the bug", true},
      {"<system-reminder>x</system-reminder>", false},
      {"Caveat: the messages below", false},
      {"[Request interrupted by user]", false},
      {"/compact keep tests", false},
      {"/compaction notes", false},
      {"/clear", false},
      {"<command-name>/model</command-name>", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    ContextFacts f = feed({userText(c.text)});
    EXPECT_EQ(!f.LastPrompts.items().empty(), c.kept) << c.text;
  }
  ContextFacts meta = feed({userText("hello", R"("isMeta":true,)")});
  EXPECT_TRUE(meta.LastPrompts.items().empty());
  ContextFacts sidechain = feed({userText("hello", R"("isSidechain":true,)")});
  EXPECT_TRUE(sidechain.LastPrompts.items().empty());
}

TEST(ContextParser, ToolResults) {
  ContextFacts f = feed({
      ctxToolUse("r1", "Read", R"({"file_path":"/x/a.go"})"),
      ctxToolResult("r1", R"("boom")", true),
      ctxToolUse("b1", "Bash", R"({"command":"make deploy\nsecond line"})"),
      ctxToolResult("b1", R"("failed")", true),
      ctxToolUse("g1", "Grep", R"({"pattern":"TODO"})"),
      ctxToolResult("g1", R"([{"type":"text","text":"12345"},{"type":"text","text":"12345678"},{"type":"image"}])"),
      ctxToolResult("nobody", R"("abc")"),
      ctxToolUse("t1", "Bash", R"({"command":"go test ./...","description":"run tests"})"),
      ctxToolResult("t1", R"("ok")"),
  });
  ASSERT_TRUE(f.Tools.items().contains("Read"));
  EXPECT_EQ(f.Tools.items().at("Read").Calls, 1);
  EXPECT_TRUE(f.Reads.items().empty());  // a failed read counts for the tool only
  ASSERT_EQ(f.FailedCommands.items().size(), 1u);
  EXPECT_EQ(f.FailedCommands.items()[0], "make deploy\nsecond line");
  EXPECT_EQ(f.Tools.items().at("Grep").Tokens, 2 + 2 + 1600);
  EXPECT_EQ(f.Tools.items().at("unknown").Calls, 1);
  ASSERT_EQ(f.TestRuns.items().size(), 1u);
  EXPECT_TRUE(f.TestRuns.items()[0].Known);
  EXPECT_TRUE(f.TestRuns.items()[0].Passed);
  EXPECT_EQ(f.Tools.items().at("Bash").Largest.items()[0].Label, "make deploy");
}

TEST(ContextParser, SuccessfulReadsAndTodos) {
  ContextFacts f = feed({
      ctxToolUse("r1", "Read", R"({"file_path":"/x/a.go"})"),
      ctxToolResult("r1", R"("1234567")"),
      ctxToolUse("w1", "TodoWrite", R"({"todos":[{"content":"one","status":"pending"},{"content":"","status":"x"}]})"),
  });
  ASSERT_TRUE(f.Reads.items().contains("/x/a.go"));
  EXPECT_EQ(f.Reads.items().at("/x/a.go").Count, 1);
  EXPECT_EQ(f.Reads.items().at("/x/a.go").Tokens, 2);
  ASSERT_EQ(f.Todos.items().size(), 1u);
  EXPECT_EQ(f.Todos.items()[0].Text, "one");
  f = feed({ctxToolUse("w1", "TodoWrite", R"({"todos":[{"content":"one","status":"pending"}]})"),
            ctxToolUse("w2", "TodoWrite", R"({"todos":[]})")});
  EXPECT_TRUE(f.Todos.items().empty());
}

TEST(ContextParser, MemoryAndMCP) {
  ContextFacts f = feed({
      R"({"type":"attachment","attachment":{"type":"instructions","files":[{"path":"/h/CLAUDE.md","content":"12345678"},{"path":"","content":"x"}]}})",
      R"({"type":"attachment","attachment":{"type":"deferred_tools_delta","addedNames":["mcp__db__query","WebSearch"]}})",
  });
  ASSERT_EQ(f.MemoryFiles.items().size(), 1u);
  EXPECT_EQ(f.MemoryFiles.items()[0].Tokens, 2);
  EXPECT_EQ(f.McpTools, 1);
  EXPECT_EQ(f.McpToolTokens, 4);  // ceil(15/4)
  f = feed({R"({"type":"attachment","attachment":{"type":"deferred_tools_delta","addedNames":["mcp__db__query"]}})",
            R"({"type":"attachment","attachment":{"type":"deferred_tools_delta","removedNames":["mcp__db__query"]}})"});
  EXPECT_EQ(f.McpTools, 0);
}

TEST(ContextParser, OldestPendingCallsGo) {
  contextParser p;
  for (int i = 0; i <= 4096; ++i) p.Line(0, ctxToolUse("c" + std::to_string(i), "Grep", R"({"pattern":"x"})"));
  EXPECT_EQ(p.pendingCalls(), 4096u);
  p.Line(0, ctxToolResult("c0", R"("abc")"));
  p.Line(0, ctxToolResult("c1", R"("abc")"));
  ContextFacts f = p.Facts();
  EXPECT_EQ(f.Tools.items().at("unknown").Calls, 1);
  EXPECT_EQ(f.Tools.items().at("Grep").Calls, 1);
}

// Feeding a file whole or in two runs split anywhere (a parser fed the
// second part after the first) gives the same facts.
TEST(ContextParser, SplitFeedsAgree) {
  const std::vector<std::string> lines = {
      userText("first prompt"),
      assistantUsage("m1", "claude-opus", 100, 10, 5, R"([{"type":"text","text":"hi"}])"),
      ctxToolUse("r1", "Read", R"({"file_path":"/x/a.go"})"),
      ctxToolResult("r1", R"("1234")"),
      R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"trigger":"auto","preTokens":9,"postTokens":3}})",
      userText("second prompt"),
  };
  const std::string whole = json::ToJson(feed(lines));
  for (size_t cut = 0; cut <= lines.size(); ++cut) {
    contextParser p;
    for (size_t i = 0; i < cut; ++i) p.Line(0, lines[i]);
    (void)p.Facts();
    for (size_t i = cut; i < lines.size(); ++i) p.Line(0, lines[i]);
    EXPECT_EQ(json::ToJson(p.Facts()), whole) << cut;
  }
}

TEST(ContextCommands, CompactAndClear) {
  Adapter a;
  EXPECT_EQ(a.CompactCommand("keep the API\n\n  focus on tests "), "/compact keep the API; focus on tests");
  EXPECT_EQ(a.CompactCommand(""), "/compact");
  EXPECT_EQ(a.CompactCommand(" \n "), "/compact");
  EXPECT_EQ(a.ClearCommand(), "/clear");
}

TEST(ContextFiles, TheTranscriptOrNothing) {
  Adapter a;
  a.Root = keplo::testing::TestData("golden");
  KnownSession s;
  s.NativeID = "2b7e1c1e-5d6a-4a8e-9f2b-3c4d5e6f7a80";
  s.Cwd = "/home/dev/shop";
  std::vector<ContextFile> files = a.ContextFiles(s);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(files[0].Whole);
  s.NativeID = "missing";
  EXPECT_TRUE(a.ContextFiles(s).empty());
}

}  // namespace
}  // namespace keplo::agents::claude
