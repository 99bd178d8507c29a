#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/codex/adapter.h"
#include "base/testing.h"

namespace keplo::agents::codex {
namespace {

TEST(CodexHook, SignalsAndCarriedValues) {
  struct Row {
    std::string event;  // as the hook command gives it
    std::string payload;
    std::string nativeEvent, signal;
    std::optional<std::string> cwd, tool, stop;
  } rows[] = {
      {"SessionStart", R"({"session_id":"s1","cwd":"/w","source":"startup"})", "SessionStart", "complete", "/w", {}, {}},
      {"UserPromptSubmit", R"({"session_id":"s1","prompt":"secret","turn_id":"1"})", "UserPromptSubmit", "working",
       {}, {}, {}},
      {"PreToolUse", R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls"}})", "PreToolUse",
       "working", {}, "Bash", {}},
      {"PostToolUse", R"({"session_id":"s1","tool_name":7})", "PostToolUse", "working", {}, {}, {}},
      {"PermissionRequest", R"({"session_id":"s1","tool_name":"Bash"})", "PermissionRequest", "pending", {}, "Bash",
       {}},
      {"Stop", R"({"session_id":"s1","stop_hook_active":false,"last_assistant_message":"x"})", "Stop", "complete", {},
       {}, {}},
      {"Interrupt", R"({"session_id":"s1","reason":"user"})", "Interrupt", "complete", {}, {}, "interrupted"},
      {"Interrupt", R"({"session_id":"s1"})", "Interrupt", "complete", {}, {}, "interrupted"},
      {"SessionEnd", R"({"session_id":"s1","reason":"other","cwd":""})", "SessionEnd", "closed", {}, {}, "other"},
      {"PreCompact", R"({"session_id":"s1"})", "PreCompact", "none", {}, {}, {}},
      {"Notification", R"({"session_id":"s1"})", "Notification", "none", {}, {}, {}},
      {"stop", R"({"session_id":"s1"})", "stop", "none", {}, {}, {}},
      // A given name beats the payload's; an empty one takes it.
      {"Stop", R"({"session_id":"s1","hook_event_name":"SessionEnd"})", "Stop", "complete", {}, {}, {}},
      {"", R"({"session_id":"s1","hook_event_name":"PermissionRequest"})", "PermissionRequest", "pending", {}, {}, {}},
      {"", R"({"session_id":"s1","hook_event_name":3})", "", "none", {}, {}, {}},
  };
  Adapter a;
  for (const Row& r : rows) {
    Result<Event> e = a.NormalizeHook(r.event, r.payload, {{"KEPLO_TILE_ID", "tile-9"}});
    ASSERT_OK(e);
    EXPECT_EQ(e->agent, "codex");
    EXPECT_EQ(e->nativeEvent, r.nativeEvent) << r.payload;
    EXPECT_EQ(e->signal, r.signal) << r.event << " " << r.payload;
    EXPECT_EQ(e->nativeSessionId, "s1");
    EXPECT_EQ(e->tileId, "tile-9");
    EXPECT_EQ(e->cwd, r.cwd) << r.payload;
    EXPECT_EQ(e->toolName, r.tool) << r.payload;
    EXPECT_EQ(e->stopReason, r.stop) << r.payload;
    EXPECT_EQ(e->eventId.size(), 36u);
    EXPECT_EQ(e->eventId[14], '7');  // time-ordered
  }
}

TEST(CodexHook, UnknownKeysAndTheEventsJSON) {
  Adapter a;
  Result<Event> e = a.NormalizeHook("Stop",
                                    R"({"session_id":"s1","transcript_path":"/r.jsonl","prompt":"p","zeta":1,)"
                                    R"("model":"gpt-5.5","alpha":{},"turn_id":"2","user_email":"a@b"})",
                                    {});
  ASSERT_OK(e);
  EXPECT_EQ(std::vector<std::string>(e->unknownKeys.begin(), e->unknownKeys.end()),
            (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_FALSE(e->tileId.has_value());

  nlohmann::json v = nlohmann::json::parse(e->JSON());
  EXPECT_EQ(v["transcriptPath"], "/r.jsonl");
  EXPECT_TRUE(v["tileId"].is_null());
  EXPECT_TRUE(v["cwd"].is_null());
  EXPECT_FALSE(v.contains("usage"));
  EXPECT_FALSE(v.contains("subagent"));
  EXPECT_EQ(v["agent"], "codex");

  Result<Event> plain = a.NormalizeHook("Stop", R"({"session_id":"s1"})", {});
  ASSERT_OK(plain);
  EXPECT_EQ(nlohmann::json::parse(plain->JSON())["unknownKeys"], nlohmann::json::array());
}

TEST(CodexHook, RefusedPayloads) {
  Adapter a;
  for (std::string_view payload : {"", "  \n", R"({"cwd":"/w"})", R"({"session_id":""})", R"({"session_id":5})"}) {
    Result<Event> e = a.NormalizeHook("Stop", payload, {{"KEPLO_TILE_ID", "t"}});
    ASSERT_FALSE(e) << payload;
    EXPECT_TRUE(Is(e.error(), ErrNoSessionID)) << e.error().message();
    const Event* filled = FilledEvent(e.error());
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(filled->signal, "complete");
    EXPECT_EQ(filled->tileId, "t");
  }
  Result<Event> filled_cwd = a.NormalizeHook("Stop", R"({"cwd":"/w"})", {});
  ASSERT_NE(FilledEvent(filled_cwd.error()), nullptr);
  EXPECT_EQ(FilledEvent(filled_cwd.error())->cwd, "/w");

  Result<Event> array = a.NormalizeHook("Stop", R"(["session_id"])", {});
  ASSERT_FALSE(array);
  EXPECT_TRUE(Is(array.error(), ErrPayloadNotObject));
  EXPECT_EQ(FilledEvent(array.error()), nullptr);
  Result<Event> broken = a.NormalizeHook("Stop", R"({"session_id":"s1",)", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(FilledEvent(broken.error()), nullptr);
}

}  // namespace
}  // namespace keplo::agents::codex
