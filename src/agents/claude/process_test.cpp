#include "agents/claude/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "agents/claude/adapter.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "procscan/scanner.h"

namespace keplo::agents::claude {
namespace {

using procscan::ProcessInfo;

constexpr std::string_view kID = "3f9d2c4b-8e1a-4b6c-9d2e-7f8a9b0c1d2e";
constexpr std::string_view kUpperID = "3F9D2C4B-8E1A-4B6C-9D2E-7F8A9B0C1D2E";

// The stand-in claude running as a live process, copied to a chosen path and
// started with chosen arguments. It says "ready" once it runs and stays until
// its standard input closes.
class LiveClaude {
 public:
  LiveClaude(const std::string& exe, std::vector<std::string> args, const std::string& root, const std::string& cwd,
             const std::string& scenario) {
    std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
    std::filesystem::copy_file(KEPLO_FAKE_CLAUDE, exe, std::filesystem::copy_options::overwrite_existing);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    keplo::Command cmd;
    args.insert(args.begin(), exe);
    cmd.args = std::move(args);
    cmd.env = std::vector<std::string>{"CLAUDE_CONFIG_DIR=" + root, "FAKE_CLAUDE_SCENARIO=" + scenario, "HOME=" + root};
    cmd.dir = cwd;
    cmd.stdin_fd = in[0];
    cmd.stdout_fd = out[1];
    Result<int> pid = StartCommand(cmd);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    EXPECT_OK(pid);
    pid_ = pid ? *pid : 0;
    // Wait for the handshake: the program is running, not just forked.
    std::string seen;
    char buf[256];
    while (seen.find("ready\n") == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    EXPECT_NE(seen.find("ready\n"), std::string::npos);
  }
  ~LiveClaude() {
    ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }
  ProcessInfo info() const {
    Result<ProcessInfo> p = procscan::ReadProcessInfo(pid_);
    EXPECT_OK(p);
    return p ? *p : ProcessInfo{};
  }

 private:
  int pid_ = 0;
  int stdin_ = -1;
};

class ProcessMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.Join("root");
    cwd_ = dir_.Join("work/my.project");
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(cwd_);
    scenario_ = dir_.Join("scenario.json");
    ASSERT_OK(
        WriteFileAtomic(scenario_, R"({"interactive":{"session_record":false,"steps":[{"screen":"ready\n"}]}})", 0600));
  }
  std::unique_ptr<LiveClaude> Start(const std::string& exe, std::vector<std::string> args) {
    return std::make_unique<LiveClaude>(exe, std::move(args), root_, cwd_, scenario_);
  }
  // A transcript of the working folder, modified at mtime.
  std::string Transcript(std::string_view name, std::string_view content, Time mtime) {
    std::string folder = root_ + "/projects/" + projectSlug(cwd_);
    std::filesystem::create_directories(folder);
    std::string file = folder + "/" + std::string(name);
    EXPECT_OK(WriteFileAtomic(file, content, 0600));
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = mtime.Unix();
    ts[0].tv_nsec = ts[1].tv_nsec = mtime.Nanosecond();
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
    return file;
  }
  void Record(int pid, std::string_view text) {
    std::filesystem::create_directories(root_ + "/sessions");
    ASSERT_OK(WriteFileAtomic(root_ + "/sessions/" + std::to_string(pid) + ".json", text, 0600));
  }

  ScopedTempDir dir_;
  std::string root_, cwd_, scenario_;
};

// The installed forms, run for real and read back from /proc.
TEST_F(ProcessMatch, LiveProcesses) {
  struct Case {
    const char* name;
    std::string exe;  // relative to the temporary folder
    std::vector<std::string> args;
    bool match;
    std::string session;
  };
  const std::string pkg = "/lib/node_modules/@anthropic-ai/claude-code/cli.js";
  const Case cases[] = {
      {"claude on PATH", "bin/claude", {"--resume", std::string(kUpperID)}, true, std::string(kID)},
      {"native installer", "share/claude/versions/2.1.326", {"--model", "opus"}, true, ""},
      {"node with the package",
       "node/bin/node",
       {dir_.Join("npm") + pkg, "--resume", std::string(kUpperID)},
       true,
       std::string(kID)},
      {"node without the package", "node/bin/node", {dir_.Join("npm/cli.js"), "--resume", std::string(kID)}, false, ""},
      {"application bundle", "Claude.app/Contents/MacOS/claude", {}, false, ""},
      {"fork", "bin/claude", {"--resume", std::string(kID), "--fork-session"}, true, ""},
      {"resume with a non-uuid", "bin/claude", {"--resume=abc"}, true, ""},
  };
  for (const Case& c : cases) {
    auto live = Start(dir_.Join(c.exe), c.args);
    ProcessInfo p = live->info();
    EXPECT_TRUE(MatchName(p.Name)) << c.name << ": " << p.Name;
    std::optional<procscan::MatchResult> m = MatchProcess(p);
    EXPECT_EQ(m.has_value(), c.match) << c.name;
    if (m) {
      EXPECT_EQ(m->SessionID, c.session) << c.name;
    }
    EXPECT_EQ(MatchWork(p), c.match) << c.name;
  }
}

// The process scanner finds the live program through the adapter, with the
// session its arguments name.
TEST_F(ProcessMatch, TheScannerFindsTheLiveProgram) {
  auto live = Start(dir_.Join("bin/claude"), {"--resume", std::string(kID)});
  auto adapter = std::make_shared<Adapter>();
  procscan::Scanner sc({{"claude", adapter}}, nullptr, {.Below = static_cast<int>(::getpid())});
  Result<procscan::Snapshot> snap = sc.Scan(Background());
  ASSERT_OK(snap);
  ASSERT_EQ(snap->Matches.size(), 1u);
  const procscan::Match& m = snap->Matches[0];
  EXPECT_EQ(m.PID, live->pid());
  EXPECT_EQ(m.NativeID, kID);
  EXPECT_EQ(m.Source, "args");
  EXPECT_EQ(m.Cwd, cwd_);
  EXPECT_EQ(m.Ancestors.front(), ::getpid());
  EXPECT_TRUE(sc.Alive(Background(), m.PID, m.CreateTime));
  EXPECT_EQ(sc.Verify(Background(), "claude", m.PID, m.CreateTime, kID), procscan::Identity::kConfirmed);
  EXPECT_EQ(sc.Verify(Background(), "claude", m.PID, m.CreateTime + 5, kID), procscan::Identity::kGone);
}

// Argument forms that are no sessions, and the cheap name test.
TEST_F(ProcessMatch, ArgumentTable) {
  struct Case {
    const char* name;
    ProcessInfo p;
    bool match;
    bool work;
  };
  auto claude = [](std::vector<std::string> args) {
    args.insert(args.begin(), "claude");
    return ProcessInfo{.PID = 10, .Name = "claude", .Exe = "/usr/local/bin/claude", .Args = std::move(args)};
  };
  const Case cases[] = {
      {"plain", claude({}), true, true},
      {"mcp", claude({"mcp", "serve"}), false, false},
      {"--version", claude({"--version"}), false, false},
      {"-h after --", claude({"--", "-h"}), true, true},
      {"-p", claude({"-p", "hi"}), false, true},
      {"--print", claude({"--print"}), false, true},
      {"no persistence", claude({"--no-session-persistence"}), false, true},
      {"stream-json", claude({"--input-format", "stream-json"}), false, true},
      {"stream-json joined", claude({"--input-format=stream-json"}), false, true},
      {"text input", claude({"--input-format", "text"}), true, true},
      {"ripgrep",
       ProcessInfo{.Name = "rg", .Exe = "/home/u/.local/share/claude/versions/2.1.326", .Args = {"rg", "--files"}},
       true, false},
      {"version name, exe unknown", ProcessInfo{.Name = "2.1.326", .Args = {"/x/claude", "-r", std::string(kID)}}, true,
       true},
      {"version name, other program", ProcessInfo{.Name = "2.1.326", .Args = {"/x/other"}}, false, false},
      {"other exe", ProcessInfo{.Name = "claude", .Exe = "/usr/bin/vim", .Args = {"claude"}}, false, false},
      {"no arguments", ProcessInfo{.Name = "claude", .Exe = "/usr/bin/claude"}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchProcess(c.p).has_value(), c.match) << c.name;
    EXPECT_EQ(MatchWork(c.p), c.work) << c.name;
  }
  for (std::string_view n : {"claude", "Claude.EXE", "node", "bun", "deno", "2.1.326"}) EXPECT_TRUE(MatchName(n)) << n;
  for (std::string_view n : {"vim", "claude-code", "v2.1", "2"}) EXPECT_FALSE(MatchName(n)) << n;
  EXPECT_EQ(MatchProcess(ProcessInfo{.Name = "2.1.326", .Args = {"claude", "--session-id", std::string(kUpperID)}})
                ->SessionID,
            kID);
}

TEST_F(ProcessMatch, PidRecord) {
  auto live = Start(dir_.Join("bin/claude"), {});
  ProcessInfo p = live->info();
  ASSERT_GT(p.CreateTime, 0);
  auto record = [&](int64_t pid, int64_t started) {
    return "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + std::string(kUpperID) +
           "\",\"startedAt\":" + std::to_string(started) + ",\"cwd\":\"/x\"}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"same pid, just started", record(p.PID, p.CreateTime + 40), std::string(kID)},
      {"started 1 s before", record(p.PID, p.CreateTime - 1000), std::string(kID)},
      {"started 3 s before", record(p.PID, p.CreateTime - 3000), ""},
      {"other pid", record(p.PID + 1, p.CreateTime), ""},
      {"not json", "{\"pid\":", ""},
      {"wrong type", "{\"pid\":\"" + std::to_string(p.PID) + "\"}", ""},
  };
  for (const Case& c : cases) {
    Record(p.PID, c.text);
    EXPECT_EQ(pidRecord(root_, p), c.want) << c.name;
  }
  ProcessInfo unknown_start = p;
  unknown_start.CreateTime = 0;
  Record(p.PID, record(p.PID, 1));
  EXPECT_EQ(pidRecord(root_, unknown_start), kID) << "start unknown: no age check";
  EXPECT_EQ(pidRecord("", p), "");
  Record(p.PID, record(p.PID, p.CreateTime));

  // The adapter answers from the record first, then from the arguments.
  Adapter a;
  a.Root = root_;
  procscan::Query q{.Process = p, .Match = {.SessionID = "11111111-2222-3333-4444-555555555555"}};
  EXPECT_EQ(a.SessionForProcess(Background(), q), std::optional<std::string>(kID));
  ASSERT_EQ(::unlink((root_ + "/sessions/" + std::to_string(p.PID) + ".json").c_str()), 0);
  EXPECT_EQ(a.SessionForProcess(Background(), q), std::optional<std::string>(q.Match.SessionID));
  q.Match.SessionID.clear();
  EXPECT_EQ(a.SessionForProcess(Background(), q), std::nullopt);
}

TEST_F(ProcessMatch, StorageCandidates) {
  auto live = Start(dir_.Join("bin/claude"), {});
  ProcessInfo p = live->info();
  ASSERT_EQ(p.Cwd, cwd_);
  // The stand-in opened its own transcript; these candidates are the test's.
  std::filesystem::remove(root_ + "/projects/" + projectSlug(cwd_) + "/" + std::string(kID) + ".jsonl");
  const Time start = p.Started();
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string stale = "cccccccc-0000-4000-8000-000000000003";
  auto line = [](Time t) { return "{\"type\":\"user\",\"timestamp\":\"" + t.FormatRFC3339Nano() + "\"}\n"; };
  // b was created after the process started; a before; the stale one stopped
  // changing 3 s before the start.
  Transcript(a + ".jsonl", line(start.Add(-std::chrono::hours(1))), start.Add(std::chrono::seconds(5)));
  Transcript(b + ".jsonl", line(start.Add(std::chrono::seconds(1))), start.Add(-std::chrono::seconds(1)));
  Transcript(stale + ".jsonl", line(start), start.Add(-std::chrono::seconds(3)));
  Transcript("not an id!.jsonl", line(start), start.Add(std::chrono::seconds(9)));
  std::filesystem::create_directories(root_ + "/projects/" + projectSlug(cwd_) + "/dd-folder.jsonl");

  Adapter ad;
  ad.Root = root_;
  procscan::Query q{.Process = p, .Storage = true};
  EXPECT_EQ(ad.SessionForProcess(Background(), q), std::optional<std::string>(b)) << "the fresh one wins";
  q.Claimed = [&](std::string_view id) { return id == b; };
  EXPECT_EQ(ad.SessionForProcess(Background(), q), std::optional<std::string>(a));
  q.Claimed = [&](std::string_view id) { return id == a || id == b; };
  EXPECT_EQ(ad.SessionForProcess(Background(), q), std::nullopt) << "the stale file is no candidate";

  procscan::Query none{.Process = p, .Storage = true};
  none.Process.Cwd.clear();
  EXPECT_EQ(ad.SessionForProcess(Background(), none), std::nullopt);
  none.Process.Cwd = dir_.Join("elsewhere");
  EXPECT_EQ(ad.SessionForProcess(Background(), none), std::nullopt);
}

}  // namespace
}  // namespace keplo::agents::claude
