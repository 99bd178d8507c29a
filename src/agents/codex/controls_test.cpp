#include "agents/codex/controls.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agents/codex/adapter.h"
#include "agents/fake_tile.h"
#include "base/testing.h"

namespace keplo::agents::codex {
namespace {

using agents::testing::FakeTile;

class VersionedFakeTile : public FakeTile, public VersionedTile {
 public:
  explicit VersionedFakeTile(std::string version, ScreenRows rows = {}) : FakeTile(std::move(rows)), v_(std::move(version)) {}
  std::string AgentVersion() const override { return v_; }

 private:
  std::string v_;
};

ScreenRows controlsPrompt(std::string_view model, std::string_view effort, bool plan = false, std::string extra = "") {
  ScreenRows rows = {"• Ready", "", "› ", ""};
  if (!extra.empty()) rows.insert(rows.begin() + 1, extra);
  rows.push_back("  " + std::string(model) + " " + std::string(effort) + " · ~/shop · fix" + (plan ? " · Plan mode" : ""));
  return rows;
}

std::string controlsError(const Error& err) { return err ? err.message() : ""; }

// A tile whose status row follows Alt+. and Alt+, through the efforts.
void stepEfforts(FakeTile& tile, std::string effort) {
  auto now = std::make_shared<std::string>(std::move(effort));
  tile.Show(controlsPrompt("GPT-5.5", *now));
  tile.React([now](FakeTile& t, const FakeTile::Sent& s) {
    static const std::vector<std::string> order = {"low", "medium", "high", "xhigh", "max"};
    auto it = std::find(order.begin(), order.end(), *now);
    if (s.bytes == "\x1b." && it + 1 != order.end()) *now = *(it + 1);
    if (s.bytes == "\x1b," && it != order.begin()) *now = *(it - 1);
    t.Then(controlsPrompt("GPT-5.5", *now));
  });
}

TEST(CodexControls, Effort) {
  struct Case {
    std::string name, from, to;
    std::vector<std::string> keys;
    std::string err;
  } cases[] = {
      {"raise three times", "low", "xhigh", {"\x1b.", "\x1b.", "\x1b."}, ""},
      {"lower once", "max", "xhigh", {"\x1b,"}, ""},
      {"already there", "high", "high", {}, ""},
      {"unknown effort", "high", "ultra", {}, R"(codex: effort "ultra" is not stepped: agents: unsupported by this agent)"},
  };
  for (const Case& c : cases) {
    FakeTile tile;
    stepEfforts(tile, c.from);
    Result<bool> r = driveControl(tile, "effort", c.to);
    EXPECT_EQ(r ? "" : controlsError(r.error()), c.err) << c.name;
    std::vector<std::string> keys;
    for (const FakeTile::Sent& s : tile.sent()) keys.push_back(s.bytes);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  // "default" is no effort: no key is pressed.
  FakeTile shownDefault(controlsPrompt("GPT-5.5", "default"));
  Error err = driveEffort(shownDefault, "high");
  EXPECT_EQ(controlsError(err), "codex: the status line shows no effort: agents: unsupported by this agent");
  EXPECT_TRUE(Is(err, ErrUnsupported));
  EXPECT_TRUE(shownDefault.sent().empty());
  // A step that never shows.
  FakeTile stuck(controlsPrompt("GPT-5.5", "low"));
  EXPECT_EQ(controlsError(driveEffort(stuck, "high")),
            "codex: the effort did not move to medium: agents: unsupported by this agent");
  ASSERT_EQ(stuck.waits().size(), 1u);
  EXPECT_EQ(stuck.waits()[0], std::chrono::seconds(6));
}

// A tile that answers /model with a picker, the option with the reasoning
// picker, and "s" with the new status row.
void modelPicker(FakeTile& tile, bool plan) {
  tile.Show(controlsPrompt("GPT-5.5", "high", plan));
  tile.React([plan](FakeTile& t, const FakeTile::Sent& s) {
    if (s.kind == "type" && s.bytes == "/model") {
      t.Then({"  Select Model and Effort", "", "› 1. gpt-5.5 (current)", "      Frontier model.", "  2. gpt-5.4", "",
              "  enter select · esc back"});
    } else if (s.bytes == "2") {
      t.Then({"  Select Reasoning Level for gpt-5.4", "› 1. Low", "  2. Medium", "  enter select · esc back"});
    } else if (s.bytes == "s") {
      t.Then(controlsPrompt("GPT-5.4", "high", plan));
    }
  });
}

TEST(CodexControls, Model) {
  FakeTile tile;
  modelPicker(tile, false);
  ASSERT_OK(driveControl(tile, "model", "GPT-5.4"));
  EXPECT_EQ(tile.sent(), (std::vector<FakeTile::Sent>{{"type", "/model"}, {"keys", "2"}, {"keys", "s"}}));

  // "(current)" is stripped before the comparison.
  FakeTile same;
  modelPicker(same, false);
  same.React([](FakeTile& t, const FakeTile::Sent& s) {
    if (s.bytes == "/model") t.Then({"  Select Model and Effort", "› 1. gpt-5.5 (current)", "  enter select · esc back"});
    if (s.bytes == "1") t.Then({"  Select Reasoning Level for gpt-5.5", "› 1. Low"});
    if (s.bytes == "s") t.Then(controlsPrompt("GPT-5.5", "low"));
  });
  EXPECT_OK(driveModel(same, "gpt-5.5"));

  // Plan mode blocks the change below 0.173.0 only.
  struct Case {
    std::string version, err;
  } cases[] = {
      {"0.172.9", "codex: switch out of Plan mode to change the model: agents: unsupported by this agent"},
      {"0.173.0", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    VersionedFakeTile t(c.version);
    modelPicker(t, true);
    EXPECT_EQ(controlsError(driveModel(t, "gpt-5.4")), c.err) << c.version;
  }

  // A model the picker does not list: escape, then the error.
  FakeTile missing;
  modelPicker(missing, false);
  EXPECT_EQ(controlsError(driveModel(missing, "o9")),
            "codex: the model picker does not list o9: agents: unsupported by this agent");
  EXPECT_EQ(missing.sent().back(), (FakeTile::Sent{"keys", "\x1b"}));
  FakeTile noPrompt({"nothing here"});
  EXPECT_EQ(controlsError(driveModel(noPrompt, "o9")),
            "codex: the tile does not show its prompt: agents: unsupported by this agent");
  // No reasoning picker after the model: no escape.
  FakeTile noEffort(controlsPrompt("GPT-5.5", "high"));
  noEffort.React([](FakeTile& t, const FakeTile::Sent& s) {
    if (s.bytes == "/model") t.Then({"  Select Model and Effort", "  2. gpt-5.4", "  enter select · esc back"});
  });
  EXPECT_EQ(controlsError(driveModel(noEffort, "gpt-5.4")),
            "codex: no effort picker after the model: agents: unsupported by this agent");
  EXPECT_EQ(noEffort.sent().back(), (FakeTile::Sent{"keys", "2"}));
}

// A tile that toggles Plan mode on Shift+Tab and answers /permissions.
struct ModeTile {
  FakeTile tile;
  bool plan = false;
  bool confirm = true;      // whether full access asks for confirmation
  bool confirming = false;  // the confirmation shows

  explicit ModeTile(bool plan_on, bool ask = true) : plan(plan_on), confirm(ask) {
    tile.Show(controlsPrompt("GPT-5.5", "high", plan));
    tile.React([this](FakeTile& t, const FakeTile::Sent& s) {
      static const char* labels[] = {"Read Only", "Ask for approval", "Approve for me", "Full Access"};
      if (s.bytes == "\x1b[Z") {
        plan = !plan;
        t.Then(controlsPrompt("GPT-5.5", "high", plan));
      } else if (s.bytes == "/permissions") {
        t.Then({"  Update Model Permissions", "› 1. Read Only (current)", "  2. Ask for approval", "  3. Approve for me",
                "  4. Full Access", "  enter select · esc back"});
      } else if (s.kind == "keys" && s.bytes.size() == 1 && s.bytes[0] >= '1' && s.bytes[0] <= '4') {
        std::string label = labels[s.bytes[0] - '1'];
        if (confirming) {
          confirming = false;
          label = "Full Access";
        } else if (s.bytes == "4" && confirm) {
          confirming = true;
          t.Then({"  Enable full access?", "› 1. Yes, continue anyway", "  2. Go back", "  enter select · esc back"});
          return;
        }
        t.Then(controlsPrompt("GPT-5.5", "high", plan, "• Permission selection requested: " + label));
      }
    });
  }
};

TEST(CodexControls, Mode) {
  // Plan mode on: one Shift+Tab; already on: nothing.
  ModeTile on(false);
  ASSERT_OK(driveControl(on.tile, "mode", "plan"));
  EXPECT_EQ(on.tile.sent(), (std::vector<FakeTile::Sent>{{"keys", "\x1b[Z"}}));
  ModeTile already(true);
  ASSERT_OK(driveMode(already.tile, "plan"));
  EXPECT_TRUE(already.tile.sent().empty());

  // "default" in Plan mode turns Plan mode off first.
  ModeTile fromPlan(true);
  ASSERT_OK(driveMode(fromPlan.tile, "default"));
  EXPECT_EQ(fromPlan.tile.sent(),
            (std::vector<FakeTile::Sent>{{"keys", "\x1b[Z"}, {"type", "/permissions"}, {"keys", "1"}}));
  EXPECT_FALSE(fromPlan.plan);

  // Full access with and without the confirmation.
  for (bool ask : {true, false}) {
    ModeTile full(false, ask);
    ASSERT_OK(driveMode(full.tile, "bypassPermissions")) << ask;
    std::vector<FakeTile::Sent> want = {{"type", "/permissions"}, {"keys", "4"}};
    if (ask) want.push_back({"keys", "1"});
    EXPECT_EQ(full.tile.sent(), want) << ask;
  }

  ModeTile start(false);
  EXPECT_EQ(controlsError(driveMode(start.tile, "dontAsk")),
            R"(codex: mode "dontAsk" is a start flag only: agents: unsupported by this agent)");
  EXPECT_TRUE(start.tile.sent().empty());

  // A picker without the option: escape.
  FakeTile narrow(controlsPrompt("GPT-5.5", "high"));
  narrow.React([](FakeTile& t, const FakeTile::Sent& s) {
    if (s.bytes == "/permissions") t.Then({"  Update Model Permissions", "› 1. Read Only (current)", "  enter select · esc back"});
  });
  EXPECT_EQ(controlsError(driveMode(narrow, "acceptEdits")),
            "codex: the permissions picker does not offer Ask for approval: agents: unsupported by this agent");
  EXPECT_EQ(narrow.sent().back(), (FakeTile::Sent{"keys", "\x1b"}));
  // No confirmation row.
  FakeTile silent(controlsPrompt("GPT-5.5", "high"));
  silent.React([](FakeTile& t, const FakeTile::Sent& s) {
    if (s.bytes == "/permissions") t.Then({"  Update Model Permissions", "  3. Approve for me", "  enter select · esc back"});
  });
  EXPECT_EQ(controlsError(driveMode(silent, "auto")),
            "codex: Codex did not confirm Approve for me: agents: unsupported by this agent");
  EXPECT_EQ(silent.sent().back(), (FakeTile::Sent{"keys", "3"}));
  // Shift+Tab that never shows Plan mode.
  FakeTile deaf(controlsPrompt("GPT-5.5", "high"));
  EXPECT_EQ(controlsError(driveMode(deaf, "plan")),
            "codex: Shift+Tab did not toggle Plan mode: agents: unsupported by this agent");
  EXPECT_EQ(deaf.sent().size(), 3u);

  // Other controls are not driven.
  FakeTile other;
  Result<bool> r = driveControl(other, "remote", "on");
  ASSERT_OK(r);
  EXPECT_FALSE(*r);
}

TEST(CodexControls, Tables) {
  Adapter a;
  EXPECT_EQ(a.QuestionKeys({{3, false}, {2, false}, {4, true}}, {{1}, {}, {0, 2}}, {}),
            (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(a.ControlCommand("rename", ""), "");
  EXPECT_EQ(a.ControlCommand("rename", "new name"), "/rename new name");
  EXPECT_EQ(a.ControlCommand("model", "x"), "");
  EXPECT_EQ(a.ModeCycleKey(), "\x1b[Z");
  LaunchParams p;
  p.PermissionMode = "plan";
  ASSERT_EQ(a.LateControls(p).size(), 1u);
  EXPECT_EQ(a.LateControls(p)[0].Control, "mode");
  EXPECT_EQ(a.LateControls(p)[0].Value, "plan");
  p.PermissionMode = "acceptEdits";
  EXPECT_TRUE(a.LateControls(p).empty());

  std::vector<SlashCommand> cmds = a.SlashCommands();
  ASSERT_EQ(cmds.size(), 60u);
  EXPECT_OK(CheckSlashCommands(cmds));
  const std::vector<std::string> common = {"/model", "/permissions", "/review", "/new",   "/resume",
                                           "/fork",  "/compact",     "/plan",   "/goal",  "/status",
                                           "/usage", "/diff",        "/init",   "/mcp",   "/clear"};
  for (size_t i = 0; i < common.size(); ++i) {
    EXPECT_EQ(cmds[i].name, common[i]);
    EXPECT_TRUE(cmds[i].common);
  }
  for (size_t i = common.size() + 1; i < cmds.size(); ++i) EXPECT_LT(cmds[i - 1].name, cmds[i].name);

  ASSERT_EQ(a.Keymap().size(), 20u);
  EXPECT_EQ(a.Keymap()[0].Action, "mode-cycle");
  ASSERT_EQ(a.SettingCommands().size(), 2u);
  EXPECT_EQ(a.SettingCommands()[1].Label, "Plan mode");
  EXPECT_TRUE(a.PromptKeywords().empty());
  ControlFacts f = a.Controls();
  EXPECT_EQ(f.Efforts, (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(f.LiveModes.size(), 5u);
  EXPECT_TRUE(f.LiveChange && f.LiveModel);
}

}  // namespace
}  // namespace keplo::agents::codex
