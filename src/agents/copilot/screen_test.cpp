#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/copilot/adapter.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents::copilot {
namespace {

ScreenRows copilotFixture(const std::string& name) {
  return keplo::testing::TestDataLines("screens/" + name);
}

TEST(CopilotScreen, Dialogs) {
  struct Row {
    std::string fixture;
    std::optional<Dialog> want;
  } rows[] = {
      {"approval.txt",
       Dialog{.Kind = "approval",
              .Choices = {{"1", "Yes", "approve"},
                          {"2", "Yes, and approve `npm` for the rest of the running session", "approve"},
                          {"3", "No, and tell Copilot what to do differently", "feedback"}},
              .Cursor = "1"}},
      // Numbered lines of the command above a blank row are no options.
      {"approval_numbered_command.txt",
       Dialog{.Kind = "approval",
              .Choices = {{"1", "Yes", "approve"}, {"2", "No, and tell Copilot what to do differently", "feedback"}},
              .Cursor = "2"}},
      {"trust.txt", Dialog{.Kind = "trust", .Choices = {{"1", "Yes", "approve"}}, .Cursor = "1"}},
      // The option between "Accept plan" and the last one is left out.
      {"plan.txt", Dialog{.Kind = "plan",
                          .Choices = {{"1", "Accept plan and build", "approve"},
                                      {"2", "Accept plan with autopilot", "approve"},
                                      {"4", "Exit to the prompt", "reject"},
                                      {"5", "Suggest changes", "feedback"}},
                          .Cursor = "2"}},
      // A navigation footer without a box: none, and the form is not tried.
      {"nav_without_box.txt", std::nullopt},
      {"form.txt", Dialog{.Kind = "question",
                          .Choices = {{.Key = "1", .Label = "Postgres"},
                                      {.Key = "2", .Label = "SQLite"},
                                      {.Key = "3", .Label = "MySQL"},
                                      {.Key = "4", .Label = "Other (type your answer)", .Typed = true}},
                          .Questions = 3,
                          .MultiSelect = true,
                          .Cursor = "1"}},
      {"form_single.txt", Dialog{.Kind = "question",
                                 .Choices = {{.Key = "1", .Label = "ctest"},
                                             {.Key = "2", .Label = "gtest directly"},
                                             {.Key = "3", .Label = "Other (type your answer)", .Typed = true}},
                                 .Questions = 1,
                                 .Cursor = "2"}},
      {"footer.txt", std::nullopt},
  };
  Adapter a;
  for (const Row& r : rows) {
    const std::optional<Dialog> got = a.ScreenDialog(copilotFixture(r.fixture));
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.fixture;
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.fixture;
    }
  }
}

TEST(CopilotScreen, Modes) {
  struct Row {
    std::vector<std::string> rows;
    std::string mode;
  } rows[] = {
      {{"Autopilot \u00b7 Manual Approval  ctrl+c to exit"}, "autopilot"},
      {{"Interactive \u00b7 Allow All"}, "bypassPermissions"},
      {{"Interactive \u00b7 Manual Approval \u00b7 gpt-5"}, "default"},
      {{"Plan \u00b7 Allow All"}, "plan"},
      {{"\u2190 open sidebar \u00b7 Plan \u00b7 Manual Approval"}, "plan"},
      {{"Plan \u00b7 Ask Always"}, ""},
      {{"Planning \u00b7 Allow All"}, ""},
      {{"Interactive"}, ""},
      // Four non-blank rows at most are looked at, blank rows not counted.
      {{"Plan \u00b7 Allow All", "", "a", "", "b", "c"}, "plan"},
      {{"Plan \u00b7 Allow All", "a", "b", "c", "d"}, ""},
  };
  Adapter a;
  for (const Row& r : rows) EXPECT_EQ(a.ScreenMode(r.rows), r.mode) << r.rows.front();
  EXPECT_EQ(a.ScreenMode(copilotFixture("footer.txt")), "bypassPermissions");
}

TEST(CopilotScreen, QuestionKeys) {
  const std::string down = "\x1b[B";
  struct Row {
    std::vector<QuestionShape> shapes;
    std::vector<std::vector<int>> picks;
    std::vector<std::string> typed;
    std::vector<std::string> keys;
  } rows[] = {
      {{{3, false}}, {{2}}, {}, {down + down + "\r"}},
      // A typed answer goes on the free-text row below the options, its
      // words joined by single blanks.
      {{{3, false}}, {{1}}, {"use  ctest\n now"}, {down + down + down + "\x1b[200~use ctest now\x1b[201~\r"}},
      {{{4, true}}, {{0, 2}}, {}, {" " + down + down + " \r"}},
      {{{4, true}}, {{}}, {}, {"\r"}},
      {{{2, true}}, {{1}}, {"more"}, {down + " " + down + "\x1b[200~more\x1b[201~\r"}},
      // One sequence per question; missing picks and texts count as none.
      {{{2, false}, {3, true}}, {{1}}, {}, {down + "\r", "\r"}},
      // Control characters of a typed answer are not pasted.
      {{{1, false}}, {}, {"a\x1b[31mb"}, {down + "\x1b[200~a[31mb\x1b[201~\r"}},
      // A pick outside the options cannot be typed.
      {{{2, false}}, {{2}}, {}, {}},
      {{{2, true}}, {{-1}}, {}, {}},
  };
  Adapter a;
  for (const Row& r : rows) EXPECT_EQ(a.QuestionKeys(r.shapes, r.picks, r.typed), r.keys);
}

}  // namespace
}  // namespace keplo::agents::copilot
