#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/copilot/adapter.h"
#include "base/testing.h"

namespace keplo::agents::copilot {
namespace {

TEST(CopilotHook, Signals) {
  struct Row {
    std::string event, payload, signal;
    std::optional<std::string> notification, stop;
  } rows[] = {
      {"sessionStart", R"({"sessionId":"s1","source":"new"})", "none", {}, {}},
      {"userPromptSubmitted", R"({"sessionId":"s1","prompt":"secret"})", "working", {}, {}},
      {"preToolUse", R"({"sessionId":"s1","toolName":"bash"})", "working", {}, {}},
      {"postToolUse", R"({"sessionId":"s1","toolName":"bash"})", "working", {}, {}},
      {"postToolUseFailure", R"({"sessionId":"s1"})", "working", {}, {}},
      {"permissionRequest", R"({"sessionId":"s1","toolName":"bash"})", "pending", {}, {}},
      // The snake-case key is read as well.
      {"notification", R"({"sessionId":"s1","notification_type":"permission_prompt"})", "pending",
       "permission_prompt", {}},
      {"notification", R"({"sessionId":"s1","notificationType":"elicitation_dialog"})", "pending",
       "elicitation_dialog", {}},
      {"notification", R"({"sessionId":"s1","notificationType":"agent_idle"})", "complete", "agent_idle", {}},
      {"notification", R"({"sessionId":"s1","notificationType":"shell_done"})", "none", "shell_done", {}},
      {"notification", R"({"sessionId":"s1"})", "none", {}, {}},
      {"agentStop", R"({"sessionId":"s1","reason":"end_turn","stopReason":"other"})", "complete", {}, "end_turn"},
      // An empty reason falls back to stopReason.
      {"agentStop", R"({"sessionId":"s1","reason":"","stopReason":"other"})", "complete", {}, "other"},
      {"sessionEnd", R"({"sessionId":"s1","reason":"user_exit"})", "closed", {}, "user_exit"},
      {"errorOccurred", R"({"sessionId":"s1","error":"boom"})", "none", {}, {}},
      {"somethingNew", R"({"sessionId":"s1"})", "none", {}, {}},
  };
  Adapter a;
  for (const Row& r : rows) {
    Result<Event> e = a.NormalizeHook(r.event, r.payload, {{"KEPLO_TILE_ID", "t1"}});
    ASSERT_OK(e);
    EXPECT_EQ(e->agent, "copilot");
    EXPECT_EQ(e->nativeEvent, r.event);
    EXPECT_EQ(e->signal, r.signal) << r.event << " " << r.payload;
    EXPECT_EQ(e->nativeSessionId, "s1");
    EXPECT_EQ(e->tileId, "t1");
    EXPECT_EQ(e->notificationType, r.notification) << r.payload;
    EXPECT_EQ(e->stopReason, r.stop) << r.payload;
    EXPECT_FALSE(e->authError);
  }
}

TEST(CopilotHook, FieldsAndUnknownKeys) {
  Adapter a;
  Result<Event> e = a.NormalizeHook(
      "postToolUse",
      R"({"sessionId":"s1","cwd":"/w","toolName":"edit","transcriptPath":"/t.jsonl","timestamp":1,"zzNew":1,"toolCall":"x"})",
      {});
  ASSERT_OK(e);
  EXPECT_EQ(e->cwd, "/w");
  EXPECT_EQ(e->toolName, "edit");
  EXPECT_EQ(e->transcriptPath, "/t.jsonl");
  EXPECT_EQ(std::vector<std::string>(e->unknownKeys.begin(), e->unknownKeys.end()),
            (std::vector<std::string>{"zzNew"}));
  // Absent texts stay absent and the unknown keys of a plain payload are [].
  Result<Event> plain = a.NormalizeHook("agentStop", R"({"sessionId":"s1","cwd":""})", {});
  ASSERT_OK(plain);
  EXPECT_FALSE(plain->cwd.has_value());
  EXPECT_NE(plain->JSON().find(R"("unknownKeys":[])"), std::string::npos) << plain->JSON();
  EXPECT_NE(plain->JSON().find(R"("cwd":null)"), std::string::npos) << plain->JSON();
}

TEST(CopilotHook, AuthError) {
  struct Row {
    std::string event, payload;
    bool auth;
  } rows[] = {
      {"errorOccurred", R"({"sessionId":"s1","error":"request failed with 403"})", true},
      {"errorOccurred", R"({"sessionId":"s1","error":{"message":"HTTP 403: nope"}})", true},
      {"errorOccurred", R"({"sessionId":"s1","error":"x","errorContext":"status 403"})", true},
      {"errorOccurred", R"({"sessionId":"s1","errorContext":{"status":403}})", true},
      {"errorOccurred", R"({"sessionId":"s1","error":"FORBIDDEN by policy"})", true},
      {"errorOccurred", R"({"sessionId":"s1","error":"you are Not Authorised"})", true},
      {"errorOccurred", R"({"sessionId":"s1","error":"not authorized"})", true},
      {"errorOccurred", R"({"sessionId":"s1","error":"code 4030"})", false},
      {"errorOccurred", R"({"sessionId":"s1","error":"code 1403"})", false},
      {"errorOccurred", R"({"sessionId":"s1","error":"timeout"})", false},
      // Only the error event reports it.
      {"agentStop", R"({"sessionId":"s1","error":"403"})", false},
  };
  Adapter a;
  for (const Row& r : rows) {
    Result<Event> e = a.NormalizeHook(r.event, r.payload, {});
    ASSERT_OK(e);
    EXPECT_EQ(e->authError, r.auth) << r.payload;
    EXPECT_EQ(e->signal, r.event == "agentStop" ? "complete" : "none");
  }
}

TEST(CopilotHook, Refusals) {
  Adapter a;
  EXPECT_FALSE(a.NormalizeHook("agentStop", "[1]", {}));
  EXPECT_FALSE(a.NormalizeHook("agentStop", "{not json", {}));
  Result<Event> e = a.NormalizeHook("permissionRequest", R"({"cwd":"/w","toolName":"bash"})", {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrNoSessionID));
  const Event* filled = FilledEvent(e.error());
  ASSERT_NE(filled, nullptr);
  EXPECT_EQ(filled->signal, "pending");
  EXPECT_EQ(filled->cwd, "/w");
}

}  // namespace
}  // namespace keplo::agents::copilot
