#include "agents/claude/plans.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "fakes/transcript_writer.h"

namespace keplo::agents::claude {
namespace {

using fakes::Quoted;
using fakes::ToolResultOpts;
using fakes::TranscriptWriter;

void setMtime(const std::string& p, int64_t sec) {
  const timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A data root with a project folder, its plans folder, and a working folder.
class PlansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("root");
    cwd_ = dir_.Join("r");
    ASSERT_OK(MkdirAll(root_ + "/projects/-r", 0755));
    ASSERT_OK(MkdirAll(root_ + "/plans", 0755));
    ASSERT_OK(MkdirAll(cwd_ + "/plans", 0755));
    transcript_ = root_ + "/projects/-r/s1.jsonl";
    session_.Cwd = cwd_;
    session_.TranscriptPath = transcript_;
  }

  void write(const TranscriptWriter& w) { ASSERT_OK(w.WriteTo(transcript_)); }
  void file(const std::string& p, std::string_view text, int64_t mtime) {
    ASSERT_OK(WriteFileAtomic(p, text, 0644));
    setMtime(p, mtime);
  }
  std::vector<PlanEntry> plans() { return cache_.Plans(transcript_, session_, root_); }

  ScopedTempDir dir_;
  std::string root_, cwd_, transcript_;
  KnownSession session_;
  PlanScanCache cache_;
};

std::string planFileInput(std::string_view plan, std::string_view file = "") {
  std::string s = R"({"plan":)" + Quoted(plan);
  if (!file.empty()) s += R"(,"planFilePath":)" + Quoted(file);
  return s + "}";
}

TEST_F(PlansTest, TranscriptAndFileRows) {
  const std::string planFile = root_ + "/plans/fix.md";
  file(planFile, "# Fix the cache\n\nsteps", 1748780000);  // later than the call
  TranscriptWriter w;
  w.At("2025-06-01T10:00:00Z").ToolUse("p1", "ExitPlanMode", planFileInput("# Fix the cache", planFile));
  w.ToolResult("p1", "User has approved your plan.");
  write(w);
  const std::vector<PlanEntry> rows = plans();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Source, "file");
  EXPECT_EQ(rows[0].ID, planFileID(planFile));
  EXPECT_EQ(rows[0].ID.size(), 5u + 16u);
  EXPECT_EQ(rows[0].At, Time::FromUnix(1748780000));
  EXPECT_EQ(rows[0].Status, kPlanApproved);
  EXPECT_EQ(rows[0].Title, "Fix the cache");
  EXPECT_EQ(rows[0].Path, planFile);
  EXPECT_EQ(rows[1].Source, "transcript");
  EXPECT_EQ(rows[1].ID, "p1");
  EXPECT_EQ(rows[1].Status, kPlanApproved);

  EXPECT_EQ(cache_.PlanFile(transcript_, session_, root_, "p1"), planFile);
  std::optional<agents::Plan> byFile = cache_.PlanByID(transcript_, session_, root_, rows[0].ID);
  ASSERT_TRUE(byFile);
  EXPECT_EQ(byFile->Text, "# Fix the cache\n\nsteps");
  std::optional<agents::Plan> byCall = cache_.PlanByID(transcript_, session_, root_, "p1");
  ASSERT_TRUE(byCall);
  EXPECT_EQ(byCall->Text, "# Fix the cache");
  EXPECT_TRUE(cache_.hasPlans(transcript_, session_, root_));
}

TEST_F(PlansTest, GrowsFromItsOffset) {
  TranscriptWriter w;
  w.ToolUse("p1", "ExitPlanMode", planFileInput("# One"));
  write(w);
  ASSERT_EQ(plans().size(), 1u);
  const int64_t off = cache_.scanPlans(transcript_)->offset;
  const std::string next = w.ToolUse("p2", "ExitPlanMode", planFileInput("# Two"));
  ASSERT_OK(WriteFileAtomic(transcript_, w.Text().substr(0, w.Text().size() - 1), 0644));  // no final LF
  EXPECT_EQ(plans().size(), 1u);
  EXPECT_EQ(cache_.scanPlans(transcript_)->offset, off);
  write(w);
  const std::vector<PlanEntry> rows = plans();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "p2");
}

TEST_F(PlansTest, RescansReplacedFiles) {
  TranscriptWriter w;
  w.ToolUse("p1", "ExitPlanMode", planFileInput("# One"));
  write(w);
  ASSERT_EQ(plans().size(), 1u);
  // A larger, different transcript in its place is scanned from its start.
  TranscriptWriter other("other-session");
  other.ToolUse("q1", "ExitPlanMode", planFileInput("# Other"));
  other.AssistantText("a longer tail than the first transcript had");
  ASSERT_OK(other.WriteTo(transcript_));
  std::vector<PlanEntry> rows = plans();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "q1");
  // Same size, new time: scanned again.
  std::string text = other.Text();
  text.replace(text.find("q1"), 2, "q2");
  ASSERT_OK(WriteFileAtomic(transcript_, text, 0644));
  setMtime(transcript_, 1600000000);
  rows = plans();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "q2");
  // Gone: an empty list, and the entry is freed.
  ASSERT_OK(RemoveAll(transcript_));
  EXPECT_TRUE(plans().empty());
  EXPECT_FALSE(cache_.has(transcript_));
}

TEST_F(PlansTest, OnlyTheNewestFiftyKeepTheirText) {
  TranscriptWriter w;
  for (int i = 0; i < 51; ++i) w.ToolUse("p" + std::to_string(i), "ExitPlanMode", planFileInput("# Plan " + std::to_string(i)));
  w.ToolResult("p0", "User has approved your plan");
  write(w);
  std::optional<PlanScan> sc = cache_.scanPlans(transcript_);
  ASSERT_TRUE(sc);
  ASSERT_EQ(sc->calls.size(), 51u);
  EXPECT_EQ(sc->calls[0].text, "");
  EXPECT_EQ(sc->calls[0].title, "Plan 0");
  EXPECT_EQ(sc->calls[0].status, kPlanApproved);
  EXPECT_EQ(sc->calls[1].text, "# Plan 1");
  // The list keeps 50 rows: the oldest call is not found by id.
  EXPECT_EQ(plans().size(), 50u);
  EXPECT_FALSE(cache_.PlanByID(transcript_, session_, root_, "p0"));
  EXPECT_TRUE(cache_.PlanByID(transcript_, session_, root_, "p1"));
}

TEST_F(PlansTest, InheritedPlanFiles) {
  const std::string p = cwd_ + "/plans/p.md";
  TranscriptWriter w;
  w.At("2025-06-01T10:00:00Z").ToolUse("w1", "Write", R"({"file_path":)" + Quoted(p) + R"(,"content":"# P"})");
  w.At("2025-06-01T10:00:05Z").ToolUse("p1", "ExitPlanMode", "{}");
  w.ToolResult("p1", "rejected");
  write(w);
  // The file exists and is not older than the previous approval (none): one file row with the call's status.
  file(p, "# Written plan", 1748772100);
  std::vector<PlanEntry> rows = plans();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Source, "file");
  EXPECT_EQ(rows[0].Status, kPlanRejected);
  EXPECT_EQ(cache_.PlanFile(transcript_, session_, root_, "p1"), p);

  // An approval later, another write of the file, then a new inherited call:
  // the file, older than that approval, does not stand for the new call.
  w.At("2025-06-01T10:01:00Z").ToolUse("p2", "ExitPlanMode", planFileInput("# Real"));
  w.ToolResult("p2", "User has approved your plan");
  w.ToolUse("w2", "Write", R"({"file_path":)" + Quoted(p) + "}");
  w.At("2025-06-01T10:02:00Z").ToolUse("p3", "ExitPlanMode", "{}");
  write(w);
  setMtime(p, 1748772030);
  rows = plans();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, "p3");
  EXPECT_EQ(rows[0].Source, "transcript");
  EXPECT_EQ(rows[0].Title, "");
  EXPECT_EQ(rows[1].ID, "p2");
  EXPECT_EQ(rows[2].Source, "file");
  EXPECT_EQ(rows[2].Status, kPlanRejected);  // from the first call, which still fits
}

TEST_F(PlansTest, LateApprovalMessage) {
  const std::string p = cwd_ + "/plans/p.md";
  TranscriptWriter w;
  w.ToolUse("w1", "Write", R"({"file_path":)" + Quoted(p) + "}");
  w.At("2025-06-01T10:00:05Z").ToolUse("p1", "ExitPlanMode", planFileInput("# P"));
  w.ToolResult("p1", "The user doesn't want to proceed");
  write(w);
  std::optional<PlanScan> sc = cache_.scanPlans(transcript_);
  EXPECT_EQ(sc->rejectedAt, Time::FromUnix(1748772005));
  EXPECT_EQ(sc->written, p);
  w.Prompt("The plan at " + p + " is approved. Implement it now.");
  write(w);
  sc = cache_.scanPlans(transcript_);
  EXPECT_EQ(sc->lastCallAt, Time::FromUnix(1748772005));
  EXPECT_TRUE(sc->rejectedAt.IsZero());
  EXPECT_EQ(sc->written, "");
  EXPECT_EQ(sc->calls[0].status, kPlanRejected);
}

TEST_F(PlansTest, AnswersAndWrites) {
  TranscriptWriter w;
  w.ToolUse("p1", "ExitPlanMode", planFileInput("# P"));
  w.ToolResult("zz", "User has approved your plan");  // names no open call
  write(w);
  EXPECT_EQ(cache_.scanPlans(transcript_)->calls[0].status, kPlanPending);
  w.ToolResult("p1", "hmm");
  w.ToolUse("w1", "Write", R"({"file_path":"/r/plans/notes.txt"})");
  w.ToolUse("w2", "Edit", R"({"file_path":"/r/docs/p.md"})");
  write(w);
  std::optional<PlanScan> sc = cache_.scanPlans(transcript_);
  EXPECT_EQ(sc->calls[0].status, kPlanUnknown);
  EXPECT_TRUE(sc->open.empty());
  EXPECT_EQ(sc->written, "");
  w.ToolUse("w3", "MultiEdit", R"({"file_path":"/r/plans/./X.MD"})");
  write(w);
  EXPECT_EQ(cache_.scanPlans(transcript_)->written, "/r/plans/X.MD");
}

TEST_F(PlansTest, PlanFileChecks) {
  EXPECT_TRUE(planDirFile("/r/plans/p.md"));
  EXPECT_TRUE(planDirFile("/r/plans/P.MD"));
  EXPECT_FALSE(planDirFile("/r/plans/notes.txt"));
  EXPECT_FALSE(planDirFile("/r/docs/p.md"));
  EXPECT_FALSE(planDirFile("plans/p.md"));
  EXPECT_EQ(transcriptPlans("/a/root/projects/-r/s.jsonl"), "/a/root/plans");
  EXPECT_EQ(transcriptPlans("/a/root/other/-r/s.jsonl"), "");
  EXPECT_EQ(transcriptPlans("root/projects/-r/s.jsonl"), "");

  file(root_ + "/plans/..old.md", "x", 1);
  file(root_ + "/plans/ok.MD", "x", 1);
  file(root_ + "/plans/notes.txt", "x", 1);
  file(dir_.Join("outside.md"), "x", 1);
  ASSERT_OK(MkdirAll(root_ + "/plans/dir.md", 0755));
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {root_ + "/plans/ok.MD", true},
      {root_ + "/plans/../plans/ok.MD", true},
      {root_ + "/plans/..old.md", false},
      {root_ + "/plans", false},
      {root_ + "/plans/notes.txt", false},
      {dir_.Join("outside.md"), false},
      {"plans/ok.MD", false},
      {root_ + "/plans/missing.md", false},
      {root_ + "/plans/dir.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(planFileOK(c.path, session_, root_).has_value(), c.ok) << c.path;
  // The working folder and the folder beside "projects" count too.
  ASSERT_OK(MkdirAll(cwd_ + "/deep", 0755));
  file(cwd_ + "/deep/x.md", "x", 1);
  EXPECT_TRUE(planFileOK(cwd_ + "/deep/x.md", session_, ""));
}

TEST_F(PlansTest, OrderAndCap) {
  TranscriptWriter w;
  const std::string f = root_ + "/plans/same.md";
  file(f, "", 1748772000);
  w.At("2025-06-01T10:00:00Z").ToolUse("t0", "ExitPlanMode", planFileInput("# T", f));
  for (int i = 1; i < 60; ++i) {
    w.At("2025-06-01T09:" + std::string(i < 10 ? "0" : "") + std::to_string(i % 60) + ":00Z")
        .ToolUse("t" + std::to_string(i), "ExitPlanMode", planFileInput("# T"));
  }
  write(w);
  const std::vector<PlanEntry> rows = plans();
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0].ID, "t0");  // equal times: the transcript row first
  EXPECT_EQ(rows[1].Source, "file");
  EXPECT_EQ(rows[1].Title, "same");  // an empty file: its name
  EXPECT_EQ(rows[2].ID, "t59");
}

TEST_F(PlansTest, EntryAndCostLimits) {
  TranscriptWriter small;
  small.ToolUse("p1", "ExitPlanMode", planFileInput("# S"));
  for (size_t i = 0; i <= PlanScanCache::kMaxEntries; ++i) {
    const std::string p = dir_.Join("t" + std::to_string(i) + ".jsonl");
    ASSERT_OK(small.WriteTo(p));
    ASSERT_TRUE(cache_.updatePlans(p));
  }
  EXPECT_EQ(cache_.entries(), PlanScanCache::kMaxEntries);
  EXPECT_FALSE(cache_.has(dir_.Join("t0.jsonl")));
  EXPECT_EQ(cache_.ReleasePlanScans(), static_cast<int>(PlanScanCache::kMaxEntries));
  EXPECT_EQ(cache_.ReleasePlanScans(), 0);

  // Three scans of about 6 MiB each: the third evicts the first, never itself.
  TranscriptWriter big;
  for (int i = 0; i < 30; ++i) big.ToolUse("b" + std::to_string(i), "ExitPlanMode", planFileInput(std::string(204800, 'x')));
  for (int i = 0; i < 3; ++i) {
    const std::string p = dir_.Join("big" + std::to_string(i) + ".jsonl");
    ASSERT_OK(big.WriteTo(p));
    ASSERT_TRUE(cache_.updatePlans(p));
  }
  EXPECT_LE(cache_.totalCost(), PlanScanCache::kMaxCost);
  EXPECT_FALSE(cache_.has(dir_.Join("big0.jsonl")));
  EXPECT_TRUE(cache_.has(dir_.Join("big2.jsonl")));
}

TEST_F(PlansTest, ConcurrentRequestsAndReleases) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    TranscriptWriter w;
    w.ToolUse("p" + std::to_string(i), "ExitPlanMode", planFileInput("# P"));
    paths.push_back(dir_.Join("c" + std::to_string(i) + ".jsonl"));
    ASSERT_OK(w.WriteTo(paths.back()));
  }
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0 && i % 10 == 0) cache_.ReleasePlanScans();
        found += static_cast<int>(cache_.Plans(paths[static_cast<size_t>(i % 3)], session_, root_).size());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(found.load(), 800);
  EXPECT_LE(cache_.entries(), 3u);
}

TEST(EachToolUseID, Finds) {
  std::vector<std::string> seen;
  auto collect = [&](std::string_view id) {
    seen.emplace_back(id);
    return id == "b";
  };
  EXPECT_TRUE(eachToolUseID(R"({"tool_use_id" : "a","x":{"tool_use_id":
"b"},"tool_use_id":"c"})", collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  seen.clear();
  EXPECT_FALSE(eachToolUseID(R"("tool_use_id" 1 "tool_use_id":2 "tool_use_id":"open)", collect));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace keplo::agents::claude
