// Process scans applied to sessions, and the status of sessions known from
// their process: sequences of scans on a real store with a fake clock, and
// files with controlled modification times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/times.h"
#include "base/files.h"
#include "diff/service.h"
#include "sessions/testfixture.h"

namespace keplo::sessions {
namespace {

// A diff engine that finds no work tree.
class NoTrees : public diff::DiffService {
 public:
  Result<std::string> Baseline(const Context&, std::string_view, std::string_view) override {
    return Fail(diff::ErrNotGit);
  }
  Result<diff::SessionDiff> Compute(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Fail(diff::ErrNotGit);
  }
  Result<diff::SessionDiff> ComputeHead(const Context&, std::string_view, std::string_view) override {
    return Fail(diff::ErrNotGit);
  }
};

class ProcTest : public ServiceTest {
 protected:
  Service& MakeScan(Options o = {}) {
    if (!o.AutoProject) {
      o.AutoProject = store::FolderRule([this](std::string_view f) { return projects_ && f.starts_with("/work/"); });
    }
    if (o.TurnEndGrace == Duration::zero()) o.TurnEndGrace = -kSecond;
    if (!o.Diff) o.Diff = std::make_shared<NoTrees>();
    return Make(std::move(o));
  }
  // The start of process pid: an hour before the tests' start, pid ms apart.
  static int64_t Started(int pid) { return T(-kHour).UnixMilli() + pid; }
  static procscan::Match M(std::string native, int pid, std::string cwd = "/work/proj") {
    return procscan::Match{.Agent = "claude",
                           .PID = pid,
                           .CreateTime = Started(pid),
                           .Cwd = std::move(cwd),
                           .NativeID = std::move(native),
                           .Source = "args"};
  }
  void Scan(std::vector<procscan::Match> ms, std::vector<procscan::Worker> ws = {}) {
    svc().ApplyProcesses(Context(),
                         procscan::Snapshot{.At = clock_->Now(), .Matches = std::move(ms), .Workers = std::move(ws)});
  }
  static std::string Placeholder(int pid) { return "claude:" + ProcessPlaceholderID(pid, Started(pid)); }

  bool projects_ = true;
};

TEST_F(ProcTest, FirstScanCreatesAnExternalSession) {
  MakeScan();
  Scan({M("n1", 100)});
  store::Session s = Row("claude:n1");
  EXPECT_EQ(s.Origin, "external");
  EXPECT_EQ(s.StatusSource, "process");
  EXPECT_EQ(s.Status, "complete");  // no file of the session exists
  EXPECT_EQ(s.AgentPID, 100);
  EXPECT_EQ(s.AgentPIDStartedAt, Started(100));
  EXPECT_FALSE(s.ProjectID.empty());
  EXPECT_EQ(s.FenrowID, "ungrouped");
  EXPECT_EQ(s.StartedAt, agents::UnixMilli(Started(100)));
  EXPECT_EQ(s.LastActivityAt, agents::UnixMilli(Started(100)));  // the process start
  EXPECT_EQ(peer().live()["claude:n1"], "alive");
  EXPECT_TRUE(peer().baselineTried().contains("claude:n1"));
  EXPECT_EQ(claude_->warmed(), std::vector<std::string>{"n1"});
  ASSERT_EQ(em_->views("claude:n1").size(), 1u);
  EXPECT_TRUE(em_->removals().empty());

  // The same facts again: nothing saved, nothing emitted.
  const Time updated = s.UpdatedAt;
  clock_->Advance(kSecond);
  Scan({M("n1", 100)});
  EXPECT_EQ(em_->views("claude:n1").size(), 1u);
  EXPECT_EQ(Row("claude:n1").UpdatedAt, updated);
}

TEST_F(ProcTest, NoProjectNoRowYetTrackedForLiveness) {
  projects_ = false;
  MakeScan();
  Scan({M("n1", 100, "/elsewhere")});
  EXPECT_FALSE(Exists("claude:n1"));
  EXPECT_TRUE(peer().procs().bySID.contains("claude:n1"));
  EXPECT_EQ(em_->size(), 0u);

  // A row that another source made counts as alive while the scan sees it.
  Put({.ID = "claude:n1", .Agent = "claude", .NativeID = "n1", .Status = "working", .StatusSource = "hook"});
  svc().CheckLiveness(Context());
  EXPECT_EQ(peer().live()["claude:n1"], "alive");
  EXPECT_EQ(claude_->probes(), 0);

  // Without a row, the process ending changes nothing.
  ASSERT_OK(st_->Sessions.Delete(Context(), "claude:n1"));
  Scan({});
  EXPECT_FALSE(Exists("claude:n1"));
  EXPECT_TRUE(Logged("ended").empty());
}

TEST_F(ProcTest, TwoProcessesOfOneSession) {
  MakeScan();
  Scan({M("n1", 100), M("n1", 101)});
  EXPECT_EQ(Row("claude:n1").AgentPID, 100);
  EXPECT_EQ(peer().procs().bySID.at("claude:n1").PID, 100);
  EXPECT_EQ(peer().procs().byKey.size(), 1u);
}

TEST_F(ProcTest, PlaceholderReplacedWhenTheScanNamesTheSession) {
  MakeScan();
  const std::string f = Fenrow("g");
  Scan({M("", 200)});
  const std::string ph = Placeholder(200);
  ASSERT_TRUE(Exists(ph));
  EXPECT_EQ(peer().baselineTried().count(ph), 0u);  // no baseline for a placeholder
  ASSERT_OK(st_->Items.Assign(Context(), store::kItemSession, ph, f));

  // The same process (pid and start) named in the next scan, in a folder of
  // no project: the real row is still made, and takes the placeholder's place.
  projects_ = false;
  Scan({M("n2", 200, "/elsewhere/x")});
  EXPECT_FALSE(Exists(ph));
  store::Session s = Row("claude:n2");
  EXPECT_EQ(s.FenrowID, f);
  EXPECT_EQ(s.AgentPID, 200);
  std::vector<SessionRemoved> removed = em_->removals();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, ph);
  EXPECT_EQ(removed[0].replacedBy, "claude:n2");
  EXPECT_NE(s.Status, "closed");
}

TEST_F(ProcTest, PlaceholderDroppedForARealSessionWithAFenrow) {
  MakeScan();
  const std::string f = Fenrow("g");
  Put({.ID = "claude:n3", .Agent = "claude", .NativeID = "n3"});
  ASSERT_OK(st_->Items.Assign(Context(), store::kItemSession, "claude:n3", f));
  Scan({M("", 300)});
  Scan({M("n3", 300)});
  EXPECT_FALSE(Exists(Placeholder(300)));
  EXPECT_EQ(Row("claude:n3").FenrowID, f);
  std::vector<SessionRemoved> removed = em_->removals();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].replacedBy, "claude:n3");
}

TEST_F(ProcTest, ProcessesThatWent) {
  MakeScan();
  Scan({M("n1", 100), M("", 101), M("c1", 102)});
  // A session closed meanwhile: its process going saves and emits nothing.
  store::Session c = Row("claude:c1");
  c.Status = "closed";
  ASSERT_OK(st_->Sessions.Upsert(Context(), c));
  const Time c_updated = Row("claude:c1").UpdatedAt;
  em_->clear();

  clock_->Advance(kMinute);
  Scan({});
  store::Session s = Row("claude:n1");
  EXPECT_EQ(s.Status, "closed");
  EXPECT_EQ(s.StatusSource, "process");
  EXPECT_EQ(s.EndedAt, clock_->Now());
  EXPECT_FALSE(peer().live().contains("claude:n1"));
  EXPECT_FALSE(Exists(Placeholder(101)));
  std::vector<SessionRemoved> removed = em_->removals();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, Placeholder(101));
  EXPECT_FALSE(removed[0].replacedBy);
  EXPECT_TRUE(em_->views("claude:c1").empty());
  EXPECT_EQ(Row("claude:c1").UpdatedAt, c_updated);
  EXPECT_FALSE(peer().live().contains("claude:c1"));
  EXPECT_EQ(Logged("liveness: session=claude:n1 alive→dead source=process pid=0").size(), 1u);
}

TEST_F(ProcTest, ManagedSessionWhoseTileEndedBecomesExternalOnce) {
  MakeScan();
  Put({.ID = "claude:m1",
       .Agent = "claude",
       .NativeID = "m1",
       .Origin = "managed",
       .Status = "working",
       .StatusSource = "hook",
       .TileID = "gone"});
  Scan({M("m1", 400)});
  Scan({M("m1", 400)});
  store::Session s = Row("claude:m1");
  EXPECT_EQ(s.Origin, "external");
  EXPECT_TRUE(s.TileID.empty());
  EXPECT_EQ(s.StatusSource, "process");
  EXPECT_EQ(Logged("sessions: claude:m1 runs outside Keplo now, external").size(), 1u);
}

TEST_F(ProcTest, HooksOwnAnOpenSessionsStatus) {
  bool hooks = false;
  MakeScan(Options{.HooksInstalled = [&](std::string_view) { return hooks; }});
  Scan({M("n1", 100)});
  const size_t first = em_->size();
  Scan({M("n1", 100)});
  EXPECT_EQ(em_->size(), first);
  hooks = true;  // the hooks-changed flag forces one view
  Scan({M("n1", 100)});
  EXPECT_EQ(em_->size(), first + 1);
  Scan({M("n1", 100)});
  EXPECT_EQ(em_->size(), first + 1);

  // A hook-sourced open session keeps its status; only process facts change.
  store::Session s = Row("claude:n1");
  s.Status = "working";
  s.StatusSource = "hook";
  ASSERT_OK(st_->Sessions.Upsert(Context(), s));
  Scan({M("n1", 101)});
  s = Row("claude:n1");
  EXPECT_EQ(s.Status, "working");
  EXPECT_EQ(s.StatusSource, "hook");
  EXPECT_EQ(s.AgentPID, 101);
}

// A turn the user interrupted ends with no hook: the scan may be first to
// read it from the transcript, in a tile or outside one.
TEST_F(ProcTest, ScanEndsAnInterruptedTurn) {
  MakeScan(Options{.HooksInstalled = [](std::string_view) { return true; }});
  ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t1",
                                                       .Agent = "claude",
                                                       .PtyPid = 50,
                                                       .PreassignedID = "tiled",
                                                       .Cwd = "/work/proj"}));
  procscan::Match tiled = M("tiled", 60);
  tiled.Ancestors = {50};
  const procscan::Match outside = M("outside", 70);
  Scan({tiled, outside});
  for (const char* native : {"tiled", "outside"}) {
    ASSERT_OK(svc().HandleEvent(Context(), Ev("claude", native, "UserPromptSubmit", "working", clock_->Now())));
  }
  Scan({tiled, outside});
  ASSERT_EQ(Row("claude:tiled").Status, "working");
  ASSERT_EQ(Row("claude:outside").Status, "working");

  clock_->Advance(kSecond);
  agents::Detail d;
  d.Turn.State = std::string(agents::kTurnEnded);
  d.Turn.Interrupted = true;
  d.Turn.LastAt = clock_->Now();
  claude_->SetDetail("tiled", d);
  claude_->SetDetail("outside", d);
  Scan({tiled, outside});
  for (const char* id : {"claude:tiled", "claude:outside"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Row(id).Status, "complete");
    EXPECT_EQ(Logged(std::string("sessions: ") + id + ": turn interrupted (transcript)").size(), 1u);
    EXPECT_EQ(em_->views(id).back().badge.kind, "idle");
  }
}

// A tile's placeholder learns its real session from the process of an agent
// without hooks.
TEST_F(ProcTest, TilePlaceholderAdopted) {
  MakeScan();
  ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t1", .Agent = "claude", .PtyPid = 50}));
  procscan::Match m = M("n5", 60);
  m.Ancestors = {50};
  Scan({m});
  EXPECT_EQ(svc().TileSession("t1"), "claude:n5");
  EXPECT_FALSE(Exists("claude:tile-t1"));
  store::Session s = Row("claude:n5");
  EXPECT_EQ(s.TileID, "t1");
  EXPECT_EQ(s.Origin, "managed");
  EXPECT_EQ(s.AgentPID, 60);
  EXPECT_EQ(s.FenrowID, "ungrouped");
  EXPECT_FALSE(s.SeenAt.IsZero());  // the placeholder's seen time
  std::vector<SessionRemoved> removed = em_->removals();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, "claude:tile-t1");
  EXPECT_EQ(removed[0].replacedBy, "claude:n5");
  EXPECT_EQ(peer().live()["claude:n5"], "alive");
  EXPECT_EQ(peer().tileAgentPID("t1"), 60);
}

TEST_F(ProcTest, TilePlaceholderAdoptionRefusals) {
  struct Case {
    std::string name;
    bool hooks;
    std::string forked_from;
    bool other_tile;
    bool outside;
  };
  const Case cases[] = {
      {"hooks installed", true, "", false, false},
      {"forked from that session", false, "claude:n5", false, false},
      {"another tile runs it", false, "", true, false},
      {"it runs outside the tiles", false, "", false, true},
  };
  for (const Case& c : cases) {
    MakeScan(Options{.HooksInstalled = [h = c.hooks](std::string_view) { return h; }});
    ASSERT_OK(svc().StartManaged(
        Context(), ManagedStart{.TileID = "t1", .Agent = "claude", .PtyPid = 50, .ForkedFrom = c.forked_from}));
    if (c.other_tile) {
      ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t2", .Agent = "claude", .PreassignedID = "n5"}));
    }
    procscan::Match m = M("n5", 60);
    m.Ancestors = {50};
    std::vector<procscan::Match> ms = {m};
    if (c.outside) ms.push_back(M("n5", 70));
    Scan(ms);
    EXPECT_EQ(svc().TileSession("t1"), "") << c.name;
    EXPECT_TRUE(Exists("claude:tile-t1")) << c.name;
  }
}

TEST(ShellAgentCounts, Table) {
  procscan::Snapshot snap;
  snap.Matches = {{.Agent = "claude", .PID = 10}, {.Agent = "codex", .PID = 40}};
  const std::string snapshot_shell = "bash -c source /home/u/.claude/shell-snapshots/snap.sh && eval codex";
  snap.Workers = {
      {.Agent = "claude", .PID = 10},  // the session process itself
      // Through the shell of Claude Code's own command: counted.
      {.Agent = "codex", .PID = 30, .Ancestors = {20, 10}, .Names = {"bash", "claude"}, .ShellArgs = {snapshot_shell, ""}},
      // Started by the session process directly: not counted.
      {.Agent = "codex", .PID = 31, .Ancestors = {10}, .Names = {"claude"}, .ShellArgs = {""}},
      // Another shell of Claude Code: not counted.
      {.Agent = "codex", .PID = 32, .Ancestors = {21, 10}, .Names = {"zsh", "claude"}, .ShellArgs = {"zsh", ""}},
      // Any shell below another agent's session: counted.
      {.Agent = "claude", .PID = 41, .Ancestors = {22, 40}, .Names = {"-sh", "codex"}, .ShellArgs = {"", ""}},
      // Past the session agent's own helper process to the shell: counted.
      {.Agent = "codex", .PID = 33, .Ancestors = {23, 43, 10}, .Names = {"bash", "claude", "claude"},
       .ShellArgs = {snapshot_shell, "", ""}},
      {.Agent = "claude", .PID = 43, .Ancestors = {10}, .Names = {"claude"}, .ShellArgs = {""}},
      // Only the agent's own processes below the session: not counted.
      {.Agent = "codex", .PID = 34, .Ancestors = {44, 10}, .Names = {"claude", "claude"}, .ShellArgs = {"", ""}},
      {.Agent = "claude", .PID = 44, .Ancestors = {10}, .Names = {"claude"}, .ShellArgs = {""}},
      // Not a shell between: not counted.
      {.Agent = "codex", .PID = 35, .Ancestors = {24, 40}, .Names = {"node", "codex"}, .ShellArgs = {"", ""}},
      // Below no session process: not counted.
      {.Agent = "codex", .PID = 36, .Ancestors = {25}, .Names = {"bash"}, .ShellArgs = {""}},
  };
  EXPECT_EQ(shellAgentCounts(snap), (std::map<int, int64_t>{{10, 2}, {40, 1}}));
  EXPECT_TRUE(shellAgentCounts({}).empty());
}

// Shell agents found through a tile's environment keep its session busy, and
// still count for 10 s once a scan misses them.
TEST_F(ProcTest, DetachedShellAgentsAndTheirGrace) {
  MakeScan();
  ASSERT_OK(svc().StartManaged(
      Context(), ManagedStart{.TileID = "t1", .Agent = "claude", .PtyPid = 50, .PreassignedID = "s1"}));
  procscan::Match m = M("s1", 60);
  m.Ancestors = {50};
  const procscan::Worker w{.Agent = "codex", .PID = 90, .TileID = "t1"};
  auto shell = [this] {
    auto it = peer().subagents().find("claude:s1");
    return it == peer().subagents().end() ? int64_t{0} : it->second.shellAgents;
  };
  Scan({m}, {w});
  EXPECT_EQ(peer().procs().detachedAgents["claude:s1"], 1);
  EXPECT_EQ(shell(), 1);
  EXPECT_EQ(em_->views("claude:s1").back().status, "working");  // a complete session busy in the background

  clock_->Advance(5 * kSecond);
  Scan({m});  // the miss is noted
  EXPECT_EQ(shell(), 1);
  clock_->Advance(10 * kSecond);
  Scan({m});  // 10 s after the miss: still counted
  EXPECT_EQ(shell(), 1);
  EXPECT_TRUE(peer().shellAgentSeen().contains("claude:s1"));
  clock_->Advance(kSecond);
  Scan({m});
  EXPECT_EQ(shell(), 0);
  EXPECT_FALSE(peer().shellAgentSeen().contains("claude:s1"));
  EXPECT_FALSE(peer().shellAgentMissed().contains("claude:s1"));
}

TEST(ProcessStatus, Boundaries) {
  const Time now = T();
  auto turn = [](std::string_view state) { return agents::Turn{.State = std::string(state)}; };
  agents::Subagent sub{.ID = "a", .LastActivityAt = now.Add(-20 * kSecond)};
  agentFiles with_sub{.subagents = {sub}};
  sub.LastActivityAt = now.Add(-20 * kSecond - kNanosecond);
  agentFiles with_old_sub{.subagents = {sub}};
  agentFiles busy{.subagents = {{.ID = "b", .LastActivityAt = now.Add(-kHour), .Async = true, .Pending = true}}};
  struct Case {
    std::string name;
    Duration quiet;  // now minus the activity time
    agents::Turn turn;
    agentFiles files;
    std::string want;
  };
  const Case cases[] = {
      {"mid turn, 10 min quiet", 10 * kMinute, turn("mid_turn"), {}, "working"},
      {"mid turn, 10 min 1 s quiet", 10 * kMinute + kSecond, turn("mid_turn"), {}, "complete"},
      {"turn ended, subagent 20 s ago", kHour, turn("turn_ended"), with_sub, "working"},
      {"turn ended, subagent 20 s 1 ns ago", kHour, turn("turn_ended"), with_old_sub, "complete"},
      {"turn ended, fresh files", kSecond, turn("turn_ended"), {}, "complete"},
      {"unknown, files 20 s old", 20 * kSecond, turn("unknown"), {}, "working"},
      {"unknown, files 21 s old", 21 * kSecond, turn("unknown"), {}, "complete"},
      {"background work", kHour, turn("turn_ended"), busy, "working"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(processStatus(now, now.Add(-c.quiet), c.turn, c.files), c.want) << c.name;
  }
}

// Status from the session's files: their modification times (nanoseconds)
// against the clock.
class ActivityTest : public ProcTest {
 protected:
  void SetUp() override {
    MakeScan();
    file_ = dir_.path() + "/t.jsonl";
    ASSERT_OK(WriteFileAtomic(file_, "{}\n", 0600));
    claude_->SetActivityFiles("n1", {file_, dir_.path() + "/missing"});
  }
  void Touch(Time t) {
    const timespec ts[2] = {{t.Unix(), t.Nanosecond()}, {t.Unix(), t.Nanosecond()}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), ts, 0), 0);
  }
  ScopedTempDir dir_{"keplo-activity-"};
  std::string file_;
};

TEST_F(ActivityTest, NewSessionFromItsFiles) {
  const Time mod = clock_->Now().Add(-5 * kSecond + 7 * kNanosecond);
  Touch(mod);
  Scan({M("n1", 100)});
  store::Session s = Row("claude:n1");
  EXPECT_EQ(s.Status, "working");  // the turn is unknown and the files changed 5 s ago
  EXPECT_EQ(s.LastActivityAt, mod);
  EXPECT_EQ(em_->views("claude:n1").back().since, formatTime(mod));

  // Quiet for more than 20 s: complete.
  clock_->Advance(20 * kSecond);
  Scan({M("n1", 100)});
  EXPECT_EQ(Row("claude:n1").Status, "complete");
  EXPECT_EQ(em_->views("claude:n1").back().since, formatTime(mod));  // complete since the files went quiet
}

TEST_F(ActivityTest, ProcessStartAfterTheFilesIsTheLastActivity) {
  Touch(clock_->Now().Add(-2 * kHour));  // older than the process (an hour)
  Scan({M("n1", 100)});
  store::Session s = Row("claude:n1");
  EXPECT_EQ(s.Status, "complete");
  EXPECT_EQ(s.LastActivityAt, agents::UnixMilli(Started(100)));
}

TEST_F(ActivityTest, NoFilesAndNoProcessStart) {
  claude_->SetActivityFiles("n1", {});
  procscan::Match m = M("n1", 100);
  m.CreateTime = 0;
  Scan({m});
  store::Session s = Row("claude:n1");
  EXPECT_EQ(s.Status, "complete");
  EXPECT_EQ(s.LastActivityAt, clock_->Now());
  EXPECT_EQ(s.StartedAt, clock_->Now());
}

TEST_F(ActivityTest, ClosedToWorkingWithAFutureFile) {
  Put({.ID = "claude:n1", .Agent = "claude", .NativeID = "n1", .Status = "closed", .StatusSource = "process",
       .TurnFailed = true, .ExitCode = 1, .EndedAt = T(-kMinute)});
  Touch(clock_->Now().Add(kMinute));
  Scan({M("n1", 100)});
  store::Session s = Row("claude:n1");
  EXPECT_EQ(s.Status, "working");
  EXPECT_FALSE(s.TurnFailed);
  EXPECT_FALSE(s.ExitCode);
  EXPECT_TRUE(s.EndedAt.IsZero());
  EXPECT_EQ(em_->views("claude:n1").back().since, formatTime(clock_->Now()));  // not the future
}

TEST_F(ActivityTest, Transitions) {
  struct Case {
    std::string name;
    store::SessionRecord before;
    bool files;
    std::string want;
    bool exit_kept;
  };
  auto row = [](std::string status, bool turn_ended = false) {
    return store::SessionRecord{.ID = "claude:n1", .Agent = "claude", .NativeID = "n1", .Status = std::move(status),
                                .StatusSource = "process", .TurnEnded = turn_ended, .ExitCode = 3};
  };
  const Case cases[] = {
      {"working, no files", row("working"), false, "complete", false},
      {"working, fresh files", row("working"), true, "working", false},
      {"pending, fresh files", row("pending"), true, "working", false},
      {"complete without flags, no files", row("complete"), false, "complete", true},
      {"complete without flags, fresh files", row("complete"), true, "working", true},
      {"complete with a turn flag, fresh files", row("complete", true), true, "working", false},
  };
  for (const Case& c : cases) {
    SetUp();
    Put(c.before);
    if (c.files) {
      Touch(clock_->Now().Add(-kSecond));
    } else {
      claude_->SetActivityFiles("n1", {});
    }
    Scan({M("n1", 100)});
    store::Session s = Row("claude:n1");
    EXPECT_EQ(s.Status, c.want) << c.name;
    EXPECT_EQ(s.ExitCode.has_value(), c.exit_kept) << c.name;
    EXPECT_FALSE(s.TurnEnded) << c.name;
    EXPECT_EQ(s.StatusSource, "process") << c.name;
  }
}

TEST_F(ActivityTest, TurnCutOffByTheProcessStart) {
  agents::Detail d;
  d.Turn = agents::Turn{.State = "mid_turn", .StartedAt = agents::UnixMilli(Started(100)).Add(-kMinute)};
  d.OpenTool = true;
  d.Pending = agents::PendingCall{.ID = "c", .Name = "Bash"};
  claude_->SetDetail("n1", d);
  Touch(clock_->Now().Add(-kSecond));
  Scan({M("n1", 100)});
  const agents::Detail& kept = peer().details().at("claude:n1");
  EXPECT_EQ(kept.Turn.State, "turn_ended");
  EXPECT_FALSE(kept.OpenTool);
  EXPECT_FALSE(kept.Pending);
  EXPECT_EQ(Row("claude:n1").Status, "complete");  // an ended turn, no subagent at work

  // A turn that began after the process started stands.
  d.Turn.StartedAt = agents::UnixMilli(Started(100)).Add(kMinute);
  claude_->SetDetail("n1", d);
  auto [turn, changed] = peer().turn("claude:n1");
  EXPECT_EQ(turn.State, "mid_turn");
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace keplo::sessions
