#include "agents/copilot/adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::copilot {
namespace {

using CopilotArgv = std::vector<std::string>;

TEST(CopilotRegistration, IdentityCapabilitiesAndTables) {
  Registry r;
  Register(r);
  AdapterPtr a = r.Lookup("copilot");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->DisplayName(), "GitHub Copilot CLI");
  EXPECT_EQ(a->TestedVersion(), "1.0.97");
  EXPECT_EQ(a->MinVersion(), "1.0.97");
  EXPECT_EQ(a->PendingDetector(), nullptr);
  agents::Capabilities c = a->Capabilities();
  EXPECT_TRUE(c.PendingFromHooks && c.PreassignSessionID && c.ResumeByID && c.ContinueLast && c.ReliableSessionEnd);
  EXPECT_FALSE(c.PendingFromPTY || c.RateLimits || c.HookTrustRequired);
  ControlFacts f = AsCap<Controller>(a)->Controls();
  EXPECT_EQ(f.Efforts, (CopilotArgv{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(f.LiveModes, (CopilotArgv{"default", "plan", "autopilot"}));
  EXPECT_TRUE(f.LiveChange && f.LiveModel && f.LiveEfforts.empty() && !f.LiveSetsDefault);
  std::vector<SlashCommand> cmds = AsCap<CommandLister>(a)->SlashCommands();
  ASSERT_EQ(cmds.size(), 74u);
  EXPECT_EQ(cmds[0].name, "/help");
  EXPECT_EQ(cmds[14].name, "/login");
  EXPECT_TRUE(cmds[14].common);
  EXPECT_EQ(cmds[15].name, "/add-dir");
  EXPECT_OK(CheckSlashCommands(cmds));
  EXPECT_EQ(AsCap<KeymapProvider>(a)->Keymap().size(), 17u);
  std::vector<SettingCommand> s = AsCap<SettingCommandProvider>(a)->SettingCommands();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[2].Toggle);
  EXPECT_EQ(AsCap<ModelGrouper>(a)->ModelGroup({.id = "claude-sonnet-4.5"}), "Claude");
  EXPECT_TRUE(Is(a->Discover(Background(), Time()).error(), ErrNotImplemented));
}

TEST(CopilotLaunch, ArgumentVectors) {
  Adapter a;
  a.Bin = "/opt/copilot";
  enum Kind { kNew, kResume, kContinue };
  struct Row {
    std::string name;
    Kind kind;
    LaunchParams p;
    CopilotArgv want;
  };
  const std::vector<Row> rows = {
      {"all controls", kNew,
       {.PreassignID = "s-1", .Model = "gpt-5", .Effort = "high", .PermissionMode = "plan"},
       {"--resume=s-1", "--model", "gpt-5", "--reasoning-effort", "high", "--mode", "plan"}},
      {"autopilot", kNew, {.PermissionMode = "autopilot"}, {"--mode", "autopilot"}},
      {"bypass", kNew, {.PermissionMode = "bypassPermissions"}, {"--allow-all"}},
      {"default adds nothing", kNew, {.PermissionMode = "default"}, {}},
      {"accept edits adds nothing", kNew, {.PermissionMode = "acceptEdits"}, {}},
      {"resume", kResume, {.Effort = "max"}, {"--resume=r-2", "--reasoning-effort", "max"}},
      {"continue", kContinue, {}, {"--continue"}},
  };
  for (const Row& row : rows) {
    Result<Command> cmd = row.kind == kNew      ? a.NewSession(row.p)
                          : row.kind == kResume ? a.Resume(row.p, "r-2")
                                                : a.Continue(row.p);
    ASSERT_OK(cmd) << row.name;
    EXPECT_EQ(cmd->Args, row.want) << row.name;
    EXPECT_EQ(cmd->Env, (CopilotArgv{"KEPLO_TILE_ID=", "KEPLO_AGENT=copilot"})) << row.name;
  }
  Error e = a.Resume({}, "bad id").error();
  EXPECT_TRUE(Is(e, ErrInvalidSessionID));
  EXPECT_TRUE(e.message().starts_with("copilot: resume: ")) << e.message();
  EXPECT_TRUE(Is(a.NewSession({.Model = "no good"}).error(), ErrInvalidModelID));
  Result<Command> p = a.WithPrompt(Command{.Path = "/opt/copilot"}, "hello");
  ASSERT_OK(p);
  EXPECT_EQ(p->Args, (CopilotArgv{"-i", "hello"}));
  EXPECT_EQ(a.AddDirArgs("/a b"), CopilotArgv{"--add-dir=/a b"});
}

TEST(CopilotRoot, EnvironmentAndCleaning) {
  struct Row {
    std::string home, want;
  };
  for (const Row& row : std::vector<Row>{{"/x/y/../z/", "/x/z"}, {"", "/h/.copilot"}}) {
    Adapter a;
    a.HookOptions.Getenv = [row](std::string_view k) -> std::string {
      if (k == "COPILOT_HOME") return row.home;
      if (k == "HOME") return "/h";
      return "";
    };
    EXPECT_EQ(a.DataRoot(), row.want) << row.home;
  }
  Adapter a;
  a.Root = "/acct";
  EXPECT_EQ(a.DataRoot(), "/acct");
}

TEST(CopilotParse, ModelsFromHelpConfig) {
  struct Row {
    std::string name, output;
    std::vector<std::string> ids;
  };
  const std::vector<Row> rows = {
      {"quoted values", "x\n  `model`: the model:\n    - 'gpt-5'\n    - \"claude-sonnet-4.5\"\n\n  - after\n",
       {"auto", "gpt-5", "claude-sonnet-4.5"}},
      {"blank after the entry", "`model`: the model\n\n - gpt-5\n", {}},
      {"no entry", "- gpt-5\n- claude\n", {}},
      {"invalid ids dropped", "`model`:\n - `bad id`\n - gpt-5\n - gpt-5\n", {"auto", "gpt-5"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> ids;
    for (const ModelOption& m : ParseModels(row.output)) ids.push_back(m.id);
    EXPECT_EQ(ids, row.ids) << row.name;
  }
  EXPECT_EQ(ParseModels("`model`:\n - gpt-5\n")[0].label, "Auto");
}

TEST(CopilotParse, HelpCommands) {
  std::vector<SlashCommand> got = ParseHelpCommands(
      "Commands:\n"
      "  /clear     Clear the history. Starts fresh.\r\n"
      "/model      no indent\n"
      "  /usage Session usage\n"
      "  \x1b[1m/new\x1b[0m    A new one\n"
      "  /add-dir <dir>  Allow a folder\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "/clear");
  EXPECT_EQ(got[0].description, "Clear the history");
  EXPECT_EQ(got[1].name, "/new");
}

TEST(CopilotControls, CommandsTypedIntoTheTerminal) {
  Adapter a;
  struct Row {
    std::string control, value, want;
  };
  const std::vector<Row> rows = {
      {"model", "gpt-5", "/model --session gpt-5"},
      {"model", "", "/model --session "},
      {"model", "gpt-5\r/exit", ""},  // would type a second command
      {"rename", "My work", "/rename My work"},
      {"rename", "", ""},
      {"rename", "x\x1b[2J", ""},
      {"rename", "a\nb", ""},
      {"effort", "high", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(a.ControlCommand(row.control, row.value), row.want) << row.control << row.value;
  EXPECT_EQ(a.ModeCycleKey(), "\x1b[Z");
}

// The listings run the program: the stand-in `copilot` answers as the CLI does.
TEST(CopilotListing, ModelsAndCommandsFromTheProgram) {
  ScopedTempDir dir;
  const std::string bin = dir.Join("bin");
  ASSERT_OK(MkdirAll(bin, 0700));
  std::filesystem::copy_file(KEPLO_FAKE_AGENT, bin + "/copilot");
  const EnvList env = {"PATH=" + bin, "HOME=" + dir.path(), "KEPLO_AGENTS_PATH_ONLY=1"};
  Adapter a;
  Result<ModelList> models = a.Models(Background(), env);
  ASSERT_OK(models);
  EXPECT_EQ(models->source, "cli");
  ASSERT_EQ(models->models.size(), 4u);
  EXPECT_EQ(models->models[1].id, "claude-sonnet-4.5");
  Result<std::vector<SlashCommand>> cmds = a.CLICommands(Background(), bin + "/copilot", env);
  ASSERT_OK(cmds);
  ASSERT_EQ(cmds->size(), 3u);
  EXPECT_EQ((*cmds)[0].description, "Clear the conversation history");

  // No executable: an error that says so.
  Result<ModelList> none = a.Models(Background(), {"PATH=" + dir.Join("empty"), "KEPLO_AGENTS_PATH_ONLY=1"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrBinaryNotFound));

  // A listing that prints its models and then hangs still gives them.
  ASSERT_OK(WriteFileAtomic(dir.Join("scenario.json"), R"({"hang":true})", 0644));
  a.ListingTimeout = std::chrono::milliseconds(300);
  EnvList hanging = env;
  hanging.push_back("FAKE_AGENT_SCENARIO=" + dir.Join("scenario.json"));
  models = a.Models(Background(), hanging);
  ASSERT_OK(models);
  EXPECT_EQ(models->source, "cli");
  EXPECT_EQ(models->models.size(), 4u);
}

}  // namespace
}  // namespace keplo::agents::copilot
