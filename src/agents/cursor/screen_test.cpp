#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agents/cursor/adapter.h"
#include "agents/hookinstall/fake_records.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::agents::cursor {
namespace {

ScreenRows cursorFixture(const std::string& name) {
  return keplo::testing::TestDataLines("screens/" + name);
}

Dialog cursorApproval(std::string cursor, std::string target) {
  Dialog d{.Kind = "approval",
           .Choices = {{"y", "Run (once)", "approve"},
                       {"n:enter", "Skip", "reject"},
                       {"n", "Skip and tell the agent what to do instead", "feedback"}},
           .Cursor = std::move(cursor)};
  if (!target.empty()) {
    d.Tool = "Shell";
    d.Target = std::move(target);
  }
  return d;
}

TEST(CursorScreen, Dialogs) {
  struct Row {
    std::string fixture;
    std::optional<Dialog> want;
  } rows[] = {
      {"approval.txt", cursorApproval("y", "npm test")},
      {"approval_unmarked.txt", cursorApproval("", "npm test")},
      // A row that filled the block's width was cut inside a word.
      {"approval_wrapped_word.txt", cursorApproval("y", "git log --oneline --decorate-short -n 5")},
      {"approval_wrapped_blank.txt", cursorApproval("", "grep -rn needle src tests")},
      {"approval_no_dollar.txt", cursorApproval("y", "")},
      // The option row must be the last non-blank row.
      {"approval_footer_below.txt", std::nullopt},
      {"input_waiting.txt",
       Dialog{.Kind = "approval", .Choices = {{"enter", "Skip", "reject"}}, .Cursor = "n"}},
      {"input_waiting_plain.txt", std::nullopt},
      {"input_plan_rejected.txt", Dialog{.Kind = "plan", .Cursor = "p"}},
      {"plan.txt", Dialog{.Kind = "plan",
                          .Choices = {{"b", "Yes, build locally", "approve"}, {"p", "No, propose changes", "feedback"}},
                          .Cursor = "b"}},
      {"plan_without_third.txt", std::nullopt},
      {"trust.txt", Dialog{.Kind = "trust", .Choices = {{"a", "Trust this workspace", "approve"}}}},
      {"trust_applying.txt", std::nullopt},
      {"footer_plan.txt", std::nullopt},
  };
  Adapter a;
  for (const Row& r : rows) {
    const std::optional<Dialog> got = a.ScreenDialog(cursorFixture(r.fixture));
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.fixture;
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.fixture;
    }
  }
  EXPECT_FALSE(a.ScreenDialog({}));
  EXPECT_FALSE(a.ScreenDialog({"", "   "}));
}

TEST(CursorScreen, Modes) {
  struct Row {
    std::string fixture, mode;
  } rows[] = {
      {"footer_plan.txt", "plan"},     {"footer_default.txt", "default"}, {"footer_one_row.txt", ""},
      {"footer_menu.txt", ""},         {"footer_unknown.txt", ""},        {"approval.txt", ""},
      {"input_waiting.txt", ""},       {"trust.txt", ""},
  };
  Adapter a;
  for (const Row& r : rows) EXPECT_EQ(a.ScreenMode(cursorFixture(r.fixture)), r.mode) << r.fixture;
  EXPECT_EQ(a.ScreenMode({" \u2192 go", " Ask (shift+tab to cycle)"}), "ask");
  EXPECT_EQ(a.ScreenMode({" \u2192 go", " Debug (shift+tab to cycle)", ""}), "debug");
}

// The hook file: fourteen events, each with one handler that never fails
// closed; it stays under the home folder whatever the Cursor variables say.
TEST(CursorInstall, HookFile) {
  ScopedTempDir dir;
  auto records = std::make_shared<hookinstall::testing::FakeRecords>();
  Adapter a;
  a.HookOptions = {.Home = dir.path(),
                   .Getenv = [&](std::string_view k) {
                     return k == "CURSOR_CONFIG_DIR" || k == "CURSOR_DATA_DIR" ? dir.path() + "/cfg" : std::string();
                   },
                   .Records = records};
  const std::string file = path::Join({dir.path(), ".cursor", "hooks.json"});
  ASSERT_OK(MkdirAll(path::Dir(file), 0700));
  ASSERT_OK(WriteFileAtomic(file, R"({"hooks":{"stop":[{"command":"notify-send done"}]}})", 0600));
  auto rep = a.Hooks()->Install("/opt/keplo");
  ASSERT_OK(rep);
  EXPECT_EQ(rep->ConfigPath, file);
  Result<std::string> text = ReadFile(file);
  ASSERT_OK(text);
  const nlohmann::json doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["hooks"].size(), 14u);
  for (std::string_view event : kHookEvents) {
    const nlohmann::json& list = doc["hooks"][std::string(event)];
    const nlohmann::json& h = list.back();
    EXPECT_EQ(h["command"], "'/opt/keplo' hook --agent cursor --event " + std::string(event));
    EXPECT_EQ(h["timeout"], 5);
    EXPECT_EQ(h["failClosed"], false);
  }
  EXPECT_EQ(doc["hooks"]["stop"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["stop"][0]["command"], "notify-send done");
  EXPECT_LT(text->find(R"("command")"), text->find(R"("timeout")"));
  EXPECT_LT(text->find(R"("timeout")"), text->find(R"("failClosed")"));
  auto again = a.Hooks()->Install("/opt/keplo");
  ASSERT_OK(again);
  EXPECT_FALSE(again->Changed);
  EXPECT_TRUE(records->rows.contains("cursor"));
}

}  // namespace
}  // namespace keplo::agents::cursor
