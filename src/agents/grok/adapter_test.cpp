#include "agents/grok/adapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing.h"

namespace keplo::agents::grok {
namespace {

using GrokArgv = std::vector<std::string>;

TEST(GrokRegistration, IdentityAndTables) {
  Registry r;
  Register(r);
  AdapterPtr a = r.Lookup("grok");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->DisplayName(), "Grok Build");
  EXPECT_EQ(a->TestedVersion(), "1.0.88");
  EXPECT_EQ(a->MinVersion(), "1.0.52");
  EXPECT_EQ(a->PendingDetector(), nullptr);
  agents::Capabilities c = a->Capabilities();
  EXPECT_TRUE(c.PendingFromHooks && c.PreassignSessionID && c.ResumeByID && c.ContinueLast && c.ReliableSessionEnd);
  EXPECT_FALSE(c.PendingFromPTY || c.RateLimits);
  ASSERT_NE(AsCap<Forker>(a), nullptr);
  EXPECT_TRUE(AsCap<Forker>(a)->ForkTakesID());
  std::vector<KeyBinding> keys = AsCap<KeymapProvider>(a)->Keymap();
  ASSERT_EQ(keys.size(), 18u);
  EXPECT_EQ(AsCap<SettingCommandProvider>(a)->SettingCommands().size(), 5u);
}

TEST(GrokLaunch, ArgumentVectors) {
  Adapter a;
  a.Bin = "/opt/grok";
  enum Kind { kNew, kResume, kContinue, kFork };
  struct Row {
    std::string name;
    Kind kind;
    LaunchParams p;
    GrokArgv want;
  };
  const std::vector<Row> rows = {
      {"bare in a folder", kNew, {.Cwd = "/f"}, {"--cwd", "/f"}},
      {"no folder", kNew, {.PreassignID = "p-1"}, {"-s", "p-1"}},
      {"fork", kFork,
       {.Cwd = "/f", .PreassignID = "p-1", .Model = "grok-4", .Effort = "high", .PermissionMode = "plan"},
       {"--cwd", "/f", "-r", "s-1", "--fork-session", "-s", "p-1", "-m", "grok-4", "--reasoning-effort", "high",
        "--permission-mode", "plan"}},
      {"fork without id", kFork, {}, {"-r", "s-1", "--fork-session"}},
      {"resume ignores the id", kResume, {.Cwd = "/f", .PreassignID = "p-1"}, {"--cwd", "/f", "-r", "s-1"}},
      {"continue", kContinue, {.Cwd = "/f", .PreassignID = "p-1"}, {"--cwd", "/f", "-c"}},
  };
  for (const Row& row : rows) {
    Result<Command> cmd = row.kind == kNew      ? a.NewSession(row.p)
                          : row.kind == kResume ? a.Resume(row.p, "s-1")
                          : row.kind == kFork   ? a.Fork(row.p, "s-1")
                                                : a.Continue(row.p);
    ASSERT_OK(cmd) << row.name;
    EXPECT_EQ(cmd->Args, row.want) << row.name;
    EXPECT_EQ(cmd->Env, (GrokArgv{"KEPLO_TILE_ID=", "KEPLO_AGENT=grok"})) << row.name;
  }
  // A bad id fails before the executable is looked for.
  Adapter none;
  LaunchParams missing{.Env = EnvList{"PATH=/nonexistent", "KEPLO_AGENTS_PATH_ONLY=1"}};
  Error e = none.Resume(missing, "bad id").error();
  EXPECT_TRUE(e.message().starts_with("grok: resume: ")) << e.message();
  EXPECT_FALSE(Is(e, ErrBinaryNotFound));
  EXPECT_TRUE(none.Fork(missing, "bad id").error().message().starts_with("grok: fork: "));
  EXPECT_TRUE(Is(none.NewSession(missing).error(), ErrBinaryNotFound));
  EXPECT_TRUE(Is(a.NewSession({.Model = "bad model"}).error(), ErrInvalidModelID));
  Result<Command> p = a.WithPrompt(Command{.Path = "/opt/grok", .Args = {"-c"}}, "next step");
  ASSERT_OK(p);
  EXPECT_EQ(p->Args, (GrokArgv{"-c", "next step"}));
}

TEST(GrokLaunch, InstructionsAsRules) {
  Adapter a;
  Result<std::vector<std::string>> r = a.InstructionArgs(Command{.Path = "/opt/grok"}, "", "Be brief.\nNo emojis.");
  ASSERT_OK(r);
  EXPECT_EQ(*r, (GrokArgv{"--rules=Be brief.\nNo emojis."}));
  EXPECT_TRUE(Is(a.InstructionArgs(Command{.Path = "/opt/grok"}, "", std::string(8001, 'a')).error(), ErrUnsupported));
}

TEST(GrokRoot, GrokHomeCleaned) {
  struct Row {
    std::string home, want;
  };
  for (const Row& row : std::vector<Row>{{"/x/y/../z/", "/x/z"}, {"", "/h/.grok"}}) {
    Adapter a;
    a.HookOptions.Getenv = [row](std::string_view k) -> std::string {
      if (k == "GROK_HOME") return row.home;
      return k == "HOME" ? "/h" : "";
    };
    EXPECT_EQ(a.DataRoot(), row.want);
  }
}

TEST(GrokScreen, SignInScreen) {
  Adapter a;
  struct Row {
    std::string name;
    ScreenRows rows;
    bool want;
  };
  const std::vector<Row> rows = {
      {"both texts", {"Approve in your browser to finish signing in.", "", "Waiting for approval..."}, true},
      {"boxed", {"│ Approve in your browser to finish signing in. │", "│ Waiting for approval │"}, true},
      {"prompt row wins", {"Approve in your browser to finish signing in.", "Waiting for approval", "\u276f fix it"},
       false},
      {"bare prompt", {"\u276f", "Approve in your browser to finish signing in.", "Waiting for approval"}, false},
      {"one text", {"Waiting for approval"}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(a.ScreenFirstRun(row.rows), row.want) << row.name;
}

}  // namespace
}  // namespace keplo::agents::grok
