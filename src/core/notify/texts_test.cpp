// The notification texts, as tables of cases.
#include "core/notify/texts.h"

#include <gtest/gtest.h>

namespace keplo::core::notify {
namespace {

contract::SessionView textsView(std::string agent, std::string badge) {
  contract::SessionView v;
  v.id = "s1";
  v.agent = std::move(agent);
  v.badge.kind = std::move(badge);
  return v;
}

contract::SessionView textsPending(std::string kind, std::string tool, std::string target) {
  contract::SessionView v = textsView("claude", "waiting");
  v.pending = contract::PendingRequest{};
  v.pending->id = "p1";
  v.pending->kind = std::move(kind);
  v.pending->toolName = std::move(tool);
  v.pending->target = std::move(target);
  return v;
}

TEST(NotifyTexts, LabelAndSubtitle) {
  contract::SessionView v = textsView("codex", "done");
  Notification n = buildNotification("Backend", "api", "", v);
  EXPECT_EQ(n.Title, "Backend \u00b7 Codex in api");
  EXPECT_EQ(n.Subtitle, "Codex \u00b7 api");
  EXPECT_EQ(n.Body, "Finished");
  EXPECT_EQ(n.Category, "kp-done");
  EXPECT_EQ(n.Kind, "done");
  // The caller leaves the default fenrow's name empty: no prefix then.
  EXPECT_EQ(sessionLabel("", "api", v), "Codex in api");
  EXPECT_EQ(sessionLabel("", "", textsView("mystery", "done")), "mystery");
  v.title = "  Fix the build  ";
  EXPECT_EQ(sessionLabel("Backend", "api", v), "Backend \u00b7 Fix the build");
  v.title = "   ";
  EXPECT_EQ(sessionLabel("", "", v), "Codex");
  EXPECT_EQ(buildNotification("", "", std::string(150, 'x'), textsView("claude", "done")).Body,
            std::string(139, 'x') + "\u2026");
}

TEST(NotifyTexts, CategoriesAndKinds) {
  struct Case {
    const char* name;
    contract::SessionView v;
    std::string kind, category, body;
  };
  contract::SessionView approve = textsPending("approval", "Bash", "ls -la\nmore");
  approve.pending->answerable = true;
  approve.pending->choices.push_back(contract::PendingChoice{.key = "y", .label = "Yes", .kind = "approve"});
  contract::SessionView notAnswerable = approve;
  notAnswerable.pending->answerable = false;
  contract::SessionView noApprove = approve;
  noApprove.pending->choices[0].kind = "reject";
  contract::SessionView question = textsPending("question", "", "");
  question.pending->questions.push_back(contract::PendingQuestion{.question = "  "});
  question.pending->questions.push_back(contract::PendingQuestion{.question = "Which\n  database?"});
  contract::SessionView noRequest = textsView("claude", "waiting");
  contract::SessionView urlKind = noRequest;
  urlKind.badge.pendingKind = "url";
  contract::SessionView edit = textsPending("approval", "Edit", "src/a.cpp");
  edit.pending->patch = "--- a\n+++ b\n+x\n+y\n-z\n";
  std::vector<Case> cases = {
      {"approvable", approve, "approval", "kp-approval", "Wants to run: ls -la"},
      {"not answerable", notAnswerable, "approval", "kp-view", "Wants to run: ls -la"},
      {"no approve choice", noApprove, "approval", "kp-view", "Wants to run: ls -la"},
      {"question", question, "question", "kp-question", "Which database?"},
      {"empty question", textsPending("question", "", ""), "question", "kp-question", "Has a question for you"},
      {"plan", textsPending("plan", "", "## The plan"), "plan", "kp-plan", "Plan ready: The plan"},
      {"plan without target", textsPending("plan", "", ""), "plan", "kp-plan", "Plan ready"},
      {"no request", noRequest, "approval", "kp-view", "Needs your approval"},
      {"no request, url", urlKind, "question", "kp-question", "Needs your input"},
      {"edit", edit, "approval", "kp-view", "Wants to edit src/a.cpp (+2 \u22121)"},
      {"other tool", textsPending("approval", "WebFetch", ""), "approval", "kp-view", "Wants to use WebFetch"},
      {"nothing", textsPending("approval", "", ""), "approval", "kp-view", "Needs your approval"},
  };
  for (const Case& c : cases) {
    Notification n = buildNotification("", "", "", c.v);
    EXPECT_EQ(n.Kind, c.kind) << c.name;
    EXPECT_EQ(n.Category, c.category) << c.name;
    EXPECT_EQ(n.Body, c.body) << c.name;
  }
}

TEST(NotifyTexts, Helpers) {
  EXPECT_EQ(patchCounts("+a\n+b\n+c\n"), " (+3 \u22120)");
  EXPECT_EQ(patchCounts("+++ b\n--- a\n"), "");
  EXPECT_EQ(patchCounts(""), "");
  struct Line {
    std::string in, want;
  };
  for (const Line& c : std::vector<Line>{{"\n\n  # **Title**  \nnext", "Title"},
                                         {"> - `code`", "code"},
                                         {"***\n___\nreal", "real"},
                                         {"", ""},
                                         {"  \n\t\n", ""}}) {
    EXPECT_EQ(firstTextLine(c.in), c.want) << c.in;
  }
  EXPECT_EQ(oneLine("  a\tb \n c  "), "a b c");
  EXPECT_EQ(clip(std::string(200, 'a'), 180), std::string(179, 'a') + "\u2026");
  EXPECT_EQ(clip(std::string(180, 'a'), 180), std::string(180, 'a'));
  // Code points, not bytes; trailing blanks before the ellipsis go.
  std::string czech;
  for (int i = 0; i < 10; ++i) czech += "\u010d";
  EXPECT_EQ(clip(czech, 10), czech);
  EXPECT_EQ(clip("ab   cdef", 6), "ab\u2026");
}

TEST(NotifyTexts, Keys) {
  contract::SessionView v = textsView("claude", "done");
  EXPECT_EQ(notificationKey(v), "kp-s1-done");
  v.badge.kind = "waiting";
  EXPECT_EQ(notificationKey(v), "kp-s1-waiting");
  v.pending = contract::PendingRequest{};
  EXPECT_EQ(notificationKey(v), "kp-s1-waiting");
  v.pending->id = "p7";
  EXPECT_EQ(notificationKey(v), "kp-s1-p7");
  v.badge.kind = "running";
  EXPECT_EQ(notificationKey(v), "");
}

TEST(NotifyTexts, CentreTitles) {
  struct Case {
    std::string tool, want;
  };
  for (const Case& c : std::vector<Case>{{"Bash", "Wants to run a command"},
                                         {"bash", "Wants to run a command"},
                                         {"POWERSHELL", "Wants to run a command"},
                                         {"apply_patch", "Wants to edit a file"},
                                         {std::string(64, 'a'), "Wants to use " + std::string(64, 'a')},
                                         {std::string(65, 'a'), "Needs your approval"},
                                         {"mcp/tool", "Needs your approval"},
                                         {"mcp__db:query.v1", "Wants to use mcp__db:query.v1"}}) {
    EXPECT_EQ(pendingTitle(textsPending("approval", c.tool, "")), c.want) << c.tool;
  }
  EXPECT_EQ(pendingTitle(textsPending("plan", "Bash", "")), "Has a plan for you to review");
  contract::SessionView w = textsView("claude", "waiting");
  for (auto [kind, want] : std::vector<std::pair<std::string, std::string>>{
           {"url", "Needs you to open a link"},
           {"trust", "Asks whether to trust the folder"},
           {"question", "Has a question for you"},
           {"other", "Needs your approval"}}) {
    w.badge.pendingKind = kind;
    EXPECT_EQ(pendingTitle(w), want) << kind;
  }
  contract::SessionView e = textsView("claude", "error");
  EXPECT_EQ(errorTitle(e), "Ended with an error");
  struct Err {
    std::string reason;
    std::optional<int64_t> code;
    std::string want;
  };
  for (const Err& c : std::vector<Err>{{"auth", {}, "Needs you to sign in"},
                                       {"exit_code", -3, "Ended with exit code -3"},
                                       {"exit_code", {}, "Ended with an error"},
                                       {"turn_failed", {}, "The turn failed"},
                                       {"context_full", {}, "The context is full"},
                                       {"weird", {}, "Ended with an error"}}) {
    e.badge.reason = c.reason;
    e.exitCode = c.code;
    EXPECT_EQ(errorTitle(e), c.want) << c.reason;
  }
}

TEST(NotifyTexts, ResetsInAndLimitLabels) {
  const Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  auto at = [&](Duration d) { return now.Add(d).FormatRFC3339Nano(); };
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  EXPECT_EQ(resetsIn(at(seconds(90)), now), "Resets in 2 min");
  EXPECT_EQ(resetsIn(at(seconds(29)), now), "");
  EXPECT_EQ(resetsIn(at(minutes(59) + seconds(40)), now), "Resets in 1 h 0 min");
  EXPECT_EQ(resetsIn(at(hours(25) + minutes(10)), now), "Resets in 1 d 1 h");
  EXPECT_EQ(resetsIn(at(-minutes(5)), now), "");
  EXPECT_EQ(resetsIn("not a time", now), "");
  EXPECT_EQ(resetsIn(std::nullopt, now), "");
  struct Label {
    std::string agent, window, want;
  };
  for (const Label& c : std::vector<Label>{{"claude", "5h", "5-hour session"},
                                           {"codex", "5h", "5-hour"},
                                           {"codex", "1d", "Daily"},
                                           {"claude", "7d", "Weekly"},
                                           {"cursor", "spend_limit", "Spend limit"},
                                           {"claude", "seven_day_opus_max", "Weekly (Opus max)"},
                                           {"claude", "five_hour_sonnet", "5-hour (Sonnet)"},
                                           {"claude", "seven_day_", "seven_day_"},
                                           {"grok", "30m", "30-minute"},
                                           {"grok", "2d", "2-day"},
                                           {"grok", "odd", "odd"}}) {
    EXPECT_EQ(limitLabel(c.agent, c.window), c.want) << c.window;
  }
}

}  // namespace
}  // namespace keplo::core::notify
