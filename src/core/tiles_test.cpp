// Tiles and their output pumps: batching, held output of hidden terminals,
// the scrollback's bounds, terminal query answers, the exit steps; on a
// scripted pseudo-terminal with a fake clock for exact boundaries, and on
// real pseudo-terminals end to end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/terminals.h"
#include "core/core.h"
#include "core/ports/fakes.h"
#include "core/scriptedpty_testing.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core {
namespace {

using fakes::FakeServices;
using testing::ScriptedPty;
using testing::ScriptedSpawner;
using std::chrono::milliseconds;

// The terminal events that leave the hub, decoded.
class TermEvents final : public Emitter {
 public:
  struct Data {
    std::string id, bytes;
    int64_t end;
  };
  void Emit(std::string_view name, const contract::Payload& payload) override {
    std::lock_guard lock(mu_);
    if (name == "terminal:data") {
      auto d = json::FromJson<contract::TerminalData>(payload.Json());
      ASSERT_TRUE(d.has_value());
      Result<std::string> bytes = Base64Decode(d->dataB64, Base64::kStd);
      ASSERT_TRUE(bytes.has_value());
      data_.push_back({d->id, *bytes, d->end});
    } else if (name == "terminal:update") {
      auto v = json::FromJson<contract::TerminalView>(payload.Json());
      ASSERT_TRUE(v.has_value());
      updates_.push_back(*v);
    } else if (name == "terminal:exit") {
      auto e = json::FromJson<contract::TerminalExit>(payload.Json());
      ASSERT_TRUE(e.has_value());
      exits_.push_back(*e);
    }
    cv_.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(); });
  }
  bool WaitData(size_t n) { return WaitFor([&] { return data_.size() >= n; }); }
  bool WaitExit() { return WaitFor([&] { return !exits_.empty(); }); }
  // Waits until a chunk of the stream ends at end.
  bool WaitEnd(int64_t end) { return WaitFor([&] { return !data_.empty() && data_.back().end == end; }); }
  std::vector<Data> data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<contract::TerminalExit> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  std::vector<contract::TerminalView> updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::string all(std::string_view id) {
    std::string out;
    for (const Data& d : data()) {
      if (d.id == id) out += d.bytes;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Data> data_;
  std::vector<contract::TerminalExit> exits_;
  std::vector<contract::TerminalView> updates_;
};

class TilesTest : public ::testing::Test {
 protected:
  // Scripted pseudo-terminals on the fake clock, or real ones; with real
  // ones the tiles may still run on the fake clock, and the sessions may
  // come from a given spawner (whose waits run on a clock of its own).
  void Start(bool real_pty = false, bool fake_tile_clock = false, std::shared_ptr<ptyx::Spawner> spawner = nullptr) {
    Options o;
    o.Home = dir_.Join("data");
    o.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path()};
    o.NoIPC = true;
    o.services = fakes_.Make();
    o.Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    o.Getenv = [](std::string_view) { return std::string(); };
    if (!real_pty) {
      o.Spawner = spawner_;
      o.tileClock = clock_;
    } else {
      if (fake_tile_clock) o.tileClock = clock_;
      if (spawner) o.Spawner = std::move(spawner);
    }
    Result<Started> s = Core::New(ev_, std::move(o));
    ASSERT_OK(s);
    core_ = s->core;
    stop_ = s->stop;
  }
  void TearDown() override {
    if (stop_) stop_();
  }

  // A plain terminal t running a scripted process.
  std::shared_ptr<tile> Open(std::string id, int kind = tile::kTerminal) {
    auto t = std::make_shared<tile>();
    t->id = std::move(id);
    t->kind = kind;
    if (kind == tile::kAgent) t->agent = "claude";
    EXPECT_OK(core_->startTile(t, "/bin/sh", {}, "", {}, 80, 24));
    return t;
  }
  ScriptedPty& pty() { return *spawner_->last; }
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ScopedTempDir dir_{"keplo-tiles-"};
  FakeServices fakes_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedSpawner> spawner_ = std::make_shared<ScriptedSpawner>();
  std::shared_ptr<TermEvents> ev_ = std::make_shared<TermEvents>();
  std::shared_ptr<Core> core_;
  std::function<void()> stop_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TilesTest, BatchesFlushAtSixtyFourKiBOrAfterSixteenMs) {
  Start();
  std::shared_ptr<tile> t = Open("t1");
  pty().Print(std::string(65536, 'a'));  // two full reads, one batch
  ASSERT_TRUE(ev_->WaitData(1));
  EXPECT_EQ(ev_->data()[0].bytes.size(), 65536u);
  EXPECT_EQ(ev_->data()[0].end, 65536);

  pty().Print(std::string(65535, 'b'));
  pty().WaitIdle();
  clock_->BlockUntilTimers(1);  // the flush timer waits
  EXPECT_EQ(ev_->data().size(), 1u);
  clock_->Advance(milliseconds(15));
  EXPECT_EQ(ev_->data().size(), 1u);
  clock_->Advance(milliseconds(1));
  ASSERT_TRUE(ev_->WaitData(2));
  EXPECT_EQ(ev_->data()[1].bytes.size(), 65535u);
  EXPECT_EQ(ev_->data()[1].end, 65536 + 65535);
}

TEST_F(TilesTest, HiddenOutputIsHeldAndSentOnceASecondOrWhenShown) {
  Start();
  core_->setWatchedTerminals(std::vector<std::string>{"other"});
  std::shared_ptr<tile> t = Open("t1");
  pty().Print("first");
  clock_->BlockUntilTimers(1);
  clock_->Advance(milliseconds(16));
  ASSERT_TRUE(ev_->WaitData(1));  // the first batch goes at once
  EXPECT_EQ(ev_->data()[0].bytes, "first");

  pty().Print("second");
  clock_->BlockUntilTimers(1);
  clock_->Advance(milliseconds(16));  // flushed, held: the held timer waits
  clock_->BlockUntilTimers(1);
  EXPECT_EQ(ev_->data().size(), 1u);
  clock_->Advance(milliseconds(1000));
  ASSERT_TRUE(ev_->WaitData(2));  // sent about a second after the last send
  EXPECT_EQ(ev_->data()[1].bytes, "second");

  pty().Print("third");
  clock_->BlockUntilTimers(1);
  clock_->Advance(milliseconds(16));
  clock_->BlockUntilTimers(1);
  EXPECT_EQ(ev_->data().size(), 2u);
  core_->setWatchedTerminals(std::vector<std::string>{"other", "t1"});  // shown: sent now
  ASSERT_TRUE(ev_->WaitData(3));
  EXPECT_EQ(ev_->data()[2].bytes, "third");
  EXPECT_EQ(ev_->data()[2].end, 16);
}

TEST_F(TilesTest, HiddenOutputOfAQuarterMiBIsSentAtOnce) {
  Start();
  core_->setWatchedTerminals(std::vector<std::string>{"other"});
  std::shared_ptr<tile> t = Open("t1");
  pty().Print("x");
  clock_->BlockUntilTimers(1);
  clock_->Advance(milliseconds(16));
  ASSERT_TRUE(ev_->WaitData(1));
  pty().Print(std::string(262144 - 65536, 'y'));  // held: below the bound
  pty().Print(std::string(65536, 'z'));
  ASSERT_TRUE(ev_->WaitData(2));  // the unsent total reached 262,144 bytes
  std::vector<TermEvents::Data> d = ev_->data();
  size_t sent = 0;
  for (size_t i = 1; i < d.size(); ++i) sent += d[i].bytes.size();
  EXPECT_EQ(sent, 262144u);
  EXPECT_EQ(d.back().end, 262145);
}

TEST_F(TilesTest, ScrollbackKeepsTheLastTwoMiB) {
  Start();
  std::shared_ptr<tile> t = Open("t1");
  // 40 batches of 64 KiB flush at once; the last byte waits for its timer.
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string chunk(65536, static_cast<char>('a' + i % 26));
    all += chunk;
    pty().Print(chunk);
  }
  all += "!";
  pty().Print("!");
  ASSERT_TRUE(ev_->WaitEnd(2621440));
  clock_->BlockUntilTimers(1);
  clock_->Advance(milliseconds(16));
  ASSERT_TRUE(ev_->WaitEnd(2621441));
  auto [bytes, written] = t->scrollbackAt();
  EXPECT_EQ(written, 2621441);
  EXPECT_EQ(bytes.size(), 2097152u);
  EXPECT_TRUE(bytes == all.substr(all.size() - 2097152));
  EXPECT_TRUE(ev_->all("t1") == all);  // in stream order, nothing lost
}

TEST_F(TilesTest, TerminalQueriesAreAnsweredInOrderWithTheCursorAfterTheBatch) {
  Start();
  std::shared_ptr<tile> t = Open("t1");
  pty().Print("\x1b[c" "abc\x1b[6n" "de");
  clock_->BlockUntilTimers(1);
  clock_->Advance(milliseconds(16));
  ASSERT_TRUE(ev_->WaitData(1));
  EXPECT_EQ(pty().WaitWrites(2), (std::vector<std::string>{"\x1b[?1;2c", "\x1b[1;6R"}));
}

TEST_F(TilesTest, ExitDrainsFiveHundredMsWhileTheTerminalStaysOpen) {
  Start();
  std::shared_ptr<tile> t = Open("t1");
  pty().Print("bye");
  pty().Exit(3);  // a background child keeps the terminal open
  clock_->BlockUntilTimers(2);  // flush and drain
  clock_->Advance(milliseconds(16));
  ASSERT_TRUE(ev_->WaitData(1));
  EXPECT_TRUE(ev_->exits().empty());
  clock_->Advance(milliseconds(484));
  ASSERT_TRUE(ev_->WaitExit());
  std::vector<contract::TerminalExit> e = ev_->exits();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].exitCode, 3);
  EXPECT_FALSE(e[0].closedByUser);
  EXPECT_GE(pty().Closes(), 1);
  // An ended plain terminal stays until the user closes it.
  Result<std::shared_ptr<tile>> kept = core_->tileByID("t1");
  ASSERT_OK(kept);
  EXPECT_FALSE((*kept)->alive.load());
  EXPECT_EQ((*kept)->exitCode.value_or(-9), 3);
  EXPECT_EQ((*kept)->scrollbackAt().first, "bye");
}

TEST_F(TilesTest, SleepExitAndUserCloseForgetTheTile) {
  fakes_.sessions->onTileOf = [](std::string_view) { return std::string("claude:s1"); };
  Start();
  std::shared_ptr<tile> t = Open("a1", tile::kAgent);
  t->sleeping.store(true);
  pty().Exit(5);
  pty().Hangup();
  ASSERT_TRUE(ev_->WaitExit());
  std::vector<contract::TerminalExit> e = ev_->exits();
  EXPECT_EQ(e[0].exitCode, 0);  // a sleep exit
  EXPECT_TRUE(e[0].closedByUser);
  ASSERT_TRUE(core_->pumps().WaitFor(std::chrono::seconds(60)));  // the exit steps are done
  Result<std::shared_ptr<tile>> gone = core_->tileByID("a1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "not_found: tile \"a1\"");
  EXPECT_EQ(fakes_.log->Count("sessions.MarkSlept"), 0);  // asleep now: the mark stays
}

// The user closes a tile whose session is being put to sleep: the session's
// slept mark is cleared.
TEST_F(TilesTest, UserCloseOfASleepingTileClearsTheSleptMark) {
  fakes_.sessions->onTileOf = [](std::string_view) { return std::string("claude:s1"); };
  std::mutex mu;
  std::vector<std::pair<std::string, Time>> marks;
  fakes_.sessions->onMarkSlept = [&](const Context&, std::string_view id, Time at) {
    std::lock_guard lock(mu);
    marks.emplace_back(id, at);
    return Error();
  };
  Start();
  std::shared_ptr<tile> t = Open("a1", tile::kAgent);
  t->sleeping.store(true);
  t->closedByUser.store(true);
  pty().Exit(0);
  pty().Hangup();
  ASSERT_TRUE(ev_->WaitExit());
  ASSERT_TRUE(core_->pumps().WaitFor(std::chrono::seconds(60)));
  std::lock_guard lock(mu);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].first, "claude:s1");
  EXPECT_TRUE(marks[0].second.IsZero());
}

TEST_F(TilesTest, AgentScreensGoToTheSessionServiceAndItsExitClosesTheSession) {
  struct Reading {
    std::string tile;
    std::vector<std::string> rows;
    bool typed;
  };
  std::mutex mu;
  std::vector<Reading> seen;
  std::vector<std::pair<std::string, int64_t>> exits;
  fakes_.sessions->onPtyScreen = [&](const Context&, std::string_view tile, const std::vector<std::string>& rows,
                                     bool typed) {
    std::lock_guard lock(mu);
    seen.push_back({std::string(tile), rows, typed});
  };
  fakes_.sessions->onTileOf = [](std::string_view) { return std::string("claude:one"); };
  std::vector<std::string> reaped;
  fakes_.tiles->onreapTile = [&](const Context&, std::string_view tile, int64_t pid) {
    std::lock_guard lock(mu);
    reaped.push_back(Sprintf("%s pid=%d", tile, pid));
  };
  fakes_.sessions->onPtyExited = [&](const Context&, std::string_view tile, int64_t code, bool by_user) {
    std::lock_guard lock(mu);
    exits.emplace_back(std::string(tile) + (by_user ? "/user" : ""), code);
    return Error();
  };
  Start();
  auto t = std::make_shared<tile>();
  t->id = "a1";
  t->kind = tile::kAgent;
  t->agent = "claude";
  t->ptyPending = true;
  ASSERT_OK(core_->startTile(t, "/bin/claude", {}, "", {}, 20, 3));
  pty().Print("Allow?\r\n> 1. Yes");
  clock_->BlockUntilTimers(1);
  t->markInput(1);
  clock_->Advance(milliseconds(16));
  pty().Exit(1);
  pty().Hangup();
  ASSERT_TRUE(ev_->WaitExit());
  ASSERT_TRUE(core_->pumps().WaitFor(std::chrono::seconds(60)));
  // An agent tile that was not closed stays, with a quarter MiB of scrollback at most.
  EXPECT_TRUE(core_->tileByID("a1").has_value());
  stop_();  // the reap runs as a counted background task: stop waits for it
  stop_ = nullptr;
  std::lock_guard lock(mu);
  EXPECT_EQ(reaped, std::vector<std::string>{"a1 pid=0"});  // no stored session: no agent group
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tile, "a1");
  EXPECT_EQ(seen[0].rows, (std::vector<std::string>{"Allow?", "> 1. Yes", ""}));
  EXPECT_TRUE(seen[0].typed);
  EXPECT_FALSE(t->userInput.load());  // handed over
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0], (std::pair<std::string, int64_t>{"a1", 1}));
  EXPECT_EQ(ev_->exits()[0].exitCode, 1);
}

TEST_F(TilesTest, PageCallsOnATile) {
  Start();
  std::shared_ptr<tile> t = Open("t1");
  ScriptedPty& p = pty();
  ASSERT_OK(core_->WriteTerminal("t1", "bHMK"));  // "ls\n"
  EXPECT_EQ(p.WaitWrites(1), std::vector<std::string>{"ls\n"});
  EXPECT_TRUE(t->userInput.load());
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  const Case cases[] = {
      {"not base64", core_->WriteTerminal("t1", "bHM").error(), "invalid_argument: input is not base64"},
      {"unknown tile", core_->WriteTerminal("nope", "bHMK").error(), "not_found: tile \"nope\""},
      {"zero size", core_->ResizeTerminal("t1", 0, 24).error(), "invalid_argument: terminal size out of range"},
      {"too large", core_->ResizeTerminal("t1", 70000, 24).error(), "invalid_argument: terminal size out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.message(), c.want) << c.name;
  ASSERT_OK(core_->ResizeTerminal("t1", 100, 30));
  EXPECT_EQ(t->screen->Size().cols, 100);

  pty().Print("hi");
  clock_->BlockUntilTimers(1);
  clock_->Advance(milliseconds(16));
  ASSERT_TRUE(ev_->WaitData(1));
  Result<json::RawJson> sb = core_->GetScrollbackAt("t1");
  ASSERT_OK(sb);
  EXPECT_EQ(sb->text(), R"({"dataB64":"aGk=","end":2})");

  // Ended: writes refused, resizes ignored, the first close forgets it.
  p.Exit(0);
  p.Hangup();
  ASSERT_TRUE(ev_->WaitExit());
  ASSERT_TRUE(core_->pumps().WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(core_->WriteTerminal("t1", "bHMK").error().message(), "not_found: tile \"t1\" has ended");
  ASSERT_OK(core_->ResizeTerminal("t1", 90, 20));
  ASSERT_OK(core_->CloseTile("t1"));
  EXPECT_EQ(core_->CloseTile("t1").error().message(), "not_found: tile \"t1\"");
}

TEST_F(TilesTest, CloseTileEndsALiveTileAsClosedByTheUser) {
  Start();
  std::shared_ptr<tile> t = Open("t1");
  ASSERT_OK(core_->CloseTile("t1"));
  ASSERT_TRUE(ev_->WaitExit());
  ASSERT_TRUE(core_->pumps().WaitFor(std::chrono::seconds(60)));
  EXPECT_TRUE(ev_->exits()[0].closedByUser);
  EXPECT_FALSE(core_->tileByID("t1").has_value());
}

TEST_F(TilesTest, StartAfterStopIsRefusedAndEndsTheProcess) {
  Start();
  stop_();
  stop_ = nullptr;
  auto t = std::make_shared<tile>();
  t->id = "late";
  Error err = core_->startTile(t, "/bin/sh", {}, "", {}, 80, 24);
  EXPECT_EQ(err.message(), "core: shutting down");
  EXPECT_EQ(pty().Closes(), 1);
  EXPECT_FALSE(t->alive.load());
}

TEST_F(TilesTest, RealShellOutputAndExitCode) {
  Start(/*real_pty=*/true);
  auto t = std::make_shared<tile>();
  t->id = "r1";
  ASSERT_OK(core_->startTile(t, "/bin/sh", {"-c", "printf 'hello\\n'; exit 3"}, dir_.path(), {"PATH=/usr/bin:/bin"},
                             80, 24));
  ASSERT_TRUE(ev_->WaitExit());
  EXPECT_EQ(ev_->exits()[0].exitCode, 3);
  EXPECT_NE(ev_->all("r1").find("hello"), std::string::npos);
  auto rows = t->scrollbackAt();
  EXPECT_NE(rows.first.find("hello"), std::string::npos);
}

TEST_F(TilesTest, OpenTerminalStartsTheShellInTheHomeFolderOfTheDefaultFenrow) {
  Start();
  Result<contract::TerminalView> v = core_->OpenTerminal({});
  ASSERT_OK(v);
  EXPECT_FALSE(v->id.empty());
  EXPECT_EQ(v->shell, "/bin/sh");
  EXPECT_EQ(v->title, "sh");
  EXPECT_TRUE(v->alive);
  EXPECT_FALSE(v->fenrowId.empty());
  ASSERT_EQ(spawner_->specs.size(), 1u);
  const ptyx::Spec& spec = spawner_->specs[0];
  EXPECT_EQ(spec.Path, "/bin/sh");
  EXPECT_EQ(spec.Dir, dir_.path());
  EXPECT_EQ(spec.Cols, 120);
  EXPECT_EQ(spec.Rows, 50);
  auto has = [&](const std::string& e) { return std::find(spec.Env.begin(), spec.Env.end(), e) != spec.Env.end(); };
  EXPECT_TRUE(has("KEPLO_TERMINAL_ID=" + v->id));
  EXPECT_TRUE(has("TERM=xterm-256color"));
  EXPECT_TRUE(has("COLORTERM=truecolor"));
  // The tile answers the terminal calls, and the fenrow lists it.
  EXPECT_OK(core_->ResizeTerminal(v->id, 90, 30));
  Result<contract::FenrowViews> fenrows = core_->ListFenrows();
  ASSERT_OK(fenrows);
  bool member = false;
  for (const contract::FenrowView& f : fenrows->items()) {
    for (const contract::ItemRef& it : f.items.items()) member = member || (it.type == "terminal" && it.id == v->id);
  }
  EXPECT_TRUE(member);
}

TEST_F(TilesTest, OpenTerminalRefusals) {
  Start();
  struct Case {
    contract::OpenTerminalRequest req;
    std::string want;
  } cases[] = {
      {{.cols = 70000}, "invalid_argument: terminal size out of range"},
      {{.rows = 70000}, "invalid_argument: terminal size out of range"},
      {{.projectId = "nope"}, "not_found: project \"nope\""},
      {{.fenrowId = "nope"}, "not_found: fenrow \"nope\""},
  };
  for (const Case& c : cases) {
    Result<contract::TerminalView> v = core_->OpenTerminal(c.req);
    ASSERT_FALSE(v.has_value()) << c.want;
    EXPECT_EQ(v.error().message(), c.want);
  }
  EXPECT_TRUE(spawner_->specs.empty());
  EXPECT_EQ(core_->ResizeTerminal("x", 0, 10).error().message(), "invalid_argument: terminal size out of range");
}

TEST_F(TilesTest, ResolveShell) {
  Start();
  Result<std::string> sh = core_->resolveShell("sh");
  ASSERT_OK(sh);
  EXPECT_TRUE(sh->ends_with("/sh")) << *sh;
  EXPECT_EQ(core_->resolveShell("/bin/sh").value(), "/bin/sh");
  EXPECT_EQ(core_->resolveShell("no-such-shell").error().message(), "invalid_argument: shell \"no-such-shell\" not found");
  EXPECT_EQ(core_->resolveShell("/no/such/sh").error().message(), "invalid_argument: shell \"/no/such/sh\" not found");
}

TEST_F(TilesTest, OpenTerminalRunsARealShell) {
  Start(/*real_pty=*/true);
  Result<contract::TerminalView> v = core_->OpenTerminal({.cols = 80, .rows = 24});
  ASSERT_OK(v);
  ASSERT_OK(core_->WriteTerminal(v->id, Base64Encode("echo kp-$((6*7))\rexit 5\r", Base64::kStd)));
  ASSERT_TRUE(ev_->WaitExit());
  EXPECT_EQ(ev_->exits()[0].exitCode, 5);
  EXPECT_NE(ev_->all(v->id).find("kp-42"), std::string::npos);
}


TEST(TypedLines, EveryLineEndsWithOneEnter) {
  struct {
    std::string in, want;
  } cases[] = {{"ls\n\n", "ls\r"}, {"a\r\nb", "a\rb\r"}, {"x", "x\r"}, {"a\nb\r\n\r", "a\rb\r"}, {"", "\r"}};
  for (const auto& c : cases) EXPECT_EQ(Core::typedLines(c.in), c.want) << c.in;
}

TEST_F(TilesTest, OpenTerminalWithOptions) {
  Start();
  // The home folder is the project; "data" is a folder in it.
  for (std::string sub : {"../x", "/tmp", "nope", "data/../../x", ".."}) {
    Result<contract::TerminalView> v = core_->openTerminal("", "", 0, 0, {.subdir = sub});
    ASSERT_FALSE(v.has_value()) << sub;
    EXPECT_EQ(v.error().message(), "not_found: folder " + sub + " in the project");
  }
  EXPECT_TRUE(spawner_->specs.empty());

  Result<contract::TerminalView> v = core_->openTerminal(
      "", "", 0, 0, {.id = "t-1", .title = "Build", .subdir = "data", .command = "make", .env = {"PATH=/opt/bin"}});
  ASSERT_OK(v);
  EXPECT_EQ(v->id, "t-1");
  EXPECT_EQ(v->title, "Build");
  EXPECT_EQ(v->shell, "/bin/sh");
  ASSERT_EQ(spawner_->specs.size(), 1u);
  const ptyx::Spec& spec = spawner_->specs[0];
  EXPECT_EQ(spec.Dir, dir_.Join("data"));
  EXPECT_EQ(spec.Path, "/bin/sh");
  EXPECT_EQ(spec.Args, (std::vector<std::string>{"-c", "make"}));
  EXPECT_EQ(std::count_if(spec.Env.begin(), spec.Env.end(), [](const std::string& e) { return e.starts_with("PATH="); }),
            1);
  EXPECT_NE(std::find(spec.Env.begin(), spec.Env.end(), "PATH=/opt/bin"), spec.Env.end());
}

TEST_F(TilesTest, InputIsTypedOnceTheTerminalPrintsOrAfterTenSeconds) {
  Start();
  auto advanceUntilWritten = [&](ScriptedPty& p) {
    for (int i = 0; i < 2000 && p.Writes().empty(); ++i) {
      clock_->Advance(milliseconds(20));
      std::this_thread::sleep_for(milliseconds(1));
    }
    return p.Writes();
  };
  ASSERT_OK(core_->openTerminal("", "", 0, 0, {.input = "ls\n\n"}));
  ScriptedPty& first = pty();
  first.Print("$ ");
  EXPECT_EQ(advanceUntilWritten(first), (std::vector<std::string>{"ls\r"}));

  // A shell that prints nothing still gets its input, after ten seconds.
  const SteadyTime opened = clock_->Steady();
  ASSERT_OK(core_->openTerminal("", "", 0, 0, {.input = "a\r\nb"}));
  ScriptedPty& silent = pty();
  EXPECT_EQ(advanceUntilWritten(silent), (std::vector<std::string>{"a\rb\r"}));
  EXPECT_GE(clock_->Steady() - opened, std::chrono::seconds(10));
}

TEST_F(TilesTest, InputReachesARealShell) {
  Start(/*real_pty=*/true);
  Result<contract::TerminalView> v =
      core_->openTerminal("", "", 80, 24, {.input = "echo kp-$((6*7))\nexit 4\n"});
  ASSERT_OK(v);
  ASSERT_TRUE(ev_->WaitExit());
  EXPECT_EQ(ev_->exits()[0].exitCode, 4);
  EXPECT_NE(ev_->all(v->id).find("kp-42"), std::string::npos);
}

// A screen reader whose footer line "mode: X" names the permission mode.
class footerReader final : public agents::TUIReader, public agents::PlanModeReader {
 public:
  std::optional<agents::Dialog> ScreenDialog(const agents::ScreenRows&) const override { return std::nullopt; }
  std::string ScreenMode(const agents::ScreenRows& rows) const override {
    for (const std::string& r : rows) {
      if (size_t at = r.find("mode: "); at != std::string::npos) {
        std::string m = r.substr(at + 6);
        while (!m.empty() && m.back() == ' ') m.pop_back();
        return m;
      }
    }
    return "";
  }
  std::string PlanAnswerMode(std::string_view) const override { return ""; }
};

TEST_F(TilesTest, ATurnEndRecordsTheModeTheFooterShows) {
  std::mutex mu;
  std::vector<std::string> recorded;
  fakes_.sessions->onObserveTileMode = [&](const Context&, std::string_view id, std::string_view mode,
                                           Time) -> Result<bool> {
    std::lock_guard lock(mu);
    recorded.push_back(std::string(id) + " " + std::string(mode));
    return true;
  };
  Start();
  auto t = std::make_shared<tile>();
  t->id = "a1";
  t->kind = tile::kAgent;
  t->agent = "claude";
  t->tui = std::make_shared<footerReader>();
  ASSERT_OK(core_->startTile(t, "/bin/claude", {}, "", {}, 40, 4));
  pty().Print("done\r\nmode: acceptEdits");
  contract::SessionView v;
  v.id = "claude:one";
  v.tileId = "a1";
  v.status = "working";
  core_->bus().Emit("session:update", contract::Payload::Of(v));
  v.status = "complete";  // the turn ended
  core_->bus().Emit("session:update", contract::Payload::Of(v));
  // The follow-up reads the footer twice, 300 ms apart on the tiles' clock.
  for (int i = 0; i < 400; i++) {
    {
      std::lock_guard lock(mu);
      if (!recorded.empty()) break;
    }
    clock_->Advance(milliseconds(20));
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(recorded, (std::vector<std::string>{"claude:one acceptEdits"}));
  EXPECT_TRUE(Logged("controls: session=claude:one mode=acceptEdits from turn end footer"));
}

// Reads a first-run setup ("Welcome setup") and the ultracode word
// ("ultra: on"/"ultra: off") besides the footer's mode.
class setupReader final : public agents::TUIReader, public agents::FirstRunReader, public agents::UltracodeReader {
 public:
  std::optional<agents::Dialog> ScreenDialog(const agents::ScreenRows&) const override { return std::nullopt; }
  std::string ScreenMode(const agents::ScreenRows& rows) const override { return footerReader().ScreenMode(rows); }
  bool ScreenFirstRun(const agents::ScreenRows& rows) const override {
    return std::ranges::any_of(rows, [](const std::string& r) { return r.find("Welcome setup") != std::string::npos; });
  }
  std::optional<bool> ScreenUltracode(const agents::ScreenRows& rows) const override {
    for (const std::string& r : rows) {
      if (r.find("ultra: on") != std::string::npos) return true;
      if (r.find("ultra: off") != std::string::npos) return false;
    }
    return std::nullopt;
  }
};

TEST_F(TilesTest, FirstRunAndControlsOnTheScreenReachTheSessionServiceOnChange) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::string session;  // what TileOf answers
  fakes_.sessions->onTileOf = [&](std::string_view) {
    std::lock_guard lock(mu);
    return session;
  };
  fakes_.sessions->onSetTileFirstRun = [&](const Context&, std::string_view tile, bool on) {
    std::lock_guard lock(mu);
    seen.push_back(Sprintf("%s first-run=%t", tile, on));
  };
  fakes_.sessions->onObserveControls = [&](const Context&, std::string_view id, const store::Controls& c) {
    std::lock_guard lock(mu);
    seen.push_back(Sprintf("%s mode=%s ultra=%t remote=%t source=%s", id, c.PermissionMode, c.Ultracode,
                           c.RemoteControl.has_value(), c.Source));
    return Error();
  };
  Start();
  auto t = std::make_shared<tile>();
  t->id = "a1";
  t->kind = tile::kAgent;
  t->agent = "claude";
  t->tui = std::make_shared<setupReader>();
  ASSERT_OK(core_->startTile(t, "/bin/claude", {}, "", {}, 40, 4));
  // Prints one batch and waits until the pump handed its screen on.
  auto batch = [&](const std::string& out) {
    const int64_t before = t->outSeq.load();
    pty().Print(out);
    clock_->BlockUntilTimers(1);
    clock_->Advance(milliseconds(16));
    for (int i = 0; i < 10000 && !(t->outSeq.load() > before && core_->tileByID("a1")); i++) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    pty().WaitIdle();
  };
  auto got = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 10000 && got().size() < n; i++) std::this_thread::sleep_for(milliseconds(1));
    return got();
  };

  batch("Welcome setup\r\nmode: plan\r\nultra: on");
  EXPECT_EQ(waitFor(1), std::vector<std::string>{"a1 first-run=true"});  // no session yet: controls wait
  {
    std::lock_guard lock(mu);
    session = "claude:one";
  }
  batch(" ");
  EXPECT_EQ(waitFor(2).back(), "claude:one mode=plan ultra=true remote=false source=tui");
  batch(" ");  // the same controls again: not handed on twice
  batch("\x1b[2J\x1b[Hmode: plan\r\nultra: off");
  EXPECT_EQ(waitFor(4), (std::vector<std::string>{"a1 first-run=true",
                                                  "claude:one mode=plan ultra=true remote=false source=tui",
                                                  "a1 first-run=false",
                                                  "claude:one mode=plan ultra=false remote=false source=tui"}));
  EXPECT_TRUE(Logged("tile: a1 first-run=true"));
  pty().Exit(0);
  pty().Hangup();
  ASSERT_TRUE(ev_->WaitExit());
}

TEST_F(TilesTest, ListTerminalsShowsRunningThenClosedOnes) {
  Start();
  Result<contract::TerminalView> v = core_->OpenTerminal({});
  ASSERT_OK(v);
  Result<contract::TerminalViews> list = core_->ListTerminals();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, v->id);
  EXPECT_TRUE((*list)[0].alive);
  EXPECT_EQ((*list)[0].title, "sh");
  EXPECT_EQ((*list)[0].fenrowId, v->fenrowId);

  // A terminal closed in an earlier run: its stored row and its membership.
  const Context& ctx = core_->ctx();
  ASSERT_OK(core_->st().Terminals.Create(ctx, store::TerminalInput{.ID = "old", .ProjectID = v->projectId, .Shell = "/bin/zsh",
                                                                   .Title = ""}));
  ASSERT_OK(core_->st().Terminals.Exited(ctx, "old", Time::Date(2026, 1, 1), 0, false));
  ASSERT_OK(core_->st().Items.Assign(ctx, "terminal", "old", ""));
  // One still open in the store (a crash left it) is not listed.
  ASSERT_OK(core_->st().Terminals.Create(ctx, store::TerminalInput{.ID = "open", .ProjectID = v->projectId, .Shell = "/bin/sh",
                                                                   .Title = ""}));
  ASSERT_OK(core_->st().Items.Assign(ctx, "terminal", "open", ""));

  pty().Exit(3);
  pty().Hangup();
  ASSERT_TRUE(ev_->WaitExit());
  ASSERT_TRUE(core_->pumps().WaitFor(std::chrono::seconds(60)));
  list = core_->ListTerminals();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, v->id);  // the ended tile stays until the user closes it
  EXPECT_FALSE((*list)[0].alive);
  EXPECT_EQ((*list)[0].exitCode, 3);
  EXPECT_EQ((*list)[1].id, "old");
  EXPECT_EQ((*list)[1].title, "zsh");
  EXPECT_EQ((*list)[1].exitCode, 0);
  EXPECT_EQ((*list)[1].fenrowId, v->fenrowId);
}


TEST_F(TilesTest, RenameTerminal) {
  Start();
  Result<contract::TerminalView> v = core_->OpenTerminal({});
  ASSERT_OK(v);
  const Context& ctx = core_->ctx();
  struct Case {
    std::string title;
    std::string want;  // shown title, or the error
    bool named;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"  my \t\n term ", "my term", true, "my term"},
      {"", "sh", false, "sh"},  // cleared: the shell's name
      {std::string(121, 'x'), "invalid_argument: title longer than 120 characters", false, ""},
      {"a\u200db", "a b", true, "a b"},
  };
  for (const Case& c : cases) {
    const size_t before = ev_->updates().size();
    Result<void> got = core_->RenameTerminal(v->id, c.title);
    if (c.stored.empty()) {
      ASSERT_FALSE(got.has_value()) << c.title;
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(ev_->updates().size(), before);  // nothing emitted on failure
      continue;
    }
    ASSERT_OK(got);
    ASSERT_EQ(ev_->updates().size(), before + 1);
    contract::TerminalView u = ev_->updates().back();
    EXPECT_EQ(u.title, c.want);
    EXPECT_EQ(u.named, c.named);
    EXPECT_EQ(u.fenrowId, v->fenrowId);
    Result<store::Terminal> row = core_->st().Terminals.Get(ctx, v->id);
    ASSERT_OK(row);
    EXPECT_EQ(row->Title, c.stored);
  }

  // An agent's tile is not a terminal to rename; an unknown id is not found.
  Open("a1", tile::kAgent);
  EXPECT_EQ(core_->RenameTerminal("a1", "x").error().message(), "not_found: terminal \"a1\"");
  EXPECT_TRUE(core_->RenameTerminal("nope", "x").error().message().starts_with("not_found: ")) << core_->RenameTerminal("nope", "x").error().message();

  // A terminal closed in an earlier run: the row changes and its stored view goes out.
  ASSERT_OK(core_->st().Terminals.Create(
      ctx, store::TerminalInput{.ID = "old", .ProjectID = v->projectId, .Shell = "/bin/zsh", .Title = ""}));
  ASSERT_OK(core_->st().Terminals.Exited(ctx, "old", Time::Date(2026, 1, 1), 2, true));
  ASSERT_OK(core_->st().Items.Assign(ctx, "terminal", "old", ""));
  ASSERT_OK(core_->RenameTerminal("old", "logs"));
  contract::TerminalView u = ev_->updates().back();
  EXPECT_EQ(u.id, "old");
  EXPECT_EQ(u.title, "logs");
  EXPECT_TRUE(u.named);
  EXPECT_FALSE(u.alive);
  EXPECT_EQ(u.exitCode, 2);
  EXPECT_TRUE(u.closedByUser);
  EXPECT_EQ(u.fenrowId, v->fenrowId);
  ASSERT_OK(core_->RenameTerminal("old", ""));
  EXPECT_EQ(ev_->updates().back().title, "zsh");
  EXPECT_FALSE(ev_->updates().back().named);
  EXPECT_EQ(core_->st().Terminals.Get(ctx, "old")->Title, "zsh");
}

// Waits (at most a minute, as a guard against a hang) until test holds.
template <class Pred>
bool Eventually(Pred test) {
  for (int i = 0; i < 60000; ++i) {
    if (test()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return test();
}

// A terminal whose program does not read: the page's writes into it are
// taken (up to the bound) and handed on as the program reads, other
// terminals take their input meanwhile, and a write into the full terminal
// is refused after the bounded wait, then at once until the program reads.
// Nothing that was taken is lost.
TEST_F(TilesTest, ATerminalThatDoesNotReadHoldsUpNoOther) {
  Start(/*real_pty=*/true, /*fake_tile_clock=*/true);
  const std::string fifo = dir_.Join("go");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto startRaw = [&](std::string id, std::string then) {
    auto t = std::make_shared<tile>();
    t->id = id;
    const std::string script = "stty raw -echo; : > " + dir_.Join(id + ".ready") + "; " + then;
    EXPECT_OK(core_->startTile(t, "/bin/sh", {"-c", script}, dir_.path(), {"PATH=/usr/bin:/bin"}, 80, 24));
    EXPECT_TRUE(Eventually([&] { return Stat(dir_.Join(id + ".ready")).has_value(); })) << id;
    return t;
  };
  // a reads nothing until the test opens the fifo; then everything, into a file.
  std::shared_ptr<tile> a = startRaw("a", "read -r _ < " + fifo + "; exec cat > " + dir_.Join("a.out"));
  startRaw("b", "exec cat > " + dir_.Join("b.out"));
  auto b64 = [](std::string_view s) { return Base64Encode(s, Base64::kStd); };
  auto contents = [&](const std::string& name) { return ReadFile(dir_.Join(name)).value_or(""); };

  const std::string paste(2 << 20, 'x');
  ASSERT_OK(core_->WriteTerminal("a", b64(paste)));  // taken: the queue was empty
  ASSERT_OK(core_->WriteTerminal("b", b64("typed in b")));
  EXPECT_TRUE(Eventually([&] { return contents("b.out") == "typed in b"; })) << contents("b.out");

  // The pseudo-terminal takes what fits in its buffer; once it is full the
  // writer is stuck and the queued count stays put.
  auto queued = [&] {
    std::lock_guard l(a->input.mu);
    return a->input.bytes;
  };
  EXPECT_TRUE(Eventually([&] {
    size_t before = queued();
    std::this_thread::sleep_for(milliseconds(300));
    return queued() == before;
  }));

  // The queue of a is past its bound: the next write waits for the program,
  // at most the bounded wait, and is refused whole.
  const int timers = clock_->PendingTimers();
  auto late = std::async(std::launch::async, [&] { return core_->WriteTerminal("a", b64("refused")); });
  clock_->BlockUntilTimers(timers + 1);
  EXPECT_EQ(late.wait_for(milliseconds(0)), std::future_status::timeout);
  clock_->Advance(Core::kInputWait);
  ASSERT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Result<void> got = late.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unavailable: tile \"a\" is not reading its input");
  // Refused again at once while the program still reads nothing; its size
  // still changes, and b still takes input.
  auto again = std::async(std::launch::async, [&] { return core_->WriteTerminal("a", b64("refused too")); });
  ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(again.get().error().message(), "unavailable: tile \"a\" is not reading its input");
  ASSERT_OK(core_->ResizeTerminal("a", 100, 30));
  ASSERT_OK(core_->WriteTerminal("b", b64(" and more")));
  EXPECT_TRUE(Eventually([&] { return contents("b.out") == "typed in b and more"; }));

  // The program reads: every byte that was taken arrives, in order, and a
  // new write is taken again.
  {
    std::ofstream go(fifo);
    go << "\n";
  }
  EXPECT_TRUE(Eventually([&] { return contents("a.out").size() == paste.size(); })) << contents("a.out").size();
  ASSERT_OK(core_->WriteTerminal("a", b64("tail")));
  EXPECT_TRUE(Eventually([&] { return contents("a.out").size() == paste.size() + 4; }));
  EXPECT_EQ(contents("a.out"), paste + "tail");
}

// Closing terminals whose programs ignore the hang-up: each close runs on a
// task of its own, so all of them end within one grace period.
TEST_F(TilesTest, ClosingSeveralTerminalsEndsThemSideBySide) {
  auto sessionClock = std::make_shared<FakeClock>();
  Start(/*real_pty=*/true, /*fake_tile_clock=*/false, std::make_shared<ptyx::spawner>(sessionClock));
  constexpr int kTiles = 10;
  for (int i = 0; i < kTiles; ++i) {
    auto t = std::make_shared<tile>();
    t->id = "t" + std::to_string(i);
    const std::string ready = dir_.Join(t->id + ".ready");
    ASSERT_OK(core_->startTile(t, "/bin/sh", {"-c", "trap '' HUP; : > " + ready + "; exec sleep 1000"}, dir_.path(),
                               {"PATH=/usr/bin:/bin"}, 80, 24));
    ASSERT_TRUE(Eventually([&] { return Stat(ready).has_value(); }));
  }
  for (int i = 0; i < kTiles; ++i) ASSERT_OK(core_->CloseTile("t" + std::to_string(i)));
  // Every close waits out the grace period at the same time.
  ASSERT_TRUE(Eventually([&] { return sessionClock->PendingTimers() >= kTiles; })) << sessionClock->PendingTimers();
  // The session clock goes on in steps of 20 ms until every terminal has
  // ended. A step waits (briefly) for each close still under way to wait on
  // the clock again, so that the clock does not run ahead of busy threads.
  const SteadyTime start = sessionClock->Steady();
  auto ended = [&] { return static_cast<int>(ev_->exits().size()); };
  for (int step = 0; step < 3000 && ended() < kTiles; ++step) {
    for (int i = 0; i < 200 && sessionClock->PendingTimers() + sessionClock->Sleepers() < kTiles - ended(); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    sessionClock->Advance(milliseconds(20));
  }
  ASSERT_TRUE(Eventually([&] { return ended() == kTiles; }));
  // Side by side: one grace period (2 s), the scans and the exit after the
  // kill; two at a time would take five grace periods (10 s).
  EXPECT_LT(sessionClock->Steady() - start, std::chrono::seconds(5));
  for (const contract::TerminalExit& e : ev_->exits()) EXPECT_TRUE(e.closedByUser) << e.id;
}

TEST_F(TilesTest, AnEndedTerminalIsRenamedInTheList) {
  Start();
  Result<contract::TerminalView> v = core_->OpenTerminal({});
  ASSERT_OK(v);
  pty().Exit(2);
  pty().Hangup();
  ASSERT_TRUE(ev_->WaitExit());
  ASSERT_TRUE(core_->pumps().WaitFor(std::chrono::seconds(60)));
  ASSERT_OK(core_->RenameTerminal(v->id, "build log"));
  EXPECT_EQ(ev_->updates().back().title, "build log");
  EXPECT_FALSE(ev_->updates().back().alive);
  Result<contract::TerminalViews> list = core_->ListTerminals();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "build log");
  EXPECT_TRUE((*list)[0].named);
  EXPECT_EQ((*list)[0].exitCode, 2);
  EXPECT_EQ(core_->st().Terminals.Get(core_->ctx(), v->id)->Title, "build log");
}

// A terminal open at quit is saved, and the next start brings it back in a
// new shell showing its earlier output and the restore's banner.
TEST_F(TilesTest, ATerminalOpenAtQuitComesBackRestored) {
  Start();
  Result<contract::TerminalView> v = core_->OpenTerminal({});
  ASSERT_OK(v);
  pty().Print("before quit\r\n");
  clock_->BlockUntilTimers(1);
  clock_->Advance(milliseconds(16));
  ASSERT_TRUE(ev_->WaitData(1));
  stop_();  // saved and kept open for the restore
  stop_ = nullptr;

  core_.reset();
  Start();
  Result<contract::TerminalViews> list = core_->ListTerminals();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, v->id);
  EXPECT_TRUE((*list)[0].alive);
  EXPECT_EQ((*list)[0].fenrowId, v->fenrowId);
  Result<std::shared_ptr<tile>> t = core_->tileByID(v->id);
  ASSERT_OK(t);
  const std::string shown = (*t)->scrollbackAt().first;
  EXPECT_TRUE(shown.starts_with("before quit\r\n")) << shown;
  EXPECT_NE(shown.find(" restored after restart \xc2\xb7 "), std::string::npos);
  EXPECT_TRUE(Logged("restore: 1 terminals, 0 sessions"));
}

}  // namespace
}  // namespace keplo::core
