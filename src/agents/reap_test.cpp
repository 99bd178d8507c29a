#include "agents/reap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/encoding.h"
#include "base/env.h"
#include "base/process.h"
#include "base/procfs.h"
#include "base/random.h"
#include "base/testing.h"

extern char** environ;

namespace keplo::agents {
namespace {

// A marker that only this test run's processes carry, so that nothing else
// on the machine is ever signalled (tests may run as root).
std::string Scope() {
  static const std::string scope = "KEPLO_REAP_TEST_SCOPE=" + HexEncode(*RandomBytes(8));
  return scope;
}

std::string UniqueID(std::string_view prefix) { return std::string(prefix) + HexEncode(*RandomBytes(6)); }

// Waits (polling) until cond holds; false after 10 s.
template <class F>
bool Eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Kills pid's children (the test's processes go no deeper), then pid.
void KillWithChildren(int pid) {
  Result<std::vector<ProcInfo>> rows = ListProcesses();
  for (const ProcInfo& p : rows ? *rows : std::vector<ProcInfo>{}) {
    if (p.ppid == pid) ::kill(p.pid, SIGKILL);
  }
  ::kill(pid, SIGKILL);
}

bool EnvHas(int pid, const std::string& entry) {
  Result<std::vector<std::string>> env = ProcessEnviron(pid);
  return env && std::find(env->begin(), env->end(), entry) != env->end();
}

// A child of this process, started with posix_spawn (optionally leading its
// own process group) and collected when the value goes.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> extra_env, bool own_group = false) {
    std::vector<std::string> env = MergeEnv(Environ(), extra_env);
    env.push_back(Scope());
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !waited_) {
      KillWithChildren(pid_);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }
  void WriteLine(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Waits for the child to end; returns its wait status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1;
  bool waited_ = false;
};

// A sleeping child that receives one environment entry after it has started
// (through exec, which keeps its pid and start time): the entry can name the
// child's own start time.
std::unique_ptr<Child> SleeperAwaitingEntry(bool ignore_term) {
  std::string script = std::string(ignore_term ? "trap '' TERM; " : "") + "read l; exec env \"$l\" sleep 60";
  return std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", script}, std::vector<std::string>{});
}

void GiveEntry(Child& c, const std::string& entry) {
  c.WriteLine(entry);
  ASSERT_TRUE(Eventually([&] { return EnvHas(c.pid(), entry); })) << entry;
}

std::string TagAt(int64_t ms) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms, 16);
  return std::string(buf, end) + "-" + HexEncode(*RandomBytes(12));
}

int64_t StartOf(int pid) {
  Result<int64_t> ms = ProcessStartMillis(pid);
  EXPECT_OK(ms);
  return ms ? *ms : 0;
}

bool Exited(Child& c) {
  int status = c.Wait();
  return WIFSIGNALED(status) || WIFEXITED(status);
}

TEST(ParsePIDFile, Table) {
  struct Case {
    std::string content;
    int want;
  } cases[] = {
      {" 4242\n", 4242},
      {R"({"processId": 17})", 17},
      {R"({"pid": 0, "process_id": 5})", 5},
      {"-3", 0},
      {R"({"pid": "12"})", 0},
      {"0", 0},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {"99999999999999999999999", 0},
      {"", 0},
      {"not a pid", 0},
      {R"({"pid": 3000000000, "processId": 9})", 9},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePIDFile(c.content), c.want) << c.content;
}

TEST(RunTag, FormatAndEnv) {
  std::string tag = RunTag();
  EXPECT_TRUE(RE2::FullMatch(tag, "[0-9a-f]+-[0-9a-f]{24}")) << tag;
  int64_t ms = std::stoll(tag.substr(0, tag.find('-')), nullptr, 16);
  EXPECT_LE(std::llabs(ms - Now().UnixMilli()), 60'000);
  EXPECT_NE(RunTag(), tag);
  EXPECT_EQ(TagEnv({"A=1", "KEPLO_RUN_ID=old", "B=2", "KEPLO_RUN_ID=older"}, "t"),
            (EnvList{"A=1", "B=2", "KEPLO_RUN_ID=t"}));
}

TEST(PIDState, StartTimeCheck) {
  Context ctx;
  int self = ::getpid();
  int64_t start = StartOf(self);
  EXPECT_EQ(PIDState(ctx, self, start), "alive");
  EXPECT_EQ(PIDState(ctx, self, 0), "alive");
  // A negative recorded start time means "not known", as 0 does.
  EXPECT_EQ(PIDState(ctx, self, -1), "alive");
  EXPECT_EQ(PIDState(ctx, self, -start), "alive");
  EXPECT_EQ(PIDState(ctx, self, start + 800), "alive");
  EXPECT_EQ(PIDState(ctx, self, start - 800), "alive");
  EXPECT_EQ(PIDState(ctx, self, start + 1500), "dead");
  EXPECT_EQ(PIDState(ctx, self, start - 1500), "dead");
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{2147483648}}) EXPECT_EQ(PIDState(ctx, pid, 0), "unknown");

  Child gone({"/bin/true"}, {});
  int pid = gone.pid();
  gone.Wait();
  EXPECT_EQ(PIDState(ctx, pid, 0), "dead");

  LivenessResult live = ProcessLiveness(ctx, KnownSession{.AgentPID = self, .AgentPIDStartedAt = start});
  EXPECT_EQ(live.State, "alive");
  EXPECT_EQ(live.Source, "process");
  EXPECT_EQ(live.PID, self);
  LivenessResult unknown = ProcessLiveness(ctx, KnownSession{});
  EXPECT_EQ(unknown.State, "unknown");
  EXPECT_EQ(unknown.Source, "");
  EXPECT_EQ(unknown.PID, 0);
}

TEST(Reap, ByTagWithStartCutOff) {
  std::vector<std::string> lines;
  LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };

  auto right = SleeperAwaitingEntry(false);
  auto early = SleeperAwaitingEntry(false);
  auto other = SleeperAwaitingEntry(false);
  // The right tag's time lies 0.5 s after the process started: reaped. The
  // early process started 2 s before its tag's time: left alone.
  std::string tag = TagAt(StartOf(right->pid()) + 500);
  GiveEntry(*right, "KEPLO_RUN_ID=" + tag);
  std::string early_tag = TagAt(StartOf(early->pid()) + 2000);
  GiveEntry(*early, "KEPLO_RUN_ID=" + early_tag);
  GiveEntry(*other, "KEPLO_RUN_ID=" + TagAt(StartOf(other->pid())));

  ReapResult r = Reap(Context(), tag, log);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.terminated, 1);
  EXPECT_EQ(r.killed, 0);
  EXPECT_TRUE(Exited(*right));
  EXPECT_EQ(lines, (std::vector<std::string>{"reap: run found=1 terminated=1 killed=0"}));

  r = Reap(Context(), early_tag, log);
  EXPECT_EQ(r.found, 0);
  EXPECT_EQ(lines.size(), 1u);  // nothing logged when nothing was found
  EXPECT_EQ(PIDState(Context(), early->pid(), 0), "alive");
  EXPECT_EQ(PIDState(Context(), other->pid(), 0), "alive");

  EXPECT_EQ(Reap(Context(), "", log).found, 0);
}

TEST(Reap, KillsWhatIgnoresTerm) {
  std::vector<std::string> lines;
  SetReapLogger([&](std::string_view l) { lines.emplace_back(l); });
  auto stubborn = SleeperAwaitingEntry(true);
  std::string tag = TagAt(StartOf(stubborn->pid()));
  GiveEntry(*stubborn, "KEPLO_RUN_ID=" + tag);
  ReapResult r = Reap(Context(), tag);
  SetReapLogger(nullptr);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.terminated, 0);
  EXPECT_EQ(r.killed, 1);
  int status = stubborn->Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(lines, (std::vector<std::string>{"reap: run found=1 terminated=0 killed=1"}));
}

// Run in a child process of the test: the process carries the tag itself.
TEST(ReapHelper, DISABLED_SelfCarriesTag) {
  std::string tag = Getenv("KEPLO_REAP_SELF_TAG");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(Reap(Context(), tag).found, 0);
}

TEST(Reap, NeverTheApplicationItself) {
  std::string tag = RunTag();
  keplo::Command cmd;
  cmd.args = {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=ReapHelper.DISABLED_SelfCarriesTag"};
  cmd.env = MergeEnv(Environ(), {"KEPLO_RUN_ID=" + tag, "KEPLO_REAP_SELF_TAG=" + tag, Scope()});
  cmd.args[0] = *ProcessExe(::getpid());
  cmd.timeout = std::chrono::seconds(60);
  Result<RunResult> run = RunCommand(Context(), cmd);
  ASSERT_OK(run);
  EXPECT_TRUE(run->Success()) << run->stdout_data << run->stderr_data;
}

TEST(ReapTile, SparesDirectChildren) {
  std::string tile = UniqueID("tile-");
  std::string entry = "KEPLO_TILE_ID=" + tile;
  Child shell({"/bin/sh", "-c", "sleep 60 & wait"}, {entry});
  int grandchild = 0;
  ASSERT_TRUE(Eventually([&] {
    Result<std::vector<ProcInfo>> rows = ListProcesses();
    for (const ProcInfo& p : rows ? *rows : std::vector<ProcInfo>{}) {
      // Only once the forked shell has become sleep: while it execs, its
      // environment reads as empty and a scan would pass it by.
      if (p.ppid == shell.pid() && p.comm == "sleep" && EnvHas(p.pid, entry)) grandchild = p.pid;
    }
    return grandchild != 0;
  }));
  std::vector<std::string> lines;
  ReapResult r = ReapTile(Context(), tile, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.terminated, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"reap: tile " + tile + " found=1 terminated=1 killed=0"}));
  // The shell (a direct child) was spared; it ends once its sleep is gone.
  int status = shell.Wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(ReapTile(Context(), "", nullptr).found, 0);
}

// A forked process that adopts orphans (a child subreaper), so that the test
// can make orphans without touching the machine's real init.
class Subreaper {
 public:
  // Starts one orphan per environment entry list: a shell that backgrounds
  // `sleep 60` and exits, leaving the sleep to the subreaper.
  explicit Subreaper(const std::vector<std::vector<std::string>>& orphan_envs) {
    std::vector<std::vector<std::string>> envs;
    for (const auto& extra : orphan_envs) {
      std::vector<std::string> env = MergeEnv(Environ(), extra);
      env.push_back(Scope());
      envs.push_back(std::move(env));
    }
    // Everything the forked process needs is built before the fork.
    std::vector<std::vector<char*>> envps;
    for (auto& env : envs) {
      std::vector<char*> p;
      for (std::string& e : env) p.push_back(e.data());
      p.push_back(nullptr);
      envps.push_back(std::move(p));
    }
    static char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "sleep 60 & exit 0";
    char* argv[] = {sh, dash_c, script, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      for (auto& envp : envps) {
        pid_t p = ::fork();
        if (p == 0) {
          ::execve(sh, argv, envp.data());
          ::_exit(127);
        }
        ::waitpid(p, nullptr, 0);
      }
      for (;;) {
        if (::waitpid(-1, nullptr, 0) < 0) ::pause();
      }
    }
  }
  ~Subreaper() {
    KillWithChildren(pid_);
    ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// The running `sleep` children of ppid (a shell that has forked but not yet
// exec'd its sleep is not counted).
std::vector<int> ChildrenOf(int ppid) {
  std::vector<int> out;
  Result<std::vector<ProcInfo>> rows = ListProcesses();
  for (const ProcInfo& p : rows ? *rows : std::vector<ProcInfo>{}) {
    if (p.ppid == ppid && !p.IsZombie() && p.comm == "sleep") out.push_back(p.pid);
  }
  return out;
}

TEST(ReapStale, OrphansOfDeadTilesAndRuns) {
  std::string live_tile = UniqueID("live-"), dead_tile = UniqueID("dead-");
  Subreaper adopter({{"KEPLO_TILE_ID=" + live_tile}, {"KEPLO_TILE_ID=" + dead_tile}, {"KEPLO_RUN_ID=" + RunTag()}});
  ASSERT_TRUE(Eventually([&] { return ChildrenOf(adopter.pid()).size() == 3; }));
  // A tagged process that is not an orphan: its parent is an ordinary shell.
  Child keeper({"/bin/sh", "-c", "sleep 60 & wait"}, {"KEPLO_RUN_ID=" + RunTag()});
  ASSERT_TRUE(Eventually([&] { return ChildrenOf(keeper.pid()).size() == 1; }));

  OrphanParentsFunc previous = SetOrphanParentsForTest([&] { return std::vector<int>{1, adopter.pid()}; });
  std::string scope = Scope();
  ReapResult r = ReapStaleScoped(
      Context(), [&](std::string_view tile) { return tile == live_tile; },
      [&](const EnvList& env) { return std::find(env.begin(), env.end(), scope) != env.end(); }, nullptr);
  SetOrphanParentsForTest(previous);

  EXPECT_EQ(r.found, 2);
  EXPECT_EQ(r.terminated, 2);
  EXPECT_EQ(r.killed, 0);
  ASSERT_TRUE(Eventually([&] { return ChildrenOf(adopter.pid()).size() == 1; }));
  EXPECT_TRUE(EnvHas(ChildrenOf(adopter.pid())[0], "KEPLO_TILE_ID=" + live_tile));
  EXPECT_EQ(ChildrenOf(keeper.pid()).size(), 1u);
}

TEST(EndGroup, EndsTheWholeGroup) {
  Child leader({"/bin/sh", "-c", "sleep 60 & sleep 60 & wait"}, {}, /*own_group=*/true);
  ASSERT_TRUE(Eventually([&] { return ChildrenOf(leader.pid()).size() == 2; }));
  std::vector<int> members = ChildrenOf(leader.pid());
  EndGroup(0);
  EndGroup(1);
  EndGroup(::getpgrp());
  // Collect the leader as soon as it ends, as the process runner does.
  int status = 0;
  std::thread collector([&] { status = leader.Wait(); });
  EndGroup(leader.pid());
  collector.join();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  for (int pid : members) EXPECT_TRUE(Eventually([&] { return PIDState(Context(), pid, 0) == "dead"; }));
}

TEST(FinishRun, EndsGroupAndReapsEscapedProcesses) {
  // A tag dated a little before the run, as RunTag dates it at the start.
  std::string tag = TagAt(Now().UnixMilli() - 200);
  // The run's child leads its group; one descendant escaped into a session of
  // its own, where only the tag finds it.
  Child run({"/bin/sh", "-c", "setsid sleep 60 & sleep 60 & wait"}, {"KEPLO_RUN_ID=" + tag}, /*own_group=*/true);
  ASSERT_TRUE(Eventually([&] {
    int tagged = 0;
    Result<std::vector<ProcInfo>> rows = ListProcesses();
    for (const ProcInfo& p : rows ? *rows : std::vector<ProcInfo>{}) {
      // Counted once they run sleep (an exec in progress reads no environment).
      tagged += p.pid != run.pid() && !p.IsZombie() && p.comm == "sleep" && EnvHas(p.pid, "KEPLO_RUN_ID=" + tag);
    }
    return tagged == 2;
  }));
  int status = 0;
  std::thread collector([&] { status = run.Wait(); });
  FinishRun(run.pid(), tag);
  collector.join();
  EXPECT_TRUE(WIFSIGNALED(status));
  Result<std::vector<ProcInfo>> rows = ListProcesses();
  ASSERT_OK(rows);
  for (const ProcInfo& p : *rows) {
    EXPECT_TRUE(p.IsZombie() || !EnvHas(p.pid, "KEPLO_RUN_ID=" + tag)) << p.pid;
  }
}

}  // namespace
}  // namespace keplo::agents
