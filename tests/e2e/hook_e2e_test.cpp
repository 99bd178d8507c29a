// The hook mode end to end: the keplo executable run as a child process with a
// payload on standard input, against a real socket server in a temporary
// data folder (or none).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/testing.h"
#include "ipc/message.h"
#include "ipc/server.h"
#include "ipc/socket.h"

namespace keplo {
namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // only an upper bound for a broken test

// The shared libraries a helper mode may load.
const std::set<std::string> kHelperLibraries = {"ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6"};

// The file names of the shared libraries a run of args loads, at start or
// later (dlopen), as the dynamic loader reports them (LD_DEBUG=libs).
std::set<std::string> LoadedLibraries(const std::vector<std::string>& args, const std::string& stdin_data,
                                      const std::vector<std::string>& env = {}) {
  Command cmd;
  cmd.args = args;
  std::vector<std::string> with_debug = env;
  with_debug.push_back("LD_DEBUG=libs");
  cmd.env = with_debug;
  cmd.stdin_data = stdin_data;
  auto r = RunCommand(Background(), cmd);
  std::set<std::string> out;
  if (!r) return out;
  std::string_view trace = r->stderr_data;
  while (!trace.empty()) {
    std::string_view line = trace.substr(0, trace.find('\n'));
    trace.remove_prefix(std::min(trace.size(), line.size() + 1));
    // "  1234:\tcalling init: /lib/x86_64-linux-gnu/libc.so.6"
    // "  1234:\tfile=libfoo.so.1 [0];  dynamically loaded by ..."
    if (size_t at = line.find("calling init: "); at != std::string_view::npos) {
      out.insert(path::Base(line.substr(at + 14)));
    } else if (size_t file = line.find("file="); file != std::string_view::npos) {
      std::string_view name = line.substr(file + 5);
      out.insert(path::Base(name.substr(0, name.find(' '))));
    }
  }
  return out;
}

// The application side: a socket server that records what reaches it.
class App {
 public:
  explicit App(const std::string& root) {
    server_.Root = root;
    server_.Handle = [this](const agents::Event& e) { Note([&] { events_.push_back(e); }); };
    server_.HandleMessage = [this](const ipc::Message& m) { Note([&] { messages_.push_back(m); }); };
    server_.HandleAwait = [this](const Context& ctx, const ipc::AwaitDecisionMessage& m) {
      Note([&] { awaits_.push_back(m); });
      if (block_await_) {
        ctx.Done().Wait();
        Note([&] { await_end_ = ctx.Err(); });
        return ipc::Decision{};
      }
      return decision_;
    };
  }
  ~App() { Stop(); }

  void Start() {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx] { server_.Serve(ctx); });
    std::string sock = ipc::SocketPath(server_.Root);
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         ::access(sock.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

  // Wait until n events (or awaits) have arrived, or the wait was ended.
  bool WaitEvents(size_t n) { return WaitFor([&] { return events_.size() >= n; }); }
  bool WaitMessages(size_t n) { return WaitFor([&] { return messages_.size() >= n; }); }
  std::vector<ipc::Message> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  bool WaitAwaits(size_t n) { return WaitFor([&] { return awaits_.size() >= n; }); }
  bool WaitAwaitEnd() { return WaitFor([&] { return bool(await_end_); }); }
  std::vector<agents::Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<ipc::AwaitDecisionMessage> awaits() {
    std::lock_guard lk(mu_);
    return awaits_;
  }

  ipc::Decision decision_;
  bool block_await_ = false;
  Error await_end_;

 private:
  void Note(auto fn) {
    std::lock_guard lk(mu_);
    fn();
    cv_.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, pred);
  }

  ipc::Server server_;
  CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;  // guards the records and await_end_
  std::condition_variable cv_;
  std::vector<agents::Event> events_;
  std::vector<ipc::Message> messages_;
  std::vector<ipc::AwaitDecisionMessage> awaits_;
};

struct Hook {
  bool exited = false;
  int exit_code = -1;
  std::string out;
};

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(dir_); }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"KEPLO_HOME=" + home_, "HOME=" + dir_.path(), "PATH=/usr/bin:/bin",
                                    "KEPLO=" KEPLO_TEST_EXE};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  Hook Run(std::vector<std::string> args, std::string payload, std::vector<std::string> env = {},
           const char* exe = KEPLO_TEST_EXE) {
    Command cmd;
    cmd.args = {exe, "hook"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = Env(std::move(env));
    cmd.stdin_data = std::move(payload);
    cmd.timeout = kPatience;
    return Finish(RunCommand(Background(), cmd));
  }

  // Runs a shell script (the stand-in for an agent that runs the hook).
  Hook RunScript(const std::vector<std::string>& argv, std::string payload) {
    Command cmd;
    cmd.args = argv;
    cmd.env = Env();
    cmd.stdin_data = std::move(payload);
    cmd.timeout = kPatience;
    return Finish(RunCommand(Background(), cmd));
  }

  static Hook Finish(const Result<RunResult>& r) {
    EXPECT_OK(r);
    if (!r) return {};
    return Hook{r->exited, r->exit_code, r->stdout_data};
  }

  std::string Log() {
    auto text = ReadFile(path::Join(home_, "logs", "hook.log"));
    return text ? *text : "";
  }
  std::string Queue() {
    auto text = ReadFile(path::Join(home_, "events", "pending.jsonl"));
    return text ? *text : "";
  }
  void WriteScript(const std::string& path, const std::string& body) {
    ASSERT_OK(WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
  }

  ScopedTempDir dir_;
  std::string home_ = dir_.Join("home");
};

const std::string kStop = R"({"session_id":"s1","cwd":"/w"})";

TEST_F(HookTest, DeliversToTheRunningApplication) {
  App app(home_);
  app.Start();
  Hook h = Run({"--agent", "claude", "--event", "Stop"}, kStop);
  EXPECT_TRUE(h.exited);
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.out, "");
  // The hook has its "ok" before the application hands the event on.
  ASSERT_TRUE(app.WaitEvents(1));
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].nativeSessionId, "s1");
  EXPECT_EQ(events[0].nativeEvent, "Stop");
  EXPECT_EQ(events[0].signal, "complete");
  EXPECT_EQ(Log(), "");
  // The acknowledged line waited in the queue file until it was handed on;
  // the drain then cuts it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Queue().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Queue(), "");
}

TEST_F(HookTest, QueuesWhenNoApplicationListens) {
  Hook h = Run({"--agent", "claude", "--event", "Stop"}, kStop);
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.out, "");
  std::string queue = Queue();
  ASSERT_TRUE(queue.ends_with("\n"));
  auto ev = ipc::DecodeEvent(queue.substr(0, queue.size() - 1));
  ASSERT_OK(ev);
  EXPECT_EQ(ev->nativeSessionId, "s1");
  EXPECT_EQ(Log(), "");

  // The application replays it when it starts.
  App app(home_);
  app.Start();
  ASSERT_TRUE(app.WaitEvents(1));
  EXPECT_EQ(app.events()[0].eventId, ev->eventId);
}

TEST_F(HookTest, DeliversThroughTheFallbackSocketOfALongDataFolder) {
  home_ = dir_.Join(std::string(120, 'l'));
  ASSERT_TRUE(ipc::SocketPath(home_).starts_with(ipc::longPathDir() + "/"));
  App app(home_);
  app.Start();
  EXPECT_EQ(::access(ipc::SocketPath(home_).c_str(), F_OK), 0) << "the application listens on the fallback socket";
  Hook h = Run({"--agent", "codex", "--event", "Stop"}, kStop);
  EXPECT_EQ(h.exit_code, 0);
  ASSERT_TRUE(app.WaitEvents(1));
  EXPECT_EQ(app.events()[0].agent, "codex");
  // On a loaded machine the hook may queue the event instead of sending it:
  // either way it arrives once and the queue ends empty.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Queue().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Queue(), "");
  EXPECT_EQ(app.events().size(), 1u);
  EXPECT_EQ(Log(), "");
}

TEST_F(HookTest, LogsFailuresAndAlwaysExitsZero) {
  App app(home_);
  app.Start();
  struct Case {
    std::vector<std::string> args;
    std::string payload;
    std::string logged;  // the log line after its time; "" for none
    std::vector<std::string> env = {};
  };
  const Case cases[] = {
      {{"--agent", "nobody", "--event", "Stop"}, kStop, "agent=nobody event=Stop code=unknown_agent"},
      {{"--agent", "claude"}, kStop, "agent=claude event=- code=missing_event"},
      {{"--agent", "claude", "--event", "Stop"}, "[1]", "agent=claude event=Stop code=invalid_json bytes=3"},
      {{"--agent", "claude", "--event", "Stop"}, "{}", "agent=claude event=Stop code=missing_session_id bytes=2"},
      {{"--agent", "claude", "--event", "Pre Tool"}, R"({"cursor_version":"1","session_id":"s"})", ""},
      {{"--agent", "claude", "--event", "Stop"}, kStop, "", {"CLAUDE_CODE_ENTRYPOINT=sdk-py"}},
  };
  for (const Case& c : cases) {
    std::string before = Log();
    Hook h = Run(c.args, c.payload, c.env);
    EXPECT_TRUE(h.exited);
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_EQ(h.out, "");
    std::string added = Log().substr(before.size());
    if (c.logged.empty()) {
      EXPECT_EQ(added, "") << c.args.back();
    } else {
      ASSERT_TRUE(added.ends_with(" " + c.logged + "\n")) << added;
      EXPECT_EQ(added.find('\n'), added.size() - 1);
    }
  }
  EXPECT_TRUE(app.events().empty());
}

TEST_F(HookTest, ReadsAPayloadOfAtMostOneMebibyte) {
  App app(home_);
  app.Start();
  std::string at_limit = R"({"session_id":"s2","pad":")";
  at_limit += std::string(1'048'576 - at_limit.size() - 2, 'x') + "\"}";
  Hook h = Run({"--agent", "claude", "--event", "Stop"}, at_limit);
  EXPECT_EQ(h.exit_code, 0);
  // A whole mebibyte is read and normalised; on a loaded machine the read or
  // the rest may outlast the 300 ms budget, which is then what the log says.
  if (std::string log = Log(); log.empty()) {
    ASSERT_TRUE(app.WaitEvents(1));
    EXPECT_EQ(app.events()[0].nativeSessionId, "s2");
  } else {
    EXPECT_TRUE(log.ends_with(" agent=claude event=Stop code=deadline_exceeded after_ms=300\n") ||
                log.ends_with(" agent=claude event=Stop code=read_timeout after_ms=300\n"))
        << log;
  }
  std::string before = Log();
  h = Run({"--agent", "claude", "--event", "Stop"}, at_limit + " ");
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_TRUE(Log().substr(before.size()).ends_with(" agent=claude event=Stop code=stdin_too_large bytes>1048576\n"))
      << Log();
}

TEST_F(HookTest, GivesUpOnAnEndlessStandardInput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Command cmd;
  cmd.args = {KEPLO_TEST_EXE, "hook", "--agent", "claude", "--event", "Stop"};
  cmd.env = Env();
  cmd.stdin_fd = fds[0];
  cmd.timeout = kPatience;
  Hook h = Finish(RunCommand(Background(), cmd));  // the write end stays open throughout
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_TRUE(Log().ends_with(" agent=claude event=Stop code=read_timeout after_ms=300\n")) << Log();
}

TEST_F(HookTest, AntigravityAlwaysGetsAnEmptyObject) {
  App app(home_);
  app.Start();
  EXPECT_EQ(Run({"--agent", "agy", "--event", "Stop"}, kStop).out, "{}");
  EXPECT_EQ(Run({"--agent", "agy", "--event", "Stop"}, "[").out, "{}");
  EXPECT_EQ(Run({"--agent", "agy"}, kStop).out, "{}");
  EXPECT_EQ(Run({"--agent", "agy", "--event", "Stop"}, kStop, {"GROK_SESSION_ID=g"}).out, "{}");
  ASSERT_TRUE(app.WaitEvents(1));
  EXPECT_EQ(app.events().size(), 1u);
}

TEST_F(HookTest, InsideAGrokSessionOnlyGrokIsForwarded) {
  App app(home_);
  app.Start();
  Hook h = Run({"--agent", "claude", "--event", "Stop"}, kStop, {"GROK_SESSION_ID=g1"});
  EXPECT_EQ(h.exit_code, 0);
  Run({"--agent", "grok", "--event", "Stop"}, kStop, {"GROK_SESSION_ID=g1"});
  ASSERT_TRUE(app.WaitEvents(1));
  EXPECT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].agent, "grok");
  EXPECT_EQ(Log(), "");
}

TEST_F(HookTest, NamesTheAgentsProcess) {
  App app(home_);
  app.Start();
  std::string bin = dir_.Join("bin");
  ASSERT_OK(MkdirAll(path::Join(bin, "claude-code"), 0700));
  // A "claude" that runs the hook directly, one that runs it through sh -c,
  // and a "node" running a claude-code script.
  WriteScript(path::Join(bin, "claude"), "echo $$\n\"$KEPLO\" hook --agent claude --event Stop\nexit 0\n");
  ASSERT_OK(MkdirAll(path::Join(bin, "via-sh"), 0700));
  WriteScript(path::Join(bin, "via-sh", "claude"),
              "echo $$\n/bin/sh -c '\"$KEPLO\" hook --agent claude --event Stop; true'\nexit 0\n");
  WriteScript(path::Join(bin, "claude-code", "cli.js"), "echo $$\n\"$KEPLO\" hook --agent claude --event Stop\nexit 0\n");
  ASSERT_EQ(::symlink("/bin/sh", path::Join(bin, "node").c_str()), 0);

  struct Case {
    std::vector<std::string> argv;
    bool found;
  };
  const Case cases[] = {
      {{path::Join(bin, "claude")}, true},
      {{path::Join(bin, "via-sh", "claude")}, true},
      {{path::Join(bin, "node"), path::Join(bin, "claude-code", "cli.js")}, true},
      {{"/bin/sh", path::Join(bin, "claude-code", "cli.js")}, false},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    Hook h = RunScript(c.argv, kStop);
    ASSERT_EQ(h.exit_code, 0) << c.argv.back();
    int pid = std::stoi(h.out);
    ASSERT_TRUE(app.WaitEvents(seen + 1));
    agents::Event ev = app.events()[seen++];
    if (c.found) {
      EXPECT_EQ(ev.agentPid, pid) << c.argv.back();
      ASSERT_TRUE(ev.agentPidStartedAt.has_value());
      EXPECT_NEAR(static_cast<double>(*ev.agentPidStartedAt), static_cast<double>(Now().UnixMilli()), 600'000);
    } else {
      EXPECT_NE(ev.agentPid, pid) << c.argv.back();
    }
  }
}

const std::string kAsk =
    R"({"session_id":"s1","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Go?"}],"n":1}})";

TEST_F(HookTest, WaitsForTheUsersDecision) {
  App app(home_);
  app.decision_ = {"allow", "", {"yes"}};
  app.Start();
  Hook h = Run({"--agent", "claude", "--event", "PermissionRequest", "--await-decision"}, kAsk);
  EXPECT_EQ(h.exit_code, 0);
  ASSERT_TRUE(app.WaitEvents(1));
  EXPECT_EQ(h.out,
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow",)"
            R"("updatedInput":{"questions":[{"question":"Go?"}],"n":1,"answers":{"Go?":"yes"}}}}})");
  auto awaits = app.awaits();
  ASSERT_EQ(awaits.size(), 1u);
  EXPECT_EQ(awaits[0].toolName, "AskUserQuestion");
  EXPECT_EQ(awaits[0].nativeSessionId, "s1");
  EXPECT_EQ(awaits[0].eventId, app.events().at(0).eventId);

  app.decision_ = {"deny", "use the other one", {}};
  h = Run({"--agent", "copilot", "--event", "permissionRequest", "--await-decision"}, kAsk);
  EXPECT_EQ(h.out, R"({"behavior":"deny","message":"use the other one"})");

  // Inside a tile, without the flag, or for another event: no wait.
  EXPECT_EQ(Run({"--agent", "claude", "--event", "PermissionRequest", "--await-decision"}, kAsk,
                {"KEPLO_TILE_ID=t1"})
                .out,
            "");
  EXPECT_EQ(Run({"--agent", "claude", "--event", "PermissionRequest"}, kAsk).out, "");
  EXPECT_EQ(Run({"--agent", "claude", "--event", "Stop", "--await-decision"}, kAsk).out, "");
  EXPECT_EQ(app.awaits().size(), 2u);

  // A read-only workflow step is denied at once.
  h = Run({"--agent", "claude", "--event", "PermissionRequest", "--await-decision"}, kAsk,
          {"KEPLO_TEMPLATEFLOW=run-1:readOnly"});
  EXPECT_EQ(h.out,
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny",)"
            R"("message":"A read-only workflow step cannot be given permissions"}}})");
  EXPECT_EQ(app.awaits().size(), 2u);
}

TEST_F(HookTest, KillingTheHookEndsTheWait) {
  App app(home_);
  app.block_await_ = true;
  app.Start();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread hook([&, ctx] {
    Command cmd;
    cmd.args = {KEPLO_TEST_EXE, "hook", "--agent", "claude", "--event", "PermissionRequest", "--await-decision"};
    cmd.env = Env();
    cmd.stdin_data = kAsk;
    cmd.grace = std::chrono::milliseconds(0);
    (void)RunCommand(ctx, cmd);
  });
  const bool awaited = app.WaitAwaits(1);
  cancel();  // ends the hook's process group
  hook.join();
  ASSERT_TRUE(awaited) << "the hook's wait never reached the application";
  ASSERT_TRUE(app.WaitAwaitEnd());
  EXPECT_EQ(app.await_end_, ErrCanceled) << "ended by the hang-up, not by the 60 s limit";
}

// The production executable with the real Claude Code adapter: a Claude
// event reaches the application, and the mode loads nothing of the window or
// the databases.
TEST_F(HookTest, TheProductionExecutableDeliversClaudeEventsAndStaysLean) {
  App app(home_);
  app.Start();
  const std::string stop =
      R"({"session_id":"abc-123","transcript_path":"/tmp/t.jsonl","cwd":"/w","hook_event_name":"Stop"})";
  Hook h = Run({"--agent", "claude", "--event", "Stop"}, stop, {}, KEPLO_EXE);
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.out, "");
  ASSERT_TRUE(app.WaitEvents(1));
  EXPECT_EQ(app.events()[0].nativeSessionId, "abc-123");
  EXPECT_EQ(app.events()[0].transcriptPath, "/tmp/t.jsonl");
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(Run({"--agent", "agy", "--event", "Stop"}, stop, {}, KEPLO_EXE).out, "{}");

  // What the hook mode loads is an allow-list: the C library, the maths
  // library (used by the C++ runtime linked into the executable) and the
  // loader itself. Anything else is one more library every agent event pays
  // to map and relocate: link it from its static archive, or load it on its
  // first use (cmake/KeploLazyLib.cmake).
  auto loaded = LoadedLibraries({KEPLO_EXE, "hook", "--agent", "claude", "--event", "Stop"}, stop, Env());
  ASSERT_TRUE(loaded.contains("libc.so.6")) << "LD_DEBUG gave no trace";
  for (const std::string& lib : loaded) {
    EXPECT_TRUE(kHelperLibraries.contains(lib)) << lib << " is loaded by the hook mode";
  }
}

// The status-line relay of the production executable: the message reaches
// the application, the user's command's output and status pass through (a
// signal gives 255), and the mode loads no more than the hook mode.
TEST_F(HookTest, TheStatuslineRelayForwardsAndRunsTheUsersCommand) {
  App app(home_);
  app.Start();
  const std::string status =
      R"({"session_id":"abc-123","rate_limits":{"five_hour":{"used_percentage":42.5,"resets_at":1700000000}}})";
  auto relay = [&](std::string_view command) {
    std::string setting = R"({"type":"command","command":")" + std::string(command) + R"("})";
    Command cmd;
    cmd.args = {KEPLO_EXE, "statusline", "--original", Base64Encode(setting, Base64::kRawURL)};
    cmd.env = Env();
    cmd.stdin_data = status;
    cmd.timeout = kPatience;
    return RunCommand(Background(), cmd);
  };
  auto r = relay("cat; echo; echo err >&2; exit 3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_data, status + "\n");
  EXPECT_EQ(r->stderr_data, "err\n");
  ASSERT_TRUE(app.WaitMessages(1));
  const ipc::RateLimitsMessage m = *app.messages()[0].rateLimits.value;
  EXPECT_EQ(m.agent, "claude");
  EXPECT_EQ(m.nativeSessionId, "abc-123");
  ASSERT_EQ(m.windows.size(), 1u);
  EXPECT_EQ(m.windows[0].window, "5h");

  r = relay("kill -9 $$");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 255);

  auto loaded = LoadedLibraries({KEPLO_EXE, "statusline", "--original", "-"}, status, Env());
  ASSERT_TRUE(loaded.contains("libc.so.6")) << "LD_DEBUG gave no trace";
  for (const std::string& lib : loaded) {
    EXPECT_TRUE(kHelperLibraries.contains(lib)) << lib << " is loaded by the statusline mode";
  }
}

// The hooks command of the production executable: it keeps its records in
// the store it opens under the given home, and loads no more than the hook
// mode, apart from libcrypto, which it loads when it first hashes a file.
TEST_F(HookTest, TheHooksCommandInstallsIntoAHomeAndStaysLean) {
  const std::string home = path::Join(dir_.path(), "home");
  Command cmd;
  cmd.args = {KEPLO_EXE, "hooks", "install", "--agent", "claude", "--home", home};
  cmd.env = Env();
  auto r = RunCommand(Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_data;
  EXPECT_EQ(r->stdout_data, "claude: installed in " + path::Join(home, ".claude", "settings.json") + "\n");
  EXPECT_TRUE(Stat(path::Join(home, ".keplo", "keplo.db")));

  auto loaded = LoadedLibraries({KEPLO_EXE, "hooks", "status", "--agent", "claude", "--home", home}, "", Env());
  ASSERT_TRUE(loaded.contains("libc.so.6")) << "LD_DEBUG gave no trace";
  for (const std::string& lib : loaded) {
    EXPECT_TRUE(kHelperLibraries.contains(lib) || lib == "libcrypto.so.3") << lib << " is loaded by the hooks command";
  }
}

}  // namespace
}  // namespace keplo
