#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/agy/adapter.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents::agy {
namespace {

ScreenRows agyFixture(const std::string& name) {
  return keplo::testing::TestDataLines("screens/" + name);
}

TEST(AgyDialogs, FromScreens) {
  struct Row {
    std::string fixture;
    std::optional<Dialog> want;
  } rows[] = {
      {"question.txt", Dialog{.Kind = "question",
                              .Choices = {{.Key = "1", .Label = "Postgres"}, {.Key = "2", .Label = "SQLite"}},
                              .Questions = 2,
                              .Cursor = "1",
                              .NoEsc = true}},
      // The cursor may stand on the free-text row, whose key no choice has.
      {"question_multi.txt", Dialog{.Kind = "question",
                                    .Choices = {{.Key = "1", .Label = "Lint"},
                                                {.Key = "2", .Label = "Tests"},
                                                {.Key = "3", .Label = "Bench"}},
                                    .Questions = 2,
                                    .MultiSelect = true,
                                    .Cursor = "4",
                                    .NoEsc = true}},
      {"question_gap.txt", std::nullopt},
      {"question_mixed_boxes.txt", std::nullopt},
      // The header is more than 24 rows up; the numbered row is no Yes/No.
      {"question_far.txt", std::nullopt},
      // Without "esc Skip" the rows are read as an approval.
      {"question_without_skip.txt",
       Dialog{.Kind = "approval",
              .Choices = {{"1", "Yes", "approve"}, {"2", "No, and tell the agent what to do", "reject"}},
              .Cursor = "1"}},
      {"trust.txt", Dialog{.Kind = "trust",
                           .Choices = {{"1", "Yes, I trust this folder", "approve"}, {"2", "No, exit", "reject"}},
                           .Cursor = "1"}},
      {"trust_reversed.txt", std::nullopt},
      {"approval.txt", Dialog{.Kind = "approval",
                              .Choices = {{"1", "Yes", "approve"},
                                          {"2", "Yes, and always allow npm test in this workspace", "approve"},
                                          {"3", "No", "reject"}},
                              .Cursor = "1"}},
      {"approval_other_label.txt", std::nullopt},
  };
  Adapter a;
  for (const Row& r : rows) {
    const std::optional<Dialog> got = a.ScreenDialog(agyFixture(r.fixture));
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.fixture;
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.fixture;
    }
  }
  EXPECT_FALSE(a.ScreenDialog({"> 1. Yes", "  2. No"}));
  EXPECT_FALSE(a.ScreenDialog({"\u2191/\u2193 Navigate"}));
  EXPECT_TRUE(a.AnswerByCursor());
}

TEST(AgyDialogs, QuestionKeys) {
  const std::string down = "\x1b[B";
  struct Row {
    std::vector<QuestionShape> shapes;
    std::vector<std::vector<int>> picks;
    std::vector<std::string> typed;
    std::vector<std::string> keys;
  } rows[] = {
      {{{3, false}}, {{2}}, {}, {down, down, "\r"}},
      {{{3, false}}, {{0}}, {}, {"\r"}},
      {{{4, true}}, {{0, 2}}, {}, {" ", down, down, " ", "\r"}},
      {{{4, true}}, {{2, 2}}, {}, {down, down, " ", "\r"}},
      {{{2, false}, {3, true}}, {{1}, {2}}, {}, {down, "\r", down, down, " ", "\r"}},
      // A multiple choice that is not last, free text, a missing or extra
      // pick and a pick outside the options cannot be answered by keys.
      {{{3, true}, {2, false}}, {{0}, {1}}, {}, {}},
      {{{3, false}}, {{0}}, {"mine"}, {}},
      {{{3, false}}, {}, {}, {}},
      {{{3, false}}, {{0, 1}}, {}, {}},
      {{{3, false}}, {{3}}, {}, {}},
      {{{3, true}}, {{}}, {}, {}},
  };
  Adapter a;
  for (const Row& r : rows) EXPECT_EQ(a.QuestionKeys(r.shapes, r.picks, r.typed), r.keys);
}

}  // namespace
}  // namespace keplo::agents::agy

namespace keplo::agents::agy {
namespace {

TEST(AgyScreenMode, FooterAndHint) {
  std::string line;
  for (int i = 0; i < 30; ++i) line += "\u2500";
  struct Row {
    std::vector<std::string> rows;
    std::string mode;
  } rows[] = {
      {{"banner", line, ">", line, "  plan \u00b7 Gemini 3 Pro \u00b7 high"}, "plan"},
      {{"banner", line, ">", line, "", "  ~/project  accept-edits \u00b7 Gemini 3 Pro \u00b7 low"}, "acceptEdits"},
      {{"banner", line, "> fix it", "  more", line, "Gemini 3 Pro \u00b7 max"}, "default"},
      {{"banner", line, "> Auto mode: asks less (shift+tab to cycle)", line, "footer"}, "auto"},
      // A menu open below the box hides the mode.
      {{"banner", line, ">", line, "plan \u00b7 Gemini \u00b7 high", "\u2191/\u2193 Navigate \u00b7 enter Select"}, ""},
      {{"banner", line, ">", line, "plan \u00b7 Gemini \u00b7 high", "esc Close"}, ""},
      // No box: the top row is never a rule, rules must have a row between.
      {{line, ">", line, "plan \u00b7 Gemini \u00b7 high"}, ""},
      {{">", line, "plan \u00b7 Gemini \u00b7 high"}, ""},
      {{"x", line, line, "plan \u00b7 Gemini \u00b7 high"}, ""},
      {{"x", "\u2500\u2500\u2500", ">", "\u2500\u2500\u2500", "plan \u00b7 Gemini \u00b7 high"}, ""},
  };
  Adapter a;
  for (const Row& r : rows) EXPECT_EQ(a.ScreenMode(r.rows), r.mode) << r.rows.back();
  EXPECT_EQ(a.ControlCommand("model", "gemini-3-pro"), "/model gemini-3-pro");
  EXPECT_EQ(a.ControlCommand("model", "gemini\r/quit"), "");
  EXPECT_EQ(a.ControlCommand("model", ""), "");
  EXPECT_EQ(a.ControlCommand("effort", "xhigh"), "/effort xhigh");
  EXPECT_EQ(a.ControlCommand("effort", "max"), "");
  EXPECT_EQ(a.ControlCommand("mode", "plan"), "");
  EXPECT_EQ(a.ModeCycleKey(), "\x1b[Z");
}

}  // namespace
}  // namespace keplo::agents::agy
