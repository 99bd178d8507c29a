// Hook events folded into stored sessions, with real Claude Code payloads
// normalised by its adapter, on a real store.
#include <gtest/gtest.h>

#include "agents/claude/adapter.h"
#include "base/format.h"
#include "sessions/testfixture.h"

namespace keplo::sessions {
namespace {

class EventTest : public ServiceTest {
 protected:
  // A Claude Code hook call: the native event and its JSON payload members
  // (besides session, transcript and folder), normalised by the adapter.
  agents::Event Claude(std::string_view name, std::string_view session, std::string_view members = "",
                       agents::EnvMap env = {}) {
    std::string payload =
        Sprintf(R"({"session_id":%q,"transcript_path":"/home/u/.claude/projects/-work-proj/%s.jsonl",)"
                R"("cwd":"/work/proj","hook_event_name":%q%s%s})",
                session, session, name, members.empty() ? "" : ",", members);
    Result<agents::Event> e = agents::Normalize(agents::claude::Adapter{}, name, payload, env, clock_->Now());
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    return e ? *e : agents::Event{};
  }

  // Handles the event at the clock's time, then moves the clock a second on.
  Error Handle(const agents::Event& e) {
    Error err = svc().HandleEvent(Context(), e);
    Advance(kSecond);
    return err;
  }

  int64_t Events() { return *st_->Events.Count(Context(), ""); }
};

TEST_F(EventTest, RefusedAndSilentEvents) {
  Make(Options{.ClaudeMemObserver = [](std::string_view cwd, std::string_view, std::string_view) {
    return cwd == "/observer";
  }});
  struct Case {
    std::string name;
    agents::Event ev;
    bool invalid;
  };
  auto with = [this](auto f) {
    agents::Event e = Ev("claude", "s1", "Stop", "complete", clock_->Now());
    f(e);
    return e;
  };
  const std::vector<Case> cases = {
      {"no event id", with([](agents::Event& e) { e.eventId.clear(); }), true},
      {"no agent", with([](agents::Event& e) { e.agent.clear(); }), true},
      {"no native id", with([](agents::Event& e) { e.nativeSessionId.clear(); }), true},
      {"no time", with([](agents::Event& e) { e.observedAt = Time(); }), true},
      {"codex without transcript", with([](agents::Event& e) {
         e.agent = "codex";
         e.transcriptPath.reset();
       }),
       false},
      {"codex with an empty transcript", with([](agents::Event& e) {
         e.agent = "codex";
         e.transcriptPath = "";
       }),
       false},
      {"memory observer", with([](agents::Event& e) { e.cwd = "/observer"; }), false},
  };
  for (const Case& c : cases) {
    Error err = svc().HandleEvent(Context(), c.ev);
    EXPECT_EQ(Is(err, store::ErrInvalid), c.invalid) << c.name << ": " << err.message();
    EXPECT_EQ(Events(), 0) << c.name;
  }
  EXPECT_EQ(Logged("codex internal thread ignored").size(), 2u);
  EXPECT_EQ(em_->size(), 0u);
  EXPECT_EQ(svc().HandleEvent(Context(), cases[0].ev).message(),
            "sessions: store: invalid argument: event needs eventId, agent, native session id and observedAt");
}

TEST_F(EventTest, StoppedProcessIgnoredForTwoMinutes) {
  Make();
  svc().StoppedProcess(42, 1000);
  auto from = [this](int64_t pid, std::optional<int64_t> start) {
    agents::Event e = Ev("claude", "s1", "PreToolUse", "working", clock_->Now());
    e.agentPid = pid;
    e.agentPidStartedAt = start;
    return e;
  };
  ASSERT_OK(Handle(from(42, 1000)));
  ASSERT_OK(Handle(from(42, std::nullopt)));
  EXPECT_EQ(Events(), 0);
  ASSERT_OK(Handle(from(42, 2000)));  // the pid was reused by another process
  EXPECT_EQ(Events(), 1);
  Advance(2 * kMinute);
  ASSERT_OK(Handle(from(42, 1000)));
  EXPECT_EQ(Events(), 2);
}

TEST_F(EventTest, UnknownSessionInUnmappedFolderStoresOnlyTheEvent) {
  Make(Options{.AutoProject = [](std::string_view) { return std::pair<std::string, bool>{"", false}; }});
  ASSERT_OK(Handle(Claude("SessionStart", "s1", R"("source":"startup")")));
  EXPECT_EQ(Events(), 1);
  EXPECT_FALSE(Exists("claude:s1"));
  EXPECT_EQ(em_->size(), 0u);
}

TEST_F(EventTest, ATurnFromStartToEnd) {
  Make(Options{.TurnEndGrace = -kSecond});
  ASSERT_OK(Handle(Claude("SessionStart", "s1", R"("source":"startup","model":"opus")")));
  store::Session s = Row("claude:s1");
  EXPECT_EQ(s.Status, "complete");
  EXPECT_EQ(s.Origin, "external");
  EXPECT_EQ(s.StatusSource, "hook");
  EXPECT_EQ(s.FenrowID, "ungrouped");
  EXPECT_FALSE(s.ProjectID.empty());
  EXPECT_EQ(s.TranscriptPath, "/home/u/.claude/projects/-work-proj/s1.jsonl");
  ASSERT_EQ(em_->views("claude:s1").size(), 1u);

  ASSERT_OK(Handle(Claude("UserPromptSubmit", "s1", R"("permission_mode":"plan","effort":{"level":"high"})")));
  s = Row("claude:s1");
  EXPECT_EQ(s.Status, "working");
  EXPECT_EQ(s.Controls.PermissionMode, "plan");
  EXPECT_EQ(s.Controls.Effort, "high");
  EXPECT_EQ(s.Controls.Source, "hook");
  EXPECT_EQ(svc().LastPrompt("claude:s1"), T(kSecond));

  ASSERT_OK(Handle(Claude("PermissionRequest", "s1", R"("tool_name":"Bash")")));
  EXPECT_EQ(Row("claude:s1").Status, "pending");
  EXPECT_EQ(Row("claude:s1").PendingKind, "approval");
  EXPECT_EQ(Logged("status: working→pending by hook event=PermissionRequest signal=pending observed=09:00:02.000 "
                   "subagent=false held=false session=claude:s1 tile=")
                .size(),
            1u);

  ASSERT_OK(Handle(Claude("PostToolUse", "s1", R"("tool_name":"Bash")")));
  ASSERT_OK(Handle(Claude("Stop", "s1")));
  s = Row("claude:s1");
  EXPECT_EQ(s.Status, "complete");
  EXPECT_TRUE(s.TurnEnded);
  EXPECT_TRUE(s.PendingKind.empty());
  SessionView v = em_->views("claude:s1").back();
  EXPECT_EQ(v.badge.kind, "done");
  EXPECT_EQ(v.since, "2024-05-01T09:00:04.000Z");

  ASSERT_OK(Handle(Claude("SessionEnd", "s1", R"("reason":"exit")")));
  s = Row("claude:s1");
  EXPECT_EQ(s.Status, "closed");
  EXPECT_EQ(s.EndedAt, T(5 * kSecond));
  EXPECT_EQ(Events(), 6);
}

TEST_F(EventTest, RepeatedEventChangesNothing) {
  Make();
  agents::Event e = Claude("UserPromptSubmit", "s1");
  ASSERT_OK(Handle(e));
  const size_t emitted = em_->size();
  store::Session before = Row("claude:s1");
  agents::Event again = e;
  again.signal = "complete";  // the same id counts, whatever it says
  ASSERT_OK(Handle(again));
  EXPECT_EQ(em_->size(), emitted);
  EXPECT_EQ(Row("claude:s1").Status, before.Status);
  EXPECT_EQ(Row("claude:s1").UpdatedAt, before.UpdatedAt);
}

TEST_F(EventTest, OlderEventKeepsStatusButIsStoredAndCounted) {
  Make(Options{.TurnEndGrace = -kSecond});
  ASSERT_OK(Handle(Ev("claude", "s1", "PermissionRequest", "pending", T(10 * kSecond))));
  agents::Event old = Ev("claude", "s1", "Stop", "complete", T(5 * kSecond));
  old.usage = agents::EventUsage{.id = "m1", .model = "opus", .inputTokens = 7, .outputTokens = 3};
  old.agentVersion = "2.1.0";
  old.effort = "low";
  const size_t emitted = em_->size();
  ASSERT_OK(Handle(old));
  store::Session s = Row("claude:s1");
  EXPECT_EQ(s.Status, "pending");
  EXPECT_EQ(s.StatusSource, "hook");
  EXPECT_EQ(s.PendingKind, "approval");
  EXPECT_FALSE(s.TurnEnded);
  EXPECT_EQ(s.AgentVersion, "2.1.0");
  EXPECT_EQ(s.Usage.Kind, "exact");
  EXPECT_EQ(s.Usage.Input, 7);
  EXPECT_EQ(s.Controls.Effort, "");  // an older event records no controls
  EXPECT_EQ(em_->size(), emitted + 1);
  EXPECT_EQ(Events(), 2);
}

TEST_F(EventTest, UsageSumsReplies) {
  Make();
  agents::Event a = Ev("claude", "s1", "Stop", "complete", clock_->Now());
  a.usage = agents::EventUsage{.id = "m1", .inputTokens = 10, .outputTokens = 1};
  ASSERT_OK(Handle(a));
  agents::Event b = Ev("claude", "s1", "Stop", "complete", clock_->Now());
  b.usage = agents::EventUsage{.inputTokens = 5, .outputTokens = 2};  // no id: the event's own
  ASSERT_OK(Handle(b));
  agents::Event again = Ev("claude", "s1", "Stop", "complete", clock_->Now());
  again.usage = agents::EventUsage{.id = "m1", .inputTokens = 12, .outputTokens = 1};  // grows only
  ASSERT_OK(Handle(again));
  store::Session s = Row("claude:s1");
  EXPECT_EQ(s.Usage.Input, 17);
  EXPECT_EQ(s.Usage.Output, 3);
  EXPECT_FALSE(s.Usage.CostUSDMicros.has_value());
}

TEST_F(EventTest, PendingKindByNotification) {
  Make();
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> tool;
    std::string kind;
  };
  const Case cases[] = {
      {"agent_needs_input", std::nullopt, "question"}, {"elicitation_dialog", std::nullopt, "question"},
      {"elicitation_url_dialog", std::nullopt, "url"}, {"permission_prompt", std::nullopt, "approval"},
      {std::nullopt, "ask_user_question", "question"}, {std::nullopt, "AskUserQuestion", "approval"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string native = "k" + std::to_string(n++);
    agents::Event e = Ev("claude", native, "Notification", "pending", clock_->Now());
    e.notificationType = c.type;
    e.toolName = c.tool;
    ASSERT_OK(Handle(e));
    EXPECT_EQ(Row("claude:" + native).PendingKind, c.kind) << c.type.value_or("") << c.tool.value_or("");
  }
}

TEST_F(EventTest, ChangedPidIsLoggedAndStartReset) {
  Make();
  agents::Event a = Ev("claude", "s1", "PreToolUse", "working", clock_->Now());
  a.agentPid = 100;
  a.agentPidStartedAt = 5000;
  ASSERT_OK(Handle(a));
  agents::Event b = Ev("claude", "s1", "PreToolUse", "working", clock_->Now());
  b.agentPid = 200;
  ASSERT_OK(Handle(b));
  store::Session s = Row("claude:s1");
  EXPECT_EQ(s.AgentPID, 200);
  EXPECT_EQ(s.AgentPIDStartedAt, 0);
  EXPECT_EQ(Logged("liveness: session=claude:s1 pid 100→200 by hook").size(), 1u);
}

TEST_F(EventTest, AnsweredRequestTurnsWaitingHookIntoNone) {
  Make();
  ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t1", .Agent = "claude", .PreassignedID = "s1"}));
  agents::Detail d;
  d.Pending = agents::PendingCall{.ID = "call-1", .Name = "Bash"};
  claude_->SetDetail("s1", d);
  ASSERT_OK(Handle(Ev("claude", "s1", "PreToolUse", "working", clock_->Now())));
  peer().markAnswered("claude:s1", "call-1", clock_->Now());
  ASSERT_OK(Handle(Ev("claude", "s1", "PermissionRequest", "pending", clock_->Now())));
  EXPECT_EQ(Row("claude:s1").Status, "working");
  EXPECT_EQ(Logged("status: waiting hook ignored, the request was answered session=claude:s1 tile=t1").size(), 1u);
}

// A dialog on the tile's screen holds the session whatever a hook says.
class ScreenTest : public EventTest {
 protected:
  void SetUp() override {
    Make(Options{.TurnEndGrace = -kSecond});
    ASSERT_OK(svc().StartManaged(Context(), ManagedStart{.TileID = "t1", .Agent = "claude", .PreassignedID = "s1"}));
    ASSERT_OK(Handle(Claude("UserPromptSubmit", "s1")));
  }
  void Show(std::string_view kind) { peer().dialogs()["t1"] = agents::Dialog{.Kind = std::string(kind)}; }
};

TEST_F(ScreenTest, ApprovalDialogHoldsWorkingEvents) {
  Show(agents::kDialogApproval);
  ASSERT_OK(Handle(Claude("PreToolUse", "s1", R"("tool_name":"Bash")")));
  store::Session s = Row("claude:s1");
  EXPECT_EQ(s.Status, "pending");
  EXPECT_EQ(s.StatusSource, "pty");
  EXPECT_EQ(s.StatusBeforePTY, "working");
  EXPECT_EQ(s.PendingKind, "approval");
  EXPECT_EQ(Logged("held=true").size(), 1u);

  // A new prompt resolves it.
  ASSERT_OK(Handle(Claude("UserPromptSubmit", "s1")));
  s = Row("claude:s1");
  EXPECT_EQ(s.Status, "working");
  EXPECT_EQ(s.StatusSource, "hook");
  EXPECT_TRUE(s.StatusBeforePTY.empty());
}

TEST_F(ScreenTest, PlanDialogHoldsTheTurnEnd) {
  Show(agents::kDialogPlan);
  ASSERT_OK(Handle(Claude("Stop", "s1")));
  store::Session s = Row("claude:s1");
  EXPECT_EQ(s.Status, "pending");
  EXPECT_EQ(s.StatusSource, "pty");
  EXPECT_EQ(s.StatusBeforePTY, "complete");
  EXPECT_EQ(s.PendingKind, "approval");
}

TEST_F(ScreenTest, QuestionDialogKindAndItsEnd) {
  Show(agents::kDialogQuestion);
  ASSERT_OK(Handle(Claude("PostToolUse", "s1", R"("tool_name":"Read")")));
  EXPECT_EQ(Row("claude:s1").PendingKind, "question");
  // The asking tool finishing ends the question.
  ASSERT_OK(Handle(Claude("PostToolUse", "s1", R"("tool_name":"AskUserQuestion")")));
  EXPECT_EQ(Row("claude:s1").Status, "working");
}

TEST_F(ScreenTest, SessionEndWhileTheTileLives) {
  ASSERT_OK(Handle(Claude("SessionEnd", "s1", R"("reason":"clear")")));
  store::Session s = Row("claude:s1");
  EXPECT_EQ(s.Status, "complete");
  EXPECT_TRUE(s.EndedAt.IsZero());
  EXPECT_TRUE(peer().tileEnded("t1"));
  EXPECT_EQ(Logged("status: session-end ignored, tile alive session=claude:s1 tile=t1").size(), 1u);
  ASSERT_OK(Handle(Claude("UserPromptSubmit", "s1")));
  EXPECT_FALSE(peer().tileEnded("t1"));
}

TEST_F(ScreenTest, OpenQuestionInTranscriptKeepsPending) {
  agents::Detail d;
  d.Pending = agents::PendingCall{.ID = "q", .Name = "AskUserQuestion"};
  claude_->SetDetail("s1", d);
  ASSERT_OK(Handle(Claude("Notification", "s1", R"("notification_type":"elicitation_dialog")")));
  ASSERT_EQ(Row("claude:s1").Status, "pending");
  ASSERT_OK(Handle(Claude("PostToolUse", "s1", R"("tool_name":"Read","agent_id":"sub1")")));  // a subagent works
  EXPECT_EQ(Row("claude:s1").Status, "pending");
  ASSERT_OK(Handle(Claude("PreToolUse", "s1", R"("tool_name":"Bash")")));  // leaves the question standing
  EXPECT_EQ(Row("claude:s1").Status, "pending");
  ASSERT_OK(Handle(Claude("UserPromptSubmit", "s1")));
  EXPECT_EQ(Row("claude:s1").Status, "working");
}

// ---- Turn-end settling

class SettleTest : public EventTest {
 protected:
  void SetUp() override {
    Make(Options{.ScanNow = [this] { scans_++; }});
    ASSERT_OK(Handle(Claude("UserPromptSubmit", "s1")));
    ASSERT_OK(st_->Sessions.SetSeen(Context(), "claude:s1", T()));
    em_->clear();
  }
  int scans_ = 0;
};

TEST_F(SettleTest, EndShowsAfterTheGrace) {
  const Time ended = clock_->Now();
  ASSERT_OK(svc().HandleEvent(Context(), Claude("Stop", "s1")));
  std::vector<SessionView> views = em_->views("claude:s1");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].status, "working");  // held
  EXPECT_EQ(views[0].since, "2024-05-01T09:00:00.000Z");
  EXPECT_EQ(Row("claude:s1").Status, "complete");
  EXPECT_FALSE(Row("claude:s1").SeenAt.IsZero());

  Advance(2 * kSecond);
  views = em_->views("claude:s1");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].status, "complete");
  EXPECT_EQ(views[1].badge.kind, "done");
  EXPECT_EQ(views[1].since, formatTime(ended));
  EXPECT_TRUE(Row("claude:s1").SeenAt.IsZero());
}

// The grace's timer runs on the program's one timer thread: it only posts
// the settling to the service's loop, which takes the service's lock and
// writes the store there; until the loop runs it, nothing has changed.
TEST_F(SettleTest, TheTimerOnlyPostsTheSettling) {
  ASSERT_OK(svc().HandleEvent(Context(), Claude("Stop", "s1")));
  ASSERT_EQ(em_->views("claude:s1").size(), 1u);
  clock_->Advance(2 * kSecond);  // the timer fires; the loop has not run
  EXPECT_EQ(em_->views("claude:s1").size(), 1u);
  EXPECT_FALSE(Row("claude:s1").SeenAt.IsZero());
  peer().runPosted();
  std::vector<SessionView> views = em_->views("claude:s1");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].status, "complete");
  EXPECT_TRUE(Row("claude:s1").SeenAt.IsZero());
}

TEST_F(SettleTest, WorkWithinTheGraceIsOneStretch) {
  ASSERT_OK(Handle(Claude("Stop", "s1")));
  ASSERT_OK(Handle(Claude("UserPromptSubmit", "s1")));
  Advance(5 * kSecond);
  std::vector<SessionView> views = em_->views("claude:s1");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].status, "working");
  EXPECT_EQ(views[1].since, "2024-05-01T09:00:00.000Z");
  EXPECT_FALSE(Row("claude:s1").SeenAt.IsZero());
  EXPECT_TRUE(peer().settling().empty());
}

TEST_F(SettleTest, SecondEndKeepsTheFirstTimer) {
  ASSERT_OK(svc().HandleEvent(Context(), Claude("Stop", "s1")));
  Advance(kSecond);
  ASSERT_OK(svc().HandleEvent(Context(), Claude("Stop", "s1")));
  Advance(kSecond - kNanosecond);
  EXPECT_EQ(em_->views("claude:s1").back().status, "working");
  Advance(kNanosecond);  // two seconds after the first end
  EXPECT_EQ(em_->views("claude:s1").back().status, "complete");
}

TEST_F(SettleTest, PendingWithinTheGraceCancels) {
  ASSERT_OK(Handle(Claude("Stop", "s1")));
  const Time changed = clock_->Now();
  ASSERT_OK(Handle(Claude("PermissionRequest", "s1", R"("tool_name":"Bash")")));
  Advance(5 * kSecond);
  std::vector<SessionView> views = em_->views("claude:s1");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].status, "pending");
  EXPECT_EQ(views[1].since, formatTime(changed));
}

TEST_F(SettleTest, FailedTurnShowsAtOnce) {
  ASSERT_OK(svc().HandleEvent(Context(), Claude("StopFailure", "s1")));
  SessionView v = em_->views("claude:s1").back();
  EXPECT_EQ(v.status, "complete");
  EXPECT_EQ(v.badge, (Badge{.kind = "error", .reason = "turn_failed"}));
  EXPECT_TRUE(Row("claude:s1").SeenAt.IsZero());
  EXPECT_TRUE(peer().settling().empty());
}

TEST_F(SettleTest, CloseLeavesNoTimer) {
  ASSERT_OK(Handle(Claude("Stop", "s1")));
  svc().Close();
  const size_t emitted = em_->size();
  Advance(5 * kSecond);
  EXPECT_EQ(em_->size(), emitted);
  EXPECT_EQ(clock_->PendingTimers(), 0);
}

TEST_F(SettleTest, BackgroundShellTaskAsksForAScan) {
  peer().addBackgroundShell("claude:s1");
  ASSERT_OK(Handle(Claude("Stop", "s1")));
  EXPECT_EQ(scans_, 1);
}

TEST_F(EventTest, NoHoldWithNegativeGrace) {
  Make(Options{.TurnEndGrace = -kSecond});
  ASSERT_OK(Handle(Claude("UserPromptSubmit", "s1")));
  ASSERT_OK(Handle(Claude("Stop", "s1")));
  EXPECT_EQ(em_->views("claude:s1").back().status, "complete");
  EXPECT_EQ(clock_->PendingTimers(), 0);
}

}  // namespace
}  // namespace keplo::sessions

namespace keplo::sessions {
namespace {

// A burst of queued events folded in one go (one store transaction) leaves
// every row exactly as folding them one at a time does; a refused or
// repeated event in the burst changes nothing for the others.
TEST_F(EventTest, ABurstFoldsAsOneEventAtATime) {
  Make(Options{.TurnEndGrace = -kSecond});
  auto turn = [&](std::string_view s) {
    std::vector<agents::Event> evs = {
        Claude("SessionStart", s, R"("source":"startup")"),
        Claude("UserPromptSubmit", s, R"("prompt":"go","permission_mode":"acceptEdits")"),
        Claude("PreToolUse", s, R"("tool_name":"Bash","tool_input":{"command":"ls"},"permission_mode":"plan")"),
        Claude("PermissionRequest", s, R"("tool_name":"Bash","tool_input":{"command":"rm x"})"),
        Claude("PostToolUse", s, R"("tool_name":"Bash","tool_input":{"command":"rm x"})"),
        Claude("Stop", s),
    };
    evs[5].usage = agents::EventUsage{.id = "m-" + std::string(s), .model = "opus", .inputTokens = 7, .outputTokens = 3};
    agents::Event refused = evs[2];
    refused.eventId.clear();
    evs.insert(evs.begin() + 3, refused);
    evs.push_back(evs[4]);  // the same event again
    return evs;
  };
  const std::vector<agents::Event> single = turn("one");
  const std::vector<agents::Event> burst = turn("burst");
  std::vector<Error> single_errs;
  for (const agents::Event& e : single) single_errs.push_back(svc().HandleEvent(Context(), e));
  std::vector<Error> burst_errs = svc().HandleEvents(Context(), burst);
  ASSERT_EQ(burst_errs.size(), single_errs.size());
  for (size_t i = 0; i < burst_errs.size(); i++) {
    EXPECT_EQ(static_cast<bool>(burst_errs[i]), static_cast<bool>(single_errs[i])) << i;
  }
  EXPECT_TRUE(static_cast<bool>(burst_errs[3]));

  // The rows as a store of its own reads them, and as the service's reads.
  auto other = store::Open(Context(), st_.dir().Join("keplo.db"));
  ASSERT_OK(other);
  auto same = [](store::Session s) {
    s.ID = s.NativeID = s.TranscriptPath = "";
    return s;
  };
  store::Session one = Row("claude:one");
  store::Session got = Row("claude:burst");
  EXPECT_EQ(same(got), same(one));
  EXPECT_EQ(same((*other)->Sessions.Get(Context(), "claude:burst").value_or(store::Session{})), same(one));
  EXPECT_EQ(got.Controls.PermissionMode, "plan");
  EXPECT_EQ(got.Usage.Input, 7);
  EXPECT_EQ(Events(), 12);
  // The page heard of every stored event, with the same views.
  std::vector<SessionView> a = em_->views("claude:one"), b = em_->views("claude:burst");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(b.back().status, a.back().status);
}

}  // namespace
}  // namespace keplo::sessions
