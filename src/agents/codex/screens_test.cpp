#include "agents/codex/screens.h"

#include <gtest/gtest.h>

#include "agents/codex/adapter.h"

namespace keplo::agents::codex {
namespace {

const ScreenRows kScreensApproval = {
    "• Running make test",
    "",
    "  Would you like to run the following command?",
    "",
    "  $ make test",
    "",
    "› 1. Yes, proceed (y)",
    "  2. Yes, and don't ask again for this command (a)",
    "  3. No, and tell Codex what to do differently (esc)",
    "",
    "  Press enter to confirm or esc to cancel    ",
    "",
};

TEST(CodexScreens, ApprovalDialog) {
  std::optional<Dialog> d = screenDialog(kScreensApproval);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Kind, kDialogApproval);
  EXPECT_EQ(d->Cursor, "1");
  ASSERT_EQ(d->Choices.size(), 3u);
  EXPECT_EQ(d->Choices[0], (DialogChoice{.Key = "1", .Label = "Yes, proceed", .Kind = "approve"}));
  EXPECT_EQ(d->Choices[1].Label, "Yes, and don't ask again for this command");
  EXPECT_EQ(d->Choices[2], (DialogChoice{.Key = "3", .Label = "No, and tell Codex what to do differently", .Kind = "reject"}));

  // No title, or no options, gives no dialog.
  ScreenRows untitled = kScreensApproval;
  untitled[2] = "  Run the following command?";
  EXPECT_FALSE(screenDialog(untitled).has_value());
  EXPECT_FALSE(screenDialog({"  Would you like to make edits?", "", "  Press enter to confirm or esc to cancel"}).has_value());
  EXPECT_FALSE(screenDialog({}).has_value());

  EXPECT_EQ(label("Yes  the rest (y)"), "Yes");
  EXPECT_EQ(label("Keep it whole"), "Keep it whole");
  EXPECT_EQ(label("Stop (esc)"), "Stop");
  EXPECT_EQ(label("Stop (Esc)"), "Stop (Esc)");
}

TEST(CodexScreens, QuestionTrustAndPlan) {
  ScreenRows question = {
      "  Question 2/3 (1 unanswered)",
      "  Which database?",
      "",
      "  1. Postgres  The usual choice",
      "› 2. SQLite",
      "  3. None of the above",
      "",
      "  tab to add notes | enter to submit answer | esc to interrupt",
  };
  std::optional<Dialog> q = screenDialog(question);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Kind, kDialogQuestion);
  EXPECT_EQ(q->Questions, 3);
  EXPECT_EQ(q->Cursor, "2");
  ASSERT_EQ(q->Choices.size(), 2u);
  EXPECT_EQ(q->Choices[0], (DialogChoice{.Key = "1", .Label = "Postgres"}));
  EXPECT_EQ(q->Choices[1].Kind, "");

  ScreenRows trust = {
      "> You are in /home/u/shop",
      "",
      "  Do you trust the contents of this directory? Trust this folder?",
      "",
      "› 1. Trust and continue",
      "  2. Quit",
      "",
      "  enter continue · esc quit",
  };
  std::optional<Dialog> t = screenDialog(trust);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Kind, kDialogTrust);
  ASSERT_EQ(t->Choices.size(), 1u);
  EXPECT_EQ(t->Choices[0], (DialogChoice{.Key = "1:enter", .Label = "Trust and continue", .Kind = "approve"}));
  EXPECT_EQ(t->Cursor, "");
  EXPECT_TRUE(screenPanel(trust).empty());
  // Without the question the trust footer reads as a picker panel.
  ScreenRows picker = trust;
  picker[2] = "  Choose what to do";
  EXPECT_FALSE(screenDialog(picker).has_value());
  // The highlighted row stands in the first column, so the indent stays.
  EXPECT_EQ(screenPanel(picker), (std::vector<std::string>{"  Choose what to do", "", "› 1. Trust and continue",
                                                           "  2. Quit", "", "  enter continue · esc quit"}));

  ScreenRows plan = {
      "• Proposed plan",
      "",
      "  Implement this plan?",
      "› 1. Yes, implement this plan",
      "  2. No, stay in Plan mode",
      "",
      "  enter select · esc back",
  };
  std::optional<Dialog> p = screenDialog(plan);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Kind, kDialogPlan);
  EXPECT_EQ(p->Choices[1].Kind, "reject");
  EXPECT_TRUE(screenPanel(plan).empty());
}

TEST(CodexScreens, StatusRowAndMode) {
  struct Case {
    std::string name;
    ScreenRows rows;
    std::string mode, model, effort;
  } cases[] = {
      {"status", {"› ", "", "  GPT-5.5 high · ~/shop · fix-build"}, "default", "GPT-5.5", "high"},
      {"plan on the row", {"  5.5 medium · ~/shop · Plan mode"}, "plan", "5.5", "medium"},
      {"plan on the bottom row", {"  GPT-5.5 Codex xhigh · ~/shop", "  Plan mode (shift+tab to cycle)"}, "plan",
       "GPT-5.5 Codex", "xhigh"},
      {"fourth row is too far", {"  GPT-5.5 high · ~/shop", "a", "b", "c"}, "", "", ""},
      {"blanks do not count", {"  O3 low · ~/shop", "", "a", "   ", "b"}, "default", "O3", "low"},
      {"transcript browser", {"  GPT-5.5 high · ~/shop", "Browsing transcript · q to quit"}, "", "", ""},
      {"a label starts with a capital or digit", {"  gpt5 high · x"}, "", "", ""},
      {"effort word then the separator", {"  GPT-5.5 hi · x"}, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screenMode(c.rows), c.mode) << c.name;
    statusFacts f = status(c.rows);
    EXPECT_EQ(f.model, c.model) << c.name;
    EXPECT_EQ(f.effort, c.effort) << c.name;
  }
}

TEST(CodexScreens, PanelsAndOutput) {
  ScreenRows pager = {
      "/ T R A N S C R I P T / / / / /",
      "  user",
      "  fix the build",
      "~",
      "~   ",
      "──────────────────────────────",
      "  ↑/↓ to scroll · pgup/pgdn to page · home/end to jump",
      "  q close",
  };
  EXPECT_EQ(screenPanel(pager), (std::vector<std::string>{"user", "fix the build", "",
                                                          "↑/↓ to scroll · pgup/pgdn to page · home/end to jump", "q close"}));
  ScreenRows noRule = pager;
  noRule[5] = "text";
  EXPECT_TRUE(screenPanel(noRule).empty());

  ScreenRows picker = {
      "• Earlier answer",
      "  more of it",
      "",
      "  Select Model and Effort",
      "  Access legacy models by running codex -m <model_name>",
      "",
      "  › 1. gpt-5.5 (current)",
      "          Latest frontier agentic coding model.",
      "    2. gpt-5.4",
      "          Strong model for everyday coding.",
      "    ↓",
      "",
      "  enter select · esc back",
  };
  EXPECT_EQ(screenPanel(picker),
            (std::vector<std::string>{"Select Model and Effort", "Access legacy models by running codex -m <model_name>",
                                      "", "› 1. gpt-5.5 (current)", "        Latest frontier agentic coding model.",
                                      "  2. gpt-5.4", "        Strong model for everyday coding.", "  ↓", "",
                                      "enter select · esc back"}));
  // A footer in the first row is no panel.
  EXPECT_TRUE(screenPanel({"  enter select · esc back"}).empty());
  EXPECT_TRUE(screenPanel({"  q close"}).empty());

  ScreenRows output = {
      "› /status",
      "/status",
      "",
      "  Model: gpt-5.5 (reasoning high)",
      "  Directory: ~/shop",
      "• Next cell",
      "",
      "• Current working directory: /home/u/shop",
      "  (the folder Codex runs in)",
      "› ",
  };
  EXPECT_EQ(commandOutput(output, "/status"), (std::vector<std::string>{"Model: gpt-5.5 (reasoning high)", "Directory: ~/shop"}));
  EXPECT_EQ(commandOutput(output, "/pwd"),
            (std::vector<std::string>{"• Current working directory: /home/u/shop", "  (the folder Codex runs in)"}));
  EXPECT_TRUE(commandOutput(output, "/model").empty());
  EXPECT_TRUE(commandOutput(output, "/mcp").empty());
  EXPECT_TRUE(localOutputCommand("/ps"));
  EXPECT_FALSE(localOutputCommand("/model"));
}

TEST(CodexScreens, RefusalsAndFirstRun) {
  ScreenRows rows = {
      "■ /model is disabled while a task is in progress.",
      "  Wait for it to finish.",
      "",
      "■ Unrecognized command '/models'.",
      "■ /model-x is unknown",
      "■ see x/model",
      "■ try /model",
      "• done",
  };
  EXPECT_EQ(commandRefusals(rows, "/model"),
            (std::vector<std::string>{"■ /model is disabled while a task is in progress. Wait for it to finish.", "■ try /model"}));
  EXPECT_TRUE(commandRefusals({"• /model done"}, "/model").empty());

  ScreenRows welcome = {
      "╭──────────────────────────────────────────────────────────╮",
      "│ Welcome to Codex, OpenAI's command-line coding agent     │",
      "╰──────────────────────────────────────────────────────────╯",
      "",
      "  Press enter to continue",
  };
  EXPECT_TRUE(screenFirstRun(welcome));
  ScreenRows normal = welcome;
  normal.push_back("  ? for shortcuts");
  EXPECT_FALSE(screenFirstRun(normal));
  ScreenRows prompt = welcome;
  prompt.push_back("› ");
  EXPECT_FALSE(screenFirstRun(prompt));
  ScreenRows option = welcome;
  option.push_back("› 1. Sign in with ChatGPT");
  EXPECT_TRUE(screenFirstRun(option));
}

TEST(CodexScreens, TheAdapterAnswersThroughItsReaders) {
  Adapter a;
  EXPECT_EQ(a.ScreenDialog(kScreensApproval), screenDialog(kScreensApproval));
  const agents::Adapter& base = a;
  EXPECT_NE(dynamic_cast<const TUIReader*>(&base), nullptr);
  EXPECT_NE(dynamic_cast<const PanelReader*>(&base), nullptr);
  EXPECT_NE(dynamic_cast<const CommandRefusalReader*>(&base), nullptr);
  EXPECT_NE(dynamic_cast<const FirstRunReader*>(&base), nullptr);
}

}  // namespace
}  // namespace keplo::agents::codex
