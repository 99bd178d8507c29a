#include "agents/claude/tasks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agents/claude/adapter.h"
#include "agents/claude/files_testing.h"
#include "agents/snapshot.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

Error CopyFileForTest(const std::string& from, const std::string& to) {
  Result<std::string> data = ReadFile(from);
  if (!data) return data.error();
  return WriteFileAtomic(to, *data, 0600);
}

using testing::appendFile;
using testing::writeFile;

std::string bashCallLine(std::string_view id, std::string_view command, std::string_view description = "build") {
  return std::string(R"({"type":"assistant","timestamp":"2026-03-01T10:00:00Z","message":{"model":"m","content":[{"type":"tool_use","id":")") +
         std::string(id) + R"(","name":"Bash","input":{"command":")" + std::string(command) +
         R"(","description":")" + std::string(description) + R"(","run_in_background":true}}]}})";
}

std::string backgroundResult(std::string_view call, std::string_view task, std::string_view at = "2026-03-01T10:00:01Z") {
  return std::string(R"({"type":"user","timestamp":")") + std::string(at) +
         R"(","message":{"content":[{"type":"tool_result","tool_use_id":")" + std::string(call) +
         R"(","content":"Command running in background with ID: )" + std::string(task) +
         R"(. Output is being written to: /tmp/x/)" + std::string(task) + R"(.output"}]},"toolUseResult":{"backgroundTaskId":")" +
         std::string(task) + R"("}})";
}

std::string notification(std::string_view task, std::string_view status, std::string_view at,
                         std::string_view summary = "") {
  return std::string(R"({"type":"user","timestamp":")") + std::string(at) +
         R"(","message":{"content":"<task-notification><task-id>)" + std::string(task) + "</task-id><status>" +
         std::string(status) + "</status><summary>" + std::string(summary) + R"(</summary></task-notification>"}})";
}

TEST(Ledger, BackgroundShells) {
  ledger g;
  g.apply(bashCallLine("c1", "psql postgres://admin:hunter2@db/x"));
  g.apply(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":"done"}]},"toolUseResult":{"stdout":"x"}})");
  EXPECT_TRUE(g.shells.empty());
  g.apply(backgroundResult("c1", "bash_1"));
  g.apply(backgroundResult("c1", "bash_1"));
  ASSERT_EQ(g.shells.size(), 1u);
  EXPECT_EQ(g.shells[0].kind, "shell");
  EXPECT_EQ(g.shells[0].output, "/tmp/x/bash_1.output");
  EXPECT_EQ(g.shells[0].description, "build");
  EXPECT_EQ(g.shells[0].command.find("hunter2"), std::string::npos) << g.shells[0].command;

  g.apply(notification("bash_1", "completed", "2026-03-01T10:05:00Z", "Task is waiting on its own background work"));
  EXPECT_TRUE(g.shells[0].status.empty());
  g.apply(notification("bash_1", "completed", "2026-03-01T10:06:00Z"));
  EXPECT_EQ(g.shells[0].status, "completed");
}

TEST(Ledger, NoticeBeforeTheStart) {
  ledger g;
  g.apply(notification("t1", "failed", "2026-03-01T10:00:05Z"));
  g.apply(notification("t2", "failed", "2026-03-01T09:00:00Z"));
  g.apply(bashCallLine("c1", "a"));
  g.apply(backgroundResult("c1", "t1"));
  g.apply(bashCallLine("c2", "b"));
  g.apply(backgroundResult("c2", "t2"));
  ASSERT_EQ(g.shells.size(), 2u);
  EXPECT_EQ(g.shells[0].status, "failed");  // not older than the start: applied
  EXPECT_TRUE(g.shells[1].status.empty());  // older: ignored
}

TEST(Ledger, StopsAndStatusAttachments) {
  ledger g;
  g.apply(bashCallLine("c1", "a"));
  g.apply(backgroundResult("c1", "t1"));
  g.apply(R"({"type":"assistant","message":{"model":"m","content":[{"type":"tool_use","id":"s1","name":"TaskStop","input":{"task_id":"t1"}}]}})");
  g.apply(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"s1","content":"no","is_error":true}]}})");
  EXPECT_TRUE(g.stops.empty());
  EXPECT_TRUE(g.shells[0].status.empty());
  g.apply(R"({"type":"attachment","timestamp":"2026-03-01T10:09:00Z","attachment":{"type":"task_status","taskId":"t1","status":"running"}})");
  EXPECT_TRUE(g.shells[0].status.empty());
  g.apply(R"({"type":"attachment","timestamp":"2026-03-01T10:09:00Z","attachment":{"type":"task_status","taskId":"t1","status":"killed"}})");
  EXPECT_EQ(g.shells[0].status, "killed");
  // A sidechain line never changes the ledger.
  const uint64_t gen = g.gen;
  g.apply(R"({"type":"user","isSidechain":true,"message":{"content":"<task-notification><task-id>t9</task-id><status>failed</status></task-notification>"}})");
  EXPECT_EQ(g.gen, gen);
}

TEST(Ledger, ShellLimitDropsAnEndedOneFirst) {
  ledger g;
  for (int i = 0; i < 64; ++i) {
    g.apply(bashCallLine("c" + std::to_string(i), "x"));
    g.apply(backgroundResult("c" + std::to_string(i), "t" + std::to_string(i)));
  }
  g.apply(bashCallLine("c64", "x"));
  g.apply(backgroundResult("c64", "t64"));
  ASSERT_EQ(g.shells.size(), 64u);
  EXPECT_EQ(g.shells[0].id, "t1");  // all running: the oldest went
  g.apply(notification("t10", "completed", "2026-03-01T11:00:00Z"));
  g.apply(bashCallLine("c65", "x"));
  g.apply(backgroundResult("c65", "t65"));
  EXPECT_TRUE(std::none_of(g.shells.begin(), g.shells.end(), [](const shellTask& s) { return s.id == "t10"; }));
  EXPECT_EQ(g.shells[0].id, "t1");
}

TEST(Ledger, MCPTasksAndNames) {
  EXPECT_EQ(mcpToolName("mcp__github__create_issue"), "github/create_issue");
  EXPECT_EQ(mcpToolName("mcp__github"), "github");
  ledger g;
  g.apply(R"({"type":"assistant","message":{"model":"m","content":[{"type":"tool_use","id":"m1","name":"mcp__db__long_query","input":{}}]}})");
  g.apply(R"({"type":"user","timestamp":"2026-03-01T10:00:00Z","message":{"content":[{"type":"tool_result","tool_use_id":"m1","content":"MCP tool \"long_query\" is taking long and was moved to the background as task mcp_7"}]}})");
  ASSERT_EQ(g.shells.size(), 1u);
  EXPECT_EQ(g.shells[0].kind, "mcp");
  EXPECT_EQ(g.shells[0].id, "mcp_7");
  EXPECT_EQ(g.shells[0].description, "db/long_query");
}

TEST(Ledger, LinesWithoutTriggersAreNotDecoded) {
  ledger g;
  g.apply(R"({"type":"user","message":{"content":"hello"}})");
  g.apply(R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"hi"}]}})");
  EXPECT_EQ(g.decoded, 0u);
  g.apply(bashCallLine("c1", "x"));
  EXPECT_EQ(g.decoded, 1u);
}

class LedgerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    path_ = tmp_.Join("t.jsonl");
  }
  std::vector<BackgroundTask> tasks(int64_t started_ms = 0) { return backgroundTasksOf(path_, started_ms); }
  ScopedTempDir tmp_;
  std::string path_;
};

TEST_F(LedgerCacheTest, IncrementalReadsAndStartingOver) {
  writeFile(path_, bashCallLine("c1", "a") + "\n" + backgroundResult("c1", "t1") + "\n");
  ledgerView v1 = ledgerOf(path_);
  ASSERT_EQ(v1.shells->size(), 1u);
  // Unchanged: the very same view.
  EXPECT_EQ(ledgerOf(path_).shells.get(), v1.shells.get());
  // A line without its line end is folded once complete, exactly once.
  appendFile(path_, bashCallLine("c2", "b") + "\n" + backgroundResult("c2", "t2"));
  EXPECT_EQ(ledgerOf(path_).shells->size(), 1u);
  appendFile(path_, "\n");
  EXPECT_EQ(ledgerOf(path_).shells->size(), 2u);
  appendFile(path_, "\n");
  EXPECT_EQ(ledgerOf(path_).shells->size(), 2u);
  // Rewritten from the start: over again.
  writeFile(path_, bashCallLine("c9", "zz", "other") + "\n" + backgroundResult("c9", "t9") + "\n");
  ledgerView v = ledgerOf(path_);
  ASSERT_EQ(v.shells->size(), 1u);
  EXPECT_EQ((*v.shells)[0].id, "t9");
  // Truncated below the offset: over again.
  writeFile(path_, "{}\n");
  EXPECT_TRUE(ledgerOf(path_).shells->empty());
  EXPECT_TRUE(ledgerOf("").shells->empty());
  EXPECT_TRUE(ledgerOf(tmp_.path()).shells->empty());
  EXPECT_TRUE(ledgerOf(tmp_.Join("missing")).shells->empty());
}

TEST_F(LedgerCacheTest, BackgroundTaskStates) {
  writeFile(path_, bashCallLine("c1", "a") + "\n" + backgroundResult("c1", "t1", "2026-03-01T10:00:00Z") + "\n" +
                       bashCallLine("c2", "b") + "\n" + backgroundResult("c2", "t2", "2026-03-01T10:01:00Z") + "\n" +
                       notification("t2", "cancelled", "2026-03-01T10:02:00Z") + "\n");
  std::vector<BackgroundTask> got = tasks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "t2");  // latest start first
  EXPECT_EQ(got[0].State, "stopped");
  EXPECT_EQ(got[1].State, "");
  const Time start = Time::Date(2026, 3, 1, 10, 0, 30);
  got = tasks(start.UnixMilli());
  EXPECT_EQ(got[1].State, "stopped");
  EXPECT_EQ(got[1].EndedAt, start);
}

TEST_F(LedgerCacheTest, ParallelReadsAndSaves) {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += bashCallLine("c" + std::to_string(i), "x") + "\n" + backgroundResult("c" + std::to_string(i), "t" + std::to_string(i)) + "\n";
  }
  writeFile(path_, text);
  ScopedTempDir snaps;
  ASSERT_OK(snaps);
  SetSnapshotDir(snaps.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(tasks().size(), 20u);
        appendFile(path_, "\n");
        (void)saveLedgerSnapshot();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  SetSnapshotDir("");
}

// The snapshot: the newest 256 ledgers are written; a restored ledger
// continues at its offset while its file still begins the same way and is
// not shorter, and starts over otherwise.
TEST(LedgerSnapshot, SavesTheNewestAndRestores) {
  ScopedTempDir tmp, a, b;
  ASSERT_OK(tmp);
  ASSERT_OK(a);
  ASSERT_OK(b);
  SetSnapshotDir(a.path());
  ledgers().clear();
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(tmp.Join("t" + std::to_string(i) + ".jsonl"));
    writeFile(paths.back(), bashCallLine("c", "x") + "\n" + backgroundResult("c", "t") + "\n");
    testing::setMTime(paths.back(), Time::Date(2090, 1, 1).Add(kMinute * i));
    ledgerOf(paths.back());
  }
  Result<bool> wrote = saveLedgerSnapshot();
  ASSERT_TRUE(wrote.has_value());
  EXPECT_TRUE(*wrote);
  Snapshot snap("claude-ledgers", 3);
  std::vector<std::string> saved;
  snap.Read([&](SnapshotDecoder& d) -> Error {
    Result<std::string> first = d.Next();
    if (!first) return first.error();
    EXPECT_EQ(*first, "256");
    for (;;) {
      Result<std::string> rec = d.Next();
      if (!rec) return rec.error();
      saved.push_back(*rec);
    }
  });
  ASSERT_EQ(saved.size(), 256u);
  EXPECT_NE(saved.front().find("t299.jsonl"), std::string::npos);

  // Change three files while "closed": one grows, one is rewritten, one shrinks.
  appendFile(paths[299], bashCallLine("c2", "y") + "\n" + backgroundResult("c2", "t2") + "\n");
  writeFile(paths[298], bashCallLine("z", "other", "zzz") + "\n" + backgroundResult("z", "tz") + "\n" + "\n\n\n");
  writeFile(paths[297], "{}\n");
  ASSERT_FALSE(CopyFileForTest(snap.file(a.path()), snap.file(b.path())));
  ledgerCache restored;
  installLedgerLoader(restored);
  SetSnapshotDir(b.path());
  auto read = [&](const std::string& p) {
    Result<FileInfo> fi = Stat(p);
    EXPECT_TRUE(fi.has_value());
    return restored.read(p, *fi);
  };
  ledgerView grown = read(paths[299]);
  EXPECT_EQ(grown.shells->size(), 2u);
  EXPECT_EQ(restored.entry(paths[299])->g.decoded, 2u);  // only the new lines
  ledgerView rewritten = read(paths[298]);
  ASSERT_EQ(rewritten.shells->size(), 1u);
  EXPECT_EQ((*rewritten.shells)[0].id, "tz");
  EXPECT_TRUE(read(paths[297]).shells->empty());
  SetSnapshotDir("");
}

TEST(LedgerSnapshot, DamagedOrForgedFiles) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  SetSnapshotDir(dir.path());
  Snapshot snap("claude-ledgers", 3);
  snap.Changed();
  Result<bool> wrote = snap.Save([](SnapshotEncoder& enc) -> Error {
    if (Error err = enc.Put("1000"); err) return err;
    for (int i = 0; i < 300; ++i) {
      std::string notices;
      std::string order;
      if (i == 0) {  // more notices than a ledger ever holds
        for (int n = 0; n < 5000; ++n) {
          notices += (n ? "," : "") + std::string("\"n") + std::to_string(n) + R"(":{"Status":"failed","At":"2026-01-01T00:00:00Z"})";
          order += (n ? "," : "") + std::string("\"n") + std::to_string(n) + "\"";
        }
      }
      std::string rec = R"({"Path":"/p/)" + std::to_string(i) + R"(.jsonl","Off":10,"Prefix":"","Notices":{)" + notices +
                        R"(},"Order":[)" + order +
                        R"(],"Shells":[],"Calls":{},"CallOrder":[],"Stops":{},"Launches":[{"RunID":"bad"},{"RunID":"wf_ok"}]})";
      if (Error err = enc.Put(rec); err) return err;
    }
    if (Error err = enc.Put(R"({"Path":"","Off":10})"); err) return err;
    return {};
  });
  ASSERT_TRUE(wrote.has_value());
  ledgerCache restored;
  installLedgerLoader(restored);
  std::shared_ptr<cachedLedger> e = restored.entry("/p/0.jsonl");
  EXPECT_EQ(restored.size(), 256u);
  std::lock_guard lock(e->mu);
  EXPECT_EQ(e->size, -1);
  EXPECT_EQ(e->off, 10);
  EXPECT_EQ(e->g.launches.size(), 1u);
  EXPECT_TRUE(e->g.launches.contains("wf_ok"));
  EXPECT_EQ(e->g.notices.size(), ledger::kMaxNotices);
  EXPECT_EQ(e->g.order.size(), ledger::kMaxNotices);
  SetSnapshotDir("");
}

}  // namespace
}  // namespace keplo::agents::claude
