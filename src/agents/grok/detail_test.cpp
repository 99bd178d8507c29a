#include "agents/grok/detail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/grok/adapter.h"
#include "agents/grok/grok_testing.h"
#include "base/testing.h"

namespace keplo::agents::grok {
namespace {

using testing::GrokRoot;

constexpr char kDetID[] = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
constexpr char kDetProject[] = "%2Fw";

std::string toolCallLine(const std::string& id, const std::string& meta_name, const std::string& title,
                         const std::string& raw = "") {
  std::string meta = meta_name.empty() ? "{}" : R"({"x.ai/tool":{"name":")" + meta_name + R"("}})";
  return R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":")" + id +
         R"(","title":")" + title + R"(","_meta":)" + meta + (raw.empty() ? "" : R"(,"rawInput":)" + raw) + "}}}\n";
}
std::string updateLine(const std::string& kind, const std::string& members) {
  return R"({"method":"session/update","params":{"update":{"sessionUpdate":")" + kind + "\"" + members + "}}}\n";
}
std::string eventLine(const std::string& type, const std::string& extra = "") {
  return R"({"ts":"2026-03-01T10:00:00Z","type":")" + type + "\"" + extra + "}\n";
}

class GrokDetail : public GrokRoot {
 protected:
  Adapter adapter() const {
    Adapter a;
    a.Root = root_;
    return a;
  }
  KnownSession session() const { return KnownSession{.Agent = "grok", .NativeID = kDetID, .Cwd = "/w"}; }
};

TEST_F(GrokDetail, FolderFromTranscriptOrStorage) {
  Adapter a = adapter();
  // A transcript path names the folder even without a summary there.
  KnownSession with{.NativeID = "../x", .TranscriptPath = "/elsewhere/s/updates.jsonl"};
  EXPECT_EQ(sessionFiles(root_, with),
            (std::vector<std::string>{"/elsewhere/s/updates.jsonl", "/elsewhere/s/signals.json", "/elsewhere/s/summary.json"}));
  // Found by the summary while "updates.jsonl" does not exist yet.
  put(kDetProject, kDetID, "summary.json", "{}");
  EXPECT_TRUE(sessionFiles(root_, session()).empty());
  EXPECT_EQ(sessionDir(root_, session()), dir(kDetProject, kDetID));
  for (std::string bad : {"", ".", "..", "a/b", "a*", "a?", "a[", "a]", "a\\b"}) {
    EXPECT_EQ(sessionDir(root_, KnownSession{.NativeID = bad}), "") << bad;
  }
  // No folder: unknown turn, an empty Done, no plan.
  agents::Detail d = a.Detail(KnownSession{.NativeID = "nothing"});
  EXPECT_EQ(d.Turn.State, "unknown");
  EXPECT_TRUE(d.Done.empty());
  EXPECT_FALSE(a.Plan(KnownSession{.NativeID = "nothing"}).has_value());
}

TEST_F(GrokDetail, TurnState) {
  Adapter a = adapter();
  put(kDetProject, kDetID, "summary.json", "{}");
  const std::string events = path::Join(dir(kDetProject, kDetID), "events.jsonl");
  struct Row {
    std::string text;
    std::string state;
    std::string outcome;
    bool started;
  };
  for (const Row& r : std::vector<Row>{
           {eventLine("turn_started") + eventLine("turn_ended", R"(,"outcome":"error")"), "turn_ended", "error", false},
           {eventLine("turn_ended", R"(,"outcome":"error")") + eventLine("turn_started") + eventLine("tool_used"),
            "mid_turn", "", true},
           {eventLine("turn_started") + "{not json\n" + R"({"type":5})" + "\n", "mid_turn", "", true},
           // The last start lies before the 256 KiB tail: unknown.
           {eventLine("turn_started") + std::string(300 << 10, ' ') + "\n" + eventLine("tool_used"), "unknown", "",
            false},
       }) {
    testing::writeFile(events, r.text);
    turnRead t = turnOutcome(dir(kDetProject, kDetID));
    EXPECT_EQ(t.turn.State, r.state) << r.text.substr(0, 80);
    EXPECT_EQ(t.outcome, r.outcome);
    EXPECT_EQ(t.turn.StartedAt.IsZero(), !r.started);
    EXPECT_EQ(a.TurnState(session()).State, r.state);
  }
}

TEST_F(GrokDetail, PendingCallModeAndPlan) {
  Adapter a = adapter();
  put(kDetProject, kDetID, "events.jsonl", eventLine("turn_started"));
  const std::string updates = path::Join(dir(kDetProject, kDetID), "updates.jsonl");
  struct Row {
    std::string name;
    std::string text;
    std::string pending;  // empty: none
  };
  const std::string A = toolCallLine("A", "", "read", R"({"file_path":"/w/src/a.cc"})");
  const std::string B = toolCallLine("B", "", "bash", R"({"command":"ls"})");
  for (const Row& r : std::vector<Row>{
           {"B completed: A waits", A + B + updateLine("tool_call_update", R"(,"toolCallId":"B","status":"completed")"),
            "A"},
           {"both finished", A + B + updateLine("tool_call_update", R"(,"toolCallId":"B","status":"failed")") +
                                 updateLine("tool_call_update", R"(,"toolCallId":"A","status":"completed")"),
            ""},
           {"turn_completed clears", A + B + updateLine("turn_completed", "") + toolCallLine("C", "", "edit"), "C"},
           {"in progress is not done", A + updateLine("tool_call_update", R"(,"toolCallId":"A","status":"in_progress")"),
            "A"},
       }) {
    testing::writeFile(updates, r.text);
    agents::Detail d = a.Detail(session());
    if (r.pending.empty()) {
      EXPECT_FALSE(d.Pending.has_value()) << r.name;
      EXPECT_FALSE(d.OpenTool) << r.name;
    } else {
      ASSERT_TRUE(d.Pending.has_value()) << r.name;
      EXPECT_EQ(d.Pending->ID, r.pending) << r.name;
      EXPECT_TRUE(d.OpenTool);
    }
  }

  // Targets and names; the tool-metadata name wins over the title.
  testing::writeFile(updates, toolCallLine("P", "exit_plan_mode", "Ready to code?") +
                                  updateLine("current_mode_update", R"(,"currentModeId":"plan")") +
                                  updateLine("current_mode_update", R"(,"currentModeId":"yolo")"));
  agents::Detail d = a.Detail(session());
  EXPECT_TRUE(d.HasPlan);
  EXPECT_EQ(d.PermissionMode, "plan");
  ASSERT_TRUE(d.Pending.has_value());
  EXPECT_EQ(d.Pending->Name, "ExitPlanMode");

  // A turn that ended leaves nothing pending.
  put(kDetProject, kDetID, "events.jsonl", eventLine("turn_started") + eventLine("turn_ended"));
  d = a.Detail(session());
  EXPECT_FALSE(d.Pending.has_value());
  EXPECT_TRUE(d.HasPlan);

  // Another namespace setting reads its own member.
  put(kDetProject, kDetID, "events.jsonl", eventLine("turn_started"));
  testing::writeFile(updates, R"({"params":{"update":{"sessionUpdate":"tool_call","toolCallId":"Q","title":"t",)"
                              R"("_meta":{"example.org/tool":{"name":"ask_user_question"}}}}})"
                              "\n");
  a.MetaNamespace = "example.org";
  d = a.Detail(session());
  ASSERT_TRUE(d.Pending.has_value());
  EXPECT_EQ(d.Pending->Name, "AskUserQuestion");
}

TEST(GrokPendingCall, TargetsAndQuestions) {
  PendingCall c = pendingCall("1", "bash", R"({"command":"ls -la\necho two","file_path":"/w/x"})", "/w");
  EXPECT_EQ(c.Target, "ls -la");
  EXPECT_EQ(c.TargetFull, "ls -la\necho two");
  c = pendingCall("1", "read", R"({"file_path":"/w/src/x.cc"})", "/w");
  EXPECT_EQ(c.Target, "src/x.cc");
  c = pendingCall("1", "read", R"({"file_path":"/other/x.cc"})", "/w");
  EXPECT_EQ(c.TargetFull, "/other/x.cc");
  c = pendingCall("1", "ask_user_question", R"({"questions":"Which one?"})", "/w");
  EXPECT_EQ(c.Name, "AskUserQuestion");
  EXPECT_TRUE(c.Questions.empty());
  c = pendingCall("1", "ask_user_question",
                  R"({"questions":[{"question":"DB?","multi_select":true,"options":[{"label":"PG","description":"d"},{"label":"SQLite"}]}]})",
                  "/w");
  ASSERT_EQ(c.Questions.size(), 1u);
  EXPECT_EQ(c.Questions[0].Question, "DB?");
  EXPECT_TRUE(c.Questions[0].MultiSelect);
  ASSERT_EQ(c.Questions[0].Options.size(), 2u);
  EXPECT_EQ(c.Questions[0].Options[0].Description, "d");
  EXPECT_EQ(c.Questions[0].Options[1].Label, "SQLite");
}

TEST_F(GrokDetail, Plans) {
  Adapter a = adapter();
  put(kDetProject, kDetID, "summary.json", "{}");
  const std::string plan = put(kDetProject, kDetID, "plan.md", "");
  EXPECT_FALSE(a.Plan(session()).has_value());  // empty: no plan
  EXPECT_TRUE(a.Plans(session()).empty());

  struct Row {
    std::string text;
    size_t size;
    bool truncated;
  };
  const std::string big(200 << 10, 'a');
  for (const Row& r : std::vector<Row>{
           {big, big.size(), false},
           {big + "b", big.size(), true},
           // A sequence cut at the limit and a stray byte are removed.
           {std::string((200 << 10) - 1, 'a') + "\xC3\xA9", (200 << 10) - 1, true},
           {"# Plan\n\xFF ok", 10, false},
       }) {
    testing::writeFile(plan, r.text);
    std::optional<agents::Plan> p = a.Plan(session());
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Text.size(), r.size);
    EXPECT_EQ(p->Truncated, r.truncated);
    EXPECT_EQ(p->Status, "unknown");
  }

  put(kDetProject, kDetID, "plan_mode.json", R"({"awaiting_plan_approval":true})");
  std::vector<PlanEntry> list = a.Plans(session());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Title, "Plan");
  EXPECT_EQ(list[0].Status, "pending");
  EXPECT_EQ(list[0].Source, "file");
  EXPECT_EQ(list[0].Path, plan);
  EXPECT_EQ(list[0].ID.size(), 21u);
  EXPECT_EQ(list[0].ID, planFileID(plan));
  ASSERT_TRUE(a.PlanByID(session(), list[0].ID).has_value());
  std::string upper = list[0].ID;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(a.PlanByID(session(), upper).has_value());

  put(kDetProject, kDetID, "plan_mode.json", R"({"awaiting_plan_approval":false})");
  EXPECT_EQ(a.Plan(session())->Status, "unknown");
}

}  // namespace
}  // namespace keplo::agents::grok
