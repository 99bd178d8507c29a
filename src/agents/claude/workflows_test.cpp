#include "agents/claude/workflows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude/adapter.h"
#include "agents/claude/files_testing.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using testing::setMTime;
using testing::writeFile;

const Time kBase = Time::Date(2026, 3, 1, 12, 0, 0);

std::string started(std::string_view key, std::string_view phase = "") {
  return std::string(R"({"type":"started","key":")") + std::string(key) + R"(","agentId":")" + std::string(key) +
         R"(","label":"L )" + std::string(key) + R"(","phase":")" + std::string(phase) + "\"}\n";
}
std::string result(std::string_view key) {
  return std::string(R"({"type":"result","key":")") + std::string(key) + "\"}\n";
}

class WorkflowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    root_ = tmp_.path();
    project_ = path::Join(root_, "projects", "-work");
    transcript_ = path::Join(project_, "s1.jsonl");
    sess_ = path::Join(project_, "s1");
    writeFile(transcript_, "");
    ReleaseDirListings();
  }
  std::string runFolder(std::string_view id) { return path::Join(sess_, "subagents", "workflows", std::string(id)); }
  void run(std::string_view id, const std::string& journal, Time mod) {
    const std::string dir = runFolder(id);
    writeFile(path::Join(dir, "journal.jsonl"), journal);
    setMTime(path::Join(dir, "journal.jsonl"), mod);
    setMTime(dir, mod);
    bump();
  }
  void state(std::string_view id, std::string_view json, Time mod) {
    const std::string p = path::Join(sess_, "workflows", std::string(id) + ".json");
    writeFile(p, json);
    setMTime(p, mod);
  }
  void bump() { setMTime(path::Join(sess_, "subagents", "workflows"), kBase.Add(kSecond * ++bumps_)); }
  std::vector<Workflow> list(Time since = Time(), int limit = 0) { return workflowsOf(root_, transcript_, since, limit); }

  ScopedTempDir tmp_;
  std::string root_, project_, transcript_, sess_;
  int bumps_ = 0;
};

TEST_F(WorkflowsTest, StatesFromStateFilesAndNotices) {
  run("wf_killed", started("a"), kBase);
  state("wf_killed", R"({"status":"killed","workflowName":"nightly"})", kBase);
  run("wf_running", started("a"), kBase.Add(-kMinute));
  state("wf_running", R"({"status":"running"})", kBase.Add(-kMinute));
  // A state file 3 s older than the journal: its status is not trusted, its
  // name is.
  run("wf_stale", started("a"), kBase.Add(-2 * kMinute));
  state("wf_stale", R"({"status":"completed","workflowName":"stale one"})", kBase.Add(-2 * kMinute - 3 * kSecond));
  std::vector<Workflow> got = list();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].RunID, "wf_killed");
  EXPECT_EQ(got[0].State, "stopped");
  EXPECT_EQ(got[0].Name, "nightly");
  EXPECT_EQ(got[1].State, "");
  EXPECT_EQ(got[2].State, "");
  EXPECT_EQ(got[2].Name, "stale one");
}

TEST_F(WorkflowsTest, TwelveRunsTiesByID) {
  for (int i = 0; i < 13; ++i) {
    run("wf_r" + std::to_string(100 + i), started("a"), i < 2 ? kBase : kBase.Add(-kMinute * i));
  }
  std::vector<runDir> runs = runDirs(root_, transcript_, LaunchMap{});
  ASSERT_EQ(runs.size(), 12u);
  EXPECT_EQ(runs[0].id, "wf_r100");
  EXPECT_EQ(runs[1].id, "wf_r101");
  EXPECT_EQ(runs[11].id, "wf_r111");
}

TEST_F(WorkflowsTest, LaunchFolders) {
  const std::string other = path::Join(project_, "s0", "subagents", "workflows", "wf_x");
  const std::string mismatch = path::Join(project_, "s0", "subagents", "workflows", "wf_other");
  ASSERT_TRUE(MkdirAll(other, 0700).has_value());
  ASSERT_TRUE(MkdirAll(mismatch, 0700).has_value());
  const std::string projects = path::Join(root_, "projects");
  EXPECT_EQ(launchDir(projects, "wf_x", other + "/"), other);
  EXPECT_FALSE(launchDir(projects, "wf_x", mismatch));
  EXPECT_FALSE(launchDir(projects, "wf_x", "/tmp/elsewhere/subagents/workflows/wf_x"));
  EXPECT_FALSE(launchDir(projects, "wf_x", path::Join(project_, "s9", "subagents", "workflows", "wf_x")));
  EXPECT_FALSE(launchDir(projects, "wf_x", "projects/-work/s0/subagents/workflows/wf_x"));
  EXPECT_FALSE(launchDir(projects, "wf_x", path::Join(projects, "..", "projects", "-work", "s0", "x", "workflows", "wf_x")));
}

TEST_F(WorkflowsTest, AgentsListedAndCounted) {
  std::string j;
  for (int i = 0; i < 70; ++i) j += started("a" + std::to_string(i), i % 2 ? "Build" : "Plan");
  for (int i = 0; i < 60; ++i) j += result("a" + std::to_string(i));
  run("wf_big", j, kBase);
  state("wf_big", R"({"phases":[{"title":"Plan"},{"title":"Plan"},{"title":""},{"title":"Build"}]})", kBase);
  std::vector<Workflow> got = list();
  ASSERT_EQ(got.size(), 1u);
  const Workflow& w = got[0];
  EXPECT_EQ(w.AgentsOpen, 10);
  EXPECT_EQ(w.AgentsDone, 60);
  ASSERT_EQ(w.Agents.size(), 64u);
  EXPECT_EQ(w.Agents[0].ID, "a6");  // a0..a5 are the oldest done ones
  EXPECT_EQ(w.Agents[63].ID, "a69");
  ASSERT_EQ(w.Phases.size(), 4u);
  EXPECT_EQ(w.Phases[0].AgentsDone, 30);
  EXPECT_EQ(w.Phases[1].AgentsDone + w.Phases[1].AgentsOpen, 0);
  EXPECT_EQ(w.Phases[2].AgentsOpen, 0);
  EXPECT_EQ(w.Phases[3].AgentsOpen, 5);
  EXPECT_EQ(w.Phase, "Build");
  EXPECT_EQ(w.PhaseIndex, 4);
  EXPECT_EQ(w.PhaseCount, 4);
}

TEST_F(WorkflowsTest, StartFromAgentsAndPending) {
  run("wf_new", started("a"), kBase);
  run("wf_old", started("a"), kBase.Add(-kHour));
  writeFile(path::Join(runFolder("wf_new"), "agent-a.jsonl"),
            R"({"type":"user","isSidechain":true,"timestamp":"2026-03-01T11:59:00Z","message":{"content":"go"}})" "\n");
  setMTime(path::Join(runFolder("wf_new"), "agent-a.jsonl"), kBase);
  writeFile(transcript_,
            R"({"type":"system","subtype":"turn_duration","timestamp":"2026-03-01T11:00:02Z","pendingWorkflowCount":1})" "\n");
  std::vector<Workflow> got = list(kBase.Add(-kMinute));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].RunID, "wf_new");
  EXPECT_TRUE(got[0].Pending);
  EXPECT_EQ(got[0].StartedAt, Time::Date(2026, 3, 1, 11, 59, 0));
  Adapter a;
  a.Root = root_;
  KnownSession s;
  s.NativeID = "s1";
  s.TranscriptPath = transcript_;
  EXPECT_TRUE(a.TurnCutOff(s));
}

TEST_F(WorkflowsTest, ActivityFilesAndAgentFiles) {
  std::string j;
  for (int i = 0; i < 9; ++i) j += started("a" + std::to_string(i));
  run("wf_live", j, kBase);
  run("wf_done", started("z"), kBase.Add(-kMinute));
  state("wf_done", R"({"status":"completed"})", kBase);
  std::vector<std::string> files = workflowActivityFiles(root_, transcript_);
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0], path::Join(runFolder("wf_live"), "journal.jsonl"));
  EXPECT_EQ(files[7], path::Join(runFolder("wf_live"), "agent-a6.jsonl"));

  writeFile(path::Join(runFolder("wf_live"), "agent-a1.jsonl"), "");
  bump();
  setMTime(runFolder("wf_live"), kBase.Add(kHour));
  EXPECT_EQ(workflowAgentFile(transcript_, "a1"), path::Join(runFolder("wf_live"), "agent-a1.jsonl"));
  EXPECT_EQ(workflowAgentFile(transcript_, "a2"), "");
  EXPECT_EQ(workflowAgentFile(transcript_, "../a1"), "");
  EXPECT_EQ(workflowAgentFiles(transcript_).size(), 1u);
}

}  // namespace
}  // namespace keplo::agents::claude
