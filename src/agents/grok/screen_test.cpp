#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/grok/adapter.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents::grok {
namespace {

ScreenRows grokFixture(const std::string& name) {
  return keplo::testing::TestDataLines("screens/" + name);
}

Dialog grokPlan(std::string cursor) {
  return Dialog{.Kind = "plan",
                .Choices = {{"a", "Approve", "approve"}, {"s", "Request changes", "feedback"}},
                .Cursor = std::move(cursor),
                .NoEsc = true};
}

TEST(GrokScreen, Dialogs) {
  struct Row {
    std::string fixture;
    std::optional<Dialog> want;
  } rows[] = {
      // A trailing block cursor and blank rows before the footer are read
      // past; the "z" row adds no choice to an approval.
      {"approval.txt", Dialog{.Kind = "approval",
                              .Choices = {{"1", "Yes", "approve"},
                                          {"2", "Yes, and don't ask again for npm", "approve"},
                                          {"3", "No, and tell Grok what to do differently", "reject"}},
                              .Cursor = "1",
                              .NoEsc = true}},
      // A row without the bar ends the card.
      {"approval_cut.txt",
       Dialog{.Kind = "approval",
              .Choices = {{"3", "Never for this session", "reject"}, {"4", "Maybe later", "approve"}},
              .NoEsc = true}},
      {"approval_none.txt", std::nullopt},
      {"question.txt", Dialog{.Kind = "question",
                              .Choices = {{.Key = "1", .Label = "Postgres"},
                                          {.Key = "2", .Label = "SQLite"},
                                          {.Key = "z", .Label = "Type your answer here", .Typed = true}},
                              .Questions = 3,
                              .NoEsc = true}},
      {"question_multi.txt", Dialog{.Kind = "question",
                                    .Choices = {{.Key = "1", .Label = "Lint"},
                                                {.Key = "2", .Label = "Tests"},
                                                {.Key = "z", .Label = "Something else", .Typed = true}},
                                    .Questions = 1,
                                    .MultiSelect = true,
                                    .NoEsc = true}},
      {"question_no_typed.txt", std::nullopt},
      {"question_only_typed.txt", std::nullopt},
      {"question_usage_limit.txt", std::nullopt},
      {"plan.txt", grokPlan("s")},
      // The border is the fourth non-blank row from the bottom: the footer
      // decides, and it is no card's.
      {"plan_far.txt", std::nullopt},
      // A border label other than a plan's means no dialog.
      {"mode_auto.txt", std::nullopt},
      {"mode_default.txt", std::nullopt},
  };
  Adapter a;
  for (const Row& r : rows) {
    const std::optional<Dialog> got = a.ScreenDialog(grokFixture(r.fixture));
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.fixture;
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.fixture;
    }
  }
  EXPECT_FALSE(a.ScreenDialog({"", "  \u2588 "}));
  EXPECT_EQ(a.ScreenDialog({"\u2570\u2500\u2500 x \u00b7 plan approval \u2500\u256f", "Esc:cancel"}), grokPlan(""));
}

TEST(GrokScreen, Modes) {
  struct Row {
    std::string fixture, mode;
  } rows[] = {
      {"mode_auto.txt", "auto"}, {"mode_default.txt", "default"}, {"plan.txt", ""}, {"approval.txt", ""},
  };
  Adapter a;
  for (const Row& r : rows) EXPECT_EQ(a.ScreenMode(grokFixture(r.fixture)), r.mode) << r.fixture;
  EXPECT_EQ(a.ScreenMode({"\u2570\u2500 grok-4 \u00b7 fast \u00b7 always-approve \u2500\u256f"}), "bypassPermissions");
  EXPECT_EQ(a.ScreenMode({"\u2570\u2500 grok-4 \u00b7 plan \u2500\u256f"}), "plan");
  EXPECT_EQ(a.ScreenMode({"\u2570\u2500 grok-4 \u00b7 turbo \u2500\u256f"}), "");
}

TEST(GrokScreen, QuestionKeys) {
  const std::string down = "\x1b[B", paste_on = "\x1b[200~", paste_off = "\x1b[201~";
  auto downs = [&](int n) { return std::vector<std::string>(static_cast<size_t>(n), down); };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    std::vector<QuestionShape> shapes;
    std::vector<std::vector<int>> picks;
    std::vector<std::string> typed;
    std::vector<std::string> keys;
  } rows[] = {
      {{{4, false}}, {{2}}, {}, {"3"}},
      {{{12, false}}, {{11}}, {}, join({downs(11), {"\r"}})},
      {{{12, true}}, {{0, 9}}, {"use  both\nplease"},
       join({{"1"}, downs(9), {" ", "z", paste_on + "use both please" + paste_off, "\r"}})},
      // Several far picks walk on from where the cursor stopped, in order.
      {{{14, true}}, {{12, 9, 2}}, {}, join({{"3"}, downs(9), {" "}, downs(3), {" ", "\r"}})},
      // A pick given twice is toggled once.
      {{{4, true}}, {{1, 1}}, {}, {"2", "\r"}},
      // A typed answer wins over a pick of a single choice.
      {{{4, false}}, {{1}}, {"mine"}, {"z", paste_on + "mine" + paste_off, "\r"}},
      {{{4, false}, {3, false}}, {{0}}, {}, {"1"}},
      {{{4, true}}, {}, {}, {"\r"}},
      {{{4, false}}, {{-1}}, {}, {}},
  };
  Adapter a;
  for (const Row& r : rows) EXPECT_EQ(a.QuestionKeys(r.shapes, r.picks, r.typed), r.keys);
}

TEST(GrokScreen, Controls) {
  Adapter a;
  const ControlFacts f = a.Controls();
  EXPECT_EQ(f.Efforts, (std::vector<std::string>{"low", "medium", "high", "xhigh"}));
  EXPECT_EQ(f.LiveModes, (std::vector<std::string>{"default", "plan", "auto", "bypassPermissions"}));
  EXPECT_TRUE(f.LiveChange && f.LiveModel && f.LiveSetsDefault);
  EXPECT_FALSE(f.Ultracode || f.RemoteControl || f.ResumeRunsDefault);
  struct Row {
    std::string control, value, command;
  } rows[] = {
      {"effort", "high", "/effort high"},
      {"effort", "", "/effort "},
      {"effort", "high\r/exit", ""},
      {"effort", "max", ""},
      {"model", "grok-4-fast", "/model grok-4-fast"},
      {"model", "", "/model "},
      {"model", "grok-4\r/exit", ""},
      {"model", "a b", ""},
      {"rename", "Parser work", "/rename Parser work"},
      {"rename", "", ""},
      {"rename", "x\ry", ""},
      {"rename", "x\u0085y", ""},
      {"mode", "plan", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(a.ControlCommand(r.control, r.value), r.command) << r.control << r.value;
  EXPECT_EQ(a.ModeCycleKey(), "\x1b[Z");
}

}  // namespace
}  // namespace keplo::agents::grok
