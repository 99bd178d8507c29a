#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agents/grok/adapter.h"
#include "agents/hookinstall/fake_records.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::grok {
namespace {

TEST(GrokHook, Signals) {
  struct Row {
    std::string event, payload, native, signal;
    std::optional<std::string> stop;
    bool failed = false;
  } rows[] = {
      {"SessionStart", R"({"sessionId":"g1"})", "SessionStart", "complete", {}},
      {"SessionEnd", R"({"sessionId":"g1"})", "SessionEnd", "closed", {}},
      {"UserPromptSubmit", R"({"sessionId":"g1","prompt":"x"})", "UserPromptSubmit", "working", {}},
      {"PreToolUse", R"({"sessionId":"g1","tool_name":"exit_plan_mode"})", "PreToolUse", "pending", {}},
      {"PreToolUse", R"({"sessionId":"g1","toolName":"ask_user_question"})", "PreToolUse", "pending", {}},
      {"PreToolUse", R"({"sessionId":"g1","toolName":"run_terminal_cmd"})", "PreToolUse", "working", {}},
      {"PreToolUse", R"({"sessionId":"g1"})", "PreToolUse", "working", {}},
      {"PostToolUse", R"({"sessionId":"g1"})", "PostToolUse", "working", {}},
      {"PostToolUseFailure", R"({"sessionId":"g1"})", "PostToolUseFailure", "working", {}},
      {"PermissionDenied", R"({"sessionId":"g1"})", "PermissionDenied", "working", {}},
      {"Notification", R"({"sessionId":"g1","notification_type":"permission_prompt"})", "Notification", "pending", {}},
      {"Notification", R"({"sessionId":"g1","notificationType":"idle_prompt"})", "Notification", "complete", {}},
      {"Notification", R"({"sessionId":"g1","notificationType":"auth_success"})", "Notification", "none", {}},
      {"Notification", R"({"sessionId":"g1"})", "Notification", "none", {}},
      {"Stop", R"({"sessionId":"g1","reason":"shutdown"})", "Stop", "closed", "shutdown"},
      {"Stop", R"({"sessionId":"g1","reason":"end_turn"})", "Stop", "complete", "end_turn"},
      {"StopFailure", R"({"sessionId":"g1","reason":"api_error"})", "StopFailure", "complete", "api_error", true},
      {"StopCancelled", R"({"sessionId":"g1"})", "StopCancelled", "complete", "interrupted"},
      {"StopCancelled", R"({"sessionId":"g1","reason":"user_interrupt"})", "StopCancelled", "complete", "interrupted"},
      {"StopCancelled", R"({"sessionId":"g1","reason":"timeout"})", "StopCancelled", "complete", "timeout"},
      {"stop", R"({"sessionId":"g1"})", "stop", "none", {}},
      // The given name beats the payload's; without one the payload names it.
      {"Stop", R"({"sessionId":"g1","hook_event_name":"SessionEnd"})", "Stop", "complete", {}},
      {"", R"({"sessionId":"g1","hook_event_name":"PreToolUse"})", "PreToolUse", "working", {}},
      {"", R"({"sessionId":"g1","hookEventName":"pre_tool_use"})", "PreToolUse", "working", {}},
      {"", R"({"sessionId":"g1","hook_event_name":"","hookEventName":"session_end"})", "SessionEnd", "closed", {}},
      {"", R"({"sessionId":"","session_id":"g1","hookEventName":"Stop"})", "Stop", "complete", {}},
  };
  Adapter a;
  for (const Row& r : rows) {
    Result<Event> e = a.NormalizeHook(r.event, r.payload, {{"KEPLO_TILE_ID", "t1"}});
    ASSERT_OK(e);
    EXPECT_EQ(e->agent, "grok");
    EXPECT_EQ(e->nativeEvent, r.native) << r.payload;
    EXPECT_EQ(e->signal, r.signal) << r.event << " " << r.payload;
    EXPECT_EQ(e->nativeSessionId, "g1");
    EXPECT_EQ(e->stopReason, r.stop) << r.payload;
    EXPECT_EQ(e->turnFailed, r.failed) << r.payload;
  }
}

TEST(GrokHook, FieldsModesAndUnknownKeys) {
  Adapter a;
  Result<Event> e = a.NormalizeHook(
      "PostToolUse",
      R"({"session_id":"g1","workspace_root":"/w","transcript_path":"/t.jsonl","tool_name":"edit",
          "permission_mode":"acceptEdits","durationMs":3,"phase":"x","novel":1})",
      {});
  ASSERT_OK(e);
  EXPECT_EQ(e->cwd, "/w");
  EXPECT_EQ(e->transcriptPath, "/t.jsonl");
  EXPECT_EQ(e->toolName, "edit");
  EXPECT_EQ(e->permissionMode, "acceptEdits");
  EXPECT_EQ(std::vector<std::string>(e->unknownKeys.begin(), e->unknownKeys.end()),
            (std::vector<std::string>{"novel"}));
  for (std::string_view mode : {"default", "plan", "auto", "bypassPermissions", "dontAsk"}) {
    e = a.NormalizeHook("Stop", R"({"sessionId":"g1","permissionMode":")" + std::string(mode) + R"("})", {});
    ASSERT_OK(e);
    EXPECT_EQ(e->permissionMode, std::string(mode));
  }
  e = a.NormalizeHook("Stop", R"({"sessionId":"g1","permissionMode":"yolo","cwd":"/w"})", {});
  ASSERT_OK(e);
  EXPECT_FALSE(e->permissionMode.has_value());
  EXPECT_TRUE(e->unknownKeys.empty());
  EXPECT_TRUE(e->unknownKeys.filled());
  EXPECT_EQ(pascal("pre_tool_use"), "PreToolUse");
  EXPECT_EQ(pascal("preToolUse"), "PreToolUse");
  EXPECT_EQ(pascal("Stop"), "Stop");
  EXPECT_EQ(pascal("__a__b"), "AB");
}

TEST(GrokHook, Refusals) {
  Adapter a;
  // A subagent's event carries the event and its own error.
  Result<Event> sub = a.NormalizeHook("Stop", R"({"sessionId":"g1","subagent_type":"explore"})", {});
  ASSERT_FALSE(sub);
  EXPECT_TRUE(Is(sub.error(), ErrSubagentEvent));
  // The missing id is reported first.
  Result<Event> none = a.NormalizeHook("Stop", R"({"subagentType":"explore","cwd":"/w"})", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoSessionID));
  ASSERT_NE(FilledEvent(none.error()), nullptr);
  EXPECT_EQ(FilledEvent(none.error())->cwd, "/w");
  EXPECT_FALSE(a.NormalizeHook("Stop", "\"x\"", {}));
  // An empty payload is an empty object.
  Result<Event> empty = a.NormalizeHook("Stop", "", {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrNoSessionID));
}

// The hook file: eleven events as groups, created with its folder; GROK_HOME
// moves it; the user's groups stay and a second install writes nothing.
TEST(GrokInstall, HookFile) {
  ScopedTempDir dir;
  const std::string root = path::Join({dir.path(), "grok-home"});
  auto records = std::make_shared<hookinstall::testing::FakeRecords>();
  Adapter a;
  a.HookOptions = {.Home = dir.path(),
                   .Getenv = [&](std::string_view k) { return k == "GROK_HOME" ? root : std::string(); },
                   .Records = records};
  const std::string file = path::Join({root, "hooks", "keplo.json"});
  auto rep = a.Hooks()->Install("/opt/keplo");
  ASSERT_OK(rep);
  EXPECT_EQ(rep->ConfigPath, file);
  ASSERT_OK(WriteFileAtomic(file, R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"say done"}]}]}})",
                            0600));
  rep = a.Hooks()->Install("/opt/keplo");
  ASSERT_OK(rep);
  Result<std::string> text = ReadFile(file);
  ASSERT_OK(text);
  const nlohmann::json doc = nlohmann::json::parse(*text);
  EXPECT_FALSE(doc.contains("version"));
  ASSERT_EQ(doc["hooks"].size(), 11u);
  for (std::string_view event : kHookEvents) {
    const nlohmann::json& group = doc["hooks"][std::string(event)].back();
    ASSERT_EQ(group["hooks"].size(), 1u);
    EXPECT_EQ(group["hooks"][0]["type"], "command");
    EXPECT_EQ(group["hooks"][0]["command"], "'/opt/keplo' hook --agent grok --event " + std::string(event));
    EXPECT_EQ(group["hooks"][0]["timeout"], 5);
  }
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], "say done");
  auto again = a.Hooks()->Install("/opt/keplo");
  ASSERT_OK(again);
  EXPECT_FALSE(again->Changed);
  EXPECT_TRUE(records->rows.contains("grok"));
}

}  // namespace
}  // namespace keplo::agents::grok
