// The event loop on a fake clock, and the liveness checks it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sessions/testfixture.h"

namespace keplo::sessions {
namespace {

class LivenessTest : public ServiceTest {
 protected:
  void SetUp() override { Make(Options{.TurnEndGrace = -kSecond}); }
};

TEST_F(LivenessTest, DeadAgentClosesItsSession) {
  Put(store::SessionRecord{
      .Agent = "claude", .NativeID = "a", .Status = "working", .AgentPID = 7, .LastActivityAt = T()});
  claude_->SetLiveness("a", {.State = "dead", .Source = "process", .PID = 7});
  svc().CheckLiveness(Context());
  store::Session s = Row("claude:a");
  EXPECT_EQ(s.Status, "closed");
  EXPECT_EQ(s.StatusSource, "process");
  EXPECT_EQ(s.EndedAt, T());
  EXPECT_FALSE(s.ExitCode.has_value());
  EXPECT_EQ(Logged("liveness: session=claude:a none→dead source=process pid=7").size(), 1u);
  EXPECT_EQ(em_->views("claude:a").back().status, "closed");
  EXPECT_FALSE(peer().live().contains("claude:a"));  // a closed row leaves no entry
}

TEST_F(LivenessTest, TileSessionsAreAlwaysAlive) {
  ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t1", .Agent = "claude", .PreassignedID = "a"}));
  claude_->SetLiveness("a", {.State = "dead"});
  svc().CheckLiveness(Context());
  EXPECT_EQ(Row("claude:a").Status, "complete");
  EXPECT_EQ(peer().live().at("claude:a"), "alive");
  EXPECT_EQ(claude_->probes(), 0);
}

TEST_F(LivenessTest, UnknownClosesAfterThirtyQuietMinutes) {
  Put(store::SessionRecord{
      .Agent = "claude", .NativeID = "quiet", .Status = "complete", .LastActivityAt = T(-30 * kMinute)});
  Put(store::SessionRecord{.Agent = "claude",
                           .NativeID = "recent",
                           .Status = "complete",
                           .LastActivityAt = T(-30 * kMinute + kSecond),
                           .LastEventAt = T(-40 * kMinute)});
  Put(store::SessionRecord{.Agent = "claude", .NativeID = "timeless", .Status = "complete"});
  svc().CheckLiveness(Context());
  EXPECT_EQ(Row("claude:quiet").Status, "closed");
  EXPECT_EQ(Row("claude:recent").Status, "complete");
  EXPECT_EQ(Row("claude:timeless").Status, "complete");
  EXPECT_EQ(peer().live().at("claude:recent"), "unknown");
  EXPECT_EQ(svc().Get(Context(), "claude:recent")->limitedReason, "no_process_proof");
  // Logged when the state changes, not on every check.
  svc().CheckLiveness(Context());
  EXPECT_EQ(Logged("liveness: session=claude:recent").size(), 1u);
}

TEST_F(LivenessTest, CancelledCheckAppliesNothing) {
  Put(store::SessionRecord{.Agent = "claude", .NativeID = "a", .Status = "working"});
  claude_->SetLiveness("a", {.State = "dead"});
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  svc().CheckLiveness(ctx);
  EXPECT_EQ(Row("claude:a").Status, "working");
}

// Answers from the last process scan come before the adapter's.
TEST_F(LivenessTest, ScanAnswersFirst) {
  const int64_t start = T(-kHour).UnixMilli();
  auto scan = [&](std::vector<procscan::Match> ms) {
    svc().ApplyProcesses(Context(), procscan::Snapshot{.At = clock_->Now(), .Matches = std::move(ms)});
  };
  struct Case {
    std::string name;
    store::SessionRecord row;
    bool scanned;  // a scan was applied before the check
    std::vector<procscan::Match> matches;
    std::string want_status;
    int want_probes;
  };
  auto row = [&](std::string source, int64_t pid = 0, int64_t started = 0) {
    return store::SessionRecord{.ID = "claude:a", .Agent = "claude", .NativeID = "a", .Status = "working",
                                .StatusSource = std::move(source), .AgentPID = pid, .AgentPIDStartedAt = started,
                                .LastActivityAt = T()};
  };
  // Another session whose pid record names process 77.
  auto record = [&](int64_t created) {
    return procscan::Match{.Agent = "claude", .PID = 77, .CreateTime = created, .NativeID = "b",
                           .Source = "pid_record"};
  };
  const Case cases[] = {
      {"no scan yet", row("process"), false, {}, "working", 1},
      // The scan itself sets a process-sourced status (no files: "complete").
      {"seen by the scan", row("process", 5), true, {{.Agent = "claude", .PID = 5, .NativeID = "a"}}, "complete", 0},
      {"process-sourced, not seen", row("process"), true, {}, "closed", 0},
      {"hook-sourced, not seen", row("hook"), true, {}, "working", 1},
      {"pid serves another, 1000 ms apart", row("hook", 77, start), true, {record(start + 1000)}, "closed", 0},
      {"pid serves another, start unknown", row("hook", 77, 0), true, {record(start + 5000)}, "closed", 0},
      {"pid serves another, 1001 ms apart", row("hook", 77, start), true, {record(start - 1001)}, "working", 1},
      {"same pid, not from a pid record", row("hook", 77, start), true,
       {{.Agent = "claude", .PID = 77, .CreateTime = start, .NativeID = "b", .Source = "args"}}, "working", 1},
  };
  for (const Case& c : cases) {
    SetUp();
    Put(c.row);
    claude_->SetLiveness("a", {.State = "alive", .Source = "presence"});
    const int probes = claude_->probes();
    if (c.scanned) scan(c.matches);
    svc().CheckLiveness(Context());
    EXPECT_EQ(Row("claude:a").Status, c.want_status) << c.name;
    EXPECT_EQ(claude_->probes() - probes, c.want_probes) << c.name;
    if (c.want_status == "closed") {
      EXPECT_EQ(Row("claude:a").StatusSource, "process") << c.name;
    }
  }
}

TEST_F(LivenessTest, TileBoundWhileTheAdapterIsAsked) {
  Put(store::SessionRecord{.Agent = "claude", .NativeID = "a", .Status = "working", .LastActivityAt = T()});
  claude_->SetLiveness("a", {.State = "dead", .Source = "process"});
  // The lock is free while the adapter answers: the user takes the session
  // into a tile meanwhile.
  claude_->OnProbe([this] {
    claude_->OnProbe(nullptr);
    ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t1", .Agent = "claude", .ResumeOf = "claude:a"}));
  });
  svc().CheckLiveness(Context());
  EXPECT_NE(Row("claude:a").Status, "closed");
  EXPECT_EQ(peer().live().at("claude:a"), "alive");
}

class LoopTest : public ServiceTest {
 protected:
  ~LoopTest() override { StopLoop(); }

  void StartLoop() {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    loop_ = std::thread([this, ctx] { result_ = svc().Run(ctx); });
  }
  Error StopLoop() {
    if (!loop_.joinable()) return {};
    cancel_();
    loop_.join();
    return result_;
  }

  CancelFunc cancel_;
  std::thread loop_;
  Error result_;
};

TEST_F(LoopTest, HandlesEventsInOrderAndLogsFailures) {
  Make(Options{.TurnEndGrace = -kSecond});
  agents::Event bad = Ev("claude", "s1", "Stop", "complete", T());
  bad.eventId.clear();
  svc().Enqueue(bad);
  svc().Enqueue(Ev("claude", "s1", "UserPromptSubmit", "working", T()));
  svc().Enqueue(Ev("claude", "s1", "Stop", "complete", T(kSecond)));
  StartLoop();
  ASSERT_TRUE(em_->WaitFor([](const auto& r) { return r.size() >= 2; }));
  EXPECT_TRUE(Is(StopLoop(), ErrCanceled));
  EXPECT_EQ(Row("claude:s1").Status, "complete");
  EXPECT_TRUE(Row("claude:s1").TurnEnded);
  EXPECT_EQ(Logged("sessions: event  (claude Stop): sessions: store: invalid argument: event needs eventId").size(),
            1u);
}

TEST_F(LoopTest, FullQueueBlocksUntilCloseDropsIt) {
  Make(Options{.QueueSize = 2});
  svc().Enqueue(Ev("claude", "a", "Stop", "complete", T()));
  svc().Enqueue(Ev("claude", "b", "Stop", "complete", T()));
  std::atomic<bool> returned = false;
  std::thread sender([&] {
    svc().Enqueue(Ev("claude", "c", "Stop", "complete", T()));
    returned = true;
  });
  svc().Close();
  sender.join();  // would hang if Close did not end the wait
  EXPECT_TRUE(returned);
  svc().Enqueue(Ev("claude", "d", "Stop", "complete", T()));  // returns at once after Close
  // A loop started after Close ends at once with the service's error; the
  // queued events are left and counted in the log.
  EXPECT_TRUE(Is(svc().Run(Context()), ErrCanceled));
  EXPECT_EQ(Logged("sessions: 2 queued event(s) left unhandled").size(), 1u);
  EXPECT_FALSE(Exists("claude:a"));
}

// Settle returns once every event queued before it is handled (its row
// stored), and fails when the service closes with events still queued.
TEST_F(LoopTest, SettleWaitsForTheQueuedEventsToBeStored) {
  Make(Options{.TurnEndGrace = -kSecond});
  EXPECT_OK(svc().Settle(Context()));  // nothing queued
  svc().Enqueue(Ev("claude", "s1", "UserPromptSubmit", "working", T()));
  svc().Enqueue(Ev("claude", "s2", "Stop", "complete", T()));
  std::atomic<bool> settled = false;
  Error result;
  std::thread waiter([&] {
    result = svc().Settle(Context());
    settled = true;
  });
  EXPECT_FALSE(settled.load()) << "no loop runs yet";
  StartLoop();
  waiter.join();
  EXPECT_OK(result);
  EXPECT_TRUE(Exists("claude:s1"));
  EXPECT_TRUE(Exists("claude:s2"));
  EXPECT_TRUE(Is(StopLoop(), ErrCanceled));

  // Queued but never handled: closing fails the wait.
  svc().Enqueue(Ev("claude", "s3", "Stop", "complete", T()));
  std::thread closer([&] { svc().Close(); });
  EXPECT_EQ(svc().Settle(Context()).message(), "sessions: closed");
  closer.join();
  EXPECT_FALSE(Exists("claude:s3"));
}

TEST_F(LoopTest, TicksCheckLivenessAndReArm) {
  Make();
  Put(store::SessionRecord{.Agent = "claude", .NativeID = "a", .Status = "working", .LastActivityAt = T()});
  StartLoop();
  clock_->BlockUntilTimers(1);
  EXPECT_EQ(claude_->probes(), 0);
  clock_->Advance(2 * kSecond);
  clock_->BlockUntilTimers(1);  // re-armed after the check
  EXPECT_EQ(claude_->probes(), 1);

  // In the background the next arming waits 10 s; the one armed already keeps its 2 s.
  svc().SetBackground(true);
  clock_->Advance(2 * kSecond);
  clock_->BlockUntilTimers(1);
  EXPECT_EQ(claude_->probes(), 2);
  clock_->Advance(9 * kSecond);
  EXPECT_EQ(clock_->PendingTimers(), 1);
  EXPECT_EQ(claude_->probes(), 2);
  clock_->Advance(kSecond);
  clock_->BlockUntilTimers(1);
  EXPECT_EQ(claude_->probes(), 3);
  EXPECT_TRUE(Is(StopLoop(), ErrCanceled));
}

TEST_F(LoopTest, PrunesAtStartAndHourly) {
  Make();
  auto old_event = [this](std::string id) {
    ASSERT_OK(st_->Events.InsertIfNew(
        Context(),
        store::Event{
            .ID = std::move(id), .SessionID = "claude:x", .Signal = "none", .ObservedAt = T(-8 * 24 * kHour)}));
  };
  auto events = [this] { return *st_->Events.Count(Context(), ""); };
  old_event("e1");
  StartLoop();
  clock_->BlockUntilTimers(1);  // pruned before the first wait
  EXPECT_EQ(events(), 0);
  old_event("e2");
  clock_->Advance(2 * kSecond);
  clock_->BlockUntilTimers(1);
  EXPECT_EQ(events(), 1);  // less than an hour since the last prune
  clock_->Advance(kHour);  // a tick within the hour, armed again
  clock_->BlockUntilTimers(1);
  clock_->Advance(2 * kSecond);  // a tick surely after the hour
  clock_->BlockUntilTimers(1);
  EXPECT_EQ(events(), 0);
  EXPECT_TRUE(Is(StopLoop(), ErrCanceled));
}

TEST(ServiceOptionsTest, DefaultsAndNoDiff) {
  store::testing::TestStore st;
  Service svc(st.get(), nullptr, nullptr, nullptr, Options{});
  svc.Close();
  svc.Close();  // twice is fine
}

}  // namespace
}  // namespace keplo::sessions
