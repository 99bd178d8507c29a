#include "procscan/scanner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/testing.h"

namespace keplo::procscan {
namespace {

// A process table of the test's own, with counts of the reads it answered.
class tableLister final : public ProcessLister, public EnvReader {
 public:
  struct Row {
    ProcessInfo listed;          // what List gives
    std::string exe;             // what Details gives (empty: unreadable)
    std::vector<std::string> args;
    std::string cwd;
    std::string tile;
  };
  std::map<int, Row> rows;  // in pid order, as the kernel lists them
  std::map<int, int> detailReads;
  std::map<int, int> cwdReads;

  void Add(int pid, int ppid, std::string name, int64_t start, std::vector<std::string> args = {},
           std::string cwd = "") {
    Row r;
    r.listed = ProcessInfo{.PID = pid, .PPID = ppid, .Name = std::move(name), .CreateTime = start};
    r.exe = args.empty() ? "" : "/bin/" + r.listed.Name;
    r.args = std::move(args);
    r.cwd = std::move(cwd);
    rows[pid] = std::move(r);
  }

  std::string Cwd(const Context&, int pid) override {
    cwdReads[pid]++;
    auto it = rows.find(pid);
    return it == rows.end() ? "" : it->second.cwd;
  }
  void Details(const Context&, ProcessInfo& p) override {
    detailReads[p.PID]++;
    auto it = rows.find(p.PID);
    if (it == rows.end()) return;
    p.Exe = it->second.exe;
    p.Args = it->second.args;
  }
  Result<std::vector<ProcessInfo>> List(const Context&) override {
    if (fail) return Fail(Error::New("no table"));
    std::vector<ProcessInfo> out;
    for (const auto& [pid, r] : rows) out.push_back(r.listed);
    return out;
  }
  int Parent(const Context&, int pid) override {
    auto it = rows.find(pid);
    return it == rows.end() ? -1 : it->second.listed.PPID;
  }
  std::string EnvValue(const Context&, int pid, std::string_view name) override {
    auto it = rows.find(pid);
    return it != rows.end() && name == "KEPLO_TILE_ID" ? it->second.tile : "";
  }
  bool fail = false;
};

// An agent whose processes are named after it. Arguments: "--session ID"
// names a session, "work" marks auxiliary work; stored sessions are the
// table given, picked with Pick.
class nameMatcher final : public Matcher, public WorkMatcher {
 public:
  explicit nameMatcher(std::string name) : name_(std::move(name)) {}
  bool MatchName(std::string_view n) const override { return n == name_; }
  std::optional<MatchResult> MatchProcess(const ProcessInfo& p) const override {
    if (p.Args.size() > 1 && p.Args[1] == "work") return std::nullopt;
    MatchResult r;
    if (auto v = FlagValue(std::span(p.Args).subspan(p.Args.empty() ? 0 : 1), {"--session"})) r.SessionID = *v;
    return r;
  }
  bool MatchWork(const ProcessInfo& p) const override { return p.Args.size() > 1 && p.Args[1] == "work"; }
  std::optional<std::string> SessionForProcess(const Context&, const Query& q) const override {
    std::lock_guard lock(mu_);
    queries_.push_back(Sprintf("%d storage=%t prev=%s", q.Process.PID, q.Storage, q.Previous));
    if (!q.Storage) {
      if (!q.Match.SessionID.empty()) return q.Match.SessionID;
      return std::nullopt;
    }
    return Pick(stored, q);
  }
  std::vector<std::string> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<Candidate> stored;

 private:
  std::string name_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> queries_;
};

class ScannerTest : public ::testing::Test {
 protected:
  Scanner Make(ScannerOptions o = {}) {
    o.Lister = lister_;
    o.SelfPID = 99999;
    o.Clock = clock_;
    return Scanner({{"claude", claude_}, {"codex", codex_}, {"unknown", codex_}}, nullptr, o);
  }
  static std::vector<std::string> Matches(const Snapshot& s) {
    std::vector<std::string> out;
    for (const Match& m : s.Matches) out.push_back(Sprintf("%s %d %s/%s %s", m.Agent, m.PID, m.NativeID, m.Source, m.Cwd));
    return out;
  }
  int64_t Ms(int sec) { return Time::Date(2026, 1, 1).Add(sec * kSecond).UnixMilli(); }

  std::shared_ptr<tableLister> lister_ = std::make_shared<tableLister>();
  std::shared_ptr<nameMatcher> claude_ = std::make_shared<nameMatcher>("claude");
  std::shared_ptr<nameMatcher> codex_ = std::make_shared<nameMatcher>("codex");
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2026, 1, 1, 0, 10));
};

TEST_F(ScannerTest, MatchesWorkersAndAncestry) {
  lister_->Add(10, 1, "launchd", Ms(1));
  lister_->Add(20, 10, "bash", Ms(2), {"bash", "-l"});
  lister_->Add(100, 20, "claude", Ms(3), {"claude", "--session", "s-a"}, "/w/a");
  lister_->Add(110, 100, "zsh", Ms(4), {"zsh", "-c", "codex work"});
  lister_->Add(120, 110, "codex", Ms(5), {"codex", "work"}, "/w/c");     // work of codex under claude
  lister_->Add(130, 100, "claude", Ms(6), {"claude", "--session", "s-b"});  // runs under another claude
  lister_->Add(140, 10, "codex", Ms(7), {"codex"}, "/w/x");
  lister_->Add(150, 10, "codex", Ms(8), {"codex", "work"});
  lister_->rows[150].tile = "tile-1";
  lister_->Add(160, 10, "claude", Ms(9), {"claude"});
  lister_->rows[160].listed.Unreadable = true;  // another user's
  lister_->Add(99999, 10, "claude", Ms(9), {"claude"});  // the application itself

  Scanner sc = Make();
  Result<Snapshot> snap = sc.Scan(Background());
  ASSERT_OK(snap);
  EXPECT_EQ(Matches(*snap), (std::vector<std::string>{"claude 100 s-a/args /w/a", "codex 140 / /w/x"}));
  EXPECT_EQ(snap->Matches[0].Ancestors, (std::vector<int>{20, 10}));
  EXPECT_EQ(snap->Scanned, 10);

  ASSERT_EQ(snap->Workers.size(), 5u);
  const Worker& under = snap->Workers[1];  // codex work under claude
  EXPECT_EQ(under.PID, 120);
  EXPECT_EQ(under.Ancestors, (std::vector<int>{110, 100, 20, 10}));
  EXPECT_EQ(under.Names, (std::vector<std::string>{"zsh", "claude", "bash", "launchd"}));
  // The shell below the topmost session process is told; the one above it is not.
  EXPECT_EQ(under.ShellArgs, (std::vector<std::string>{"zsh -c codex work", "", "", ""}));
  EXPECT_EQ(under.TileID, "");
  EXPECT_EQ(under.Cwd, "");  // only Claude Code's workers carry a folder
  EXPECT_EQ(snap->Workers[0].Cwd, "/w/a");
  EXPECT_EQ(snap->Workers[2].PID, 130);  // a dropped session process is still a worker
  EXPECT_EQ(snap->Workers[4].PID, 150);
  EXPECT_EQ(snap->Workers[4].TileID, "tile-1");
  EXPECT_EQ(snap->Workers[4].ShellArgs, (std::vector<std::string>{""}));
  EXPECT_EQ(lister_->detailReads.count(160), 0u);
  EXPECT_EQ(sc.Latest().Matches, snap->Matches);
}

TEST_F(ScannerTest, OnlyDescendantsOfBelowCount) {
  lister_->Add(10, 1, "keplo", Ms(1));
  lister_->Add(100, 10, "claude", Ms(3), {"claude"});
  lister_->Add(200, 1, "claude", Ms(3), {"claude"});
  lister_->Add(10'000, 1, "claude", Ms(3), {"claude"});
  Scanner sc = Make({.Below = 10});
  Result<Snapshot> snap = sc.Scan(Background());
  ASSERT_OK(snap);
  EXPECT_EQ(Matches(*snap), (std::vector<std::string>{"claude 100 / "}));
  ASSERT_EQ(snap->Workers.size(), 1u);
  // Below itself is not its own descendant.
  lister_->rows.clear();
  lister_->Add(10, 1, "claude", Ms(1), {"claude"});
  snap = sc.Scan(Background());
  ASSERT_OK(snap);
  EXPECT_TRUE(snap->Matches.empty());
}

TEST_F(ScannerTest, SessionsAreSharedOutOnceNewestFirstAndStick) {
  lister_->Add(100, 1, "claude", Ms(10), {"claude", "--session", "s-1"});
  lister_->Add(200, 1, "claude", Ms(20), {"claude", "--session", "s-1"});  // names a taken id
  lister_->Add(300, 1, "claude", Ms(30), {"claude"});
  const Time t0 = Time::Date(2026, 1, 1);
  claude_->stored = {{"s-1", t0.Add(40 * kSecond), t0.Add(9 * kSecond)},
                     {"s-2", t0.Add(40 * kSecond), t0.Add(25 * kSecond)},
                     {"s-3", t0.Add(40 * kSecond), t0.Add(29 * kSecond)}};
  Scanner sc = Make();
  Result<Snapshot> snap = sc.Scan(Background());
  ASSERT_OK(snap);
  // 300 (newest) picks first: s-3 is fresh for it; 200 then takes s-2.
  EXPECT_EQ(Matches(*snap), (std::vector<std::string>{"claude 100 s-1/args ", "claude 200 s-2/storage ",
                                                     "claude 300 s-3/storage "}));
  // A newer session appears: 300 moves to it (it began strictly later than
  // s-3), which frees s-3 for 200 (later than its s-2). The previous choice
  // is handed to each query.
  claude_->stored.push_back({"s-4", t0.Add(50 * kSecond), t0.Add(45 * kSecond)});
  snap = sc.Scan(Background());
  ASSERT_OK(snap);
  EXPECT_EQ(Matches(*snap), (std::vector<std::string>{"claude 100 s-1/args ", "claude 200 s-3/storage ",
                                                     "claude 300 s-4/storage "}));
  std::vector<std::string> q = claude_->Queries();
  EXPECT_NE(std::find(q.begin(), q.end(), "300 storage=true prev=s-3"), q.end());
}

TEST_F(ScannerTest, DetailsAndFoldersAreCachedByProcess) {
  lister_->Add(100, 1, "claude", Ms(10), {"claude"}, "/w/a");
  lister_->Add(200, 1, "claude", Ms(10));  // details never readable
  lister_->rows[200].listed.Name = "claude";
  Scanner sc = Make();
  for (int i = 0; i < 5; i++) ASSERT_OK(sc.Scan(Background()));
  EXPECT_EQ(lister_->detailReads[100], 1);
  EXPECT_EQ(lister_->cwdReads[100], 1);
  EXPECT_EQ(lister_->detailReads[200], 3);  // three misses, then left alone
  // A reused pid is another process: read again.
  lister_->rows[100].listed.CreateTime = Ms(11);
  ASSERT_OK(sc.Scan(Background()));
  EXPECT_EQ(lister_->detailReads[100], 2);
  EXPECT_EQ(lister_->cwdReads[100], 2);
}

TEST_F(ScannerTest, AFailedListingKeepsTheLastScan) {
  lister_->Add(100, 1, "claude", Ms(10), {"claude"});
  Scanner sc = Make();
  ASSERT_OK(sc.Scan(Background()));
  lister_->fail = true;
  Result<Snapshot> snap = sc.Scan(Background());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "list processes: no table");
  EXPECT_EQ(sc.Latest().Matches.size(), 1u);
  lister_->fail = false;
  lister_->rows.clear();
  snap = sc.Scan(Background());
  ASSERT_OK(snap);
  EXPECT_EQ(snap->Scanned, 0);
  EXPECT_TRUE(snap->Matches.empty());
}

TEST_F(ScannerTest, AliveAndVerify) {
  lister_->Add(100, 1, "claude", 5000, {"claude", "--session", "s-1"});
  lister_->Add(200, 1, "codex", 7000, {"codex"});
  Scanner sc = Make();
  const Context& ctx = Background();
  EXPECT_TRUE(sc.Alive(ctx, 100, 5001));
  EXPECT_TRUE(sc.Alive(ctx, 100, 4999));
  EXPECT_FALSE(sc.Alive(ctx, 100, 5002));
  EXPECT_TRUE(sc.Alive(ctx, 100, 0));
  EXPECT_FALSE(sc.Alive(ctx, 300, 0));
  EXPECT_FALSE(sc.Alive(ctx, 1, 0));

  EXPECT_EQ(sc.Verify(ctx, "claude", 100, 5000, "s-1"), Identity::kConfirmed);
  EXPECT_EQ(sc.Verify(ctx, "claude", 100, 5000, "s-2"), Identity::kUnconfirmed);
  EXPECT_EQ(sc.Verify(ctx, "claude", 100, 0, "s-1"), Identity::kUnconfirmed);
  EXPECT_EQ(sc.Verify(ctx, "claude", 100, 9000, "s-1"), Identity::kGone);
  EXPECT_EQ(sc.Verify(ctx, "claude", 300, 5000, "s-1"), Identity::kGone);
  EXPECT_EQ(sc.Verify(ctx, "codex", 100, 5000, "s-1"), Identity::kUnconfirmed);  // not its process
  claude_->stored = {{"s-9", Time::FromUnixMilli(9000), {}}};
  EXPECT_EQ(sc.Verify(ctx, "claude", 200, 7000, "s-9"), Identity::kUnconfirmed);
}

TEST_F(ScannerTest, TheLoopScansAtOnceOnTriggerAndByInterval) {
  lister_->Add(100, 1, "claude", Ms(10), {"claude"});
  std::mutex mu;
  std::condition_variable cv;
  int scans = 0;
  Scanner sc({{"claude", claude_}},
             [&](const Context&, const Snapshot&) {
               std::lock_guard lock(mu);
               scans++;
               cv.notify_all();
             },
             {.Lister = lister_, .SelfPID = 99999, .Clock = clock_});
  auto waitScans = [&](int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return scans >= n; });
  };
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, c = ctx] { sc.Run(c); });
  waitScans(1);
  sc.Trigger();
  waitScans(2);
  // The interval's timer is set once the scan is done.
  while (clock_->PendingTimers() == 0) std::this_thread::yield();
  clock_->Advance(3 * kSecond);
  waitScans(3);
  // In the background the 3 s interval becomes 15 s.
  sc.SetBackground(true);
  while (clock_->PendingTimers() == 0) std::this_thread::yield();
  sc.Trigger();
  waitScans(4);
  while (clock_->PendingTimers() == 0) std::this_thread::yield();
  clock_->Advance(14 * kSecond);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(scans, 4);
  }
  clock_->Advance(kSecond);
  waitScans(5);
  cancel();
  loop.join();
}

// The system lister on real processes of this user.
TEST(SystemLister, RealProcesses) {
  std::shared_ptr<ProcessLister> l = SystemLister();
  const Context& ctx = Background();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::chdir("/tmp");
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    char* const envp[] = {const_cast<char*>("A=1"), const_cast<char*>("KEPLO_TILE_ID=t-7"),
                          const_cast<char*>("KEPLO_TILE_ID=second"), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  // The child shows as "sleep" once it has exec'd.
  std::optional<ProcessInfo> found;
  for (int i = 0; i < 20000 && !found; i++) {
    Result<std::vector<ProcessInfo>> all = l->List(ctx);
    ASSERT_OK(all);
    for (const ProcessInfo& p : *all) {
      if (p.PID == child && p.Name == "sleep") found = p;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->PPID, ::getpid());
  EXPECT_GT(found->CreateTime, 0);
  EXPECT_FALSE(found->Unreadable);
  EXPECT_TRUE(found->Args.empty());
  ProcessInfo p = *found;
  p.PPID = -1;
  // The short name changes early in an exec; the new argument list shows a
  // moment later.
  for (int i = 0; i < 20000; i++) {
    l->Details(ctx, p);
    if (!p.Args.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(p.Args, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(p.PPID, ::getpid());
  EXPECT_NE(p.Exe.find("sleep"), std::string::npos);
  EXPECT_EQ(l->Cwd(ctx, child), "/tmp");
  EXPECT_EQ(l->Parent(ctx, child), ::getpid());
  auto* env = dynamic_cast<EnvReader*>(l.get());
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->EnvValue(ctx, child, "KEPLO_TILE_ID"), "t-7");
  EXPECT_EQ(env->EnvValue(ctx, child, "KEPLO_TILE"), "");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(l->Parent(ctx, child), -1);
  EXPECT_EQ(l->Cwd(ctx, child), "");
}

}  // namespace
}  // namespace keplo::procscan
