#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agents/agy/adapter.h"
#include "agents/agy/store.h"
#include "agents/agy/store_testing.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "base/text.h"
#include "procscan/lister.h"

extern char** environ;

namespace keplo::agents::agy {
namespace {

using testing::SummaryDB;
using testing::Uris;

// A child process of the test: stdin is a pipe held open until the child is
// ended, so a stand-in agent waits at its prompt.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& cwd = "", std::vector<std::string> env = {}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> av;
    for (std::string& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<char*> ev;
    for (std::string& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), env.empty() ? environ : ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    stdin_ = fds[1];
  }
  ~Child() { End(); }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdin_);
    pid_ = 0;
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
};

// A process table of the test's own.
class TableLister final : public procscan::ProcessLister {
 public:
  struct Row {
    std::vector<std::string> args;
    std::string cwd;
    int64_t start = 0;
  };
  std::map<int, Row> rows;
  std::string Cwd(const Context&, int pid) override { return rows.at(pid).cwd; }
  void Details(const Context&, procscan::ProcessInfo& p) override {
    p.Exe = "/usr/local/bin/agy";
    p.Args = rows.at(p.PID).args;
  }
  Result<std::vector<procscan::ProcessInfo>> List(const Context&) override {
    std::vector<procscan::ProcessInfo> out;
    for (const auto& [pid, r] : rows) out.push_back({.PID = pid, .Name = "agy", .CreateTime = r.start});
    out.push_back({.PID = 1, .Name = "bash"});
    return out;
  }
  int Parent(const Context&, int) override { return -1; }
};

constexpr std::string_view kConv = "0f8c2b9e-5d1a-4c3b-9e7f-1a2b3c4d5e6f";
constexpr int64_t kTen = 1772359200000;  // 2026-03-01T10:00:00Z in ms

// Liveness from the recorded process, then the presence lock.
TEST(Liveness, RecordedProcessThenPresenceLock) {
  ScopedTempDir dir;
  Adapter a;
  a.Root = dir.Join("agy");
  a.TmpDir = dir.path();
  const KnownSession s{.Agent = "agy", .NativeID = std::string(kConv), .Cwd = "/work/app"};

  Result<procscan::ProcessInfo> self = procscan::ReadProcessInfo(::getpid());
  ASSERT_OK(self);
  KnownSession recorded = s;
  recorded.AgentPID = ::getpid();
  recorded.AgentPIDStartedAt = self->CreateTime;
  LivenessResult r = a.Liveness(Context(), recorded);
  EXPECT_EQ(r.State, "alive");
  EXPECT_EQ(r.Source, "process");

  EXPECT_EQ(a.Liveness(Context(), s).State, "unknown");  // no presence folder
  const std::string presence = path::Join(a.Root, "presence");
  ASSERT_OK(MkdirAll(presence, 0755));
  r = a.Liveness(Context(), s);
  EXPECT_EQ(r.State, "dead");
  EXPECT_EQ(r.Source, "presence");

  Child live({"/bin/sleep", "600"});
  const std::string lock = path::Join(presence, std::string(kConv) + ".lock");
  for (const std::string& content : {std::to_string(live.pid()), R"({"pid": )" + std::to_string(live.pid()) + "}"}) {
    ASSERT_OK(WriteFileAtomic(lock, content, 0644));
    r = a.Liveness(Context(), s);
    EXPECT_EQ(r.State, "alive") << content;
    EXPECT_EQ(r.Source, "presence");
    EXPECT_EQ(r.PID, live.pid());
  }
  const int gone = live.pid();
  live.End();
  r = a.Liveness(Context(), s);
  EXPECT_EQ(r.State, "dead");
  EXPECT_EQ(r.PID, gone);
  EXPECT_EQ(a.Liveness(Context(), {.NativeID = "../x"}).State, "unknown");
}

// A lock without a pid: the running `agy` processes decide.
TEST(Liveness, LockWithoutPidAsksTheProcessTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    std::string modified;  // the conversation's last change
    const char* want;
    int pid = 0;
  };
  const std::string upper = "0F8C2B9E-5D1A-4C3B-9E7F-1A2B3C4D5E6F";
  const std::vector<Case> cases = {
      {"conversation argument in capitals", {"agy", "--conversation", upper}, "/elsewhere", "", "alive", 40},
      {"same folder, modified 1 s before start", {"agy"}, "/work/app/", "2026-03-01T09:59:59Z", "alive", 40},
      {"same folder, modified 3 s before start", {"agy"}, "/work/app", "2026-03-01T09:59:57Z", "dead"},
      {"continue wins", {"agy", "-c"}, "/work/app", "2026-03-01T09:59:57Z", "alive", 40},
      {"no conversation time", {"agy"}, "/work/app", "", "alive", 40},
      {"other folder", {"agy"}, "/work/other", "2026-03-01T10:00:00Z", "dead"},
      {"unreadable folder", {"agy"}, "", "2026-03-01T10:00:00Z", "unknown"},
      {"another conversation", {"agy", "--conversation", "11111111-2222-4333-8444-555555555555"}, "/work/app", "",
       "dead"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    Adapter a;
    a.Root = dir.Join("agy");
    a.TmpDir = dir.path();
    SummaryDB db(a.Root);
    if (!c.modified.empty()) db.Add({.id = upper, .modified = c.modified, .uris = Uris("file:///work/app")});
    ASSERT_OK(MkdirAll(path::Join(a.Root, "presence"), 0755));
    ASSERT_OK(WriteFileAtomic(path::Join(a.Root, "presence", std::string(kConv) + ".lock"), "{}", 0644));
    auto table = std::make_shared<TableLister>();
    table->rows[40] = {.args = c.args, .cwd = c.cwd, .start = kTen};
    a.Procs = table;
    LivenessResult r = a.Liveness(Context(), {.NativeID = std::string(kConv), .Cwd = "/work/app"});
    EXPECT_EQ(r.State, c.want) << c.name;
    EXPECT_EQ(r.PID, c.pid) << c.name;
  }
}

// Which processes are conversations, and the id their arguments name.
TEST(Matcher, InteractiveProcessesAndTheirConversation) {
  const Adapter a;
  EXPECT_TRUE(a.MatchName("agy"));
  EXPECT_TRUE(a.MatchName("/opt/AGY.exe"));
  EXPECT_FALSE(a.MatchName("agy-helper"));
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;  // the session id; none: no match
    std::string exe = "/home/u/.local/bin/agy";
    std::string cwd;
  };
  const std::vector<Case> cases = {
      {{"agy"}, ""},
      {{"agy", "--conversation=0F8C2B9E-5D1A-4C3B-9E7F-1A2B3C4D5E6F"}, "0f8c2b9e-5d1a-4c3b-9e7f-1a2b3c4d5e6f"},
      {{"agy", "--conversation", "not-a-uuid"}, ""},
      {{"agy", "--version"}, std::nullopt},
      {{"agy", "mcp", "serve"}, std::nullopt},
      {{"agy", "login"}, std::nullopt},
      {{"agy", "remote-control"}, std::nullopt},
      {{"agy", "-h", "--"}, std::nullopt},
      {{"agy", "--", "--help"}, ""},
      {{"agy"}, std::nullopt, "/usr/bin/node"},
      {{"agy"}, std::nullopt, "/usr/bin/agy", "/home/u/.local/share/keplo/tmp/assistant-7"},
  };
  for (const Case& c : cases) {
    std::optional<procscan::MatchResult> m = a.MatchProcess({.Name = "agy", .Exe = c.exe, .Args = c.args, .Cwd = c.cwd});
    ASSERT_EQ(m.has_value(), c.want.has_value()) << ::testing::PrintToString(c.args) << " " << c.exe;
    if (m) {
      EXPECT_EQ(m->SessionID, *c.want) << ::testing::PrintToString(c.args);
    }
  }
}

// Without storage: the arguments' id, else the lock naming the pid; with
// storage: the top-level conversations of the folder, recent enough.
TEST(Matcher, SessionForProcess) {
  ScopedTempDir dir;
  Adapter a;
  a.Root = dir.Join("agy");
  a.TmpDir = dir.path();
  ASSERT_OK(MkdirAll(path::Join(a.Root, "presence"), 0755));
  ASSERT_OK(WriteFileAtomic(path::Join(a.Root, "presence", "Conv-A.lock"), "4242\n", 0644));
  ASSERT_OK(WriteFileAtomic(path::Join(a.Root, "presence", "empty.lock"), "", 0644));
  procscan::Query q{.Process = {.PID = 4242, .CreateTime = kTen, .Cwd = "/work/app"}};
  EXPECT_EQ(a.SessionForProcess(Context(), q), std::optional<std::string>("Conv-A"));
  q.Match.SessionID = "from-args";
  EXPECT_EQ(a.SessionForProcess(Context(), q), std::optional<std::string>("from-args"));
  q.Process.PID = 7;
  q.Match.SessionID.clear();
  EXPECT_EQ(a.SessionForProcess(Context(), q), std::nullopt);

  SummaryDB db(a.Root);
  db.Add({.id = "old", .modified = "2026-03-01T09:59:57Z", .uris = Uris("file:///work/app")});
  db.Add({.id = "fresh", .modified = "2026-03-01T09:59:58Z", .uris = Uris("file:///work/app")});
  db.Add({.id = "newer-sub", .modified = "2026-03-01T10:05:00Z", .uris = Uris("file:///work/app"), .parent = "fresh"});
  db.Add({.id = "elsewhere", .modified = "2026-03-01T10:05:00Z", .uris = Uris("file:///work/other")});
  q.Storage = true;
  q.Process.Cwd = "/work/app/.";
  EXPECT_EQ(a.SessionForProcess(Context(), q), std::optional<std::string>("fresh"));
  q.Claimed = [](std::string_view id) { return id == "fresh"; };
  EXPECT_EQ(a.SessionForProcess(Context(), q), std::nullopt);
}

// The real road: the stand-in `agy` runs a conversation; its process is
// matched by its arguments, the lock it keeps tells it is alive, and the
// conversation it stored is discovered and tied to it.
TEST(Matcher, RunningStandInAgy) {
  ScopedTempDir dir;
  const std::string bin = dir.Join("bin");
  const std::string work = dir.Join("work");
  ASSERT_OK(MkdirAll(bin, 0755));
  ASSERT_OK(MkdirAll(work, 0755));
  std::filesystem::copy_file(KEPLO_FAKE_AGENT, bin + "/agy");
  const std::string upper = "0F8C2B9E-5D1A-4C3B-9E7F-1A2B3C4D5E6F";
  Child agy({bin + "/agy", "--conversation", upper}, work,
            {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "FAKE_AGENT_LOG=" + dir.Join("log.jsonl")});
  Adapter a;
  a.Root = path::Join(dir.path(), ".gemini", "antigravity-cli");
  a.TmpDir = dir.path();
  const std::string lock = path::Join(a.Root, "presence", upper + ".lock");
  // Wait for the program to start its conversation.
  for (int i = 0; i < 3000 && !Stat(dir.Join("log.jsonl")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_OK(Stat(lock));

  Result<procscan::ProcessInfo> p = procscan::ReadProcessInfo(agy.pid());
  ASSERT_OK(p);
  EXPECT_EQ(path::Base(p->Exe), "agy");
  ASSERT_TRUE(a.MatchName(p->Name));
  std::optional<procscan::MatchResult> m = a.MatchProcess(*p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SessionID, ToLowerASCII(upper));

  LivenessResult live = a.Liveness(Context(), {.NativeID = upper, .Cwd = work});
  EXPECT_EQ(live.State, "alive");
  EXPECT_EQ(live.PID, agy.pid());

  Result<DiscoverResult> found = a.Discover(Context(), Time());
  ASSERT_OK(found);
  ASSERT_EQ(found->Sessions.size(), 1u);
  EXPECT_EQ(found->Sessions[0].NativeID, upper);
  EXPECT_EQ(found->Sessions[0].Cwd, work);
  procscan::Query q{.Process = *p, .Match = *m, .Storage = true};
  EXPECT_EQ(a.SessionForProcess(Context(), q), std::optional<std::string>(upper));
  q.Storage = false;
  q.Match.SessionID.clear();
  EXPECT_EQ(a.SessionForProcess(Context(), q), std::optional<std::string>(upper));

  agy.End();
  EXPECT_EQ(a.Liveness(Context(), {.NativeID = upper, .Cwd = work}).State, "dead");
}

}  // namespace
}  // namespace keplo::agents::agy
