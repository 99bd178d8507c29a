#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/cursor/adapter.h"
#include "base/testing.h"

namespace keplo::agents::cursor {
namespace {

TEST(CursorHook, Signals) {
  struct Row {
    std::string event, payload, native, signal;
    std::optional<std::string> stop;
    bool failed = false;
  } rows[] = {
      {"sessionStart", R"({"conversation_id":"c1"})", "sessionStart", "complete", {}},
      {"beforeSubmitPrompt", R"({"conversation_id":"c1","prompt":"x"})", "beforeSubmitPrompt", "working", {}},
      {"preToolUse", R"({"conversation_id":"c1","tool_name":"Shell"})", "preToolUse", "working", {}},
      {"afterShellExecution", R"({"conversation_id":"c1","command":"ls"})", "afterShellExecution", "working", {}},
      {"afterMCPExecution", R"({"conversation_id":"c1"})", "afterMCPExecution", "working", {}},
      {"afterFileEdit", R"({"conversation_id":"c1"})", "afterFileEdit", "working", {}},
      {"subagentStart", R"({"conversation_id":"c1"})", "subagentStart", "working", {}},
      {"subagentStop", R"({"conversation_id":"c1"})", "subagentStop", "none", {}},
      {"afterAgentResponse", R"({"conversation_id":"c1","text":"hi"})", "afterAgentResponse", "none", {}},
      {"sessionEnd", R"({"conversation_id":"c1","reason":"user_close"})", "sessionEnd", "closed", "user_close"},
      // "stop": the status is the reason, "aborted" written as "interrupted".
      {"stop", R"({"conversation_id":"c1","status":"aborted","reason":"x"})", "stop", "complete", "interrupted"},
      {"stop", R"({"conversation_id":"c1","status":"completed"})", "stop", "complete", "completed"},
      {"stop", R"({"conversation_id":"c1","reason":"x"})", "stop", "complete", {}},
      // A failed turn only with a usage record.
      {"stop", R"({"conversation_id":"c1","status":"error","input_tokens":5,"output_tokens":1})", "stop", "complete",
       "error", true},
      {"stop", R"({"conversation_id":"c1","status":"error"})", "stop", "complete", "error", false},
      {"stop", R"({"conversation_id":"c1","status":"error","input_tokens":5,"output_tokens":1.5})", "stop",
       "complete", "error", false},
      // An empty event name takes the payload's.
      {"", R"({"conversation_id":"c1","hook_event_name":"preCompact"})", "preCompact", "working", {}},
      {"", R"({"session_id":"c1","hook_event_name":"stop","status":"aborted"})", "stop", "complete", "interrupted"},
      {"preCompact", R"({"conversation_id":"c1","hook_event_name":"stop"})", "preCompact", "working", {}},
  };
  Adapter a;
  for (const Row& r : rows) {
    Result<Event> e = a.NormalizeHook(r.event, r.payload, {{"KEPLO_TILE_ID", "t1"}});
    ASSERT_OK(e);
    EXPECT_EQ(e->agent, "cursor");
    EXPECT_EQ(e->nativeEvent, r.native) << r.payload;
    EXPECT_EQ(e->signal, r.signal) << r.payload;
    EXPECT_EQ(e->nativeSessionId, "c1");
    EXPECT_EQ(e->stopReason, r.stop) << r.payload;
    EXPECT_EQ(e->turnFailed, r.failed) << r.payload;
  }
}

TEST(CursorHook, Fields) {
  Adapter a;
  Result<Event> e = a.NormalizeHook(
      "postToolUse",
      R"({"conversation_id":"c1","session_id":"s9","cwd":"","workspace_roots":["/a","/b"],"tool_name":"Edit",
          "transcript_path":"/t.jsonl","cursor_version":"2026.10.14","loop_count":2,"user_email":"a@b","zz":1})",
      {});
  ASSERT_OK(e);
  EXPECT_EQ(e->nativeSessionId, "c1");
  EXPECT_EQ(e->cwd, "/a");
  EXPECT_EQ(e->toolName, "Edit");
  EXPECT_EQ(e->transcriptPath, "/t.jsonl");
  EXPECT_EQ(e->agentVersion, "2026.10.14");
  EXPECT_EQ(std::vector<std::string>(e->unknownKeys.begin(), e->unknownKeys.end()), (std::vector<std::string>{"zz"}));
  EXPECT_FALSE(e->usage->has_value());

  Result<Event> none = a.NormalizeHook("stop", R"({"workspace_roots":["/a"]})", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoSessionID));
  ASSERT_NE(FilledEvent(none.error()), nullptr);
  EXPECT_EQ(FilledEvent(none.error())->cwd, "/a");
  EXPECT_FALSE(a.NormalizeHook("stop", "[]", {}));
}

TEST(CursorHook, StopUsage) {
  Adapter a;
  Result<Event> e = a.NormalizeHook(
      "stop",
      R"({"conversation_id":"c1","generation_id":"g1","model":"default","input_tokens":1000,"cache_read_tokens":800,
          "cache_write_tokens":300,"output_tokens":50})",
      {});
  ASSERT_OK(e);
  ASSERT_TRUE(e->usage->has_value());
  const EventUsage& u = **e->usage;
  EXPECT_EQ(u.id, "g1");
  EXPECT_EQ(u.model, "");
  EXPECT_EQ(u.inputTokens, 0);
  EXPECT_EQ(u.outputTokens, 50);
  EXPECT_EQ(u.cacheReadTokens, 800);
  EXPECT_EQ(u.cacheWriteTokens, 300);

  e = a.NormalizeHook("stop",
                      R"({"conversation_id":"c1","model":"gpt-5","input_tokens":1000,"cache_read_tokens":"800",
                          "output_tokens":0})",
                      {});
  ASSERT_OK(e);
  ASSERT_TRUE(e->usage->has_value());
  EXPECT_EQ((*e->usage)->model, "gpt-5");
  EXPECT_EQ((*e->usage)->inputTokens, 1000);  // an unusable cache count is 0
  EXPECT_EQ((*e->usage)->cacheReadTokens, 0);
}

TEST(CursorHook, TokenCount) {
  struct Row {
    std::string raw;
    std::optional<int64_t> want;
  } rows[] = {
      {"0", 0},
      {"12", 12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"1000.0", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {R"("12")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Row& r : rows) {
    Result<Payload> p = ParsePayload(R"({"n":)" + r.raw + "}");
    ASSERT_OK(p);
    EXPECT_EQ(tokenCount(*p, "n"), r.want) << r.raw;
  }
  Result<Payload> empty = ParsePayload("{}");
  ASSERT_OK(empty);
  EXPECT_EQ(tokenCount(*empty, "n"), std::nullopt);
}

}  // namespace
}  // namespace keplo::agents::cursor
