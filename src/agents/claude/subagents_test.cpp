#include "agents/claude/subagents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/claude/adapter.h"
#include "agents/claude/files_testing.h"
#include "agents/claude/workflows.h"
#include "base/clock.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using testing::setMTime;
using testing::writeFile;

const Time kSubBase = Time::Date(2026, 3, 1, 12, 0, 0);

// A data root with one session transcript.
class SubagentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    root_ = tmp_.path();
    project_ = path::Join(root_, "projects", "-work");
    transcript_ = path::Join(project_, "s1.jsonl");
    subs_ = path::Join(project_, "s1", "subagents");
    writeFile(transcript_, "");
    clock_ = std::make_shared<FakeClock>(kSubBase);
    setSubagentPassClock(clock_);
    ReleaseDirListings();
  }
  void TearDown() override { setSubagentPassClock(nullptr); }

  // A subagent transcript with its metadata, last written at `mod`.
  void agent(std::string_view id, std::string_view lines, std::string_view meta, Time mod) {
    const std::string p = path::Join(subs_, "agent-" + std::string(id) + ".jsonl");
    writeFile(p, lines);
    if (!meta.empty()) writeFile(path::Join(subs_, "agent-" + std::string(id) + ".meta.json"), meta);
    setMTime(p, mod);
    bumpFolder();
  }
  // Folder stamps rest on the modification time: move it on every change.
  void bumpFolder() { setMTime(subs_, kSubBase.Add(kSecond * ++bumps_)); }

  KnownSession session(int64_t started_ms = 0) {
    KnownSession s;
    s.NativeID = "s1";
    s.Cwd = "/work";
    s.TranscriptPath = transcript_;
    s.AgentPIDStartedAt = started_ms;
    return s;
  }

  std::vector<Subagent> list(Time cutoff, int limit = 0, int64_t started_ms = 0) {
    Adapter a;
    a.Root = root_;
    return a.Subagents(session(started_ms), cutoff, limit);
  }

  ScopedTempDir tmp_;
  std::string root_, project_, transcript_, subs_;
  std::shared_ptr<FakeClock> clock_;
  int bumps_ = 0;
};

const char* kEndedTurn =
    R"({"type":"user","isSidechain":true,"timestamp":"2026-03-01T11:00:00Z","message":{"content":"go"}})"
    "\n"
    R"({"type":"assistant","isSidechain":true,"timestamp":"2026-03-01T11:00:05Z","message":{"model":"m","stop_reason":"end_turn","content":[{"type":"text","text":"done"}]}})"
    "\n";
const char* kRunning =
    R"({"type":"user","isSidechain":true,"timestamp":"2026-03-01T11:00:00Z","message":{"content":"go"}})"
    "\n";

TEST_F(SubagentsTest, OnlyRegularTranscriptsWithSafeIDs) {
  agent("good", kRunning, "", kSubBase);
  writeFile(path::Join(subs_, "agent-.jsonl"), "");
  writeFile(path::Join(subs_, "agent-a*b.jsonl"), "");
  ASSERT_TRUE(MkdirAll(path::Join(subs_, "agent-dir.jsonl"), 0700).has_value());
  ASSERT_EQ(::symlink(path::Join(subs_, "agent-good.jsonl").c_str(), path::Join(subs_, "agent-link.jsonl").c_str()), 0);
  bumpFolder();
  std::vector<subagentFile> files = subagentFiles(transcript_, 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, "good");
}

TEST_F(SubagentsTest, NewestFirstTiesByID) {
  agent("b", kRunning, "", kSubBase);
  agent("a", kRunning, "", kSubBase);
  agent("c", kRunning, "", kSubBase.Add(-kMinute));
  std::vector<subagentFile> files = subagentFiles(transcript_, 0);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].id, "a");
  EXPECT_EQ(files[1].id, "b");
  EXPECT_EQ(files[2].id, "c");
}

TEST_F(SubagentsTest, RememberedPassServesLimitedListingsForFiveSeconds) {
  agent("old", kRunning, "", kSubBase.Add(-kHour));
  agent("new", kRunning, "", kSubBase.Add(-kMinute));
  ASSERT_EQ(subagentFiles(transcript_, 0).size(), 2u);
  // "old" becomes the newest without the folder changing: a limited listing
  // within 5 s answers from the pass (fresh times, but only the first file).
  setMTime(path::Join(subs_, "agent-old.jsonl"), kSubBase);
  clock_->Advance(3 * kSecond);
  std::vector<subagentFile> files = subagentFiles(transcript_, 1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, "new");
  clock_->Advance(2 * kSecond);
  files = subagentFiles(transcript_, 1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].id, "old");
}

TEST_F(SubagentsTest, ReleaseDropsPassesAndListings) {
  agent("a", kRunning, "", kSubBase);
  subagentFiles(transcript_, 0);
  EXPECT_GE(ReleaseDirListings(), 1);
  EXPECT_EQ(dirListingCount(), 0u);
}

TEST_F(SubagentsTest, States) {
  // Main transcript: the foreground call f1 answered; bg1 started in the
  // background; the turn ended with one background agent pending.
  writeFile(transcript_,
            R"({"type":"assistant","timestamp":"2026-03-01T10:59:00Z","message":{"model":"m","content":[{"type":"tool_use","id":"f1","name":"Task","input":{"description":"fg"}},{"type":"tool_use","id":"bg1","name":"Task","input":{"description":"bg"}}]}})"
            "\n"
            R"({"type":"user","timestamp":"2026-03-01T10:59:01Z","message":{"content":[{"type":"tool_result","tool_use_id":"f1","content":"ok"}]}})"
            "\n"
            R"({"type":"system","subtype":"turn_duration","timestamp":"2026-03-01T11:01:00Z","pendingBackgroundAgentCount":1,"pendingWorkflowCount":0})"
            "\n");
  agent("fg", kRunning, R"({"agentType":"general-purpose","description":"fg task","toolUseId":"f1"})", kSubBase.Add(-kMinute));
  agent("noid", kRunning, R"({"agentType":"x"})", kSubBase.Add(-2 * kMinute));
  agent("bgnew", kRunning, R"({"requestShape":"background","toolUseId":"bgn"})", kSubBase.Add(-3 * kMinute));
  agent("bgold", kRunning, R"({"requestShape":"background","toolUseId":"bgo"})", kSubBase.Add(-4 * kMinute));
  std::vector<Subagent> got = list(kSubBase.Add(-kHour));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].ID, "fg");
  EXPECT_EQ(got[0].Type, "general-purpose");
  EXPECT_EQ(got[0].Description, "fg task");
  EXPECT_TRUE(got[0].Ended);
  EXPECT_FALSE(got[1].Ended);  // no call id: not ended
  EXPECT_TRUE(got[2].Async);
  EXPECT_TRUE(got[2].Pending);
  EXPECT_FALSE(got[3].Pending);
  EXPECT_FALSE(got[3].Ended);
}

TEST_F(SubagentsTest, NoticesAndProcessStart) {
  // A waiting notice for w (applies: dated after its start, its last line
  // within 5 s), and a killed notice for k dated long before its last line.
  writeFile(transcript_,
            R"({"type":"user","timestamp":"2026-03-01T11:00:10Z","message":{"content":"<task-notification><task-id>w</task-id><status>completed</status><summary>Agent w is waiting on its own background work</summary></task-notification>"}})"
            "\n"
            R"({"type":"user","timestamp":"2026-03-01T10:00:00Z","message":{"content":"<task-notification><task-id>k</task-id><status>killed</status></task-notification>"}})"
            "\n");
  agent("w", kEndedTurn, R"({"requestShape":"background"})", kSubBase.Add(-kMinute));
  agent("k", kRunning, R"({"requestShape":"background"})", kSubBase.Add(-2 * kMinute));
  std::vector<Subagent> got = list(kSubBase.Add(-kHour));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "w");
  EXPECT_TRUE(got[0].Pending);
  EXPECT_FALSE(got[0].Ended);
  EXPECT_FALSE(got[1].Stopped);  // the old killed notice does not apply
  EXPECT_FALSE(got[1].Ended);

  // A file last written before the agent process started: ended and stopped.
  got = list(kSubBase.Add(-kHour), 0, kSubBase.Add(-90 * kSecond).UnixMilli());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].Ended);
  EXPECT_TRUE(got[1].Stopped);
}

TEST_F(SubagentsTest, CutOffAfterEveryFileListsNothing) {
  agent("a", kEndedTurn, "", kSubBase.Add(-kHour));
  agent("b", kEndedTurn, "", kSubBase.Add(-2 * kHour));
  EXPECT_TRUE(list(kSubBase).empty());
}

TEST_F(SubagentsTest, ForeignRunAgentsAreGatheredOnce) {
  // The session launched a run whose folder lies under another session, and
  // has a run of its own; its launch record of the own run is listed once.
  const std::string foreign = path::Join(project_, "s0", "subagents", "workflows", "wf_far");
  const std::string own = path::Join(project_, "s1", "subagents", "workflows", "wf_near");
  writeFile(path::Join(foreign, "agent-f1.jsonl"), kRunning);
  writeFile(path::Join(own, "agent-o1.jsonl"), kRunning);
  auto launch = [](std::string_view call, std::string_view run, const std::string& dir) {
    return std::string(R"({"type":"assistant","message":{"model":"m","content":[{"type":"tool_use","id":")") +
           std::string(call) + R"(","name":"Workflow","input":{}}]}})" + "\n" +
           R"({"type":"user","timestamp":"2026-03-01T11:00:00Z","message":{"content":[{"type":"tool_result","tool_use_id":")" +
           std::string(call) + R"(","content":"started"}]},"toolUseResult":{"status":"async_launched","runId":")" +
           std::string(run) + R"(","taskId":"t)" + std::string(call) + R"(","transcriptDir":")" + dir + "\"}}\n";
  };
  writeFile(transcript_, launch("c1", "wf_far", foreign) + launch("c2", "wf_near", own));
  agent("sub", kRunning, "", kSubBase);
  std::vector<subagentFile> all = agentTranscripts(root_, transcript_, 0);
  std::vector<std::string> ids;
  for (const subagentFile& f : all) ids.push_back(f.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"f1", "o1", "sub"}));
}

TEST_F(SubagentsTest, MetadataCachedByVersion) {
  const std::string meta = path::Join(subs_, "agent-m.meta.json");
  writeFile(meta, R"({"agentType":"one","finished":true})");
  EXPECT_EQ(subagentMetaOf(meta).AgentType, "one");
  EXPECT_TRUE(subagentMetaOf(meta).Finished);
  writeFile(meta, R"({"agentType":"twoo"})");
  EXPECT_EQ(subagentMetaOf(meta).AgentType, "twoo");
  writeFile(meta, R"({"agentType":)");
  EXPECT_EQ(subagentMetaOf(meta), subagentMeta{});
  writeFile(meta, std::string(R"({"agentType":"big","pad":")") + std::string(70000, 'x') + "\"}");
  EXPECT_EQ(subagentMetaOf(meta), subagentMeta{});
}

TEST_F(SubagentsTest, TurnCutOff) {
  Adapter a;
  a.Root = root_;
  // A transcript whose last line is a prompt: mid turn.
  writeFile(transcript_, R"({"type":"user","timestamp":"2026-03-01T11:00:00Z","message":{"content":"go on"}})" "\n");
  EXPECT_TRUE(a.TurnCutOff(session()));
  // An ended turn with a pending background subagent.
  writeFile(transcript_,
            R"({"type":"user","timestamp":"2026-03-01T11:00:00Z","message":{"content":"go on"}})"
            "\n"
            R"({"type":"assistant","timestamp":"2026-03-01T11:00:01Z","message":{"model":"m","stop_reason":"end_turn","content":[{"type":"text","text":"ok"}]}})"
            "\n"
            R"({"type":"system","subtype":"turn_duration","timestamp":"2026-03-01T11:00:02Z","pendingBackgroundAgentCount":1})"
            "\n");
  agent("bg", kRunning, R"({"requestShape":"background"})", kSubBase.Add(-kMinute));
  EXPECT_TRUE(a.TurnCutOff(session()));
  // No transcript, nothing pending.
  KnownSession missing = session();
  missing.NativeID = "gone";
  missing.TranscriptPath = path::Join(project_, "gone.jsonl");
  EXPECT_FALSE(a.TurnCutOff(missing));
}

}  // namespace
}  // namespace keplo::agents::claude
