// Sleep bookkeeping on a real store file: open work read from the adapter's
// side-work sources, the keep-awake flag, the slept mark and the closing of
// rows left asleep at a restore or the start-up recovery.
#include "agents/fake_adapter.h"
#include "sessions/testfixture.h"

namespace keplo::sessions {
namespace {

class SleepTest : public ServiceTest {
 protected:
  // A stored Claude Code session; start: its process's start (zero: unknown).
  void PutSleeper(std::string_view status, Time start) {
    Put(store::SessionRecord{.ID = "claude:s1", .Agent = "claude", .NativeID = "s1", .Status = std::string(status),
                             .AgentPIDStartedAt = start.IsZero() ? 0 : start.UnixMilli()});
  }
  size_t Emitted(std::string_view id) { return em_->views(id).size(); }
};

TEST_F(SleepTest, OpenWorkFromTheAgentsFiles) {
  const Time start = T(10 * kSecond);
  const Time before = T(5 * kSecond), after = T(20 * kSecond);
  struct Case {
    std::string name;
    Time start;
    std::vector<agents::Subagent> subagents;
    std::vector<agents::Workflow> workflows;
    std::vector<agents::BackgroundTask> tasks;
    bool open;
  };
  const std::vector<Case> cases = {
      {"nothing", start, {}, {}, {}, false},
      {"sub-agent left by an earlier run", start, {{.ID = "a", .LastActivityAt = before}}, {}, {}, false},
      {"sub-agent active since the start", start, {{.ID = "a", .LastActivityAt = after}}, {}, {}, true},
      {"sub-agent ended", start, {{.ID = "a", .LastActivityAt = after, .Ended = true}}, {}, {}, false},
      {"sub-agent with an unknown start", Time(), {{.ID = "a", .LastActivityAt = before}}, {}, {}, true},
      {"workflow left by an earlier run", start, {}, {{.RunID = "w", .LastActivityAt = before}}, {}, false},
      {"workflow running", start, {}, {{.RunID = "w", .LastActivityAt = after}}, {}, true},
      {"workflow done", start, {}, {{.RunID = "w", .State = "completed", .LastActivityAt = after}}, {}, false},
      {"task of an earlier run", start, {}, {}, {{.ID = "b", .StartedAt = before}}, false},
      {"task since the start", start, {}, {}, {{.ID = "b", .StartedAt = start}}, true},
      {"task with an unknown start", Time(), {}, {}, {{.ID = "b", .StartedAt = before}}, true},
      {"task finished", start, {}, {}, {{.ID = "b", .State = "completed", .StartedAt = after}}, false},
      {"one open source of three", start,
       {{.ID = "a", .LastActivityAt = before}},
       {{.RunID = "w", .State = "failed"}},
       {{.ID = "b", .StartedAt = after}},
       true},
  };
  Make();
  for (const Case& c : cases) {
    PutSleeper("complete", c.start);
    claude_->SetSubagents("s1", c.subagents);
    claude_->SetWorkflows("s1", c.workflows);
    claude_->SetTasks("s1", c.tasks);
    Result<bool> open = svc().OpenWork(Context(), "claude:s1");
    ASSERT_TRUE(open.has_value()) << c.name << ": " << open.error().message();
    EXPECT_EQ(*open, c.open) << c.name;
  }
}

TEST_F(SleepTest, OpenWorkRefusals) {
  // An adapter with none of the side-work sources: never open work.
  reg_.Register(std::make_shared<agents::testing::FakeAdapter>("grok"));
  Make();
  Put(store::SessionRecord{.ID = "grok:g1", .Agent = "grok", .NativeID = "g1"});
  Result<bool> open = svc().OpenWork(Context(), "grok:g1");
  ASSERT_TRUE(open.has_value()) << open.error().message();
  EXPECT_FALSE(*open);

  Put(store::SessionRecord{.ID = "claude:tile-t1", .Agent = "claude", .NativeID = "tile-t1"});
  Put(store::SessionRecord{.ID = "copilot:n1", .Agent = "copilot", .NativeID = "n1"});
  struct Case {
    std::string id, message;
    bool not_found;
  };
  for (const Case& c : std::vector<Case>{
           {"claude:tile-t1", "sessions: claude:tile-t1 has no native id", false},
           {"copilot:n1", "sessions: no adapter for copilot", false},
           {"claude:gone", "sessions: claude:gone: ", true},
       }) {
    open = svc().OpenWork(Context(), c.id);
    ASSERT_FALSE(open.has_value()) << c.id;
    EXPECT_TRUE(open.error().message().starts_with(c.message)) << open.error().message();
    EXPECT_EQ(Is(open.error(), store::ErrNotFound), c.not_found) << c.id;
  }
}

TEST_F(SleepTest, KeepAwakeAndSleptMarkAreStoredAndEmitted) {
  Make();
  PutSleeper("complete", Time());
  ASSERT_OK(svc().SetKeepAwake(Context(), "claude:s1", true));
  EXPECT_TRUE(Row("claude:s1").KeepAwake);
  ASSERT_EQ(Emitted("claude:s1"), 1u);
  EXPECT_TRUE(em_->views("claude:s1").back().keepAwake);

  ASSERT_OK(svc().MarkSlept(Context(), "claude:s1", T(kMinute)));
  EXPECT_EQ(Row("claude:s1").SleptAt, T(kMinute));
  ASSERT_OK(svc().MarkSlept(Context(), "claude:s1", Time()));  // cleared
  EXPECT_TRUE(Row("claude:s1").SleptAt.IsZero());
  EXPECT_EQ(Emitted("claude:s1"), 3u);
  EXPECT_TRUE(Row("claude:s1").KeepAwake);  // the flag stays

  // An unknown session: the store's not-found error, wrapped; nothing emitted.
  Error err = svc().SetKeepAwake(Context(), "claude:gone", true);
  EXPECT_TRUE(Is(err, store::ErrNotFound)) << err.message();
  EXPECT_TRUE(err.message().starts_with("sessions: keep awake claude:gone: ")) << err.message();
  err = svc().MarkSlept(Context(), "claude:gone", T());
  EXPECT_TRUE(err.message().starts_with("sessions: slept claude:gone: ")) << err.message();
  EXPECT_EQ(Emitted("claude:gone"), 0u);
}

TEST_F(SleepTest, LeftAsleepAtRestoreOrRecover) {
  struct Case {
    std::string name;
    bool emit;
  };
  for (const Case& c : std::vector<Case>{{"recover", false}, {"restore", true}}) {
    Make();
    em_->clear();
    Put(store::SessionRecord{.ID = "claude:s1", .Agent = "claude", .NativeID = "s1", .Status = "working",
                             .ExitCode = 3, .LastActivityAt = T(), .LastEventAt = T()});
    const Time at = T(kHour);
    ASSERT_OK(c.emit ? svc().SleepAtRestore(Context(), "claude:s1", at)
                     : svc().SleepAtRecover(Context(), "claude:s1", at));
    store::Session s = Row("claude:s1");
    EXPECT_EQ(s.Status, "closed") << c.name;
    EXPECT_EQ(s.ExitCode, 0) << c.name;
    EXPECT_TRUE(s.ClosedByUser) << c.name;
    EXPECT_EQ(s.EndedAt, at) << c.name;
    EXPECT_EQ(s.LastActivityAt, T()) << c.name;  // kept: it had one
    EXPECT_EQ(s.StatusSource, "process") << c.name;
    EXPECT_EQ(s.SleptAt, at) << c.name;
    EXPECT_EQ(Emitted("claude:s1"), c.emit ? 1u : 0u) << c.name;
    if (c.emit) {
      EXPECT_EQ(em_->views("claude:s1").back().status, "closed");
    }
  }

  // A row closed already keeps its status fields and only gets the mark.
  Put(store::SessionRecord{.ID = "claude:c1", .Agent = "claude", .NativeID = "c1", .Status = "closed",
                           .ExitCode = 2, .EndedAt = T(kMinute)});
  ASSERT_OK(svc().SleepAtRecover(Context(), "claude:c1", T(kHour)));
  store::Session c = Row("claude:c1");
  EXPECT_EQ(c.ExitCode, 2);
  EXPECT_FALSE(c.ClosedByUser);
  EXPECT_EQ(c.EndedAt, T(kMinute));
  EXPECT_EQ(c.SleptAt, T(kHour));

  Error err = svc().SleepAtRestore(Context(), "claude:gone", T());
  EXPECT_TRUE(Is(err, store::ErrNotFound)) << err.message();
  EXPECT_TRUE(err.message().starts_with("sessions: sleep claude:gone: ")) << err.message();
}

}  // namespace
}  // namespace keplo::sessions
