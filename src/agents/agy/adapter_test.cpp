#include "agents/agy/adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/hook.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::agy {
namespace {

using AgyArgv = std::vector<std::string>;

TEST(AgyRegistration, IdentityCapabilitiesAndTables) {
  Registry r;
  Register(r);
  AdapterPtr a = r.Lookup("agy");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ID(), "agy");
  EXPECT_EQ(a->DisplayName(), "Antigravity CLI");
  EXPECT_EQ(a->TestedVersion(), "1.5.9");
  EXPECT_EQ(a->MinVersion(), "1.3.6");
  agents::Capabilities c = a->Capabilities();
  EXPECT_TRUE(c.PendingFromPTY && c.ResumeByID && c.ContinueLast && c.RateLimits);
  EXPECT_FALSE(c.PendingFromHooks || c.PreassignSessionID || c.HookTrustRequired || c.ReliableSessionEnd);
  EXPECT_EQ(c.Usage, "exact");
  for (bool has : {AsCap<InitialPrompter>(a) != nullptr, AsCap<DirAdder>(a) != nullptr,
                   AsCap<Controller>(a) != nullptr, AsCap<HeadlessBuilder>(a) != nullptr, AsCap<OneShot>(a) != nullptr,
                   AsCap<OneShotArgvPrompt>(a) != nullptr, AsCap<CommandLister>(a) != nullptr,
                   AsCap<SettingCommandProvider>(a) != nullptr, AsCap<KeymapProvider>(a) != nullptr,
                   AsCap<PromptKeywordProvider>(a) != nullptr, AsCap<StatuslineProvider>(a) != nullptr}) {
    EXPECT_TRUE(has);
  }
  ControlFacts f = AsCap<Controller>(a)->Controls();
  EXPECT_EQ(f.Efforts, (AgyArgv{"low", "medium", "high", "xhigh"}));
  EXPECT_EQ(f.Modes, (AgyArgv{"default", "acceptEdits", "auto", "plan", "bypassPermissions"}));
  EXPECT_EQ(f.LiveModes, (AgyArgv{"default", "acceptEdits", "auto", "plan"}));
  EXPECT_TRUE(f.LiveChange && f.LiveModel && f.LiveSetsDefault && f.ResumeRunsDefault);
  EXPECT_TRUE(f.LiveInTurn.empty());

  std::vector<SlashCommand> cmds = AsCap<CommandLister>(a)->SlashCommands();
  ASSERT_EQ(cmds.size(), 46u);
  EXPECT_EQ(cmds[0].name, "/help");
  EXPECT_EQ(cmds[13].name, "/mcp");
  EXPECT_TRUE(cmds[13].common);
  EXPECT_EQ(cmds[14].name, "/add-dir");
  EXPECT_FALSE(cmds[14].common);
  EXPECT_EQ(cmds[45].name, "/voice");
  EXPECT_OK(CheckSlashCommands(cmds));

  std::vector<SettingCommand> settings = AsCap<SettingCommandProvider>(a)->SettingCommands();
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[2], (SettingCommand{.Name = "/plan", .Code = "mode_changed", .Label = "Plan mode"}));
  std::vector<KeyBinding> keys = AsCap<KeymapProvider>(a)->Keymap();
  ASSERT_EQ(keys.size(), 19u);
  EXPECT_EQ(keys[0].Keys, "shift+tab");
  EXPECT_EQ(keys[18].Action, "help");
  EXPECT_TRUE(AsCap<PromptKeywordProvider>(a)->PromptKeywords().empty());
  // Unbuilt readers say so rather than answering empty.
  EXPECT_TRUE(Is(a->Usage(Background(), {}).error(), ErrNotImplemented));
  EXPECT_TRUE(Is(a->Models(Background(), {}).error(), ErrNotImplemented));
  EXPECT_DEATH(Register(r), "agents: adapter \"agy\" registered twice");
}

TEST(AgyLaunch, ArgumentVectors) {
  Adapter a;
  a.Bin = "/opt/no such/agy";  // never searched
  enum Kind { kNew, kResume, kContinue };
  struct Row {
    std::string name;
    Kind kind;
    LaunchParams p;
    AgyArgv want;
  };
  const std::vector<Row> rows = {
      {"bare", kNew, {}, {}},
      {"effort suffix stripped", kNew, {.Model = "gemini-3-pro-high", .Effort = "low"},
       {"--model", "gemini-3-pro", "--effort", "low"}},
      {"no effort keeps the id", kNew, {.Model = "gemini-3-pro-high"}, {"--model", "gemini-3-pro-high"}},
      {"max stripped with an effort", kNew, {.Model = "x-max", .Effort = "high"}, {"--model", "x", "--effort", "high"}},
      {"first suffix only", kNew, {.Model = "x-high-low", .Effort = "low"}, {"--model", "x-high", "--effort", "low"}},
      {"accept edits", kNew, {.PermissionMode = "acceptEdits"}, {"--mode", "accept-edits"}},
      {"auto", kNew, {.PermissionMode = "auto"}, {"--mode", "auto"}},
      {"plan", kNew, {.PermissionMode = "plan"}, {"--mode", "plan"}},
      {"bypass", kNew, {.PermissionMode = "bypassPermissions"}, {"--dangerously-skip-permissions"}},
      {"default mode adds nothing", kNew, {.PermissionMode = "default"}, {}},
      {"resume", kResume, {.Model = "m", .PermissionMode = "plan"},
       {"--conversation", "c-1", "--model", "m", "--mode", "plan"}},
      {"continue", kContinue, {.Effort = "xhigh"}, {"-c", "--effort", "xhigh"}},
  };
  for (const Row& row : rows) {
    Result<Command> cmd = row.kind == kNew      ? a.NewSession(row.p)
                          : row.kind == kResume ? a.Resume(row.p, "c-1")
                                                : a.Continue(row.p);
    ASSERT_OK(cmd) << row.name;
    EXPECT_EQ(cmd->Path, "/opt/no such/agy") << row.name;
    EXPECT_EQ(cmd->Args, row.want) << row.name;
    EXPECT_EQ(cmd->Env, (AgyArgv{"KEPLO_TILE_ID=", "KEPLO_AGENT=agy"})) << row.name;
  }
}

TEST(AgyLaunch, LocatesOnThePathAndRefusesBeforeLocating) {
  ScopedTempDir dir;
  const std::string bin = dir.Join("bin");
  ASSERT_OK(MkdirAll(bin, 0700));
  ASSERT_OK(WriteFileAtomic(bin + "/agy", "#!/bin/sh\n", 0755));
  Adapter a;
  LaunchParams p{.TileID = "t-7", .Env = EnvList{"PATH=" + bin, "HOME=" + dir.path(), "KEPLO_AGENTS_PATH_ONLY=1"}};
  Result<Command> cmd = a.NewSession(p);
  ASSERT_OK(cmd);
  EXPECT_EQ(cmd->Path, bin + "/agy");
  EXPECT_EQ(cmd->Env, (AgyArgv{"KEPLO_TILE_ID=t-7", "KEPLO_AGENT=agy"}));

  // A pre-assigned id and a bad resume id fail before any search: with no
  // executable anywhere, the error is still theirs.
  LaunchParams none{.Env = EnvList{"PATH=" + dir.Join("empty"), "KEPLO_AGENTS_PATH_ONLY=1"}};
  EXPECT_TRUE(Is(a.NewSession(none).error(), ErrBinaryNotFound));
  LaunchParams pre = none;
  pre.PreassignID = "0197a3f2-1111-4222-8333-444455556666";
  Error e = a.NewSession(pre).error();
  EXPECT_TRUE(Is(e, ErrUnsupported));
  EXPECT_EQ(e.message(), "agy: pre-assigned session id: agents: unsupported by this agent");
  e = a.Resume(none, "has blank").error();
  EXPECT_TRUE(Is(e, ErrInvalidSessionID));
  EXPECT_TRUE(e.message().starts_with("agy: resume: ")) << e.message();
  EXPECT_FALSE(Is(e, ErrBinaryNotFound));
}

TEST(AgyLaunch, PromptAndAddedFolder) {
  Adapter a;
  Command base{.Path = "/x/agy", .Args = {"-c"}, .Env = {"KEPLO_TILE_ID=", "KEPLO_AGENT=agy"}};
  Result<Command> with = a.WithPrompt(base, "fix the bug");
  ASSERT_OK(with);
  EXPECT_EQ(with->Args, (AgyArgv{"-c", "-i", "fix the bug"}));
  EXPECT_EQ(with->Env, base.Env);
  EXPECT_EQ(a.AddDirArgs("/my work/dir"), AgyArgv{"--add-dir=/my work/dir"});
}

TEST(AgyOneShot, OrderOfChecksAndArguments) {
  Adapter a;
  const std::string limit(kOneShotMaxPrompt, 'p');
  struct Row {
    std::string name;
    OneShotSpec spec;
    std::string err;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"read project first", {.Effort = "max", .ReadProject = true},
       "agy one-shot: reading a project is not supported (Find with AI runs on Claude Code only)"},
      {"no prompt", {.Model = "bad model"}, "agy one-shot: no prompt"},
      {"too long", {.Prompt = limit + "p"}, "agy one-shot: the prompt is 28673 bytes, more than the 28672 an argument carries"},
      {"bad model", {.Model = "bad model", .Effort = "max", .Prompt = "q"}, "agents: invalid model id: \"bad model\""},
      {"max refused", {.Effort = "max", .Prompt = "q"}, "agy one-shot: effort \"max\""},
      {"at the limit", {.Prompt = limit}, ""},
  };
  for (const Row& row : rows) {
    Result<AgyArgv> args = a.OneShotArgs(row.spec);
    if (row.err.empty()) {
      EXPECT_TRUE(args.has_value()) << row.name;
    } else {
      ASSERT_FALSE(args.has_value()) << row.name;
      EXPECT_EQ(args.error().message(), row.err) << row.name;
    }
  }
  Result<AgyArgv> args = a.OneShotArgs({.Model = "gemini-3-flash-high", .Effort = "medium", .OutputPath = "/o",
                                        .Prompt = "name -it"});
  ASSERT_OK(args);
  EXPECT_EQ(*args, (AgyArgv{"--output-format", "text", "--disable-slash-commands", "--model", "gemini-3-flash",
                            "--effort", "medium", "-p=name -it"}));
  EXPECT_FALSE(a.OneShotNeedsOutputFile());
  EXPECT_TRUE(a.OneShotPromptInArgs());
  EXPECT_TRUE(a.OneShotEnv().empty());
  EXPECT_TRUE(Is(a.HeadlessArgs({.Profile = "readOnly"}).error(), ErrProfileNotEnforceable));
  EXPECT_TRUE(Is(a.ParseHeadless("{}", {}).error(), ErrProfileNotEnforceable));
}

TEST(AgyPending, BothTextsInTheLastRows) {
  Adapter a;
  std::vector<std::string> dialog = {"Requesting permission for:", "  rm -rf build", "Run this command?", "> Yes"};
  EXPECT_TRUE(a.PendingDetector()->Feed(dialog));
  EXPECT_FALSE(a.PendingDetector()->Feed({"Run this command?", "> Yes"}));
  // The first text 15 non-blank rows up is out of sight.
  std::vector<std::string> far = {"Requesting permission for:"};
  for (int i = 0; i < 14; ++i) far.push_back("row " + std::to_string(i));
  far.push_back("Run this command?");
  EXPECT_FALSE(a.PendingDetector()->Feed(far));
  far.erase(far.begin() + 1);
  far.insert(far.begin() + 1, "");  // blank rows do not count
  EXPECT_TRUE(a.PendingDetector()->Feed(far));
}

TEST(AgyHook, NormalizeTable) {
  Adapter a;
  const EnvMap env = {{"KEPLO_TILE_ID", "tile-3"}};
  struct Row {
    std::string name, event, payload, signal;
    bool failed = false;
  };
  const std::vector<Row> rows = {
      {"start", "SessionStart", R"({"conversationId":"c1"})", "complete"},
      {"pre invocation", "PreInvocation", R"({"conversationId":"c1"})", "working"},
      {"post invocation", "PostInvocation", R"({"conversationId":"c1"})", "working"},
      {"pre tool, not installed", "PreToolUse", R"({"conversationId":"c1"})", "working"},
      {"post tool", "PostToolUse", R"({"conversationId":"c1"})", "working"},
      {"unknown event", "Notify", R"({"conversationId":"c1"})", "none"},
      {"stop idle absent", "Stop", R"({"conversationId":"c1"})", "complete"},
      {"stop idle true", "Stop", R"({"conversationId":"c1","fullyIdle":true})", "complete"},
      {"stop not idle", "Stop", R"({"conversationId":"c1","fullyIdle":false})", "none"},
      {"stop idle not a bool", "Stop", R"({"conversationId":"c1","fullyIdle":"no"})", "complete"},
      {"error reason wins", "Stop", R"({"conversationId":"c1","fullyIdle":false,"terminationReason":"model_Error"})",
       "complete", true},
      {"error member", "Stop", R"({"conversationId":"c1","fullyIdle":false,"error":{"code":1}})", "complete", true},
      {"empty error", "Stop", R"({"conversationId":"c1","fullyIdle":false,"error":""})", "none"},
      {"null error", "Stop", R"({"conversationId":"c1","error":null})", "complete"},
  };
  for (const Row& row : rows) {
    Result<Event> e = a.NormalizeHook(row.event, row.payload, env);
    ASSERT_OK(e) << row.name;
    EXPECT_EQ(e->signal, row.signal) << row.name;
    EXPECT_EQ(e->turnFailed, row.failed) << row.name;
    EXPECT_EQ(e->agent, "agy");
    EXPECT_EQ(e->tileId, "tile-3");
  }
}

TEST(AgyHook, FieldsUnknownKeysAndRefusals) {
  Adapter a;
  Result<Event> e = a.NormalizeHook(
      "Stop",
      R"({"conversationId":"c9","workspacePaths":["","/work/shop"],"transcriptPath":"/t.jsonl",)"
      R"("terminationReason":"done","modelName":"g","stepIdx":3,"zeta":1,"alpha":true,"prompt":"secret"})",
      {});
  ASSERT_OK(e);
  EXPECT_EQ(e->nativeSessionId, "c9");
  EXPECT_EQ(e->cwd, "/work/shop");
  EXPECT_EQ(e->transcriptPath, "/t.jsonl");
  EXPECT_EQ(e->stopReason, "done");
  EXPECT_EQ(e->unknownKeys.items(), (std::vector<std::string>{"alpha", "zeta"}));

  Result<Event> none = a.NormalizeHook("Stop", R"({"workspacePaths":["/w"]})", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoSessionID));
  ASSERT_NE(FilledEvent(none.error()), nullptr);
  EXPECT_EQ(FilledEvent(none.error())->cwd, "/w");

  Result<Event> assistant =
      a.NormalizeHook("Stop", R"({"conversationId":"c1","workspacePaths":["/data/tmp/assistant-42"]})", {});
  ASSERT_FALSE(assistant);
  EXPECT_TRUE(Is(assistant.error(), ErrAssistantRun));
  EXPECT_TRUE(Is(a.NormalizeHook("Stop", "[1]", {}).error(), ErrPayloadNotObject));
}

// The relay over a user's status line: the original kept, a second
// executable keeps the first original, uninstall brings it back.
TEST(AgyStatusline, RelayKeepsTheUsersOriginal) {
  ScopedTempDir dir;
  Adapter a;
  a.HookOptions = {.Home = dir.path(), .Getenv = [](std::string_view) { return std::string(); }};
  const std::string settings = path::Join({dir.path(), ".gemini", "antigravity-cli", "settings.json"});
  ASSERT_OK(MkdirAll(path::Dir(settings), 0700));
  const std::string original = R"({"theme":"dark","statusLine":{"type":"command","command":"~/bin/line"}})";
  ASSERT_OK(WriteFileAtomic(settings, original, 0600));
  std::shared_ptr<HookInstaller> relay = a.Statusline();
  ASSERT_OK(relay->Install("/opt/keplo"));
  ASSERT_OK(relay->Install("/opt/new/keplo"));
  Result<std::string> text = ReadFile(settings);
  ASSERT_OK(text);
  EXPECT_NE(text->find("/opt/new/keplo"), std::string::npos) << *text;
  EXPECT_NE(text->find("--original"), std::string::npos) << *text;
  EXPECT_EQ(text->find("~/bin/line"), std::string::npos) << "the original travels encoded: " << *text;
  Result<HookStatus> st = relay->Status();
  ASSERT_OK(st);
  EXPECT_EQ(st->State, kHookInstalled);
  ASSERT_OK(relay->Uninstall());
  text = ReadFile(settings);
  ASSERT_OK(text);
  EXPECT_NE(text->find(R"("command":"~/bin/line")"), std::string::npos) << *text;
  EXPECT_EQ(text->find("keplo"), std::string::npos) << *text;
}

}  // namespace
}  // namespace keplo::agents::agy
