// Answers on a tile's screen and the reveal of a scrolled-away dialog, on a
// scripted agent terminal whose clock moves only when the hub sleeps (so
// every pause is exact in virtual milliseconds): the keys of each kind of
// choice, the stale-screen refusals that write nothing, cursor answers,
// steady-screen waits, and the reveal paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agents/fake_adapter.h"
#include "base/testing.h"
#include "core/hubtest.h"
#include "core/scriptterm_testing.h"
#include "json/codec.h"
#include "sessions/request.h"
#include "store/store.h"

namespace keplo::core {
namespace {

using std::chrono::milliseconds;
using testing::ScriptTerm;
using testing::SteppingClock;
using Sent = ScriptTerm::Sent;

// What the scripted agent's screen shows now; its reader reads this state
// (the hub still reads the rows first, as with a real reader).
struct screenState {
  std::mutex mu;
  std::optional<agents::Dialog> dialog;
  bool scrolled = false;
};

// An agent whose screen reader reports the scripted state; it can answer by
// cursor and scroll when told.
class scriptedAgent final : public agents::testing::FakeAdapter,
                            public agents::TUIReader,
                            public agents::LiveAgent,
                            public agents::CursorAnswerer,
                            public agents::ScreenScroller,
                            public agents::ScreenShaper {
 public:
  explicit scriptedAgent(std::shared_ptr<screenState> s) : FakeAdapter("agy"), s_(std::move(s)) {}
  bool byCursor = false;

  std::optional<agents::Dialog> ScreenDialog(const agents::ScreenRows&) const override {
    std::lock_guard lock(s_->mu);
    return s_->scrolled ? std::nullopt : s_->dialog;
  }
  std::string ScreenMode(const agents::ScreenRows&) const override { return ""; }
  std::string ControlCommand(std::string_view, std::string_view) const override { return ""; }
  std::string ModeCycleKey() const override { return ""; }
  std::vector<std::string> QuestionKeys(const std::vector<agents::QuestionShape>&,
                                        const std::vector<std::vector<int>>& picks,
                                        const std::vector<std::string>&) const override {
    std::vector<std::string> keys;
    for (const auto& p : picks) keys.push_back(std::to_string(p.at(0) + 1));
    keys.emplace_back("\r");
    return keys;
  }
  bool AnswerByCursor() const override { return byCursor; }
  bool ScreenScrolled(const agents::ScreenRows&) const override {
    std::lock_guard lock(s_->mu);
    return s_->scrolled;
  }
  std::string ScrollToBottom() const override { return "\x1b[1;5F"; }
  std::string DialogMiss(const agents::ScreenRows&) const override { return "no_end"; }
  std::string ScreenShape(const agents::ScreenRows&) const override { return "TTF"; }
  std::string ScreenShapeTop(const agents::ScreenRows&) const override { return "T"; }

 private:
  std::shared_ptr<screenState> s_;
};

agents::DialogChoice opt(std::string key, std::string label, std::string kind) {
  return {.Key = std::move(key), .Label = std::move(label), .Kind = std::move(kind)};
}

agents::Dialog approval(std::string cursor = "1") {
  return agents::Dialog{.Kind = "approval",
                        .Choices = {opt("1", "Yes", "approve"), opt("2", "No", "reject")},
                        .Cursor = std::move(cursor)};
}

class AnswerTileTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    agent_ = std::make_shared<scriptedAgent>(state_);
    Options o = Base();
    o.tileClock = clock_;
    o.Registry = {{"agy", agent_}};
    Start(std::move(o));
    t_ = std::make_shared<tile>();
    t_->id = "t1";
    t_->kind = tile::kAgent;
    t_->agent = "agy";
    t_->tui = agent_;
    term_ = std::make_shared<ScriptTerm>(clock_);
    t_->sess = term_;
    t_->screen = vtfeed::newScreen(80, 10);
    t_->alive.store(true);
    ASSERT_OK(core_->addTile(t_));
    store::SessionRecord r{.Agent = "agy", .NativeID = "n1", .Origin = "managed", .Status = "pending"};
    r.TileID = "t1";
    ASSERT_OK(st().Sessions.Upsert(ctx(), r));
    fakes_.sessions->onTileOf = [](std::string_view tid) { return tid == "t1" ? std::string("agy:n1") : ""; };
    fakes_.sessions->onGet = [this](const Context&, std::string_view id) -> Result<contract::SessionView> {
      contract::SessionView v;
      v.id = std::string(id);
      std::lock_guard lock(mu_);
      v.pending = pending_;
      return v;
    };
    fakes_.sessions->onPendingAnswered = [this](const Context&, std::string_view, std::string_view req) {
      std::lock_guard lock(mu_);
      answered_.emplace_back(req);
    };
  }

  void Show(std::optional<agents::Dialog> d, bool scrolled = false) {
    std::lock_guard lock(state_->mu);
    state_->dialog = std::move(d);
    state_->scrolled = scrolled;
  }
  // The request the session view shows: the screen's dialog with its choices.
  void Pending(std::string id, const agents::Dialog& d, bool answerable = true) {
    contract::PendingRequest r;
    r.id = std::move(id);
    r.kind = d.Kind;
    r.toolName = d.Tool;
    r.target = d.Target;
    std::vector<contract::PendingChoice> cs;
    for (const sessions::PendingChoice& c : sessions::TileChoices(d)) cs.push_back({c.key, c.label, c.kind});
    r.choices = json::List<contract::PendingChoice>(cs);
    r.answerable = answerable;
    r.via = answerable ? "tui" : "";
    SetPending(r);
  }
  void SetPending(std::optional<contract::PendingRequest> r) {
    std::lock_guard lock(mu_);
    pending_ = std::move(r);
  }
  std::string Answer(std::string_view json) {
    std::string out = Call("AnswerPending", Sprintf(R"(["agy:n1",%s])", json));
    return out;
  }
  std::vector<std::string> Answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // Waits (bounded, by condition) until no background task of the name runs.
  void AwaitTask(std::string_view name) {
    for (int i = 0; i < 60000; i++) {
      std::vector<std::string> running = core_->runningTasks();
      if (std::find(running.begin(), running.end(), name) == running.end()) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
    FAIL() << "task still running: " << name;
  }

  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  std::shared_ptr<screenState> state_ = std::make_shared<screenState>();
  std::shared_ptr<scriptedAgent> agent_;
  std::shared_ptr<tile> t_;
  std::shared_ptr<ScriptTerm> term_;
  std::mutex mu_;  // guards pending_, answered_
  std::optional<contract::PendingRequest> pending_;
  std::vector<std::string> answered_;
};

// The keys of each kind of choice, with their virtual times; the agent
// reacts to each write as the dialog would.
TEST_F(AnswerTileTest, KeysOfEachChoice) {
  const std::string paste = "\x1b[200~keep it short\x1b[201~";
  agents::Dialog plan{
      .Kind = "plan",
      .Choices = {opt("1", "Yes, and use auto mode", "approve"), opt("2", "Yes, manually approve edits", "approve"),
                  opt("3", "Tell Claude what to change", "feedback")},
      .Cursor = "1",
      .ApproveWithFeedback = true};
  agents::Dialog amend = approval();
  amend.Amend = true;
  agents::Dialog enter{.Kind = "approval",
                       .Choices = {opt("1:enter", "Yes", "approve"), opt("2:enter", "No", "reject")}};
  agents::Dialog trust{.Kind = "trust", .Choices = {opt("trust", "Yes, I trust this folder", "approve")}};
  agents::Dialog plan3 = plan;
  plan3.Cursor = "3";
  struct Case {
    std::string name;
    agents::Dialog dialog;
    std::string answer;
    std::vector<Sent> want;
  };
  const std::vector<Case> cases = {
      {"esc", approval(), R"({"pendingId":"r","choice":"esc"})", {{0, "\x1b"}}},
      {"a key as it stands", approval(), R"({"pendingId":"r","choice":"2"})", {{0, "2"}}},
      {"trust", trust, R"({"pendingId":"r","choice":"trust"})", {{0, "\x1b[B"}, {150, "\r"}}},
      {"N:enter", enter, R"({"pendingId":"r","choice":"2:enter"})", {{0, "2"}, {150, "\r"}}},
      // The cursor is on 1: option 3 is picked first, then the feedback is
      // pasted and approved with back-tab.
      {":approve",
       plan,
       R"({"pendingId":"r","choice":"3:approve","feedback":"keep  it\nshort"})",
       {{0, "3"}, {0, paste}, {300, "\x1b[Z"}}},
      {"feedback", plan3, R"({"pendingId":"r","choice":"3","feedback":"keep it short"})", {{0, paste}, {300, "\r"}}},
      {"amend 1: only the tab",
       amend,
       R"({"pendingId":"r","choice":"1:amend","feedback":"keep it short"})",
       {{0, "\t"}, {0, paste}, {300, "\r"}}},
      {"amend 2: one row down first",
       amend,
       R"({"pendingId":"r","choice":"2:amend","feedback":"keep it short"})",
       {{0, "\x1b[B"}, {150, "\t"}, {150, paste}, {450, "\r"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Show(c.dialog);
    Pending("r", c.dialog);
    term_ = std::make_shared<ScriptTerm>(clock_);
    t_->sess = term_;
    // The dialog: a digit moves the cursor, a tab opens the amend input (the
    // marker goes), a submit after a paste or any other key closes it.
    term_->react = [this](std::string_view d) {
      std::lock_guard lock(state_->mu);
      if (!state_->dialog) return;
      agents::Dialog& dd = *state_->dialog;
      if (d == "\x1b[B") {
        dd.Cursor = std::to_string(std::stoi(dd.Cursor.empty() ? "0" : dd.Cursor) + 1);
      } else if (d == "\t") {
        dd.Amend = false;
      } else if (d.size() == 1 && d[0] >= '1' && d[0] <= '9' && dd.Kind == "plan") {
        dd.Cursor = std::string(d);
      } else if (!d.starts_with("\x1b[200~") && !(dd.Kind == "trust" && d == "\x1b[B")) {
        state_->dialog.reset();
      }
    };
    const int64_t start = clock_->Ms();
    ASSERT_EQ(Answer(c.answer), "null");
    std::vector<Sent> got = term_->writes();
    for (Sent& s : got) s.ms -= start;
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(Answered().size(), 7u);  // a trust prompt is not told
}

// A screen that no longer shows what the page answered refuses before any key.
TEST_F(AnswerTileTest, StaleScreensRefuseWithNothingWritten) {
  agents::Dialog bash = approval();
  bash.Tool = "Bash";
  bash.Target = "ls";
  agents::Dialog other = bash;
  other.Target = "rm -rf /";
  agents::Dialog more = bash;
  more.Choices.push_back(opt("3", "No, and tell Claude what to do differently", "reject"));
  agents::Dialog question{
      .Kind = "question", .Choices = {opt("1", "Red", ""), opt("2", "Blue", "")}, .Questions = 1, .Cursor = "2"};
  struct Case {
    std::string name;
    agents::Dialog asked;
    std::optional<agents::Dialog> shown;
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"dialog gone", bash, std::nullopt, R"({"pendingId":"r","choice":"1"})",
       "error: pending_changed: the tile no longer shows the dialog"},
      {"another kind", bash, agents::Dialog{.Kind = "plan", .Choices = bash.Choices},
       R"({"pendingId":"r","choice":"1"})", "error: pending_changed: the tile no longer shows the dialog"},
      {"another command", bash, other, R"({"pendingId":"r","choice":"1"})",
       "error: pending_changed: the tile shows another command now"},
      {"other choices", bash, more, R"({"pendingId":"r","choice":"1"})",
       "error: pending_changed: the tile shows other choices now"},
      {"cursor not on the first option", question, question, R"({"pendingId":"r","answers":[[0]]})",
       "error: pending_changed: the question's cursor is not on its first option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Show(c.shown);
    Pending("r", c.asked);
    if (c.asked.Kind == "question") {
      contract::PendingRequest r = *pending_;
      contract::PendingQuestion q{.question = "Which colour?"};
      q.options = json::List<contract::QuestionOption>({{.label = "Red"}, {.label = "Blue"}});
      r.questions = json::List<contract::PendingQuestion>({q});
      r.choices = json::List<contract::PendingChoice>({{"esc", "Cancel", "reject"}});
      SetPending(r);
    }
    EXPECT_EQ(Answer(c.answer), c.want);
    EXPECT_TRUE(term_->writes().empty());
  }
  EXPECT_TRUE(Answered().empty());
  EXPECT_TRUE(
      Logged("answer: session=agy:n1 pending=r kind=approval via=tui choice=1 answers=[] failed "
             "pending_changed"));
}

TEST_F(AnswerTileTest, CursorAnswersMoveOneConfirmedRowAtATime) {
  agent_->byCursor = true;
  agents::Dialog d{.Kind = "approval",
                   .Choices = {opt("1", "Yes", "approve"), opt("2", "Always", "approve"), opt("3", "No", "reject")},
                   .Cursor = "3"};
  Show(d);
  Pending("r", d);
  term_->react = [this](std::string_view b) {
    std::lock_guard lock(state_->mu);
    if (!state_->dialog) return;
    int c = std::stoi(state_->dialog->Cursor);
    if (b == "\x1b[A") state_->dialog->Cursor = std::to_string(c - 1);
    if (b == "\r") state_->dialog.reset();
  };
  ASSERT_EQ(Answer(R"({"pendingId":"r","choice":"1"})"), "null");
  EXPECT_EQ(term_->writes(), (std::vector<Sent>{{0, "\x1b[A"}, {150, "\x1b[A"}, {300, "\r"}}));

  // A cursor that never moves: refused naming the option, after 2 s.
  term_ = std::make_shared<ScriptTerm>(clock_);
  t_->sess = term_;
  Show(d);
  const int64_t start = clock_->Ms();
  EXPECT_EQ(Answer(R"({"pendingId":"r","choice":"1"})"),
            "error: pending_changed: the dialog's cursor did not move to option 2");
  EXPECT_EQ(term_->writes().size(), 1u);
  EXPECT_GE(clock_->Ms() - start, 2000);

  // A key that is not an option number is refused before any key.
  agents::Dialog named{.Kind = "approval", .Choices = {opt("yes", "Yes", "approve")}, .Cursor = "1"};
  Show(named);
  Pending("r", named);
  term_ = std::make_shared<ScriptTerm>(clock_);
  t_->sess = term_;
  EXPECT_EQ(Answer(R"({"pendingId":"r","choice":"yes"})"), R"(error: invalid_argument: choice "yes")");
  EXPECT_TRUE(term_->writes().empty());
}

TEST_F(AnswerTileTest, ChatRowOfAMultiSelectFormIsReachedThroughItsSubmitRow) {
  agents::DialogChoice typed = opt("3", "Type something", "");
  typed.Typed = true;
  agents::DialogChoice chat = opt("4", "Chat about this", "");
  chat.Chat = true;
  agents::Dialog d{.Kind = "question",
                   .Choices = {opt("1", "Red", ""), opt("2", "Blue", ""), typed, chat},
                   .Questions = 1,
                   .MultiSelect = true,
                   .Cursor = "1"};
  // The rows: 1, 2, 3, submit, 4.
  term_->react = [this](std::string_view b) {
    static const std::vector<std::string> rows = {"1", "2", "3", "submit", "4"};
    std::lock_guard lock(state_->mu);
    if (!state_->dialog) return;
    agents::Dialog& dd = *state_->dialog;
    const std::string cur = dd.SubmitCursor ? "submit" : dd.Cursor;
    size_t i = std::find(rows.begin(), rows.end(), cur) - rows.begin();
    if (b == "\x1b[B") i++;
    if (b == "\r") {
      state_->dialog.reset();
      return;
    }
    dd.SubmitCursor = rows[i] == "submit";
    dd.Cursor = dd.SubmitCursor ? "" : rows[i];
  };
  Show(d);
  EXPECT_EQ(core_->chatByCursor(*t_, d, "9").message(), R"(invalid_argument: choice "9")");
  const int64_t start = clock_->Ms();
  ASSERT_OK(core_->chatByCursor(*t_, d, "4"));
  std::vector<Sent> got = term_->writes();
  for (Sent& s : got) s.ms -= start;
  EXPECT_EQ(got, (std::vector<Sent>{{0, "\x1b[B"}, {150, "\x1b[B"}, {300, "\x1b[B"}, {450, "\x1b[B"}, {600, "\r"}}));

  // A form whose cursor is on no known row is refused before any key.
  term_ = std::make_shared<ScriptTerm>(clock_);
  t_->sess = term_;
  agents::Dialog lost = d;
  lost.Cursor = "";
  EXPECT_EQ(core_->chatByCursor(*t_, lost, "4").message(), "pending_changed: the tile shows no cursor in the dialog");
  EXPECT_TRUE(term_->writes().empty());
}

TEST_F(AnswerTileTest, WaitScreenSteady) {
  // Passing from 960 ms on, 1 s allowed, 200 ms steady: followed past the
  // deadline until it has held.
  const int64_t start = clock_->Ms();
  auto from = [&](int64_t ms) {
    return [=, this](const std::vector<std::string>&) { return clock_->Ms() - start >= ms; };
  };
  EXPECT_TRUE(core_->waitScreenSteady(*t_, milliseconds(1000), milliseconds(200), from(960)));
  EXPECT_GE(clock_->Ms() - start, 1160);
  // Never passing: false soon after the deadline.
  const int64_t again = clock_->Ms();
  EXPECT_FALSE(core_->waitScreenSteady(*t_, milliseconds(1000), milliseconds(200),
                                       [](const std::vector<std::string>&) { return false; }));
  EXPECT_LE(clock_->Ms() - again, 1040);
  // A test that flips back resets the steady time.
  int calls = 0;
  EXPECT_FALSE(core_->waitScreenSteady(*t_, milliseconds(300), milliseconds(200),
                                       [&](const std::vector<std::string>&) { return ++calls % 3 != 0; }));
}

// ---- Reveal

TEST_F(AnswerTileTest, RevealOncePerRequest) {
  Show(std::nullopt, /*scrolled=*/true);
  Pending("r1", approval(), /*answerable=*/false);
  core_->revealDialog(t_);
  core_->revealDialog(t_);  // the same request: once
  EXPECT_EQ(term_->all(), "\x1b[1;5F");
  EXPECT_TRUE(Logged("tile: t1 view scrolled up over a waiting approval; back to the bottom"));
  // The stuck path finds it revealed already.
  core_->revealStuck(t_, "r1");
  EXPECT_EQ(term_->all(), "\x1b[1;5F");
  // A new request is revealed again.
  Pending("r2", approval(), false);
  core_->revealDialog(t_);
  EXPECT_EQ(term_->all(), "\x1b[1;5F\x1b[1;5F");
  // An answerable request and a view at its bottom are left alone.
  Pending("r3", approval(), true);
  core_->revealDialog(t_);
  Pending("r4", approval(), false);
  Show(std::nullopt, false);
  core_->revealDialog(t_);
  EXPECT_EQ(term_->all(), "\x1b[1;5F\x1b[1;5F");
  // An unknown tile: nothing.
  core_->revealTileDialog("nope");
  core_->revealStuckTile("nope", "r4");
}

TEST_F(AnswerTileTest, RevealStuckAfterTwoSecondsEvenWhenNotScrolled) {
  Show(std::nullopt, false);
  Pending("r1", approval(), false);
  core_->revealStuckTile("t1", "r1");
  clock_->Advance(milliseconds(1999));
  EXPECT_TRUE(term_->all().empty());
  clock_->Advance(milliseconds(1));
  AwaitTask("reveal stuck dialog");
  EXPECT_EQ(term_->all(), "\x1b[1;5F");
  EXPECT_TRUE(
      Logged("tile: t1 no dialog on screen 2s after a waiting approval (end=other shape=TTF top=T "
             "miss=no_end); back to the bottom"));

  // Answered during the 2 s: nothing.
  term_ = std::make_shared<ScriptTerm>(clock_);
  t_->sess = term_;
  Pending("r2", approval(), false);
  core_->revealStuckTile("t1", "r2");
  SetPending(std::nullopt);
  clock_->Advance(milliseconds(2000));
  AwaitTask("reveal stuck dialog");
  // A dialog that shows meanwhile: nothing.
  Pending("r3", approval(), false);
  core_->revealStuckTile("t1", "r3");
  Show(approval());
  clock_->Advance(milliseconds(2000));
  AwaitTask("reveal stuck dialog");
  EXPECT_TRUE(term_->all().empty());
}

TEST_F(AnswerTileTest, UnscrollBringsTheDialogBackOrRefuses) {
  // At the bottom: nothing written.
  Show(approval());
  ASSERT_OK(core_->unscroll(*t_));
  EXPECT_TRUE(term_->writes().empty());
  // Scrolled: the bottom keys, then the dialog shows.
  Show(approval(), true);
  term_->react = [this](std::string_view) {
    std::lock_guard lock(state_->mu);
    state_->scrolled = false;
  };
  ASSERT_OK(core_->unscroll(*t_));
  EXPECT_EQ(term_->all(), "\x1b[1;5F");
  // Back at the bottom but no dialog within 2 s.
  Show(std::nullopt, true);
  const int64_t start = clock_->Ms();
  EXPECT_EQ(core_->unscroll(*t_).message(), "pending_changed: the tile's view does not come back to the dialog");
  EXPECT_GE(clock_->Ms() - start, 2000);
  // An answer starts with it: the scrolled view comes back, then the key.
  term_ = std::make_shared<ScriptTerm>(clock_);
  t_->sess = term_;
  term_->react = [this](std::string_view) {
    std::lock_guard lock(state_->mu);
    state_->scrolled = false;
  };
  Show(approval(), true);
  Pending("r", approval());
  ASSERT_EQ(Answer(R"({"pendingId":"r","choice":"1"})"), "null");
  EXPECT_EQ(term_->all(), "\x1b[1;5F1");
}

}  // namespace
}  // namespace keplo::core
