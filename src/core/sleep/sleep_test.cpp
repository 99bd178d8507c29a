// The sleep rules: the verdict's order of reasons, the judgement of the
// agent's process tree, and the scheduled-cron memory.
#include "core/sleep/sleep.h"

#include <gtest/gtest.h>

#include <thread>

namespace keplo::core::sleep {
namespace {

using std::chrono::seconds;

// A session that passes every check; each row of the table spoils one
// check and everything before it passes, so the first reason wins.
struct Fixture {
  contract::SessionView view;
  store::Session row;
  bool live = true, provisional = false, resume = true, compacting = false, queued = false, owned = false;
  bool focused = false, children = false;
  std::optional<int64_t> crons = 0;
  Result<bool> open = false;
  Time now = Time::FromUnix(10'000);
  Time last = Time::FromUnix(10'000 - 3600);
  Duration threshold = std::chrono::minutes(30);

  Fixture() {
    view.id = "claude:n1";
    view.agent = "claude";
    view.origin = "managed";
    view.tileId = "t1";
    view.status = "complete";
    view.badge.kind = "idle";
    row.ID = "claude:n1";
    row.Agent = "claude";
    row.NativeID = "n1";
  }
  std::string Run() {
    Checks c{.liveAgentTile = live,
             .tileID = "t1",
             .view = &view,
             .now = now,
             .threshold = threshold,
             .provisional = provisional,
             .row = [this]() -> std::optional<store::Session> {
               if (row.ID.empty()) return std::nullopt;
               return row;
             },
             .canResume = [this](const store::Session&) { return resume; },
             .compacting = [this] { return compacting; },
             .queued = [this] { return queued; },
             .ownedByRun = [this] { return owned; },
             .crons = [this] { return crons; },
             .onScreen = [this] { return focused; },
             .lastActivity = [this] { return last; },
             .openWork = [this] { return open; },
             .children = [this](const store::Session&) { return children; }};
    return verdict(c);
  }
};

TEST(Verdict, FirstReasonWins) {
  struct Row {
    std::string name, want;
    std::function<void(Fixture&)> spoil;
  };
  const std::vector<Row> rows = {
      {"no live tile", "not-managed", [](Fixture& f) { f.live = false; }},
      {"view without tile", "not-managed", [](Fixture& f) { f.view.tileId.reset(); }},
      {"view names another tile", "not-managed", [](Fixture& f) { f.view.tileId = "t2"; }},
      {"agy", "no-turn-reader", [](Fixture& f) { f.view.agent = "agy"; }},
      {"cursor", "no-turn-reader", [](Fixture& f) { f.view.agent = "cursor"; }},
      {"outside session", "not-managed", [](Fixture& f) { f.view.origin = "external"; }},
      {"placeholder id", "not-managed", [](Fixture& f) { f.provisional = true; }},
      {"row unreadable", "not-managed", [](Fixture& f) { f.row.ID.clear(); }},
      {"no native id", "no-native-id", [](Fixture& f) { f.row.NativeID.clear(); }},
      {"cannot resume", "no-resume", [](Fixture& f) { f.resume = false; }},
      {"keep awake on the row", "keep-awake", [](Fixture& f) { f.row.KeepAwake = true; }},
      {"keep awake on the view", "keep-awake", [](Fixture& f) { f.view.keepAwake = true; }},
      {"working", "busy-status", [](Fixture& f) { f.view.status = "working"; }},
      {"badge running", "busy-status", [](Fixture& f) { f.view.badge.kind = "running"; }},
      {"sub-agent working", "background-work",
       [](Fixture& f) { f.view.subagents.push_back(contract::SubagentView{.status = "working"}); }},
      {"workflow running", "background-work",
       [](Fixture& f) { f.view.workflows.push_back(contract::WorkflowView{.status = "running"}); }},
      {"background task running", "background-work",
       [](Fixture& f) { f.view.backgroundTasks.push_back(contract::BackgroundTaskView{.status = "running"}); }},
      {"compacting", "compacting", [](Fixture& f) { f.compacting = true; }},
      {"queued", "queued", [](Fixture& f) { f.queued = true; }},
      {"owned by a run", "flow-run", [](Fixture& f) { f.owned = true; }},
      {"crons unknown", "crons", [](Fixture& f) { f.crons.reset(); }},
      {"crons held", "crons", [](Fixture& f) { f.crons = 2; }},
      {"focused", "focused", [](Fixture& f) { f.focused = true; }},
      {"recent", "recent", [](Fixture& f) { f.last = f.now.Add(-seconds(60)); }},
      {"open work unreadable", "unreadable", [](Fixture& f) { f.open = Fail(Error::New("no transcript")); }},
      {"open work", "background-work", [](Fixture& f) { f.open = true; }},
      {"child process", "child-process", [](Fixture& f) { f.children = true; }},
      {"nothing", "", [](Fixture&) {}},
  };
  for (const Row& r : rows) {
    Fixture f;
    r.spoil(f);
    EXPECT_EQ(f.Run(), r.want) << r.name;
  }
}

// A zero threshold leaves out focus and recency; Codex never holds crons.
TEST(Verdict, ThresholdZeroAndCodex) {
  Fixture f;
  f.threshold = Duration{0};
  f.focused = true;
  f.last = f.now;
  EXPECT_EQ(f.Run(), "");
  Fixture c;
  c.view.agent = c.row.Agent = "codex";
  c.crons.reset();
  EXPECT_EQ(c.Run(), "");
}

TEST(ViewTime, FractionOrNot) {
  EXPECT_EQ(parseViewTime("2026-01-02T03:04:05Z"), Time::Date(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(parseViewTime("2026-01-02T03:04:05.250Z").UnixMilli(), Time::Date(2026, 1, 2, 3, 4, 5).UnixMilli() + 250);
  EXPECT_TRUE(parseViewTime("yesterday").IsZero());
  EXPECT_TRUE(parseViewTime(std::nullopt).IsZero());
}

TEST(Children, MCPServersAndLateProcesses) {
  const int agent = 100;
  auto isMCP = [](const std::vector<std::string>& args) { return !args.empty() && args[0] == "mcp-notes"; };
  auto P = [](int pid, int ppid, int after_s, std::vector<std::string> args = {}) {
    return ptyx::Proc{.PID = pid, .PPID = ppid, .After = seconds(after_s), .Args = std::move(args)};
  };
  struct Row {
    std::string name;
    std::vector<ptyx::Proc> procs;
    bool want;
  };
  const std::vector<Row> rows = {
      {"none", {}, false},
      {"MCP server started late", {P(101, agent, 500, {"mcp-notes"})}, false},
      {"early helper under an MCP server", {P(102, 101, 30), P(101, agent, 1, {"mcp-notes"})}, false},
      {"late helper under an MCP server", {P(102, 101, 61), P(101, agent, 1, {"mcp-notes"})}, true},
      {"early child of an unknown command line", {P(101, agent, 5)}, false},
      {"late child of an unknown command line", {P(101, agent, 90)}, true},
      {"a shell command", {P(101, agent, 2, {"/bin/sh", "-c", "sleep 300"})}, true},
  };
  for (const Row& r : rows) EXPECT_EQ(childrenKeepAwake(r.procs, agent, isMCP), r.want) << r.name;
}

TEST(MCPCommand, MatchesProgramOrWrapper) {
  MCPCommand c{.Command = "/opt/mcp/notes", .Args = {"--db", "x"}};
  EXPECT_TRUE(c.Matches({"/opt/mcp/notes", "--db", "x"}));
  EXPECT_TRUE(c.Matches({"notes", "--db", "x"}));
  EXPECT_TRUE(c.Matches({"/bin/sh", "/opt/mcp/notes", "--db", "x"}));
  EXPECT_FALSE(c.Matches({"/opt/mcp/notes", "--db", "y"}));
  EXPECT_FALSE(c.Matches({"sleep", "300"}));
}

agents::Event Ev(std::string native, std::string name, std::optional<int64_t> crons = std::nullopt, bool sub = false) {
  agents::Event e;
  e.agent = "claude";
  e.nativeSessionId = std::move(native);
  e.nativeEvent = std::move(name);
  e.sessionCrons.value = crons;
  e.subagent.value = sub;
  return e;
}

// A count reported, a sleep, then a quiet resume brings the count back at
// SessionStart; a typed resume forgets it; sub-agents' events change
// nothing; saves reach the store in order.
TEST(State, CronMemory) {
  State s;
  std::vector<State::Counts> saves;
  s.attach({{"claude:gone", 4}, {"claude:a", 9}}, [&](const State::Counts& c) { saves.push_back(c); }, false);
  s.note(Ev("a", "Stop", 0));
  EXPECT_EQ(s.cronsOf("claude:a"), 0);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].at("claude:a"), 0);  // a count noted since the start wins over the saved one
  s.note(Ev("a", "Stop", 3, true));
  EXPECT_EQ(s.cronsOf("claude:a"), 0);
  s.note(Ev("a", "Stop", 2));
  s.slept("claude:a");
  EXPECT_EQ(s.cronsOf("claude:a"), std::nullopt);
  s.expectQuiet("claude:a");
  s.note(Ev("a", "sessionstart"));
  EXPECT_EQ(s.cronsOf("claude:a"), 0);
  s.note(Ev("a", "SessionStart"));  // a start without a quiet expectation forgets the count
  EXPECT_EQ(s.cronsOf("claude:a"), std::nullopt);
  EXPECT_EQ(s.known().count("claude:a"), 0u);
  s.note(Ev("a", "Stop", 1));
  EXPECT_EQ(s.cronsOf("claude:a"), 1);
  agents::Event codex = Ev("a", "Stop", 5);
  codex.agent = "codex";
  s.note(codex);
  EXPECT_EQ(s.cronsOf("claude:a"), 1);
  ASSERT_GE(saves.size(), 4u);
  EXPECT_EQ(saves.back().at("claude:a"), 1);
}

TEST(State, ReasonsAndWakeLocks) {
  State s;
  EXPECT_TRUE(s.reason("x", "crons"));
  EXPECT_FALSE(s.reason("x", "crons"));
  EXPECT_FALSE(s.reason("x", ""));
  EXPECT_TRUE(s.reason("x", "crons"));
  std::mutex* a = nullptr;
  std::mutex* b = nullptr;
  std::thread t1([&] { a = &s.wakeLock("s1"); });
  std::thread t2([&] { b = &s.wakeLock("s1"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, &s.wakeLock("s2"));
}

}  // namespace
}  // namespace keplo::core::sleep
