#include "agents/cursor/adapter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::cursor {
namespace {

using CursorArgv = std::vector<std::string>;

constexpr std::string_view kCursorID = "0f3c9a2e-7b1d-4e8f-9a6b-3c5d7e9f1a2b";

TEST(CursorRegistration, IdentityCapabilitiesAndTables) {
  Registry r;
  Register(r);
  AdapterPtr a = r.Lookup("cursor");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->DisplayName(), "Cursor CLI");
  EXPECT_EQ(a->TestedVersion(), "2026.10.14-0f9edde");
  agents::Capabilities c = a->Capabilities();
  EXPECT_TRUE(c.PendingFromPTY && c.PreassignSessionID && c.ResumeByID && c.ContinueLast);
  EXPECT_FALSE(c.PendingFromHooks || c.RateLimits || c.ReliableSessionEnd);
  ControlFacts f = AsCap<Controller>(a)->Controls();
  EXPECT_TRUE(f.Efforts.empty());
  EXPECT_EQ(f.Modes, (CursorArgv{"default", "plan", "ask", "auto", "bypassPermissions"}));
  EXPECT_EQ(f.LiveModes, (CursorArgv{"default", "plan", "ask"}));
  std::vector<SlashCommand> cmds = AsCap<CommandLister>(a)->SlashCommands();
  ASSERT_EQ(cmds.size(), 56u);
  EXPECT_EQ(cmds[0].name, "/help");
  EXPECT_EQ(cmds[13].name, "/changes");
  EXPECT_EQ(cmds[14].name, "/about");
  EXPECT_OK(CheckSlashCommands(cmds));
  EXPECT_EQ(AsCap<KeymapProvider>(a)->Keymap().size(), 15u);
  EXPECT_EQ(AsCap<SettingCommandProvider>(a)->SettingCommands()[3].Code, "fast_changed");
  // The approval screen: the question and one of its reasons.
  EXPECT_TRUE(a->PendingDetector()->Feed({"  $ rm -rf build", "  Not in allowlist", "  Run this command?"}));
  EXPECT_FALSE(a->PendingDetector()->Feed({"  Run this command?"}));
}

TEST(CursorLaunch, ArgumentVectors) {
  Adapter a;
  a.Bin = "/opt/cursor-agent";
  enum Kind { kNew, kResume, kContinue };
  struct Row {
    std::string name;
    Kind kind;
    LaunchParams p;
    CursorArgv want;
  };
  const std::string id(kCursorID);
  const std::vector<Row> rows = {
      {"all", kNew,
       {.Cwd = "/work", .PreassignID = id, .Model = "gpt-5", .Effort = "high", .PermissionMode = "plan"},
       {"--new-session-id", id, "--workspace", "/work", "--model", "gpt-5", "--mode", "plan"}},
      {"no folder", kNew, {.PermissionMode = "ask"}, {"--mode", "ask"}},
      {"auto", kNew, {.PermissionMode = "auto"}, {"--auto-review"}},
      {"bypass", kNew, {.PermissionMode = "bypassPermissions"}, {"--force"}},
      {"default", kNew, {.PermissionMode = "default"}, {}},
      {"resume drops the id", kResume, {.Cwd = "/w", .PreassignID = id}, {"--resume", "c-1", "--workspace", "/w"}},
      {"continue", kContinue, {.PreassignID = id}, {"--continue"}},
  };
  for (const Row& row : rows) {
    Result<Command> cmd = row.kind == kNew      ? a.NewSession(row.p)
                          : row.kind == kResume ? a.Resume(row.p, "c-1")
                                                : a.Continue(row.p);
    ASSERT_OK(cmd) << row.name;
    EXPECT_EQ(cmd->Args, row.want) << row.name;
    EXPECT_EQ(cmd->Env, (CursorArgv{"KEPLO_TILE_ID=", "KEPLO_AGENT=cursor"})) << row.name;
  }
  Error e = a.NewSession({.PreassignID = "0f3c9a2e-7b1d-1e8f-9a6b-3c5d7e9f1a2b"}).error();
  EXPECT_TRUE(Is(e, ErrUnsupported));
  EXPECT_EQ(e.message(), "cursor: pre-assigned id is no UUID v4: agents: unsupported by this agent");
  EXPECT_TRUE(a.Resume({}, "a b").error().message().starts_with("cursor: resume: "));
  Result<Command> p = a.WithPrompt(Command{.Path = "/opt/cursor-agent", .Args = {"--continue"}}, "go on");
  ASSERT_OK(p);
  EXPECT_EQ(p->Args, (CursorArgv{"--continue", "go on"}));
}

TEST(CursorLaunch, UUIDv4) {
  struct Row {
    std::string id;
    bool ok;
  };
  for (const Row& row : std::vector<Row>{{"0F3C9A2E-7B1D-4E8F-BA6B-3C5D7E9F1A2B", true},
                                         {std::string(kCursorID), true},
                                         {"0f3c9a2e-7b1d-1e8f-9a6b-3c5d7e9f1a2b", false},
                                         {"0f3c9a2e-7b1d-4e8f-ca6b-3c5d7e9f1a2b", false},
                                         {"0f3c9a2e7b1d4e8f9a6b3c5d7e9f1a2b", false},
                                         {"0f3c9a2e-7b1d-4e8f-9a6b-3c5d7e9f1a2g", false}}) {
    EXPECT_EQ(isUUIDv4(row.id), row.ok) << row.id;
  }
}

TEST(CursorRoots, VariablesAndOverride) {
  std::map<std::string, std::string> vars = {{"HOME", "/h"}};
  Adapter a;
  a.Getenv = [&vars](std::string_view k) {
    auto it = vars.find(std::string(k));
    return it == vars.end() ? std::string() : it->second;
  };
  EXPECT_EQ(a.configRoot(), "/h/.cursor");
  EXPECT_EQ(a.dataRoot(), "/h/.cursor");
  EXPECT_EQ(a.plansDir(), "/h/.cursor/plans");
  vars["XDG_CONFIG_HOME"] = " /xdg ";
  vars["CURSOR_DATA_DIR"] = "  ";
  EXPECT_EQ(a.configRoot(), "/xdg/cursor");
  EXPECT_EQ(a.dataRoot(), "/h/.cursor");
  vars["CURSOR_CONFIG_DIR"] = "/cfg";
  vars["CURSOR_DATA_DIR"] = "/data";
  EXPECT_EQ(a.configRoot(), "/cfg");
  EXPECT_EQ(a.dataRoot(), "/data");
  EXPECT_EQ(a.plansDir(), "/h/.cursor/plans");
  a.Root = "/acct";
  EXPECT_EQ(a.configRoot(), "/acct");
  EXPECT_EQ(a.dataRoot(), "/acct");
  EXPECT_EQ(a.plansDir(), "/acct/plans");
}

TEST(CursorParse, ModelsAndSignIn) {
  std::vector<ModelOption> m = ParseModels(
      "Available models\n\nauto - Auto\ngpt-5 - GPT-5  (current, default)\nsonnet - Claude (Thinking)\n"
      "two words - skipped\nno separator\ncomposer-1 - Composer (current)\n");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].label, "GPT-5");
  EXPECT_TRUE(m[1].isDefault);
  EXPECT_EQ(m[2].label, "Claude (Thinking)");
  EXPECT_FALSE(m[2].isDefault);
  EXPECT_EQ(m[3].label, "Composer");
  EXPECT_FALSE(m[3].isDefault);
  EXPECT_EQ(ParseSignedIn("Checking...\n{\"isAuthenticated\":false} trailing"), false);
  EXPECT_EQ(ParseSignedIn("{\"isAuthenticated\":true}"), true);
  EXPECT_EQ(ParseSignedIn("Not logged in"), std::nullopt);
  EXPECT_EQ(ParseSignedIn("{\"email\":1}"), std::nullopt);
  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{"2026.10.14-0f9edde", true},
                                                                 {"2026.1.4-0f9edde12", true},
                                                                 {"agent 2026.10.14-0f9edde", false},
                                                                 {"2026.10.14-0f9edd", false},
                                                                 {"2026.10.14", false}}) {
    EXPECT_EQ(isBuildID(text), ok) << text;
  }
}

// Recognising the executable on real files: names, links, Grok folders, the
// build-id run and its cache (the stand-in counts its runs).
class CursorBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), R"({"counter":")" + Counter() + R"("})", 0644));
  }
  std::string Counter() { return dir_.Join("runs"); }
  int Runs() {
    std::ifstream in(Counter());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string Place(const std::string& rel) {
    const std::string p = dir_.Join(rel);
    EXPECT_OK(MkdirAll(path::Dir(p), 0700));
    std::filesystem::copy_file(KEPLO_FAKE_AGENT, p);
    return p;
  }
  EnvList Env(const std::string& extra = "") {
    EnvList env = {"FAKE_AGENT_AS=cursor", "FAKE_AGENT_SCENARIO=" + dir_.Join("scenario.json")};
    if (!extra.empty()) env.push_back(extra);
    return env;
  }
  ScopedTempDir dir_;
};

TEST_F(CursorBinary, AcceptanceMatrix) {
  Adapter a;
  // By name alone, even inside .grok, without running.
  EXPECT_TRUE(a.acceptBinary(Place("a/.grok/bin/Cursor-Agent.exe"), Env()));
  // "agent" inside .grok, or under a linked GROK_HOME: refused unrun.
  EXPECT_FALSE(a.acceptBinary(Place("b/.grok/bin/agent"), Env()));
  Place("real-grok/bin/agent");
  std::filesystem::create_directory_symlink(dir_.Join("real-grok"), dir_.Join("grok-link"));
  EXPECT_FALSE(a.acceptBinary(dir_.Join("grok-link/bin/agent"), Env("GROK_HOME=" + dir_.Join("grok-link"))));
  // A link named agent to a file named cursor-agent: accepted unrun.
  const std::string target = Place("c/cursor-agent");
  std::filesystem::create_symlink(target, dir_.Join("c/agent"));
  EXPECT_TRUE(a.acceptBinary(dir_.Join("c/agent"), Env()));
  EXPECT_EQ(Runs(), 0);

  // An "agent" that prints a build id: run once, then cached.
  const std::string agent = Place("d/agent");
  EXPECT_TRUE(a.acceptBinary(agent, Env()));
  EXPECT_EQ(Runs(), 1);
  EXPECT_TRUE(a.acceptBinary(agent, Env()));
  EXPECT_EQ(Runs(), 1);
  // A touched file is checked again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, agent.c_str(), times, 0), 0);
  EXPECT_TRUE(a.acceptBinary(agent, Env()));
  EXPECT_EQ(Runs(), 2);

  // Another tool's "agent": refused, and the refusal cached.
  ASSERT_OK(WriteFileAtomic(dir_.Join("other.json"), R"({"version_output":"agent 2026.10.14-0f9edde\n","counter":")" +
                                                          Counter() + R"("})", 0644));
  const std::string other = Place("e/agent");
  EnvList env = {"FAKE_AGENT_AS=cursor", "FAKE_AGENT_SCENARIO=" + dir_.Join("other.json")};
  EXPECT_FALSE(a.acceptBinary(other, env));
  EXPECT_FALSE(a.acceptBinary(other, env));
  EXPECT_EQ(Runs(), 3);

  // Found through the search: "cursor-agent" is taken before "agent".
  Place("f/cursor-agent");
  Place("f/agent");
  Result<std::string> found = a.LocateBinary({"PATH=" + dir_.Join("f"), "KEPLO_AGENTS_PATH_ONLY=1"});
  ASSERT_OK(found);
  EXPECT_EQ(*found, dir_.Join("f/cursor-agent"));
}

TEST_F(CursorBinary, HangingCandidateIsRefusedAndNotCached) {
  ASSERT_OK(WriteFileAtomic(dir_.Join("scenario.json"), R"({"hang":true,"counter":")" + Counter() + R"("})", 0644));
  Adapter a;
  a.BuildIDTimeout = std::chrono::milliseconds(200);
  const std::string agent = Place("g/agent");
  EXPECT_FALSE(a.acceptBinary(agent, Env()));
  EXPECT_FALSE(a.acceptBinary(agent, Env()));
  EXPECT_EQ(Runs(), 2);
}

TEST_F(CursorBinary, ModelsAndSignInFromTheProgram) {
  const std::string exe = Place("h/cursor-agent");
  const EnvList env = {"PATH=" + dir_.Join("h"), "HOME=" + dir_.path(), "KEPLO_AGENTS_PATH_ONLY=1"};
  Adapter a;
  Result<ModelList> models = a.Models(Background(), env);
  ASSERT_OK(models);
  EXPECT_EQ(models->source, "cli");
  ASSERT_EQ(models->models.size(), 4u);
  EXPECT_TRUE(models->models[1].isDefault);
  Result<std::optional<bool>> signed_in = a.SignedIn(Background(), env);
  ASSERT_OK(signed_in);
  EXPECT_EQ(*signed_in, true);
  Result<ModelList> none = a.Models(Background(), {"PATH=" + dir_.Join("none"), "KEPLO_AGENTS_PATH_ONLY=1"});
  EXPECT_TRUE(Is(none.error(), ErrBinaryNotFound));
}

}  // namespace
}  // namespace keplo::agents::cursor
