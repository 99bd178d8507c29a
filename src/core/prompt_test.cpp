// Prompt entry and delivery: the pure rules, the input gate under threads,
// the tile primitives and the paste, confirmation and held-prompt ladder on
// a scripted agent terminal whose clock moves only when the hub sleeps (so
// every pause is exact in virtual milliseconds), panels, suggestions and
// keys; and one delivery into the stand-in claude in a real pty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "agents/claude/adapter.h"
#include "agents/fake_adapter.h"
#include "agents/keys.h"
#include "base/files.h"
#include "base/testing.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "core/hubtest.h"
#include "core/scriptterm_testing.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

using testing::ScriptTerm;
using testing::SteppingClock;

// Claude Code's screen: a welcome line, the framed box and the footer.
std::string claudeScreen(std::string_view box, std::string_view extra = "") {
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "─";
  std::string s = "\x1b[2J\x1b[H ✻ Welcome to Claude Code!\r\n\r\n";
  if (!extra.empty()) s += std::string(extra) + "\r\n";
  s += rule + "\r\n❯ " + std::string(box) + "\r\n" + rule + "\r\n  ? for shortcuts\r\n";
  return s;
}

// An approval dialog of Claude Code.
constexpr std::string_view kDialog =
    "\x1b[2J\x1b[H Bash command\r\n\r\n   rm -rf build\r\n\r\n Do you want to proceed?\r\n ❯ 1. Yes\r\n   2. "
    "No\r\n\r\n Esc to cancel\r\n";

// The agent in the box: a paste lands in the box, Enter submits it unless
// told to ignore it.
struct BoxAgent {
  std::string box;
  std::string submitted;
  int ignore = 0;
  bool keepOnEnter = false;  // the box never clears
  std::string replaceWith;   // Enter replaces the box by this text
  bool inPaste = false;

  // Returns what the screen shows after the bytes.
  std::string feed(std::string_view d) {
    if (d.starts_with("\x1b[200~")) {
      std::string_view body = d.substr(6);
      if (body.ends_with("\x1b[201~")) body.remove_suffix(6);
      const auto lines = std::count(body.begin(), body.end(), '\n');
      box += lines > 0 ? "[Pasted text #1 +" + std::to_string(lines) + " lines]" : std::string(body);
    } else if (d == "\r") {
      if (ignore > 0) {
        --ignore;
      } else if (!replaceWith.empty()) {
        box = replaceWith;
      } else if (!keepOnEnter) {
        submitted = box;
        box.clear();
      }
    } else if (d != "\x1b") {
      box += d;
    }
    return claudeScreen(box);
  }
};

class PromptTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    claude_ = std::make_shared<agents::claude::Adapter>();
    Options o = Base();
    o.tileClock = clock_;
    o.Registry = {{"claude", claude_}, {"codex", std::make_shared<agents::testing::FakeAdapter>("codex")}};
    Start(std::move(o));
  }

  // A live agent tile t1 of the claude adapter, bound to session claude:n1.
  std::shared_ptr<tile> Tile(std::string_view status = "complete", std::string id = "t1",
                             std::shared_ptr<const agents::TUIReader> tui = nullptr) {
    auto t = std::make_shared<tile>();
    t->id = id;
    t->kind = tile::kAgent;
    t->agent = "claude";
    t->tui = tui ? tui : claude_;
    term_ = std::make_shared<ScriptTerm>(clock_);
    t->sess = term_;
    t->screen = vtfeed::newScreen(100, 20);
    t->alive.store(true);
    EXPECT_OK(core_->addTile(t));
    store::SessionRecord r{.Agent = "claude", .NativeID = "n1", .Origin = "managed", .Status = std::string(status)};
    r.TileID = id;
    EXPECT_OK(st().Sessions.Upsert(ctx(), r));
    fakes_.sessions->onTileOf = [id](std::string_view tid) { return tid == id ? std::string("claude:n1") : ""; };
    return t;
  }
  void Show(tile& t, std::string_view bytes) { t.screen->Write(bytes); }
  // Wires the box agent to the terminal and the screen. The terminal holds the
  // tile weakly: the tile holds the terminal.
  void Agent(const std::shared_ptr<tile>& t) {
    Show(*t, claudeScreen(""));
    term_->react = [this, w = std::weak_ptr<tile>(t)](std::string_view d) {
      if (std::shared_ptr<tile> live = w.lock()) Show(*live, agent_.feed(d));
    };
  }
  std::vector<std::string> WriteBytes() {
    std::vector<std::string> out;
    for (const auto& w : term_->writes()) out.push_back(w.bytes);
    return out;
  }
  // The payloads of the events of one name, in order.
  std::vector<std::string> Events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, json] : em_->Events()) {
      if (n == name) out.push_back(json);
    }
    return out;
  }
  std::string ErrText(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

  std::shared_ptr<agents::claude::Adapter> claude_;
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  std::shared_ptr<ScriptTerm> term_;
  BoxAgent agent_;
};

// ---- Pure rules

TEST(PromptRules, PromptSizeAndTypedLines) {
  std::string big(2000000, 'x');
  EXPECT_OK(checkPrompt(big, false));
  big.back() = '\xff';  // an invalid byte counts one
  EXPECT_OK(checkPrompt(big, false));
  big += "é";
  EXPECT_EQ(checkPrompt(big, false).message(), "invalid_argument: prompt longer than 2000000 characters");
  EXPECT_EQ(checkPrompt(" \t\n", false).message(), "invalid_argument: prompt is empty");
  EXPECT_OK(checkPrompt(" \t\n", true));

  // The grok key map adds "#" for memory notes.
  class Grokish final : public agents::testing::FakeAdapter, public agents::KeymapProvider {
   public:
    Grokish() : FakeAdapter("grok") {}
    std::vector<agents::KeyBinding> Keymap() const override {
      return {{.Keys = "/", .Action = "command"}, {.Keys = "!", .Action = "bash"}, {.Keys = "#", .Action = "memory"}};
    }
  };
  Grokish grok;
  agents::claude::Adapter claude;
  struct Case {
    std::string text;
    bool claude, grok;
  } cases[] = {
      {"/compact", true, true},
      {"  /compact  ", true, true},
      {"#note", false, true},
      {"!ls", true, true},
      {"//x", false, false},
      {"/ x", false, false},
      {"/", false, false},
      {"/" + std::string(200, 'a'), false, false},
      {"/" + std::string(199, 'a'), true, true},
      {"/compact\nmore", false, false},
      {"/clear\x03", false, false},  // Ctrl-C would interrupt the agent: pasted
      {"/x\x15y", false, false},     // Ctrl-U would wipe the box
      {"/x\u0085y", false, false},   // a C1 control
      {"hello", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(typedLine(&claude, c.text), c.claude) << c.text;
    EXPECT_EQ(typedLine(&grok, c.text), c.grok) << c.text;
  }
}

TEST(PromptRules, SlashCommandsAndPanelKeys) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"/Model opus", "/model"},   {"  /compact  ", "/compact"}, {"/a:b-c.d_e9", "/a:b-c.d_e9"},
      {"/", std::nullopt},         {"/ x", std::nullopt},        {"/wow!", std::nullopt},
      {"/a\u00a0b", std::nullopt}, {"/x\nmore", std::nullopt},   {"/Éàü", "/éàü"},
      {"/日本", "/日本"},          {"hello", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(slashCommand(c.text), c.want) << c.text;

  struct Key {
    std::string key, bytes, err;
  } keys[] = {
      {"enter", "\r", ""},
      {"shift+tab", "\x1b[Z", ""},
      {"backspace", "\x7f", ""},
      {"up", "\x1b[A", ""},
      {"ENTER", "", "invalid_argument: key is not a named key or one printable character"},
      {"a", "a", ""},
      {"é", "é", ""},
      {"\t", "", "invalid_argument: key is not a named key or one printable character"},
      {"\u0085", "", "invalid_argument: key is not a named key or one printable character"},
      {"", "", "invalid_argument: key is not a named key or one printable character"},
  };
  for (const Key& k : keys) {
    Result<std::string> got = panelKeyBytes(k.key);
    if (k.err.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, k.bytes) << k.key;
    } else {
      EXPECT_EQ(got.error().message(), k.err) << k.key;
    }
  }
}

TEST(PromptRules, MatcherImagesAndShape) {
  agents::claude::Adapter r;
  const std::string longText = "Please refactor the parser so that it reads the whole file in one pass";
  struct Case {
    std::string name, prompt, box, snap;
    bool want;
  } cases[] = {
      {"same text", "fix the bug", "fix the  bug", "", true},
      {"images only", "\"/tmp/a.png\"\n/tmp/b.JPG", "[Image #1] [Image #2]", "", true},
      {"images only, one chip short", "/tmp/a.png\n/tmp/b.png", "[Image #1]", "", false},
      {"one pasted block, lines +1", "a\nb\nc", "[Pasted text #1 +3 lines]", "", true},
      {"one pasted block, lines +2", "a\nb\nc", "[Pasted text #1 +4 lines]", "", false},
      {"two blocks", "a\nb", "[Pasted text #1 +1 lines][Pasted text #2 +1 lines]", "", false},
      {"tail of a long prompt", longText, "ads the whole file in one pass", "", true},
      {"last 24 bytes inside more text", longText, "xxxx adsthewholefileinonepass yy", "", true},
      {"fewer than 6 bytes", longText, "Pleax", "", false},
      {"other text", "fix the bug", "something else entirely", "", false},
      {"snap", "fix the bug", "weird render", "weirdrender", true},
      {"empty box", "fix", "  ", "", false},
  };
  for (const Case& c : cases) {
    promptMatcher m = newPromptMatcher(c.prompt);
    m.snap = c.snap;
    EXPECT_EQ(m.ours(r, c.box), c.want) << c.name;
  }
  promptMatcher m = newPromptMatcher("look:\n\"/tmp/x.webp\"\n  line two  \n");
  EXPECT_EQ(m.images, 1);
  EXPECT_EQ(m.lines, 1);
  EXPECT_EQ(m.body, "look:linetwo");

  ScopedTempDir dir("keplo-img-");
  const std::string img = dir.Join("big.png");
  std::ofstream(img) << std::string(2 * 1048576 + 5, 'x');
  EXPECT_THAT(promptImages("see\n \"" + img + "\" \nC:\\a\\b.gif\nnot/an.png"), ElementsAre(img, "C:\\a\\b.gif"));
  EXPECT_EQ(imageWait({img, dir.Join("missing.png")}), std::chrono::seconds(5));
  std::vector<std::string> many(20, img);
  EXPECT_EQ(imageWait(many), std::chrono::seconds(30));

  std::vector<std::string> rows(30);
  rows[20] = "──────";
  rows[21] = "❯ hello";
  rows[22] = "  ↑↓ to Navigate";
  EXPECT_EQ(promptShape(rows), "rows=30 tail=[blank blank blank blank blank rule box+text hint]");
}

// ---- The input gate

TEST(InputGate, PlanRunsShutTheDoorAndWaitForCallsInFlight) {
  inputGate g;
  FakeClock clock;
  // No call in flight: the plan run enters at once and refuses inputs.
  Result<inputGate::Release> plan = g.enterPlan(Background(), "s1", std::chrono::seconds(10), clock);
  ASSERT_OK(plan);
  EXPECT_EQ(clock.PendingTimers(), 0);
  EXPECT_FALSE(g.enter("s1"));
  EXPECT_TRUE(g.enter("s2"));  // other sessions are unaffected
  EXPECT_EQ(g.enterPlan(Background(), "s1", std::chrono::seconds(10), clock).error().message(),
            "run_in_auto_busy: session s1 is running its plan in auto; nothing was sent");
  (*plan)();
  inputGate::Release in = g.enter("s1");
  ASSERT_TRUE(in);
  in();
  in();  // counted once
  EXPECT_EQ(g.state("s1"), (std::pair<int, bool>{0, false}));

  // Calls in flight: the plan run returns when the last one is released.
  inputGate::Release a = g.enter("s1"), b = g.enter("s1");
  auto waiting = std::async(std::launch::async,
                            [&] { return g.enterPlan(Background(), "s1", std::chrono::seconds(10), clock); });
  clock.BlockUntilTimers(1);
  a();
  a();
  EXPECT_EQ(g.state("s1"), (std::pair<int, bool>{1, true}));
  b();
  Result<inputGate::Release> got = waiting.get();
  ASSERT_OK(got);
  EXPECT_EQ(clock.PendingTimers(), 0);  // the timer was stopped

  // A stale release of an earlier run does not clear a later run's mark.
  (*got)();
  Result<inputGate::Release> second = g.enterPlan(Background(), "s1", std::chrono::seconds(10), clock);
  ASSERT_OK(second);
  (*got)();
  (*plan)();
  EXPECT_EQ(g.state("s1"), (std::pair<int, bool>{0, true}));
  (*second)();

  // The wait passes: conflict, and the gate is open again.
  inputGate::Release c = g.enter("s1");
  auto timed = std::async(std::launch::async,
                          [&] { return g.enterPlan(Background(), "s1", std::chrono::seconds(10), clock); });
  clock.BlockUntilTimers(1);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(timed.get().error().message(),
            "conflict: session s1 is still taking another answer or message; nothing was sent");
  EXPECT_EQ(g.state("s1"), (std::pair<int, bool>{1, false}));

  // The hub stops during the wait.
  auto [ctx, cancel] = WithCancel(Background());
  auto closing = std::async(std::launch::async,
                            [&, ctx = ctx] { return g.enterPlan(ctx, "s1", std::chrono::seconds(10), clock); });
  clock.BlockUntilTimers(1);
  cancel();
  EXPECT_EQ(closing.get().error().message(), "conflict: session s1: Keplo is closing; nothing was sent");
  c();
  EXPECT_EQ(g.state("s1"), (std::pair<int, bool>{0, false}));
}

// ---- Tile primitives

TEST_F(PromptTest, WaitScreenReadsFirstPollsEvery40msAndStopsOnADeadTile) {
  std::shared_ptr<tile> t = Tile();
  Show(*t, "ready");
  int calls = 0;
  EXPECT_TRUE(core_->waitScreen(*t, Duration::zero(), [&](const std::vector<std::string>& rows) {
    ++calls;
    return rows[0] == "ready";
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock_->Ms(), 0);

  calls = 0;
  EXPECT_FALSE(core_->waitScreen(*t, milliseconds(200), [&](const std::vector<std::string>&) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 7);  // 0, 40, ..., 240: the read after the deadline is the last
  EXPECT_EQ(clock_->Ms(), 240);

  t->alive.store(false);
  calls = 0;
  EXPECT_FALSE(core_->waitScreen(*t, std::chrono::seconds(5), [&](const std::vector<std::string>&) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock_->Ms(), 240);
}

TEST_F(PromptTest, TypedKeysGoOneCharacterPerWrite8msApartThenEnter) {
  std::shared_ptr<tile> t = Tile();
  ASSERT_OK(core_->typeKeys(*t, "é\xffz"));
  EXPECT_THAT(term_->writes(), ElementsAre(ScriptTerm::Sent{0, "é"}, ScriptTerm::Sent{8, "\xEF\xBF\xBD"},
                                           ScriptTerm::Sent{16, "z"}, ScriptTerm::Sent{74, "\r"}));
  EXPECT_TRUE(t->userInput.load());

  // An empty command presses Enter only, then waits 3 s for the prompt.
  Show(*t, "\x1b[2J\x1b[Hbusy");
  Error err = core_->typeCommand(*t, *claude_, "");
  EXPECT_EQ(err.message(), "unsupported: the tile did not show its prompt again after ");
  EXPECT_EQ(term_->writes().back(), (ScriptTerm::Sent{124, "\r"}));

  // A failed write stops the typing: no Enter follows.
  term_->fail = Error::New("broken pipe");
  EXPECT_EQ(core_->typeKeys(*t, "ab").message(), "internal: write: broken pipe");
}

// ---- Routing

TEST_F(PromptTest, SendPromptRoutesToTheTileTheWakeOrARefusal) {
  std::shared_ptr<tile> t = Tile();
  Agent(t);
  ASSERT_OK(core_->SendPrompt("claude:n1", "hello there"));
  EXPECT_EQ(agent_.submitted, "hello there");

  auto put = [&](std::string native, std::string origin, std::string status, std::optional<int64_t> code,
                 std::string tile_id) {
    store::SessionRecord r{.Agent = "claude", .NativeID = native, .Origin = origin, .Status = status};
    r.ExitCode = code;
    r.TileID = tile_id;
    EXPECT_OK(st().Sessions.Upsert(ctx(), r));
    return "claude:" + native;
  };
  // A shell tile bound to a session is never its live tile.
  auto shell = std::make_shared<tile>();
  shell->id = "sh";
  shell->kind = tile::kTerminal;
  shell->alive.store(true);
  ASSERT_OK(core_->addTile(shell));

  put("slept", "managed", "closed", std::nullopt, "");
  ASSERT_OK(st().Sessions.SetSleptAt(ctx(), "claude:slept", Time::Date(2024, 1, 1)));
  struct Case {
    std::string id, want;
  } cases[] = {
      // The slept session and the one that ended by itself go to the wake,
      // whose resume finds no agent program here.
      {"claude:slept", "wake"},
      {put("self", "managed", "closed", 1, "t1"), "wake"},  // live tile, but ended with a code
      {put("gone", "managed", "closed", 0, ""), "session_closed: session claude:gone has ended"},
      {put("mine", "managed", "working", std::nullopt, "sh"), "session_closed: session claude:mine has ended"},
      {put("ext", "external", "working", std::nullopt, ""), "external_session: session claude:ext runs outside Keplo"},
      {"claude:none", "not_found"},
  };
  for (const Case& c : cases) {
    std::string got = ErrText(core_->SendPrompt(c.id, "go"));
    if (c.want == "not_found") {
      EXPECT_TRUE(got.starts_with("not_found")) << got;
    } else if (c.want == "wake") {
      EXPECT_TRUE(got.starts_with("agent_not_installed: ")) << got;
      EXPECT_TRUE(Logged("wake: session=" + c.id + " failed: agent_not_installed")) << c.id;
    } else {
      EXPECT_EQ(got, c.want) << c.id;
    }
  }
  EXPECT_EQ(ErrText(core_->SendPrompt("claude:n1", "   ")), "invalid_argument: prompt is empty");

  // A plan run holds the session.
  Result<inputGate::Release> plan = core_->input().enterPlan(ctx(), "claude:n1", std::chrono::seconds(10), *clock_);
  ASSERT_OK(plan);
  EXPECT_EQ(ErrText(core_->SendPrompt("claude:n1", "hi")),
            "run_in_auto_busy: session claude:n1 is running its plan in auto; nothing was sent");
  (*plan)();
}

TEST_F(PromptTest, TargetCheckRefusesRequestsDialogsAndPanels) {
  std::shared_ptr<tile> t = Tile("pending");
  Show(*t, claudeScreen(""));
  // Pending, and the dialog's departure was not recorded: refused.
  EXPECT_EQ(core_->checkPromptTarget(*t, "claude:n1").message(),
            "pending_changed: session claude:n1 waits for an answer to its request; answer it first");
  // The dialog left, the box reads and the service saw it go: accepted.
  fakes_.sessions->onPendingDialogGone = [](std::string_view tile) { return tile == "t1"; };
  EXPECT_OK(core_->checkPromptTarget(*t, "claude:n1"));
  // A dialog on screen goes to the session service and refuses.
  store::SessionRecord done{.Agent = "claude", .NativeID = "n1", .Origin = "managed", .Status = "complete"};
  done.TileID = "t1";
  ASSERT_OK(st().Sessions.Upsert(ctx(), done));
  std::vector<std::string> handed;
  fakes_.sessions->onSetTileDialog = [&](const Context&, std::string_view tile,
                                          const std::optional<agents::Dialog>& d) {
    handed.push_back(std::string(tile) + " " + (d ? d->Kind : "none"));
  };
  Show(*t, kDialog);
  Error err = core_->checkPromptTarget(*t, "claude:n1");
  EXPECT_EQ(err.message(), "pending_changed: session claude:n1 shows a dialog; answer it first");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(Logged("prompt: session=claude:n1 refused: a "));
}

// ---- Paste, confirmation and the held prompt

TEST_F(PromptTest, PasteThenEnterConfirmedByTheEmptyBox) {
  std::shared_ptr<tile> t = Tile();
  Agent(t);
  ASSERT_OK(core_->SendPrompt("claude:n1", "fix it\r\nnow \x1b[201~\x03 please"));
  // One paste (CR LF to LF, ESC and controls dropped), Enter 50 ms later.
  EXPECT_THAT(term_->writes(), ElementsAre(ScriptTerm::Sent{0, "\x1b[200~fix it\nnow [201~ please\x1b[201~"},
                                           ScriptTerm::Sent{50, "\r"}));
  // The box stayed blank from the first look: confirmed 300 ms later.
  EXPECT_EQ(clock_->Ms(), 50 + 320);  // looks at 50, 90, ..., 370
  EXPECT_EQ(agent_.submitted, "[Pasted text #1 +1 lines]");
}

TEST_F(PromptTest, OneIgnoredEnterIsResubmittedOnce) {
  std::shared_ptr<tile> t = Tile();
  Agent(t);
  agent_.ignore = 1;
  ASSERT_OK(core_->SendPrompt("claude:n1", "do the thing"));
  // Enter at 50; the proof window (1.5 s, looks every 40 ms) has passed at 1570;
  // the box is read at once and Enter goes again without a pause.
  EXPECT_THAT(WriteBytes(), ElementsAre("\x1b[200~do the thing\x1b[201~", "\r", "\r"));
  EXPECT_EQ(term_->writes()[2].ms, 1570);
  EXPECT_EQ(agent_.submitted, "do the thing");
  EXPECT_TRUE(Logged("prompt: session=claude:n1 resubmit n=1"));
}

TEST_F(PromptTest, IgnoredEntersLeaveAHeldPromptThatEnterAloneSubmits) {
  std::shared_ptr<tile> t = Tile();
  Agent(t);
  agent_.ignore = 3;
  EXPECT_EQ(ErrText(core_->SendPrompt("claude:n1", "keep me")),
            "prompt_not_submitted: session claude:n1 did not take the message: it is still in its input box");
  std::vector<ScriptTerm::Sent> w = term_->writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[1].ms, 50);
  EXPECT_EQ(w[2].ms, 1570);               // at once after the first window
  EXPECT_EQ(w[3].ms, 1570 + 1520 + 700);  // a window, then 700 ms
  EXPECT_TRUE(Logged("prompt: session=claude:n1 not submitted after 2 resubmits: it stays in the prompt box"));

  Result<contract::HeldPrompt> held = core_->GetHeldPrompt("claude:n1");
  ASSERT_OK(held);
  EXPECT_TRUE(held->held);
  EXPECT_EQ(held->text, "keep me");
  // A new prompt is refused while the held one is in the box.
  EXPECT_EQ(ErrText(core_->SendPrompt("claude:n1", "another")),
            "input_not_empty: session claude:n1: a previous message is still in the input box; send it first");

  const size_t before = term_->writes().size();
  ASSERT_OK(core_->SubmitHeldPrompt("claude:n1"));
  std::vector<ScriptTerm::Sent> after = term_->writes();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().bytes, "\r");  // Enter only
  EXPECT_EQ(agent_.submitted, "keep me");
  EXPECT_FALSE(core_->GetHeldPrompt("claude:n1")->held);
  EXPECT_EQ(ErrText(core_->SubmitHeldPrompt("claude:n1")),
            "not_pending: session claude:n1 holds no unsent message");
}

TEST_F(PromptTest, TheHookConfirmsAtOnceAndOtherTextEndsUnconfirmed) {
  std::shared_ptr<tile> t = Tile();
  Agent(t);
  agent_.keepOnEnter = true;
  Time reported;
  fakes_.sessions->onLastPrompt = [&](std::string_view) { return reported; };
  term_->react = [&, w = std::weak_ptr<tile>(t)](std::string_view d) {
    if (std::shared_ptr<tile> live = w.lock()) Show(*live, agent_.feed(d));
    if (d == "\r") reported = clock_->Now();
  };
  ASSERT_OK(core_->SendPrompt("claude:n1", "hook me"));
  EXPECT_EQ(clock_->Ms(), 50);  // the first look saw the hook's report
  EXPECT_EQ(WriteBytes().size(), 2u);

  // The box holds a held prompt that the hook reported later: dropped.
  t->held.set(std::make_shared<const heldPrompt>(heldPrompt{.m = newPromptMatcher("hook me"), .text = "hook me"}));
  EXPECT_FALSE(core_->GetHeldPrompt("claude:n1")->held);

  // Enter replaces the box by other text: logged, and taken as delivered.
  Show(*t, claudeScreen(""));
  agent_ = BoxAgent{.replaceWith = "something else entirely"};
  term_->react = [&, w = std::weak_ptr<tile>(t)](std::string_view d) {
    if (std::shared_ptr<tile> live = w.lock()) Show(*live, agent_.feed(d));
  };
  reported = Time();
  ASSERT_OK(core_->SendPrompt("claude:n1", "mine"));
  EXPECT_TRUE(Logged("prompt: session=claude:n1 unconfirmed (the box holds other text)"));
  // The box now holds other text: the next prompt is refused.
  EXPECT_EQ(ErrText(core_->SendPrompt("claude:n1", "next")),
            "input_not_empty: session claude:n1: the input box has text; send or clear it first");
  EXPECT_TRUE(Logged("prompt: session=claude:n1 refused: the box holds 23 characters (slash=false)"));
}

TEST_F(PromptTest, CommandsAreTypedAndBoxlessAgentsGetABlindPaste) {
  std::shared_ptr<tile> t = Tile();
  Agent(t);
  ASSERT_OK(core_->SendPrompt("claude:n1", " /model "));
  EXPECT_THAT(term_->writes(),
              ElementsAre(ScriptTerm::Sent{0, "/"}, ScriptTerm::Sent{8, "m"}, ScriptTerm::Sent{16, "o"},
                          ScriptTerm::Sent{24, "d"}, ScriptTerm::Sent{32, "e"}, ScriptTerm::Sent{40, "l"},
                          ScriptTerm::Sent{98, "\r"}));

  // A reader without the box: one paste, 50 ms, Enter, nothing confirmed.
  class Plain final : public agents::TUIReader {
   public:
    std::optional<agents::Dialog> ScreenDialog(const agents::ScreenRows&) const override { return std::nullopt; }
    std::string ScreenMode(const agents::ScreenRows&) const override { return ""; }
  };
  std::shared_ptr<tile> p = Tile("complete", "t2", std::make_shared<Plain>());
  const int64_t at = clock_->Ms();
  ASSERT_OK(core_->SendPrompt("claude:n1", "blind"));
  EXPECT_THAT(term_->writes(), ElementsAre(ScriptTerm::Sent{at, "\x1b[200~blind\x1b[201~"},
                                           ScriptTerm::Sent{at + 50, "\r"}));
}

TEST_F(PromptTest, TheFirstPromptWaitsForTheStartDialogThenRetriesWhilePending) {
  std::shared_ptr<tile> t = Tile("pending");
  Show(*t, kDialog);
  t->gotOutput.store(true);
  term_->react = [this, w = std::weak_ptr<tile>(t)](std::string_view d) {
    if (std::shared_ptr<tile> live = w.lock()) Show(*live, agent_.feed(d));
  };
  // The start dialog goes at 300 ms; the request counts as answered at 600.
  clock_->At(300, [&] { Show(*t, claudeScreen("")); });
  bool gone = false;
  clock_->At(600, [&] { gone = true; });
  fakes_.sessions->onPendingDialogGone = [&](std::string_view) { return gone; };
  core_->pasteWhenReady(t, "first");
  EXPECT_EQ(agent_.submitted, "first");
  // The start screen settled at 320; tries at 320 and 520 were refused.
  ASSERT_FALSE(term_->writes().empty());
  EXPECT_EQ(term_->writes()[0].ms, 720);
  EXPECT_TRUE(Logged("core: tile t1: first prompt waits for the "));
}

// ---- Suggestions and panels

TEST_F(PromptTest, SuggestionIsPublishedOncePerChange) {
  // The suggestion is the text of a row marked "SUGGEST ".
  class Suggests final : public agents::TUIReader, public agents::InputSuggester {
   public:
    std::optional<agents::Dialog> ScreenDialog(const agents::ScreenRows&) const override { return std::nullopt; }
    std::string ScreenMode(const agents::ScreenRows&) const override { return ""; }
    std::optional<std::string> ScreenSuggestion(const agents::ScreenRows& rows,
                                                const agents::ScreenStyles&) const override {
      for (const std::string& r : rows) {
        if (r.starts_with("SUGGEST ")) return r.substr(8);
      }
      return std::nullopt;
    }
  };
  std::shared_ptr<tile> t = Tile("complete", "t1", std::make_shared<Suggests>());
  Show(*t, "\x1b[2J\x1b[HSUGGEST write the tests");
  auto observe = [&] {
    auto [rows, styles] = core_->screenStyled(*t);
    core_->observeSuggestion(*t, rows, styles);
  };
  em_->Clear();
  observe();
  observe();
  EXPECT_THAT(Events("session:input-suggestion"),
              ElementsAre(R"({"sessionId":"claude:n1","inputSuggestion":"write the tests"})"));
  EXPECT_EQ(*core_->GetInputSuggestion("claude:n1"), "write the tests");
  t->working.store(true);
  observe();
  EXPECT_EQ(*core_->GetInputSuggestion("claude:n1"), "");
  EXPECT_EQ(Events("session:input-suggestion").size(), 2u);
  // A tile bound to no session stores nothing.
  fakes_.sessions->onTileOf = [](std::string_view) { return std::string(); };
  t->working.store(false);
  observe();
  EXPECT_EQ(t->suggestion, "");
  EXPECT_EQ(Events("session:input-suggestion").size(), 2u);
}

// Panels by simple marks: "MENU" rows, "REFUSED <cmd>" lines, "OUT" rows of
// /status, and "SCROLLED" for a view scrolled back.
class PanelScreen final : public agents::TUIReader,
                          public agents::PanelReader,
                          public agents::CommandRefusalReader,
                          public agents::ScreenScroller {
 public:
  std::optional<agents::Dialog> ScreenDialog(const agents::ScreenRows&) const override { return std::nullopt; }
  std::string ScreenMode(const agents::ScreenRows&) const override { return ""; }
  std::vector<std::string> ScreenPanel(const agents::ScreenRows& rows) const override { return with(rows, "MENU"); }
  bool LocalOutputCommand(std::string_view cmd) const override { return cmd == "/status"; }
  std::vector<std::string> CommandOutput(const agents::ScreenRows& rows, std::string_view) const override {
    return with(rows, "OUT");
  }
  std::vector<std::string> CommandRefusals(const agents::ScreenRows& rows, std::string_view cmd) const override {
    return with(rows, "REFUSED " + std::string(cmd));
  }
  bool ScreenScrolled(const agents::ScreenRows& rows) const override { return !with(rows, "SCROLLED").empty(); }
  std::string ScrollToBottom() const override { return ""; }

 private:
  static std::vector<std::string> with(const agents::ScreenRows& rows, std::string_view mark) {
    std::vector<std::string> out;
    for (const std::string& r : rows) {
      if (r.starts_with(mark)) out.push_back(r);
    }
    return out;
  }
};

TEST_F(PromptTest, PanelsFollowTheScreenOneEventPerChange) {
  std::shared_ptr<tile> t = Tile("complete", "t1", std::make_shared<PanelScreen>());
  auto see = [&](std::string_view screen) {
    Show(*t, "\x1b[2J\x1b[H" + std::string(screen));
    core_->observePanel(*t, core_->screenRows(*t));
  };
  Show(*t, "\x1b[2J\x1b[HREFUSED /status");
  core_->noteSentPrompt(*t, "/Status now");
  em_->Clear();
  see("MENU a\r\nMENU b");
  see("MENU a\r\nMENU b");
  see("MENU a\r\nMENU c");
  see("OUT one");
  see("REFUSED /status\r\nOUT one");  // the refusal was there before
  see("REFUSED /status\r\nREFUSED /status");
  see("nothing");  // the refused panel stays after the line scrolls off
  see("SCROLLED\r\nMENU x");  // a scrolled view changes nothing
  const std::vector<std::string> events = Events("session:panel");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0],
            R"({"sessionId":"claude:n1","panel":{"kind":"menu","command":"/status","rows":["MENU a","MENU b"],"refused":false}})");
  EXPECT_EQ(events[3],
            R"({"sessionId":"claude:n1","panel":{"kind":"output","command":"/status","rows":["REFUSED /status"],"refused":true}})");
  std::vector<std::string> logged;
  for (const std::string& l : Lines()) {
    if (l.starts_with("panel: ")) logged.push_back(l);
  }
  EXPECT_THAT(logged, ElementsAre("panel: tile=t1 kind=menu rows=2", "panel: tile=t1 kind=output rows=1"));
  EXPECT_TRUE(core_->GetSessionPanel("claude:n1")->has_value());

  // An ordinary prompt closes the output panel without a log line.
  core_->noteSentPrompt(*t, "hello");
  EXPECT_EQ(Events("session:panel").back(), R"({"sessionId":"claude:n1","panel":null})");
  EXPECT_FALSE(core_->GetSessionPanel("claude:n1")->has_value());

  // Keys go only to an open menu.
  Show(*t, "\x1b[2J\x1b[Hplain");
  EXPECT_EQ(ErrText(core_->SendPanelKey("claude:n1", "down")), "not_pending: session claude:n1 shows no panel");
  EXPECT_EQ(ErrText(core_->SendPanelKey("claude:n1", "DOWN")),
            "invalid_argument: key is not a named key or one printable character");
  Show(*t, "\x1b[2J\x1b[HMENU a");
  ASSERT_OK(core_->SendPanelKey("claude:n1", "down"));
  EXPECT_EQ(WriteBytes().back(), "\x1b[B");
  // A prompt is refused while the menu is open.
  EXPECT_EQ(ErrText(core_->SendPrompt("claude:n1", "hi")),
            "panel_open: session claude:n1 has a panel open in its terminal; answer it or press Esc first");
}

TEST_F(PromptTest, ClosePanelPressesEscAtMostThreeTimes) {
  std::shared_ptr<tile> t = Tile("complete", "t1", std::make_shared<PanelScreen>());
  Show(*t, "\x1b[2J\x1b[HMENU a");
  int escs = 0;
  term_->react = [&](std::string_view d) {
    if (d == "\x1b" && ++escs == 2) Show(*t, "\x1b[2J\x1b[Hclosed");
  };
  ASSERT_OK(core_->closePanel(*t, "controls: session=claude:n1"));
  EXPECT_EQ(escs, 2);
  EXPECT_TRUE(Logged("controls: session=claude:n1 closed a panel with 2 esc"));

  Show(*t, "\x1b[2J\x1b[HMENU a");
  escs = -100;
  const int64_t at = clock_->Ms();
  EXPECT_EQ(core_->closePanel(*t, "x").message(), "panel_open: the panel in the terminal did not close after 3 esc");
  EXPECT_EQ(escs, -97);
  EXPECT_GE(clock_->Ms() - at, 9000);
}

// ---- Keys and slash commands

TEST_F(PromptTest, SessionKeysAndTheRestoredPromptAfterAnInterrupt) {
  std::shared_ptr<tile> t = Tile();
  Agent(t);
  // Rewind: Esc, 120 ms, Esc.
  ASSERT_OK(core_->SendSessionKey("claude:n1", "rewind"));
  EXPECT_THAT(term_->writes(), ElementsAre(ScriptTerm::Sent{0, "\x1b"}, ScriptTerm::Sent{120, "\x1b"}));
  EXPECT_TRUE(Logged("keys: session=claude:n1 action=rewind ok in 120ms"));
  EXPECT_EQ(ErrText(core_->SendSessionKey("claude:n1", "clear")),
            "invalid_argument: action \"clear\" is not sent to the agent");

  // Interrupt with an empty box: the agent puts the prompt back; it is
  // cleared 600 ms after the press, the interrupt noted before that.
  std::vector<int64_t> ended;
  fakes_.sessions->onEndInterrupted = [&](const Context&, std::string_view, Time) { ended.push_back(clock_->Ms()); };
  int escs = 0;
  term_->react = [&, wt = std::weak_ptr<tile>(t)](std::string_view d) {
    std::shared_ptr<tile> live = wt.lock();
    if (d != "\x1b" || !live) return;
    Show(*live, claudeScreen(++escs == 1 ? "the last prompt" : ""));  // then "esc esc" clears it
  };
  const int64_t at = clock_->Ms();
  const size_t first = term_->writes().size();
  ASSERT_OK(core_->SendSessionKey("claude:n1", "interrupt"));
  // The background task owns the input lock until the clean-up ends.
  { std::lock_guard wait_for_cleanup(t->inputMu); }
  ASSERT_THAT(ended, ElementsAre(at));
  EXPECT_TRUE(Logged("keys: session=claude:n1 restored prompt cleared"));
  const auto w = term_->writes();
  ASSERT_EQ(w.size(), first + 3);
  EXPECT_EQ(w[first].ms, at);
  EXPECT_EQ(w[first + 1].ms, at + 600);
  EXPECT_EQ(w[first + 2].ms, at + 720);

  // A typed draft is never cleared.
  Show(*t, claudeScreen("my draft"));
  term_->react = nullptr;
  ASSERT_OK(core_->SendSessionKey("claude:n1", "interrupt"));
  { std::lock_guard wait_for_cleanup(t->inputMu); }
  EXPECT_EQ(WriteBytes().back(), "\x1b");

  // A pending session refuses before any key.
  store::SessionRecord r{.Agent = "claude", .NativeID = "n1", .Origin = "managed", .Status = "pending"};
  r.TileID = "t1";
  ASSERT_OK(st().Sessions.Upsert(ctx(), r));
  const size_t n = term_->writes().size();
  EXPECT_EQ(ErrText(core_->SendSessionKey("claude:n1", "interrupt")),
            "pending_changed: session claude:n1 waits for an answer to its request; answer it first");
  EXPECT_EQ(term_->writes().size(), n);

  // An agent without the key.
  ASSERT_OK(
      st().Sessions.Upsert(ctx(), {.Agent = "codex", .NativeID = "f1", .Origin = "managed", .Status = "complete"}));
  EXPECT_EQ(ErrText(core_->SendSessionKey("codex:f1", "send-now")), "unsupported: Fake codex has no key for send-now");

  Result<contract::SlashCommands> cmds = core_->ListSlashCommands("claude:n1");
  ASSERT_OK(cmds);
  std::set<std::string> names;
  for (const contract::SlashCommand& c : cmds->items()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  EXPECT_TRUE(names.contains("/compact"));
  EXPECT_EQ(json::ToJson(*core_->ListSlashCommands("codex:f1")), "[]");
}

}  // namespace
}  // namespace keplo::core
