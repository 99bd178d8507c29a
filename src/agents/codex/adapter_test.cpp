#include "agents/codex/adapter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/procfs.h"
#include "base/testing.h"

extern char** environ;

namespace keplo::agents::codex {
namespace {

using CodexArgv = std::vector<std::string>;

// What every launch puts after its leading arguments.
const CodexArgv kCodexFixed = {"--no-daemon", "-c", "check_for_update_on_startup=false", "-c",
                               R"(tui.status_line=["model-with-reasoning","current-dir","thread-name"])"};

CodexArgv codexJoin(std::initializer_list<CodexArgv> parts) {
  CodexArgv out;
  for (const CodexArgv& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CodexRegistration, FilesOneAdapterWithItsIdentity) {
  Registry r;
  Register(r);
  AdapterPtr a = r.Lookup("codex");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ID(), "codex");
  EXPECT_EQ(a->DisplayName(), "OpenAI Codex CLI");
  EXPECT_EQ(a->TestedVersion(), "0.166.0");
  EXPECT_EQ(a->MinVersion(), "0.162.1");
  EXPECT_NE(AsCap<Forker>(a), nullptr);
  EXPECT_NE(AsCap<InitialPrompter>(a), nullptr);
  EXPECT_NE(AsCap<ApprovalsProvider>(a), nullptr);
  EXPECT_EQ(a->PendingDetector(), nullptr);
  agents::Capabilities c = a->Capabilities();
  EXPECT_TRUE(c.PendingFromHooks && c.ResumeByID && c.ContinueLast && c.RateLimits && c.HookTrustRequired &&
              c.ReliableSessionEnd);
  EXPECT_FALSE(c.PendingFromPTY || c.PreassignSessionID);
  EXPECT_EQ(c.Usage, "exact");
  // The copy for another account keeps everything but the root.
  auto copy = std::dynamic_pointer_cast<const Adapter>(a->WithConfigRoot("/acct"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->DataRoot(), "/acct");
  EXPECT_NE(AsCap<ApprovalsProvider>(AdapterPtr(copy)), nullptr);
  // The rollout, screen and live-control capabilities the hub looks up.
  EXPECT_NE(AsCap<DetailSource>(a), nullptr);
  EXPECT_NE(AsCap<TurnStateSource>(a), nullptr);
  EXPECT_NE(AsCap<TurnCutOffSource>(a), nullptr);
  EXPECT_NE(AsCap<LiveAgent>(a), nullptr);
  EXPECT_NE(AsCap<TUIReader>(a), nullptr);
  EXPECT_NE(AsCap<ControlDriver>(a), nullptr);
  EXPECT_NE(AsCap<LaunchFinisher>(a), nullptr);
  EXPECT_NE(AsCap<Controller>(a), nullptr);
  EXPECT_NE(AsCap<Previewer>(a), nullptr);
  EXPECT_NE(AsCap<PreviewRanger>(a), nullptr);
  EXPECT_NE(AsCap<ActivitySource>(a), nullptr);
  // A session without files has no usage; unbuilt readers say so rather
  // than answering empty.
  EXPECT_TRUE(Is(a->Usage(Background(), {}).error(), ErrSessionFilesNotFound));
  EXPECT_TRUE(Is(a->Models(Background(), {}).error(), ErrNotImplemented));
}

TEST(CodexRegistration, SecondCodexStopsTheProgram) {
  EXPECT_DEATH(
      {
        Registry r;
        Register(r);
        Register(r);
      },
      "agents: adapter \"codex\" registered twice");
}

TEST(CodexLaunch, ArgumentVectors) {
  Adapter a;
  a.Bin = "/opt/no such/codex";  // never searched, never checked
  enum Kind { kNew, kResume, kContinue, kFork };
  struct Row {
    Kind kind;
    LaunchParams p;
    CodexArgv want;
  } rows[] = {
      {kNew, {.TileID = "t1"}, kCodexFixed},
      {kNew,
       {.Cwd = "/work/app", .TileID = "t1", .Model = "gpt-5.5", .Effort = "high", .PermissionMode = "acceptEdits"},
       codexJoin({kCodexFixed,
                  {"-C", "/work/app", "-m", "gpt-5.5", "-c", R"(model_reasoning_effort="high")", "-s",
                   "workspace-write", "-a", "on-request", "-c", R"(approvals_reviewer="user")"}})},
      {kResume,
       {.TileID = "t1", .Effort = "max", .PermissionMode = "default"},
       codexJoin({{"resume", "019a-s1"},
                  kCodexFixed,
                  {"-c", R"(model_reasoning_effort="max")", "-s", "read-only", "-a", "on-request", "-c",
                   R"(approvals_reviewer="user")"}})},
      {kContinue,
       {.Cwd = "/w", .TileID = "t1", .PermissionMode = "dontAsk"},
       codexJoin({{"resume", "--last"},
                  kCodexFixed,
                  {"-C", "/w", "-s", "workspace-write", "-a", "never", "-c",
                   "sandbox_workspace_write.network_access=false"}})},
      {kFork,
       {.TileID = "t1", .PreassignID = "ignored-by-fork", .Model = "o3[ctx=1m]", .PermissionMode = "auto"},
       codexJoin({{"fork", "019a-s1"}, kCodexFixed, {"-m", "o3[ctx=1m]", "--approve-for-me"}})},
      {kNew,
       {.TileID = "t1", .PermissionMode = "bypassPermissions"},
       codexJoin({kCodexFixed, {"--dangerously-bypass-approvals-and-sandbox"}})},
      {kNew, {.TileID = "t1", .Effort = "low", .PermissionMode = "plan"},
       codexJoin({kCodexFixed, {"-c", R"(model_reasoning_effort="low")"}})},
      {kResume, {.TileID = "t1", .PermissionMode = "sideways"}, codexJoin({{"resume", "019a-s1"}, kCodexFixed})},
      // The launch environment only serves the search: never copied.
      {kContinue,
       {.TileID = "t1", .Env = EnvList{"PATH=/x", "SECRET=1"}},
       codexJoin({{"resume", "--last"}, kCodexFixed})},
  };
  for (const Row& row : rows) {
    Result<Command> c = row.kind == kNew      ? a.NewSession(row.p)
                        : row.kind == kResume ? a.Resume(row.p, "019a-s1")
                        : row.kind == kFork   ? a.Fork(row.p, "019a-s1")
                                              : a.Continue(row.p);
    ASSERT_OK(c);
    EXPECT_EQ(c->Path, "/opt/no such/codex");
    EXPECT_EQ(c->Args, row.want) << "kind " << row.kind << " mode " << row.p.PermissionMode;
    EXPECT_EQ(c->Env, (CodexArgv{"KEPLO_TILE_ID=t1", "KEPLO_AGENT=codex"}));
  }
  EXPECT_EQ(std::string(R"(approvals_reviewer="user")").size(), 25u);
  EXPECT_FALSE(a.ForkTakesID());
}

TEST(CodexLaunch, Refusals) {
  Adapter a;
  a.Bin = "/bin/codex";
  const LaunchParams pre{.TileID = "t", .PreassignID = "abc"};
  for (const Result<Command>& r : {a.NewSession(pre), a.Resume(pre, "s1"), a.Continue(pre)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnsupported)) << r.error().message();
    EXPECT_EQ(r.error().message(), "codex: pre-assigned session id: agents: unsupported by this agent");
  }
  Result<Command> model = a.NewSession({.Model = "-rf"});
  ASSERT_FALSE(model);
  EXPECT_TRUE(Is(model.error(), ErrInvalidModelID)) << model.error().message();
  Result<Command> effort = a.NewSession({.Effort = "hi gh"});
  ASSERT_FALSE(effort);
  EXPECT_NE(effort.error().message().find("launch control"), std::string::npos) << effort.error().message();
  Result<Command> cwd = a.NewSession({.Cwd = "-x"});
  EXPECT_FALSE(cwd);

  // An id with a blank fails before anything is searched: with nothing to
  // find, a search would have failed with "binary not found" instead.
  Adapter searching;
  const LaunchParams nowhere{.Env = EnvList{"PATH=/nonexistent", "KEPLO_AGENTS_PATH_ONLY=1"}};
  Result<Command> resume = searching.Resume(nowhere, "a b");
  ASSERT_FALSE(resume);
  EXPECT_TRUE(Is(resume.error(), ErrInvalidSessionID));
  EXPECT_EQ(resume.error().message(), R"(codex: resume: agents: invalid session id: "a b")");
  Result<Command> fork = searching.Fork(nowhere, "");
  ASSERT_FALSE(fork);
  EXPECT_TRUE(Is(fork.error(), ErrInvalidSessionID));
  EXPECT_TRUE(fork.error().message().starts_with("codex: fork: "));
  Result<Command> missing = searching.NewSession(nowhere);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrBinaryNotFound));
  EXPECT_EQ(missing.error().message(), "agents: binary not found: codex");
}

TEST(CodexLaunch, ControlArgsQuoteTheEffortAsGoDoes) {
  EXPECT_EQ(controlArgs("a\"b\\c\n", ""), (CodexArgv{"-c", R"(model_reasoning_effort="a\"b\\c\n")"}));
  EXPECT_EQ(controlArgs("", "Default"), CodexArgv{});  // modes compare exactly
}

TEST(CodexLaunch, FirstPrompt) {
  Adapter a;
  Command cmd{.Path = "/bin/codex", .Args = {"resume", "--last"}, .Env = {"KEPLO_AGENT=codex"}};
  Result<Command> with = a.WithPrompt(cmd, "fix the build");
  ASSERT_OK(with);
  EXPECT_EQ(with->Args, (CodexArgv{"resume", "--last", "fix the build"}));
  EXPECT_EQ(with->Env, cmd.Env);
  const std::string_view bads[] = {"", "   ", "-rf", " --help", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    Result<Command> r = a.WithPrompt(cmd, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrUnsupported));
  }
  EXPECT_FALSE(a.WithPrompt(cmd, std::string(8001, 'a')));
  EXPECT_OK(a.WithPrompt(cmd, std::string(8000, 'a')));
  EXPECT_FALSE(a.WithPrompt({.Path = "C:/codex.cmd"}, "hello"));
}

TEST(CodexLaunch, InstructionsAsDeveloperInstructions) {
  Adapter a;
  Command cmd{.Path = "/bin/codex"};
  // JSON that is also a TOML basic string: no "\/", DEL escaped, invalid
  // bytes replaced.
  Result<std::vector<std::string>> args = a.InstructionArgs(cmd, "", "Use a/b \"x\"\\\n\t\x7f\xff\n");
  ASSERT_OK(args);
  EXPECT_EQ(*args, (CodexArgv{"-c", "developer_instructions=\"Use a/b \\\"x\\\"\\\\\\n\\t\\u007f\xEF\xBF\xBD\\n\""}));
  EXPECT_OK(a.InstructionArgs(cmd, "", std::string(100, 'a')));
  struct Case {
    std::string name, text;
    Command cmd;
  };
  const Case refused[] = {
      {"blank", " \n", cmd},
      {"9000 bytes", std::string(9000, 'a'), cmd},
      {"over 8000 once quoted", std::string(4000, '\n'), cmd},
      {"a NUL", std::string("a\0b", 3), cmd},
      {"a batch file", "hello", {.Path = "C:/codex.bat"}},
  };
  for (const Case& c : refused) {
    Result<std::vector<std::string>> r = a.InstructionArgs(c.cmd, "", c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrUnsupported)) << c.name;
  }
}

class CodexFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(tmp_); }
  // The stand-in program at rel, with the given mode.
  std::string Place(std::string_view rel, std::filesystem::perms mode) {
    std::string p = path::Join(dir_, rel);
    EXPECT_OK(MkdirAll(path::Dir(p), 0700));
    std::filesystem::copy_file(KEPLO_FAKE_CODEX, p);
    std::filesystem::permissions(p, mode);
    return p;
  }
  ScopedTempDir tmp_{"codex-adapter-"};
  std::string dir_ = tmp_.path();
};

TEST_F(CodexFiles, LocateBinary) {
  using std::filesystem::perms;
  Adapter a;
  std::string first = Place("a/codex", perms::owner_all);
  std::string second = Place("b/codex", perms::owner_all);
  Place("plain/codex", perms::owner_read | perms::owner_write);  // no execute bit
  ASSERT_OK(MkdirAll(path::Join(dir_, "folder/codex"), 0700));
  std::string home = path::Join(dir_, "home");
  std::string user_bin = Place("home/.local/bin/codex", perms::owner_all);
  auto env = [&](std::string path_var, std::string only = "") {
    EnvList e = {"PATH=/ignored", "PATH=" + path_var, "HOME=" + home};
    if (!only.empty()) e.push_back("KEPLO_AGENTS_PATH_ONLY=" + only);
    return e;
  };
  auto dir = [&](std::string_view d) { return path::Join(dir_, d); };

  EXPECT_EQ(a.LocateBinary(env(dir("plain") + ":" + dir("b") + ":" + dir("a"))).value_or(""), second);
  EXPECT_EQ(a.LocateBinary(env(dir("folder") + ":" + dir("a"))).value_or(""), first);
  EXPECT_EQ(a.LocateBinary(env(dir("plain"))).value_or(""), user_bin);
  EXPECT_EQ(a.LocateBinary(env(dir("plain"), "0")).value_or(""), user_bin);
  Result<std::string> only = a.LocateBinary(env(dir("plain"), "1"));
  ASSERT_FALSE(only);
  EXPECT_TRUE(Is(only.error(), ErrBinaryNotFound));
  EXPECT_EQ(only.error().message(), "agents: binary not found: codex");

  // A launch searches its own environment.
  Result<Command> c = a.NewSession({.TileID = "t", .Env = env(dir("b"))});
  ASSERT_OK(c);
  EXPECT_EQ(c->Path, second);
}

TEST_F(CodexFiles, DataRoot) {
  Adapter a;
  std::string codex_home;
  std::string home = "/home/u";
  a.HookOptions.Getenv = [&](std::string_view name) {
    return name == "CODEX_HOME" ? codex_home : name == "HOME" ? home : std::string();
  };
  codex_home = dir_ + "/cx//";
  EXPECT_EQ(a.DataRoot(), dir_ + "/cx//");  // taken as it is
  codex_home = "";
  EXPECT_EQ(a.DataRoot(), "/home/u/.codex");
  a.Root = "/other/account";
  EXPECT_EQ(a.DataRoot(), "/other/account");
  EXPECT_EQ(defaultRoot([](std::string_view) { return std::string("/x/"); }), "/x/");
}

TEST(CodexLiveness, ByPidAndStartTime) {
  Adapter a;
  pid_t pid = 0;
  char sleep_path[] = "/bin/sleep";
  char secs[] = "30";
  char* argv[] = {sleep_path, secs, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ), 0);
  Result<int64_t> started = ProcessStartMillis(pid);
  ASSERT_OK(started);

  LivenessResult alive = a.Liveness(Background(), {.AgentPID = pid, .AgentPIDStartedAt = *started});
  EXPECT_EQ(alive.State, "alive");
  EXPECT_EQ(alive.Source, "process");
  EXPECT_EQ(alive.PID, pid);
  EXPECT_EQ(a.Liveness(Background(), {.AgentPID = pid, .AgentPIDStartedAt = *started + 900}).State, "alive");
  EXPECT_EQ(a.Liveness(Background(), {.AgentPID = pid, .AgentPIDStartedAt = *started + 1500}).State, "dead");
  LivenessResult unknown = a.Liveness(Background(), {.AgentPID = 0});
  EXPECT_EQ(unknown.State, "unknown");
  EXPECT_EQ(unknown.Source, "");
  EXPECT_EQ(unknown.PID, 0);

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(a.Liveness(Background(), {.AgentPID = pid, .AgentPIDStartedAt = *started}).State, "dead");
}

}  // namespace
}  // namespace keplo::agents::codex
