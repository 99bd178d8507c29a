#include "agents/claude/dialogs.h"

#include <gtest/gtest.h>

#include "agents/claude/screen_rows.h"
#include "agents/claude/screen_testing.h"

namespace keplo::agents::claude {
namespace {

using testing::LoadScreen;

DialogChoice Approve(std::string key, std::string label) {
  return {.Key = std::move(key), .Label = std::move(label), .Kind = "approve"};
}
DialogChoice Reject(std::string key, std::string label) {
  return {.Key = std::move(key), .Label = std::move(label), .Kind = "reject"};
}
DialogChoice Feedback(std::string key) {
  return {.Key = std::move(key), .Label = "Tell Claude what to change", .Kind = "feedback"};
}
DialogChoice Option(std::string key, std::string label) { return {.Key = std::move(key), .Label = std::move(label)}; }
DialogChoice TypedOption(std::string key) { return {.Key = std::move(key), .Label = "Type something", .Typed = true}; }
DialogChoice ChatOption(std::string key) { return {.Key = std::move(key), .Label = "Chat about this", .Chat = true}; }

}  // namespace
}  // namespace keplo::agents::claude

namespace keplo::agents {
// Lets test failures show a dialog as text.
void PrintTo(const Dialog& d, std::ostream* os) {
  *os << d.Kind << " cursor=" << d.Cursor << " questions=" << d.Questions << " multi=" << d.MultiSelect
      << " submit=" << d.SubmitCursor << " topcut=" << d.TopCut << " amend=" << d.Amend
      << " feedback=" << d.ApproveWithFeedback;
  for (const DialogChoice& c : d.Choices) {
    *os << "\n  " << c.Key << " [" << c.Label << "] " << c.Kind << (c.Typed ? " typed" : "") << (c.Chat ? " chat" : "");
  }
}
}  // namespace keplo::agents

namespace keplo::agents::claude {
namespace {

// The fixture corpus: every screen with the dialog it shows or the reason
// none is recognised.
TEST(ScreenDialog, Corpus) {
  struct Case {
    const char* fixture;
    std::optional<Dialog> want;
    std::string_view miss;
  };
  const Case cases[] = {
      {"approval_amend",
       Dialog{.Kind = "approval",
              .Choices = {Approve("1", "Yes"),
                          // wrapped 3 blanks deeper than the option: continues it
                          Approve("2", "Yes, and don't ask again for npm test commands in /home/user/project"),
                          // wrapped exactly 2 deeper: left out
                          Reject("3", "No, and tell Claude what to do differently")},
              .Cursor = "1",
              .Amend = true},
       ""},
      {"approval_kinds",
       Dialog{.Kind = "approval",
              .Choices = {Approve("1", "Yes"),  // cut before " · "
                          Approve("2", "Yes, allow all edits during this session (shift+tab)"), Approve("3", "Nope"),
                          Reject("4", "No, and tell Claude what to do differently"), Reject("5", "No")},
              .Cursor = "2"},
       ""},
      {"approval_no_question", std::nullopt, kMissNoApproval},
      {"approval_no_choices", std::nullopt, kMissNoApproval},
      {"trust",
       Dialog{.Kind = "trust", .Choices = {{.Key = "trust", .Label = "Yes, I trust this folder", .Kind = "approve"}}},
       ""},
      {"trust_incomplete", std::nullopt, kMissNoTrust},
      {"plan_feedback",
       Dialog{.Kind = "plan",
              .Choices = {Approve("1", "Yes, and use auto mode"), Approve("2", "Yes, manually approve edits"),
                          Feedback("3")},
              .Cursor = "3",
              .ApproveWithFeedback = true},
       ""},
      {"plan_wrap_indent",
       Dialog{.Kind = "plan",
              .Choices = {Approve("1", "Yes, and use auto mode"), Approve("2", "Yes, manually approve edits"),
                          Reject("3", "No, keep planning")},
              .Cursor = "1"},
       ""},
      {"plan_wrap_word",
       Dialog{.Kind = "plan",
              .Choices = {Approve("1", "Yes, and use auto mode"), Approve("2", "Yes, manually approve edits"),
                          Reject("3", "No, keep planning")},
              .Cursor = "2"},
       ""},
      {"plan_footer", std::nullopt, kMissNoEnd},
      {"exit_plan_12",
       Dialog{.Kind = "plan", .Choices = {Approve("1", "Yes"), Reject("2", "No")}, .Cursor = "1"},
       ""},
      {"exit_plan_13", std::nullopt, kMissNoEnd},
      {"question_tabs",
       Dialog{.Kind = "question",
              .Choices = {Option("1", "PostgreSQL"), Option("2", "SQLite"), TypedOption("3"), ChatOption("4")},
              .Questions = 4,  // a tab row wrapped over two rows
              .Cursor = "1"},
       ""},
      {"question_multi",
       Dialog{.Kind = "question",
              .Choices = {Option("1", "Colour output"), Option("2", "JSON export"), Option("3", "Watch mode"),
                          TypedOption("4"), ChatOption("5")},
              .Questions = 2,
              .MultiSelect = true,
              .SubmitCursor = true},
       ""},
      {"question_typed",
       Dialog{.Kind = "question",
              .Choices = {Option("1", "AWS"), Option("2", "Fly.io"),
                          {.Key = "3", .Label = "On a small VPS in Frankfurt with", .Typed = true}, ChatOption("4")},
              .Questions = 2,
              .Cursor = "3"},
       ""},
      {"question_cut",
       Dialog{.Kind = "question",
              .Choices = {Option("1", "Red"), Option("2", "Green"), Option("3", "Blue"), TypedOption("4"),
                          ChatOption("5")},
              .Cursor = "1",
              .TopCut = true},
       ""},
      {"question_cut_gap", std::nullopt, kMissCut},
      {"prompt_below", std::nullopt, kMissPromptBelow},
      {"prompt_only", std::nullopt, kMissNoEnd},
      {"blank", std::nullopt, kMissEmpty},
  };
  for (const Case& c : cases) {
    ScreenRows rows = LoadScreen(c.fixture).rows;
    std::optional<Dialog> got = ScreenDialog(rows);
    EXPECT_EQ(got, c.want) << c.fixture;
    EXPECT_EQ(DialogMiss(rows), c.miss) << c.fixture;
  }
}

TEST(ScreenDialog, EmptyList) {
  EXPECT_EQ(ScreenDialog({}), std::nullopt);
  EXPECT_EQ(DialogMiss({}), kMissEmpty);
}

// The dialog's end row must be among the bottom rows: up to three other
// non-empty rows may sit below it.
TEST(DialogEnd, LooksAtFourRowsAtMost) {
  ScreenRows rows = {"Do you want to proceed?", "❯ 1. Yes", "  2. No", "Esc to cancel", "", "a", "b", "c"};
  Screen three(rows);
  EXPECT_EQ(dialogEnd(three).index, 3);
  rows.push_back("d");
  Screen four(rows);
  EXPECT_EQ(dialogEnd(four).index, 8);  // the bottom row as the fallback
}

// Rules and frames below the hint are passed over without counting against
// it being found; a prompt row ends the walk.
TEST(DialogEnd, FramesAndPrompt) {
  ScreenRows framed = {"Esc to cancel", "────", "──── x ─", "────"};
  Screen f(framed);
  EXPECT_EQ(dialogEnd(f).index, 0);
  ScreenRows prompt = {"Esc to cancel", "❯ hello", "────"};
  Screen p(prompt);
  EXPECT_EQ(dialogEnd(p).index, 2);
  ScreenRows footer = {"Esc to cancel", "  ? for shortcuts"};
  Screen ft(footer);
  EXPECT_EQ(dialogEnd(ft).index, 1);
}

TEST(Options, CursorAndChatKeyLastWins) {
  ScreenRows rows = {"❯ 1. A", "❯ 2. B", "  3. Chat about this", "  4. Chat about this"};
  Screen s(rows);
  Options o = options(s, 0, 4, false);
  EXPECT_EQ(o.cursor, "2");
  ASSERT_EQ(o.choices.size(), 4u);
  EXPECT_FALSE(o.choices[2].Chat);
  EXPECT_TRUE(o.choices[2].Typed);  // right above the last "Chat about this"
  EXPECT_TRUE(o.choices[3].Chat);
}

// Of several rows below the tabs that show "✔ Submit", the last one gives
// the count of questions.
TEST(ScreenDialog, LastSubmitRowCounts) {
  ScreenRows rows = {"←  ☐ A  ☐ B  ✔ Submit  →", "", "Which?", "❯ 1. x", "  2. y ✔ Submit",
                     "Enter to select · ↑/↓ to navigate · Esc to cancel"};
  std::optional<Dialog> d = ScreenDialog(rows);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Questions, 1);
  rows[4] = "  2. y";
  EXPECT_EQ(ScreenDialog(rows)->Questions, 2);
}

TEST(Options, DotCutOnlyAfterTheStart) {
  // A label that begins with " · " (here after an empty first row) stays whole.
  ScreenRows rows = {"❯ 1. \u00A0", "       · more", "  2. Ok · note"};
  Screen s(rows);
  Options o = options(s, 0, 3, true);
  ASSERT_EQ(o.choices.size(), 2u);
  EXPECT_EQ(o.choices[0].Label, " · more");
  EXPECT_EQ(o.choices[1].Label, "Ok");
}

// The rows a terminal of `width` columns shows for lines a program wrote
// wider than the screen and left the terminal to wrap: each line cut every
// `width` characters, each row with its trailing blanks removed.
ScreenRows TerminalWrapped(const std::vector<std::string>& lines, size_t width) {
  ScreenRows rows;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    do {
      size_t bytes = 0;
      for (size_t n = 0; n < width && bytes < rest.size(); n++) bytes += DecodeRune(rest.substr(bytes)).width;
      std::string row(rest.substr(0, bytes));
      row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(std::move(row));
      rest.remove_prefix(bytes);
    } while (!rest.empty());
  }
  return rows;
}

// A dialog drawn on one line per option and wrapped by a narrow terminal
// keeps its labels whole at every width, also where the wrap falls on a
// blank or inside a word, and on the row that holds the cursor.
TEST(ScreenDialog, LabelsWrappedByTheTerminal) {
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 80; i++) r += "─";
    return r;
  }();
  const std::string folder = "/tmp/keplo-mainroad-x1y2z3/shop";
  for (const char* cursor : {"1", "3"}) {
    const std::string mark1 = cursor == std::string_view("1") ? "❯ " : "  ";
    const std::string mark3 = cursor == std::string_view("3") ? "❯ " : "  ";
    const std::vector<std::string> lines = {
        "● I'll run ls.",
        "",
        rule,
        " Bash command",
        "",
        "   ls -la",
        "   List the files",
        "",
        "Do you want to proceed?",
        mark1 + "1. Yes",
        "  2. Yes, and don't ask again for ls commands in",
        "     " + folder,
        mark3 + "3. No, and tell Claude what to do differently (esc)",
        "",
        "Esc to cancel · Tab to amend · ctrl+e to explain",
    };
    const Dialog want{.Kind = "approval",
                      .Choices = {Approve("1", "Yes"),
                                  Approve("2", "Yes, and don't ask again for ls commands in " + folder),
                                  Reject("3", "No, and tell Claude what to do differently (esc)")},
                      .Cursor = cursor,
                      .Amend = true};
    for (size_t width = 30; width <= 80; width++) {
      EXPECT_EQ(ScreenDialog(TerminalWrapped(lines, width)), want) << "width " << width << ", cursor " << cursor;
    }
  }
}

// A row that ends before the screen's edge is not continued by the row
// below it, however little that row is indented.
TEST(Options, ShortRowIsNotWrapped) {
  ScreenRows rows = {"──────────────────────────────", "  1. Yes", "  2. No, and tell Claude",
                     "what to do", "  3. Maybe"};
  Screen s(rows);
  Options o = options(s, 1, 5, true);
  ASSERT_EQ(o.choices.size(), 3u);
  EXPECT_EQ(o.choices[1].Label, "No, and tell Claude");
  EXPECT_EQ(o.choices[2].Label, "Maybe");
}

TEST(WrappedIndex, Table) {
  struct Case {
    ScreenRows rows;
    int want;
  };
  const Case cases[] = {
      {{"x", "Would you like to proceed?", "❯ 1. Yes"}, 1},
      {{"Would you like", "  to proceed?", "❯ 1. Yes"}, 1},
      {{"Would you like to pro", "ceed?", "❯ 1. Yes"}, 1},
      {{"Would you like", "", "to proceed?"}, -1},
      {{"nothing here"}, -1},
  };
  for (const Case& c : cases) {
    Screen s(c.rows);
    EXPECT_EQ(wrappedIndex(s, s.size(), "Would you like to proceed?"), c.want) << c.rows[0];
  }
}

TEST(PlanAnswerMode, Table) {
  EXPECT_EQ(PlanAnswerMode("Yes, and use auto mode"), "auto");
  EXPECT_EQ(PlanAnswerMode("Yes, manually approve edits"), "default");
  EXPECT_EQ(PlanAnswerMode("Yes, and switch to default mode and clear context"), "default");
  EXPECT_EQ(PlanAnswerMode("Yes, and use auto mode please"), "");
  EXPECT_EQ(PlanAnswerMode("No, keep planning"), "");
}

}  // namespace
}  // namespace keplo::agents::claude
