#include "agents/codex/tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agents/codex/adapter.h"
#include "agents/times.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents::codex {
namespace {

using TailJ = nlohmann::ordered_json;

std::string tailLine(std::string_view at, std::string_view type, TailJ payload) {
  return TailJ{{"timestamp", at}, {"type", type}, {"payload", std::move(payload)}}.dump();
}
std::string tailEvent(std::string_view at, std::string_view type, TailJ more = TailJ::object()) {
  more["type"] = type;
  return tailLine(at, "event_msg", std::move(more));
}
std::string tailCall(std::string_view id, std::string_view name = "exec_command", std::string_view args = R"({"cmd":"ls"})") {
  return tailLine("2026-01-01T10:00:02Z", "response_item",
                  {{"type", "function_call"}, {"name", name}, {"call_id", id}, {"arguments", args}});
}
std::string tailOutput(std::string_view id) {
  return tailLine("2026-01-01T10:00:03Z", "response_item",
                  {{"type", "function_call_output"}, {"call_id", id}, {"output", "done"}});
}
std::string tailTokens(int64_t total, int64_t window) {
  return tailEvent("2026-01-01T10:00:04Z", "token_count",
                   {{"info", {{"last_token_usage", {{"total_tokens", total}}}, {"model_context_window", window}}}});
}
std::string tailSettings(TailJ s) { return tailLine("2026-01-01T10:00:01Z", "turn_context", std::move(s)); }

class CodexTail : public ::testing::Test {
 protected:
  Detail Read(const std::vector<std::string>& lines) {
    const std::string path = dir_.Join("rollout-2026-01-01T10-00-00-t" + std::to_string(++n_) + ".jsonl");
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    std::ofstream(path, std::ios::binary) << text;
    return detailOf(path, "/w");
  }
  ScopedTempDir dir_{"keplo-codex-tail-"};
  int n_ = 0;
};

TEST_F(CodexTail, TurnsAndCalls) {
  const std::string started = tailEvent("2026-01-01T10:00:00Z", "task_started");
  const std::string complete = tailEvent("2026-01-01T10:00:09Z", "task_complete");
  const std::string aborted = tailEvent("2026-01-01T10:00:09Z", "turn_aborted");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string state;
    std::string pending;  // the pending call's id
    int open = 0;
    bool startedAt = false;
  } cases[] = {
      {"nothing", {tailSettings({{"model", "m"}})}, "unknown", "", 0},
      {"only items", {tailCall("c1")}, "mid_turn", "c1", 1},
      {"first answered", {started, tailCall("c1"), tailCall("c2"), tailOutput("c1")}, "mid_turn", "c2", 1, true},
      {"both open", {started, tailCall("c1"), tailCall("c2")}, "mid_turn", "c2", 2, true},
      {"complete", {started, tailCall("c1"), complete}, "turn_ended", "", 0},
      {"open call forgotten at turn end", {started, tailCall("c1"), aborted, started}, "mid_turn", "", 0, true},
  };
  for (const Case& c : cases) {
    Detail d = Read(c.lines);
    EXPECT_EQ(d.Turn.State, c.state) << c.name;
    EXPECT_EQ(d.Pending ? d.Pending->ID : "", c.pending) << c.name;
    EXPECT_EQ(d.OpenTool, !c.pending.empty()) << c.name;
    EXPECT_EQ(d.OpenCalls, c.open) << c.name;
    EXPECT_EQ(!d.Turn.StartedAt.IsZero(), c.startedAt) << c.name;
  }
  // turn_aborted ends the turn and is remembered as an interruption.
  Read({started, aborted});
  const std::string path = dir_.Join("rollout-2026-01-01T10-00-00-t" + std::to_string(n_) + ".jsonl");
  Result<FileInfo> info = Stat(path);
  ASSERT_OK(info);
  std::shared_ptr<const tailInfo> t = readTail(path, info->size, info->mtime);
  EXPECT_TRUE(t->aborted);
  EXPECT_EQ(t->turn.State, kTurnEnded);

  // The pending call's description.
  Detail d = Read({started, tailCall("c1", "apply_patch", R"({"input":"*** Update File: /w/src/a.go\n-x\n+y"})")});
  ASSERT_TRUE(d.Pending.has_value());
  EXPECT_EQ(d.Pending->Name, "apply_patch");
  EXPECT_EQ(d.Pending->Target, "src/a.go");
  EXPECT_EQ(d.Pending->TargetFull, "src/a.go");
  EXPECT_EQ(d.Pending->Patch, "-x\n+y");
}

TEST_F(CodexTail, QuestionsAndFill) {
  TailJ args = {{"questions",
                 {{{"header", "H1"}, {"question", "Q1?"}, {"options", {{{"label", "a"}, {"description", "da"}}, {{"label", "b"}}, {{"label", "c"}}}}},
                  {{"header", "H2"}, {"question", "Q2?"}, {"options", {{{"label", "x"}}, {{"label", "y"}}, {{"label", "z"}}}}}}}};
  Detail d = Read({tailEvent("2026-01-01T10:00:00Z", "task_started"), tailCall("q1", "request_user_input", args.dump())});
  ASSERT_TRUE(d.Pending.has_value());
  ASSERT_EQ(d.Pending->Questions.size(), 2u);
  EXPECT_EQ(d.Pending->Questions[0].Header, "H1");
  EXPECT_EQ(d.Pending->Questions[1].Question, "Q2?");
  ASSERT_EQ(d.Pending->Questions[0].Options.size(), 3u);
  EXPECT_EQ(d.Pending->Questions[0].Options[0].Description, "da");
  EXPECT_EQ(d.Pending->Questions[1].Options[2].Label, "z");
  EXPECT_FALSE(d.Pending->Questions[0].MultiSelect);

  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<double> used;
    int64_t window = 0;
  } cases[] = {
      {"small window", {tailTokens(11000, 12000)}, 0, 12000},
      {"exactly the reserve", {tailTokens(12000, 258400)}, 0, 258400},
      {"past the window", {tailTokens(300000, 258400)}, 100, 258400},
      {"share", {tailTokens(100000, 258400)}, 88000.0 / 246400.0 * 100, 258400},
      {"zero window keeps the fill", {tailTokens(100000, 258400), tailTokens(5, 0)}, 88000.0 / 246400.0 * 100, 258400},
      {"window as text skips the line", {tailEvent("2026-01-01T10:00:04Z", "token_count",
                                                   {{"info", {{"last_token_usage", {{"total_tokens", 1}}}, {"model_context_window", "200000"}}}})},
       std::nullopt},
      {"no info", {tailEvent("2026-01-01T10:00:04Z", "token_count", {{"info", nullptr}})}, std::nullopt},
  };
  for (const Case& c : cases) {
    Detail got = Read(c.lines);
    ASSERT_EQ(got.Context.has_value(), c.used.has_value()) << c.name;
    if (!c.used) continue;
    EXPECT_NEAR(got.Context->UsedPct, *c.used, 1e-9) << c.name;
    EXPECT_EQ(got.Context->Window, c.window) << c.name;
  }
}

TEST_F(CodexTail, Modes) {
  struct Case {
    std::string name;
    TailJ s;
    std::string mode;
  } cases[] = {
      {"plan", {{"collaboration_mode", {{"mode", "plan"}}}, {"approval_policy", "never"}}, "plan"},
      {"auto reviewer", {{"approvals_reviewer", "auto_review"}, {"sandbox_policy", {{"type", "read-only"}}}}, "auto"},
      {"full access, never", {{"sandbox_policy", {{"type", "danger-full-access"}}}, {"approval_policy", "never"}}, "bypassPermissions"},
      {"full access profile", {{"active_permission_profile", {{"id", ":danger-full-access"}}}, {"approval_policy", "never"}}, "bypassPermissions"},
      {"full access, on-request", {{"sandbox_policy", {{"type", "danger-full-access"}}}, {"approval_policy", "on-request"}}, ""},
      {"never", {{"sandbox_policy", {{"type", "workspace-write"}}}, {"approval_policy", "never"}}, "dontAsk"},
      {"workspace", {{"sandbox_policy", {{"type", "workspace-write"}}}, {"approval_policy", "on-request"}}, "acceptEdits"},
      {"workspace profile", {{"active_permission_profile", {{"id", ":workspace"}}}}, "acceptEdits"},
      {"read-only", {{"sandbox_policy", {{"type", "read-only"}}}}, "default"},
      {"read-only profile", {{"active_permission_profile", {{"id", ":read-only"}}}}, "default"},
      {"policy object, one member", {{"approval_policy", {{"never", TailJ::object()}}}}, "dontAsk"},
      {"policy object, two members", {{"approval_policy", {{"never", 1}, {"granular", 2}}}}, ""},
      {"policy number", {{"approval_policy", 3}, {"sandbox_policy", {{"type", "read-only"}}}}, "default"},
      {"nothing", TailJ::object(), ""},
  };
  for (const Case& c : cases) {
    std::optional<settings> s = decodePayload<settings>(json::RawJson::Make(c.s.dump()).value());
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(s->mode(), c.mode) << c.name;
  }
  // An empty mode leaves the earlier one in force; reasoning_effort beats
  // effort; thread_settings_applied states controls too.
  Detail d = Read({tailSettings({{"model", "gpt-5.5"}, {"effort", "low"}, {"sandbox_policy", {{"type", "read-only"}}}}),
                   tailSettings({{"sandbox_policy", {{"type", "danger-full-access"}}}, {"approval_policy", "on-request"},
                                 {"reasoning_effort", ""}, {"effort", "high"}}),
                   tailEvent("2026-01-01T10:00:05Z", "thread_settings_applied",
                             {{"thread_settings", {{"reasoning_effort", "xhigh"}, {"effort", "low"}, {"model", ""}}}})});
  EXPECT_EQ(d.PermissionMode, "default");
  EXPECT_EQ(d.Effort, "xhigh");
  EXPECT_EQ(d.Model, "gpt-5.5");
  EXPECT_EQ(d.ControlsAt, ParseTime("2026-01-01T10:00:05Z"));
}

TEST_F(CodexTail, ReadsTheLastBytesThroughTheCache) {
  // A file over 256 KiB whose tail starts in the middle of a line.
  const std::string path = dir_.Join("rollout-2026-01-01T10-00-00-big.jsonl");
  std::string text = tailEvent("2026-01-01T09:00:00Z", "task_started") + "\n";
  const std::string filler = tailLine("2026-01-01T09:00:01Z", "response_item",
                                      {{"type", "message"}, {"role", "assistant"}, {"content", std::string(1000, 'x')}});
  while (text.size() < 300000) text += filler + "\n";
  text += tailCall("c1") + "\n";
  std::ofstream(path, std::ios::binary) << text;
  Result<FileInfo> info = Stat(path);
  ASSERT_OK(info);
  const int64_t reads = tailReads();
  std::shared_ptr<const tailInfo> t = readTail(path, info->size, info->mtime);
  // The task_started is beyond the tail: items alone make a turn with no start.
  EXPECT_EQ(t->turn.State, kTurnMidTurn);
  EXPECT_TRUE(t->turn.StartedAt.IsZero());
  EXPECT_EQ(t->open.size(), 1u);
  // Same size and time: the cache; either changed: a fresh read.
  EXPECT_EQ(readTail(path, info->size, info->mtime), t);
  EXPECT_EQ(tailReads() - reads, 1);
  EXPECT_NE(readTail(path, info->size + 1, info->mtime), t);
  EXPECT_NE(readTail(path, info->size, Time::FromUnix(1, 0)), t);
  EXPECT_EQ(tailReads() - reads, 3);

  // The adapter's answers through the session's rollout.
  Adapter a;
  a.Root = dir_.Join("root");
  EXPECT_EQ(a.TurnState(KnownSession{.TranscriptPath = path}).State, kTurnMidTurn);
  EXPECT_TRUE(a.TurnCutOff(KnownSession{.TranscriptPath = path}));
  EXPECT_EQ(a.TurnState(KnownSession{.NativeID = "none"}).State, kTurnUnknown);
  EXPECT_EQ(a.TurnState(KnownSession{.TranscriptPath = dir_.path()}).State, kTurnUnknown);
  EXPECT_FALSE(a.TurnCutOff(KnownSession{}));
  EXPECT_EQ(a.Detail(KnownSession{}).Turn.State, kTurnUnknown);
}

}  // namespace
}  // namespace keplo::agents::codex
