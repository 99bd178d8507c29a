#include "core/answers.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/testing.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "ipc/server.h"
#include "ipc/socket.h"

namespace keplo::core {
namespace {

using contract::PendingAnswer;
using contract::PendingChoice;
using contract::PendingQuestion;
using contract::PendingRequest;
using ::testing::HasSubstr;

constexpr std::string_view kAnswerAwaitID = "3f2b8c1e-4d5a-4e6f-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kOtherAwaitID = "4f2b8c1e-4d5a-4e6f-8a7b-9c0d1e2f3a4b";

PendingQuestion question(std::vector<std::string> labels, bool multi = false, bool other = true) {
  PendingQuestion q;
  q.question = "Which?";
  q.multiSelect = multi;
  q.other = other;
  for (std::string& l : labels) q.options.push_back({.label = std::move(l), .description = ""});
  return q;
}

PendingRequest questionRequest(std::vector<PendingQuestion> qs, std::string via = "hook") {
  PendingRequest r;
  r.id = "call-1";
  r.kind = "question";
  r.toolName = "AskUserQuestion";
  r.questions = contract::List<PendingQuestion>(std::move(qs));
  r.choices = {{.key = "deny", .label = "Cancel", .kind = "reject"}};
  r.answerable = true;
  r.via = std::move(via);
  return r;
}

PendingRequest approvalRequest(std::string via = "hook") {
  PendingRequest r;
  r.id = "call-2";
  r.kind = "approval";
  r.toolName = "Bash";
  r.choices = {{.key = "allow", .label = "Yes", .kind = "approve"},
               {.key = "deny", .label = "No", .kind = "reject"},
               {.key = "deny:message", .label = "No, and tell it", .kind = "feedback"}};
  r.answerable = true;
  r.via = std::move(via);
  return r;
}

PendingAnswer picks(std::string id, std::vector<std::vector<int>> lists) {
  PendingAnswer a;
  a.pendingId = std::move(id);
  for (auto& l : lists) a.answers.push_back(contract::List<int>(std::move(l)));
  return a;
}

PendingAnswer choice(std::string id, std::string key, std::string feedback = "") {
  PendingAnswer a;
  a.pendingId = std::move(id);
  a.choice = std::move(key);
  a.feedback = std::move(feedback);
  return a;
}

std::string textOf(const Error& err) { return err ? err.message() : ""; }

TEST(OneLine, CollapsesWhiteSpace) {
  EXPECT_EQ(oneLine("  a\t b\n\nc  "), "a b c");
  EXPECT_EQ(oneLine(" \n "), "");
}

TEST(CheckText, Boundaries) {
  const std::string e = "\xC3\xA9";  // é, two bytes, one character
  std::string max;
  for (int i = 0; i < 10'000; i++) max += e;
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the error's text, empty for none
  } cases[] = {
      {"plain", "fine", ""},
      {"tab, line feed and carriage return", "a\tb\nc\r\nd", ""},
      {"10000 characters", max, ""},
      {"10001 characters", max + "x", "invalid_argument: answer longer than 10000 characters"},
      {"only white space", " \t\n", "invalid_argument: answer is empty"},
      {"empty", "", "invalid_argument: answer is empty"},
      {"invalid UTF-8", "a\xff", "invalid_argument: answer is not UTF-8"},
      {"escape", "a\x1b[2Jb", "invalid_argument: answer contains control characters"},
      {"NUL", std::string("a\0b", 3), "invalid_argument: answer contains control characters"},
      {"DEL", "a\x7f", "invalid_argument: answer contains control characters"},
      {"U+0085", "a\xC2\x85", "invalid_argument: answer contains control characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(checkText("answer", c.text)), c.want) << c.name;
  EXPECT_EQ(contract::CodeOf(checkText("feedback", "")), "invalid_argument");
}

TEST(TypedAnswers, Rules) {
  const PendingRequest one = questionRequest({question({"a", "b"})});
  const PendingRequest two = questionRequest({question({"a"}), question({"b"}, false, false)});
  const PendingRequest approval = approvalRequest();
  auto with = [](std::string other, std::vector<std::string> others) {
    PendingAnswer a;
    a.other = std::move(other);
    if (!others.empty()) a.others = contract::List<std::string>(std::move(others));
    return a;
  };
  struct Case {
    std::string name;
    const PendingRequest* req;
    PendingAnswer a;
    std::string err;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"both", &one, with("x", {"y"}), "invalid_argument: other and others together", {}},
      {"other for two questions", &two, with("x", {}), "invalid_argument: other answers one question; use others", {}},
      {"other for an approval", &approval, with("x", {}),
       "invalid_argument: other answers one question; use others", {}},
      {"other", &one, with("typed", {}), "", std::vector<std::string>{"typed"}},
      {"none for a question", &two, with("", {}), "", std::vector<std::string>{"", ""}},
      {"wrong count", &two, with("", {"x"}), "invalid_argument: 2 typed answers expected", {}},
      {"question without typed answers", &two, with("", {"", "x"}),
       "unsupported: question 2 takes no typed answer here", {}},
      {"bad text", &two, with("", {"a\x1b", ""}), "invalid_argument: answer contains control characters", {}},
      {"others", &two, with("", {"x", ""}), "", std::vector<std::string>{"x", ""}},
      {"typed with an approval", &approval, with("", {"x"}),
       "invalid_argument: typed answers go with a question only", {}},
      {"nothing for an approval", &approval, with("", {}), "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = typedAnswers(*c.req, c.a);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CheckAnswers, Rules) {
  const std::vector<PendingQuestion> qs = {question({"a", "b", "c"}), question({"x", "y"}, true)};
  using Typed = std::optional<std::vector<std::string>>;
  struct Case {
    std::string name;
    std::vector<std::vector<int>> answers;
    Typed typed;
    std::string err;
  } cases[] = {
      {"fits", {{2}, {0, 1}}, {}, ""},
      {"typed answer instead of an option", {{}, {1}}, Typed({{"mine", ""}}), ""},
      {"multi-select by typed answer only", {{0}, {}}, Typed({{"", "mine"}}), ""},
      {"one list", {{0}}, {}, "invalid_argument: 2 answers expected"},
      {"out of range", {{3}, {0}}, {}, "invalid_argument: question 1: option 3"},
      {"negative", {{0}, {-1}}, {}, "invalid_argument: question 2: option -1"},
      {"repeated", {{0}, {1, 1}}, {}, "invalid_argument: question 2: option 1"},
      {"two for single choice", {{0, 1}, {0}}, {}, "invalid_argument: question 1 needs one option or a typed answer"},
      {"option and typed for single choice", {{0}, {0}}, Typed({{"mine", ""}}),
       "invalid_argument: question 1 needs one option or a typed answer"},
      {"none for single choice", {{}, {0}}, Typed({{"", ""}}),
       "invalid_argument: question 1 needs one option or a typed answer"},
      {"none for multi-select", {{0}, {}}, {}, "invalid_argument: question 2 needs an option or a typed answer"},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(checkAnswers(qs, c.answers, c.typed)), c.err) << c.name;
}

TEST(CheckFeedback, Rules) {
  EXPECT_OK(checkFeedback(false, ""));
  EXPECT_EQ(textOf(checkFeedback(false, "x")), "invalid_argument: feedback goes with a feedback choice only");
  EXPECT_EQ(textOf(checkFeedback(true, "")), "invalid_argument: feedback is empty");
  EXPECT_OK(checkFeedback(true, "do it\twith tabs"));
}

TEST(HookDecision, Table) {
  const PendingRequest q = questionRequest({question({"red", "green", "blue"}, true), question({"yes", "no"})});
  const PendingRequest ap = approvalRequest();
  using Typed = std::optional<std::vector<std::string>>;
  struct Case {
    std::string name;
    const PendingRequest* req;
    const PendingChoice* choice;
    PendingAnswer a;
    Typed typed;
    ipc::Decision want;
  } cases[] = {
      {"question declined", &q, &q.choices[0], choice("call-1", "deny"), Typed({{"", ""}}),
       {"deny", "The user declined to answer the questions.", {}}},
      {"question answered", &q, nullptr, picks("call-1", {{2, 0}, {}}), Typed({{"  and\n  more ", "maybe"}}),
       {"allow", "", {"red, blue, and more", "maybe"}}},
      {"allow", &ap, &ap.choices[0], choice("call-2", "allow"), {}, {"allow", "", {}}},
      {"deny", &ap, &ap.choices[1], choice("call-2", "deny"), {}, {"deny", "", {}}},
      {"deny with feedback", &ap, &ap.choices[2], choice("call-2", "deny:message", "use git"), {},
       {"deny", "use git", {}}},
  };
  for (const Case& c : cases) {
    const ipc::Decision d = hookDecision(*c.req, c.choice, c.a, c.typed);
    EXPECT_EQ(d.Behavior, c.want.Behavior) << c.name;
    EXPECT_EQ(d.Message, c.want.Message) << c.name;
    EXPECT_EQ(d.Answers, c.want.Answers) << c.name;
  }
}

TEST(AnswerLogLine, Fields) {
  const PendingRequest ap = approvalRequest();
  const PendingRequest q = questionRequest({question({"a", "b"}, true), question({"c"})});
  PendingAnswer opts = picks("call-1", {{0, 1}, {}});
  opts.others = {"", "typed"};
  PendingAnswer single = picks("call-1", {{0}});
  single.other = "typed";
  struct Case {
    std::string name;
    std::string sid;
    const PendingRequest* req;
    PendingAnswer a;
    Error err;
    std::string origin;
    std::string want;
  } cases[] = {
      {"choice", "claude:s1", &ap, choice("call-2", "allow"), {}, "",
       "answer: session=claude:s1 pending=call-2 kind=approval via=hook choice=allow answers=[] ok"},
      {"unknown choice", "claude:s1", &ap, choice("call-2", "maybe"),
       apiError(contract::code::kInvalidArgument, "choice \"maybe\""), "remote",
       "answer: session=claude:s1 pending=call-2 kind=approval via=hook choice=? answers=[] failed "
       "invalid_argument via remote"},
      {"options with typed answers", "claude:s1", &q, opts, {}, "",
       "answer: session=claude:s1 pending=call-1 kind=question via=hook choice=- answers=[2 0+other] ok"},
      {"other", "claude:s1", &q, single, {}, "",
       "answer: session=claude:s1 pending=call-1 kind=question via=hook choice=- answers=[1+other] ok"},
      {"nothing read", "claude:s1", nullptr, choice("x", ""), Error::New("boom"), "",
       "answer: session=claude:s1 pending=- kind=- via=- choice=- answers=[] failed internal"},
      {"crafted session id", "a\nanswer: forged", nullptr, choice("x", "allow"),
       apiError(contract::code::kNotPending, "no"), "",
       "answer: session=<invalid> pending=- kind=- via=- choice=? answers=[] failed not_pending"},
  };
  for (const Case& c : cases) EXPECT_EQ(answerLogLine(c.sid, c.req, c.a, c.err, c.origin), c.want) << c.name;
}

TEST(HandleMessage, RateLimits) {
  struct observed {
    std::string agent, native, model, effort, mode;
  };
  std::vector<observed> seen;
  std::vector<std::string> usage, footer, logs;
  messageSinks s;
  s.Usage = [&](const ipc::Message& m) { usage.push_back(m.type); };
  s.ModelIDForLabel = [](std::string_view agent, std::string_view label) {
    return agent == "claude" && label == "Opus 4.1" ? std::string("claude-opus-4-1") : std::string();
  };
  s.ObserveStatusline = [&](const Context&, std::string_view agent, std::string_view native, std::string_view model,
                            std::string_view effort, std::string_view mode, Time) {
    seen.push_back({std::string(agent), std::string(native), std::string(model), std::string(effort),
                    std::string(mode)});
    return mode == "bad" ? Error::New("no such mode") : Error();
  };
  s.ScreenModeOverStatusline = [&](std::string_view id, std::string_view mode) {
    footer.push_back(Sprintf("%s %s", id, mode));
  };
  s.Log = [&](std::string_view line) { logs.emplace_back(line); };
  auto msg = [](std::string model, std::string label, std::string effort, std::string mode) {
    ipc::Message m;
    m.type = std::string(ipc::kTypeRateLimits);
    ipc::RateLimitsMessage rl;
    rl.agent = "claude";
    rl.nativeSessionId = "s1";
    *rl.model = std::move(model);
    *rl.modelLabel = std::move(label);
    *rl.effort = std::move(effort);
    *rl.permissionMode = std::move(mode);
    *m.rateLimits = rl;
    return m;
  };

  handleMessage(s, msg("", "Opus 4.1", "", ""));  // the label's model id
  handleMessage(s, msg("", "", "", ""));          // no controls: none recorded
  handleMessage(s, msg("sonnet", "Opus 4.1", "high", "plan"));
  handleMessage(s, msg("", "", "", "bad"));
  ipc::Message other;
  other.type = "something_else";
  handleMessage(s, other);

  EXPECT_EQ(usage.size(), 5u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].model, "claude-opus-4-1");
  EXPECT_EQ(seen[1].model, "sonnet");
  EXPECT_EQ(seen[1].effort, "high");
  EXPECT_EQ(seen[1].mode, "plan");
  EXPECT_EQ(footer, (std::vector<std::string>{"claude:s1 plan", "claude:s1 bad"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"core: statusline controls: no such mode"}));
}

// A session service as the waits see it: its pending request, its awaiting
// marks, and a switch that holds the view read until the test lets it go.
class fakeViews {
 public:
  Result<std::optional<PendingRequest>> pending() {
    std::unique_lock lk(mu_);
    reads_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    return req_;
  }
  void setAwaiting(std::string_view sid, const std::optional<AwaitMark>& m) {
    std::lock_guard lk(mu_);
    marks_.push_back(m ? Sprintf("%s %s %s", sid, m->id, m->toolName) : Sprintf("%s cleared", sid));
    cv_.notify_all();
  }
  void set(std::optional<PendingRequest> r) {
    std::lock_guard lk(mu_);
    req_ = std::move(r);
  }
  void hold(bool on) {
    std::lock_guard lk(mu_);
    held_ = on;
    cv_.notify_all();
  }
  // Waits until n marks were set or cleared, or n reads were made.
  void waitMarks(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return marks_.size() >= n; });
  }
  void waitReads(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reads_ >= n; });
  }
  std::vector<std::string> marks() {
    std::lock_guard lk(mu_);
    return marks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<PendingRequest> req_;
  bool held_ = false;
  int reads_ = 0;
  std::vector<std::string> marks_;
};

class AwaitTest : public ::testing::Test {
 protected:
  awaiting::Options options() {
    awaiting::Options o;
    o.ApprovalsInstalled = [this](std::string_view agent) { return agent == "claude" && installed_; };
    o.InLiveTile = [this](const Context&, std::string_view sid) { return sid == live_tile_; };
    o.Pending = [this](const Context&, std::string_view) { return views_.pending(); };
    o.SetAwaiting = [this](const Context& ctx, std::string_view sid, std::optional<AwaitMark> m) {
      EXPECT_FALSE(ctx.IsDone());
      views_.setAwaiting(sid, m);
    };
    o.Clock = clock_;
    o.Log = [this](std::string_view line) {
      std::lock_guard lk(log_mu_);
      logs_.emplace_back(line);
    };
    return o;
  }

  static ipc::AwaitDecisionMessage await(std::string_view id, std::string tool = "AskUserQuestion") {
    return {.awaitId = std::string(id),
            .eventId = "ev",
            .agent = "claude",
            .nativeSessionId = "s1",
            .toolName = std::move(tool)};
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  fakeViews views_;
  bool installed_ = true;
  std::string live_tile_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(AwaitTest, DecisionReachesTheWaitingHook) {
  views_.set(approvalRequest());
  awaiting aw(options());
  ipc::Decision got;
  std::thread hook([&] { got = aw.handle(Background(), await(kAnswerAwaitID, "Bash")); });
  views_.waitMarks(1);
  EXPECT_TRUE(aw.waiting("claude:s1"));
  ASSERT_OK(aw.decide("claude:s1", {"deny", "not here", {}}));
  hook.join();
  EXPECT_EQ(got.Behavior, "deny");
  EXPECT_EQ(got.Message, "not here");
  EXPECT_FALSE(aw.waiting("claude:s1"));
  EXPECT_EQ(views_.marks(), (std::vector<std::string>{Sprintf("claude:s1 %s Bash", kAnswerAwaitID), "claude:s1 cleared"}));
  EXPECT_EQ(textOf(aw.decide("claude:s1", {"allow", "", {}})),
            "pending_changed: the hook of session claude:s1 no longer waits");
}

TEST_F(AwaitTest, NoWaitWithoutTheApprovalsHookOrInALiveTile) {
  views_.set(approvalRequest());
  awaiting aw(options());
  installed_ = false;
  EXPECT_EQ(aw.handle(Background(), await(kAnswerAwaitID)).Behavior, "");
  installed_ = true;
  live_tile_ = "claude:s1";
  EXPECT_EQ(aw.handle(Background(), await(kAnswerAwaitID)).Behavior, "");
  EXPECT_TRUE(views_.marks().empty());
}

TEST_F(AwaitTest, NotAnswerableWithinThreeSecondsLetsTheHookGo) {
  // A request the page offers on the screen, not through the hook.
  views_.set(approvalRequest("tui"));
  awaiting aw(options());
  ipc::Decision got{"allow", "", {}};
  std::thread hook([&] { got = aw.handle(Background(), await(kAnswerAwaitID, "Bash")); });
  // Read at once, then every 100 ms until 3 s have passed.
  for (int i = 0; i < 31; i++) {
    clock_->BlockUntilSleepers(1);
    clock_->Advance(100 * kMillisecond);
  }
  hook.join();
  EXPECT_EQ(got.Behavior, "");
  EXPECT_EQ(views_.marks().back(), "claude:s1 cleared");
  std::lock_guard lk(log_mu_);
  EXPECT_THAT(logs_, ::testing::ElementsAre(Sprintf(
                         "answer: session=claude:s1 await=%s tool=Bash not answerable here; hook let go", kAnswerAwaitID)));
}

TEST_F(AwaitTest, AnswerableJustBeforeTheDeadline) {
  views_.set(approvalRequest("tui"));
  awaiting aw(options());
  ipc::Decision got;
  std::thread hook([&] { got = aw.handle(Background(), await(kAnswerAwaitID, "Bash")); });
  for (int i = 0; i < 29; i++) {
    clock_->BlockUntilSleepers(1);
    clock_->Advance(100 * kMillisecond);
  }
  clock_->BlockUntilSleepers(1);
  views_.set(approvalRequest("hook"));
  clock_->Advance(100 * kMillisecond);  // 3 s: the last read
  ASSERT_OK(aw.decide("claude:s1", {"allow", "", {}}));
  hook.join();
  EXPECT_EQ(got.Behavior, "allow");
}

TEST_F(AwaitTest, ASecondAnswerFindsTheSlotTaken) {
  views_.set(approvalRequest());
  views_.hold(true);  // the hook is still reading the view
  awaiting aw(options());
  ipc::Decision got;
  std::thread hook([&] { got = aw.handle(Background(), await(kAnswerAwaitID)); });
  views_.waitReads(1);
  ASSERT_OK(aw.decide("claude:s1", {"allow", "", {}}));
  EXPECT_EQ(textOf(aw.decide("claude:s1", {"deny", "", {}})),
            "pending_changed: session claude:s1 was already answered");
  views_.hold(false);
  hook.join();
  EXPECT_EQ(got.Behavior, "allow");
}

// The page answers while the hook still checks the request, and the answer
// itself ends the request (the view no longer offers it): the decision still
// reaches the hook instead of it being let go without one.
TEST_F(AwaitTest, AnAnswerDuringTheCheckReachesTheHook) {
  views_.set(approvalRequest("tui"));
  views_.hold(true);
  awaiting aw(options());
  ipc::Decision got;
  std::thread hook([&] { got = aw.handle(Background(), await(kAnswerAwaitID, "Bash")); });
  views_.waitReads(1);
  ASSERT_OK(aw.decide("claude:s1", {"allow", "", {}}));
  views_.set(std::nullopt);
  views_.hold(false);
  // The check ends at its next look, with no wait for its deadline.
  clock_->BlockUntilSleepers(1);
  clock_->Advance(100 * kMillisecond);
  hook.join();
  EXPECT_EQ(got.Behavior, "allow");
  std::lock_guard lk(log_mu_);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(AwaitTest, ANewerWaitReplacesTheOlder) {
  views_.set(approvalRequest());
  awaiting aw(options());
  auto [old_ctx, cancel_old] = WithCancel(Background());
  ipc::Decision old_got{"x", "", {}}, new_got;
  std::thread older([&, c = old_ctx] { old_got = aw.handle(c, await(kAnswerAwaitID)); });
  views_.waitMarks(1);
  std::thread newer([&] { new_got = aw.handle(Background(), await(kOtherAwaitID)); });
  views_.waitMarks(2);
  // The older hook gives up: its exit leaves the newer wait and its mark.
  cancel_old();
  older.join();
  EXPECT_EQ(old_got.Behavior, "");
  EXPECT_TRUE(aw.waiting("claude:s1"));
  EXPECT_EQ(views_.marks().size(), 2u);
  ASSERT_OK(aw.decide("claude:s1", {"allow", "", {"a"}}));
  newer.join();
  EXPECT_EQ(new_got.Answers, (std::vector<std::string>{"a"}));
  EXPECT_EQ(views_.marks().back(), "claude:s1 cleared");
  EXPECT_EQ(views_.marks().size(), 3u);
}

TEST_F(AwaitTest, DecisionsThatDoNotFitTheSocket) {
  awaiting aw(options());
  EXPECT_EQ(textOf(aw.decide("claude:s1", {"allow", "", std::vector<std::string>(9, "a")})),
            "invalid_argument: The answers are too long to send to the agent");
  EXPECT_EQ(textOf(aw.decide("claude:s1", {"deny", std::string(49'153, 'm'), {}})),
            "invalid_argument: The message is too long to send to the agent");
  EXPECT_EQ(textOf(aw.decide("claude:s1", {"allow", "", {}})),
            "pending_changed: the hook of session claude:s1 no longer waits");
}

// The whole road over a real socket: the hook's wait, the page's answer, the
// decision line the hook reads.
TEST_F(AwaitTest, OverTheSocket) {
  ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const PendingRequest req = questionRequest({question({"red", "blue"}), question({"one", "two"}, true)});
  views_.set(req);
  awaiting::Options o = options();
  o.Clock = nullptr;  // the socket's own waits are real
  awaiting aw(std::move(o));
  answerer ans({.Pending = [&](const Context&, std::string_view) { return views_.pending(); },
                .HookAnswered = [&](std::string_view, std::string_view id) { EXPECT_EQ(id, "call-1"); },
                .Awaits = &aw,
                .Log = [&](std::string_view line) {
                  std::lock_guard lk(log_mu_);
                  logs_.emplace_back(line);
                }});

  ipc::Server server;
  server.Root = dir.path();
  server.Handle = [](const agents::Event&) {};
  server.HandleAwait = [&](const Context& ctx, const ipc::AwaitDecisionMessage& m) { return aw.handle(ctx, m); };
  auto [sctx, stop] = WithCancel(Background());
  Error served;
  std::thread serving([&, c = sctx] { served = server.Serve(c); });
  const std::string sock = ipc::SocketPath(dir.path());
  // The socket file is linked into place only once the server listens.
  for (int i = 0; i < 30000 && ::access(sock.c_str(), F_OK) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  auto ask = [&] {
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    return ipc::AwaitDecision(ctx, dir.path(), 5 * kSecond, kAnswerAwaitID, "ev-1", "claude", "s1", "AskUserQuestion");
  };
  Result<ipc::AwaitReply> reply = Fail(Error::New("not asked"));
  std::thread hook([&] { reply = ask(); });
  views_.waitMarks(1);
  PendingAnswer a = picks("call-1", {{1}, {0}});
  a.others = {"", "and  three"};
  ASSERT_OK(ans.answer("claude:s1", "", a));
  hook.join();
  ASSERT_OK(reply);
  EXPECT_EQ(reply->behavior, "allow");
  EXPECT_EQ(reply->message, "");
  EXPECT_EQ(reply->answers, (std::vector<std::string>{"blue", "one, and three"}));

  // Declined: "deny" with the fixed message and no answers.
  std::thread hook2([&] { reply = ask(); });
  views_.waitMarks(3);
  ASSERT_OK(ans.answer("claude:s1", "", choice("call-1", "deny")));
  hook2.join();
  ASSERT_OK(reply);
  EXPECT_EQ(reply->behavior, "deny");
  EXPECT_EQ(reply->message, "The user declined to answer the questions.");
  EXPECT_TRUE(reply->answers.empty());

  stop();
  serving.join();
  EXPECT_OK(served);
  std::lock_guard lk(log_mu_);
  EXPECT_THAT(logs_, ::testing::ElementsAre(
                         "answer: session=claude:s1 pending=call-1 kind=question via=hook choice=- "
                         "answers=[1 1+other] ok",
                         "answer: session=claude:s1 pending=call-1 kind=question via=hook choice=deny answers=[] ok"));
}

// The answer road's refusals: each leaves one log line and changes nothing.
TEST(Answerer, Refusals) {
  struct Case {
    std::string name;
    std::optional<PendingRequest> req;
    PendingAnswer a;
    std::string origin;
    std::string err;
  };
  PendingRequest external = approvalRequest("");
  external.answerable = false;
  external.blocked = "external";
  PendingRequest blocked = approvalRequest("");
  blocked.answerable = false;
  blocked.blocked = "unsupported";
  PendingRequest odd_via = approvalRequest("phone");
  const PendingRequest q = questionRequest({question({"a", "b"})});
  std::vector<Case> cases = {
      {"nothing pending", std::nullopt, choice("x", "allow"), "",
       "not_pending: session claude:s1 waits for nothing Keplo can answer"},
      {"other request", approvalRequest(), choice("old", "allow"), "",
       "pending_changed: session claude:s1 now asks something else"},
      {"external", external, choice("call-2", "allow"), "",
       "external_session: session claude:s1 runs outside Keplo; answer in its terminal"},
      {"blocked", blocked, choice("call-2", "allow"), "", "unsupported: this request cannot be answered from Keplo"},
      {"unknown via", odd_via, choice("call-2", "allow"), "",
       "unsupported: this request cannot be answered from Keplo"},
      {"unknown choice", approvalRequest(), choice("call-2", "maybe"), "", "invalid_argument: choice \"maybe\""},
      {"choice with options", q, [] {
         PendingAnswer a = picks("call-1", {{0}});
         a.choice = "deny";
         return a;
       }(), "", "invalid_argument: choice \"deny\""},
      {"empty feedback", approvalRequest(), choice("call-2", "deny:message"), "remote",
       "invalid_argument: feedback is empty"},
      {"feedback without a feedback choice", approvalRequest(), choice("call-2", "allow", "why"), "",
       "invalid_argument: feedback goes with a feedback choice only"},
      {"no hook waits", approvalRequest(), choice("call-2", "allow"), "",
       "pending_changed: the hook of session claude:s1 no longer waits"},
      {"plan run holds the gate", approvalRequest(), choice("call-2", "allow"), "",
       "run_in_auto_busy: session claude:s1 is running its plan in auto; nothing was sent"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> logs, told;
    awaiting aw({});
    bool gate_busy = c.name == "plan run holds the gate";
    int gate_left = 0;
    answerer ans({.EnterGate = [&](std::string_view sid) -> Result<std::function<void()>> {
                    if (gate_busy) {
                      return Fail(apiError(contract::code::kRunInAutoBusy,
                                           Sprintf("session %s is running its plan in auto; nothing was sent", sid)));
                    }
                    return std::function<void()>([&] { gate_left++; });
                  },
                  .Pending = [&](const Context&, std::string_view) -> Result<std::optional<PendingRequest>> {
                    return c.req;
                  },
                  .PendingAnswered = [&](std::string_view, std::string_view id) { told.emplace_back(id); },
                  .HookAnswered = [&](std::string_view, std::string_view id) { told.emplace_back(id); },
                  .Awaits = &aw,
                  .Log = [&](std::string_view line) { logs.emplace_back(line); }});
    EXPECT_EQ(textOf(ans.answer("claude:s1", c.origin, c.a)), c.err) << c.name;
    EXPECT_TRUE(told.empty()) << c.name;
    ASSERT_EQ(logs.size(), 1u) << c.name;
    EXPECT_THAT(logs[0], HasSubstr("failed " + c.err.substr(0, c.err.find(':')))) << c.name;
    EXPECT_EQ(gate_left, gate_busy ? 0 : 1) << c.name;
  }
}

// Requests shown on the tile's screen go to the screen; a trust prompt is not
// reported as answered; a plan is also told to the permission-mode follower;
// a question form the screen cannot show is resumed.
TEST(Answerer, OnTheScreen) {
  struct Case {
    std::string name;
    PendingRequest req;
    PendingAnswer a;
    std::string want;  // what the fakes saw
  };
  PendingRequest trust = approvalRequest("tui");
  trust.kind = "trust";
  PendingRequest plan = approvalRequest("tui");
  plan.kind = "plan";
  PendingRequest form = questionRequest({question({"a", "b"})}, "");
  form.answerable = false;
  form.blocked = "unsupported";
  form.blockedReason = "no_dialog";
  std::vector<Case> cases = {
      {"approval", approvalRequest("tui"), choice("call-2", "deny:message", "use git"),
       "tile deny:message use git; answered call-2"},
      {"trust", trust, choice("call-2", "allow"), "tile allow "},
      {"plan", plan, choice("call-2", "allow"), "tile allow ; answered call-2; plan allow"},
      {"question form resumed", form, picks("call-1", {{1}}), "resume 1; answered call-1"},
      {"run in auto skips the gate", approvalRequest("tui"), choice("call-2", "allow"), "tile allow ; answered call-2"},
  };
  for (const Case& c : cases) {
    std::string seen;
    int gates = 0;
    auto note = [&](std::string s) { seen += (seen.empty() ? "" : "; ") + s; };
    answerer ans({.EnterGate = [&](std::string_view) -> Result<std::function<void()>> {
                    gates++;
                    return std::function<void()>();
                  },
                  .Pending = [&](const Context&, std::string_view) -> Result<std::optional<PendingRequest>> {
                    return std::optional<PendingRequest>(c.req);
                  },
                  .AnswerTile = [&](std::string_view, const PendingRequest&, const answerer::Typed&,
                                    const PendingChoice* ch, const PendingAnswer& a) {
                    note(Sprintf("tile %s %s", ch ? ch->key : "-", a.feedback));
                    return Error();
                  },
                  .ResumeQuestionForm = [&](std::string_view, const PendingRequest&, const PendingAnswer& a,
                                            const answerer::Typed&) {
                    note(Sprintf("resume %d", a.answers[0][0]));
                    return Error();
                  },
                  .PendingAnswered = [&](std::string_view, std::string_view id) { note(Sprintf("answered %s", id)); },
                  .PlanAnswered = [&](std::string_view, const PendingRequest&,
                                      const PendingChoice* ch) { note(Sprintf("plan %s", ch->key)); }});
    const std::string origin = c.name == "run in auto skips the gate" ? "run in auto" : "";
    EXPECT_OK(ans.answer("claude:s1", origin, c.a)) << c.name;
    EXPECT_EQ(seen, c.want) << c.name;
    EXPECT_EQ(gates, origin.empty() ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace keplo::core
