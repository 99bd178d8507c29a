// Terminal identity from the shell's reports, the integration of plain
// terminals (a real bash in a real pty), and a terminal's saved files.
#include "core/termident.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/terminals.h"
#include "core/core.h"
#include "core/helpers.h"
#include "core/scriptedpty_testing.h"
#include "core/hubtest.h"
#include "json/codec.h"
#include "store/store.h"

namespace keplo::core {
namespace {

using shellint::Event;
using std::chrono::milliseconds;

const std::string kESC = "\x1b";

std::string osc(std::string_view payload) { return kESC + "]" + std::string(payload) + "\a"; }

Event ev(shellint::Kind k, std::string text = {}, std::optional<int> exit = std::nullopt) {
  return Event{.Kind = k, .Text = std::move(text), .Exit = exit};
}

TEST(TermIdent, CommandCycles) {
  const Time t0 = Time::Date(2026, 3, 1, 10, 0, 0, 250'000'000);
  const Time t1 = t0.Add(milliseconds(1500) + std::chrono::microseconds(999));
  termIdent id;
  id.cwd = "/start";

  // A prompt end alone is a report: integration is on, and that is a change.
  EXPECT_TRUE(id.apply({ev(shellint::KindPromptEnd)}, t0));
  EXPECT_TRUE(id.integration);
  EXPECT_FALSE(id.apply({ev(shellint::KindPromptEnd)}, t0));
  EXPECT_FALSE(id.apply({ev(shellint::KindCwd, "/start")}, t0));
  EXPECT_TRUE(id.apply({ev(shellint::KindCwd, "/w")}, t0));

  // ls runs and ends with 0.
  EXPECT_FALSE(id.apply({ev(shellint::KindCommandLine, "ls")}, t0));
  EXPECT_TRUE(id.apply({ev(shellint::KindCommandStart)}, t0));
  contract::TerminalView running;
  id.fill(running);
  EXPECT_EQ(running.command, "ls");
  EXPECT_EQ(running.commandStartedAt, "2026-03-01T10:00:00Z");
  EXPECT_FALSE(running.lastCommand);
  EXPECT_TRUE(id.apply({ev(shellint::KindCommandEnd, "", 0)}, t1));
  // The next prompt finds nothing to finish.
  EXPECT_FALSE(id.apply({ev(shellint::KindPromptStart)}, t1.Add(milliseconds(5))));
  contract::TerminalView v;
  id.fill(v);
  EXPECT_TRUE(v.integration);
  EXPECT_EQ(v.cwd, "/w");
  EXPECT_EQ(v.command, "");
  EXPECT_FALSE(v.commandStartedAt);
  ASSERT_TRUE(v.lastCommand);
  EXPECT_EQ(v.lastCommand->command, "ls");
  EXPECT_EQ(v.lastCommand->exitCode, 0);
  EXPECT_EQ(v.lastCommand->durationMs, 1500);  // whole milliseconds, cut
  EXPECT_EQ(v.lastCommand->endedAt, "2026-03-01T10:00:01Z");

  // A command without an end report is closed by the next prompt, without a
  // code; one batch may hold the whole cycle.
  EXPECT_TRUE(id.apply({ev(shellint::KindCommandLine, "vim"), ev(shellint::KindCommandStart)}, t0));
  EXPECT_TRUE(id.apply({ev(shellint::KindPromptStart), ev(shellint::KindCwd, "/w")}, t1));
  id.fill(v);
  ASSERT_TRUE(v.lastCommand);
  EXPECT_EQ(v.lastCommand->command, "vim");
  EXPECT_FALSE(v.lastCommand->exitCode);

  // An end with no code readable.
  EXPECT_TRUE(id.apply(
      {ev(shellint::KindCommandLine, "make"), ev(shellint::KindCommandStart), ev(shellint::KindCommandEnd)}, t0));
  id.fill(v);
  EXPECT_EQ(v.lastCommand->command, "make");
  EXPECT_FALSE(v.lastCommand->exitCode);
  EXPECT_EQ(v.lastCommand->durationMs, 0);
}

TEST(TermIdent, MaskCommand) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  ls -la  ", "ls -la"},
      {"git push\r\nrm -rf /", "git push"},
      {"echo a\nb", "echo a"},
      {std::string(300, 'x'), std::string(199, 'x') + "…"},
      {std::string(200, 'y'), std::string(200, 'y')},
      {std::string(201, 'y'), std::string(199, 'y') + "…"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(maskCommand(c.in), c.want) << c.in;
  // A password in a URL never shows.
  std::string url = maskCommand("psql postgres://admin:s3cretPass@db.example.com/app");
  EXPECT_EQ(url.find("s3cretPass"), std::string::npos) << url;
  EXPECT_NE(url.find("psql postgres://admin:"), std::string::npos) << url;
}

TEST(TermFiles, SafeIDAndTail) {
  for (const char *bad : {"", ".", "..", "a/b", "a\\b", "c:d", "../x"}) EXPECT_FALSE(safeFileID(bad)) << bad;
  for (const char *ok : {"abc", "0f8e-11", "a.b", "..."}) EXPECT_TRUE(safeFileID(ok)) << ok;

  const size_t keep = 524288;
  EXPECT_EQ(restoreTail("short"), "short");
  std::string exact(keep, 'a');
  EXPECT_EQ(restoreTail(exact), exact);
  // 600 KiB: the last 512 KiB from after the first line feed in their first 4
  // KiB.
  std::string out(600 * 1024, 'x');
  const size_t start = out.size() - keep;
  out[start + 100] = '\n';
  out[start + 200] = '\n';
  std::string tail = restoreTail(out);
  EXPECT_EQ(tail.size(), keep - 101);
  EXPECT_EQ(tail, out.substr(start + 101));
  // No line feed within those 4 KiB: exactly 512 KiB.
  std::string far(600 * 1024, 'x');
  far[far.size() - keep + 4096] = '\n';
  EXPECT_EQ(restoreTail(far).size(), keep);
}

// ---- The hub's side, on a scripted pty (exact times on a fake clock) and
// on a real bash.

class TerminalIdentity : public testing::HubFixture {
 protected:
  // The "terminal:update" views emitted so far.
  std::vector<contract::TerminalView> Updates() {
    std::vector<contract::TerminalView> out;
    for (const auto &[name, json] : em_->Events()) {
      if (name != "terminal:update") continue;
      auto v = json::FromJson<contract::TerminalView>(json);
      EXPECT_TRUE(v.has_value());
      if (v) out.push_back(*v);
    }
    return out;
  }
  // Waits (the limit only guards a hang) until the updates satisfy pred.
  template <class Pred>
  bool WaitUpdates(Pred pred) {
    for (int i = 0; i < 6000; ++i) {
      if (pred(Updates())) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  // Waits until the tile's pump handed on every byte printed so far.
  void WaitOutput(const std::shared_ptr<tile> &t, int64_t n) {
    for (int i = 0; i < 6000 && t->outSeq.load() < n; ++i) {
      clock_->Advance(milliseconds(20));  // the batch timer
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_GE(t->outSeq.load(), n);
  }
  Options Scripted() {
    Options o = Base();
    o.Spawner = spawner_;
    o.tileClock = clock_;
    return o;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2026, 5, 4, 12, 0, 0));
  std::shared_ptr<testing::ScriptedSpawner> spawner_ = std::make_shared<testing::ScriptedSpawner>();
};

TEST_F(TerminalIdentity, ReportsChangeTheViewAndEmitOncePerChange) {
  Options o = Scripted();
  o.Env.push_back("SHELL=/bin/bash");
  Start(std::move(o));
  Result<contract::TerminalView> v = core_->OpenTerminal({});
  ASSERT_OK(v);
  EXPECT_FALSE(v->integration);
  EXPECT_EQ(v->cwd, dir_.path());  // the opening folder (home)

  // The shell was started with its integration.
  ASSERT_EQ(spawner_->specs.size(), 1u);
  const ptyx::Spec &spec = spawner_->specs[0];
  const std::string folder = path::Join(core_->root(), "shell-integration");
  EXPECT_EQ(spec.Args, (std::vector<std::string>{"--rcfile", folder + "/bash/keplo.bash", "-i"}));
  EXPECT_EQ(spec.Env.back(), "KEPLO_SHELL_INTEGRATION=1");
  EXPECT_TRUE(Stat(folder + "/zsh/.zshrc"));

  Result<std::shared_ptr<tile>> t = core_->tileByID(v->id);
  ASSERT_OK(t);
  testing::ScriptedPty &pty = *spawner_->last;
  int64_t printed = 0;
  auto print = [&](std::string s) {
    printed += static_cast<int64_t>(s.size());
    pty.Print(std::move(s));
    WaitOutput(*t, printed);
  };

  em_->Clear();
  print("plain output, no report\r\n");
  print(osc("133;B"));  // the first report, of any kind
  ASSERT_TRUE(WaitUpdates([](const auto &got) { return got.size() == 1; }));
  EXPECT_TRUE(Updates()[0].integration);
  print(osc("133;B"));  // nothing new
  print(osc("7;file://host/srv/a%20b") + osc("633;E;ls -l") + osc("133;C"));
  ASSERT_TRUE(WaitUpdates([](const auto &got) { return got.size() == 2; }));
  contract::TerminalView u = Updates()[1];
  EXPECT_EQ(u.cwd, "/srv/a b");
  EXPECT_EQ(u.command, "ls -l");
  Time started;
  {
    std::lock_guard lock((*t)->mu);
    started = (*t)->ident->started;
  }
  EXPECT_EQ(u.commandStartedAt, started.UTC().FormatRFC3339());
  clock_->Advance(milliseconds(2345));
  const Time before = clock_->Now();
  print(osc("133;D;0"));
  const Time after = clock_->Now();  // the batch was handed on in between
  ASSERT_TRUE(WaitUpdates([](const auto &got) { return got.size() == 3; }));
  u = Updates()[2];
  EXPECT_EQ(u.command, "");
  EXPECT_FALSE(u.commandStartedAt);
  ASSERT_TRUE(u.lastCommand);
  EXPECT_EQ(u.lastCommand->command, "ls -l");
  EXPECT_EQ(u.lastCommand->exitCode, 0);
  EXPECT_GE(u.lastCommand->durationMs, before.Sub(started).count() / 1'000'000);
  EXPECT_LE(u.lastCommand->durationMs, after.Sub(started).count() / 1'000'000);
  EXPECT_GE(u.lastCommand->endedAt, before.UTC().FormatRFC3339());
  EXPECT_LE(u.lastCommand->endedAt, after.UTC().FormatRFC3339());
  // The following prompt changes nothing more; the page's list agrees.
  print(osc("133;A") + "$ ");
  Result<contract::TerminalViews> list = core_->ListTerminals();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].lastCommand->command, "ls -l");
  EXPECT_EQ((*list)[0].cwd, "/srv/a b");
  EXPECT_EQ(Updates().size(), 3u);
}

TEST_F(TerminalIdentity, FirstCallersShareOnePrepare) {
  Start(Scripted());
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = core_->shellIntegration(); });
  for (std::thread &th : threads) th.join();
  for (const std::string &g : got) EXPECT_EQ(g, path::Join(core_->root(), "shell-integration"));
}

TEST_F(TerminalIdentity, WithoutScriptsTerminalsOpenPlain) {
  Options o = Scripted();
  o.Env.push_back("SHELL=/bin/bash");
  // Something in the scripts' place: they cannot be written.
  ASSERT_OK(MkdirAll(path::Join(o.Home, ""), 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(o.Home, "shell-integration"), "not a folder", 0600));
  Start(std::move(o));
  Result<contract::TerminalView> v = core_->OpenTerminal({});
  ASSERT_OK(v);
  EXPECT_EQ(core_->shellIntegration(), "");
  EXPECT_TRUE(Logged("core: shell integration: shellint: "));
  ASSERT_EQ(spawner_->specs.size(), 1u);
  EXPECT_TRUE(spawner_->specs[0].Args.empty());
  for (const std::string &e : spawner_->specs[0].Env) EXPECT_FALSE(e.starts_with("KEPLO_SHELL_INTEGRATION=")) << e;
}

TEST_F(TerminalIdentity, RealBashReportsThroughTheHub) {
  Options o = Base();
  o.Env.push_back("SHELL=/bin/bash");
  Start(std::move(o));
  Result<contract::TerminalView> v = core_->OpenTerminal({.cols = 100, .rows = 30});
  ASSERT_OK(v);
  ASSERT_TRUE(WaitUpdates([](const auto &got) { return !got.empty() && got.back().integration; }));
  ASSERT_OK(core_->WriteTerminal(v->id, Base64Encode("cd / && sh -c 'exit 4'\r", Base64::kStd)));
  ASSERT_TRUE(WaitUpdates([](const auto &got) {
    return !got.empty() && got.back().lastCommand && got.back().lastCommand->exitCode == 4;
  })) << ::testing::PrintToString(em_->Events());
  contract::TerminalView u = Updates().back();
  EXPECT_EQ(u.lastCommand->command, "cd / && sh -c 'exit 4'");
  EXPECT_GE(u.lastCommand->durationMs, 0);
  EXPECT_TRUE(u.lastCommand->endedAt.ends_with("Z"));
  ASSERT_TRUE(WaitUpdates([](const auto &got) { return !got.empty() && got.back().cwd == "/"; }));
  ASSERT_OK(core_->CloseTile(v->id));
}

TEST_F(TerminalIdentity, SavedFilesRoundTripAndScrollbackFallback) {
  Options o = Scripted();
  o.Env.push_back("SHELL=/bin/bash");
  Start(std::move(o));
  // restoreAfterRestart is on by default: the opened terminal is saved at
  // once (no output yet: only its folder).
  Result<contract::TerminalView> v = core_->OpenTerminal({});
  ASSERT_OK(v);
  Result<std::shared_ptr<tile>> t = core_->tileByID(v->id);
  ASSERT_OK(t);
  const std::string files = path::Join(core_->root(), "terminals");
  EXPECT_EQ(ReadFile(path::Join(files, v->id + ".cwd")).value_or(""), dir_.path());
  EXPECT_FALSE(Stat(path::Join(files, v->id + ".scrollback")));

  std::string out = "hello\r\n" + osc("7;file:///srv") + "$ ";
  spawner_->last->Print(out);
  WaitOutput(*t, static_cast<int64_t>(out.size()));
  core_->saveTerminal(**t);
  Result<Core::savedFiles> saved = core_->savedTerminal(v->id);
  ASSERT_OK(saved);
  EXPECT_EQ(saved->scrollback, out);
  EXPECT_EQ(saved->cwd, "/srv");

  // Nothing new: nothing is written again.
  Result<FileInfo> before = Stat(path::Join(files, v->id + ".scrollback"));
  ASSERT_OK(before);
  core_->saveTerminal(**t);
  EXPECT_EQ(Stat(path::Join(files, v->id + ".scrollback"))->id, before->id);

  // Reading: unfit ids, a missing file, an unreadable one.
  for (const char *bad : {"../x", "a/b", "c:d", ".."}) {
    Result<Core::savedFiles> r = core_->savedTerminal(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "not a terminal id");
  }
  Result<Core::savedFiles> none = core_->savedTerminal("never-saved");
  ASSERT_OK(none);
  EXPECT_EQ(none->scrollback, "");
  EXPECT_EQ(none->cwd, "");
  ASSERT_OK(MkdirAll(path::Join(files, "broken.scrollback"), 0700));
  Result<Core::savedFiles> broken = core_->savedTerminal("broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "scrollback unreadable");

  // A stored terminal without a tile reads its saved output, at end 0.
  const Context &c = core_->ctx();
  ASSERT_OK(core_->st().Terminals.Create(
      c, store::TerminalInput{.ID = "restored", .ProjectID = v->projectId, .Shell = "/bin/bash", .Title = ""}));
  ASSERT_OK(WriteFileAtomic(path::Join(files, "restored.scrollback"), "old output\r\n", 0600));
  EXPECT_EQ(Call("GetScrollbackAt", R"(["restored"])"),
            R"({"dataB64":")" + Base64Encode("old output\r\n", Base64::kStd) + R"(","end":0})");
  EXPECT_EQ(Call("GetScrollback", R"(["restored"])"), "\"" + Base64Encode("old output\r\n", Base64::kStd) + "\"");
  // A stored terminal without saved output, an unknown id, an unfit one.
  ASSERT_OK(core_->st().Terminals.Create(
      c, store::TerminalInput{.ID = "empty", .ProjectID = v->projectId, .Shell = "/bin/bash", .Title = ""}));
  EXPECT_EQ(Call("GetScrollbackAt", R"(["empty"])"), "error: not_found: tile \"empty\"");
  EXPECT_EQ(Call("GetScrollbackAt", R"(["nope"])"), "error: not_found: tile \"nope\"");
  EXPECT_EQ(Call("GetScrollback", R"(["../x"])"), "error: not_found: tile \"../x\"");
}


TEST(TermFiles, BannerBytes) {
  const Time at = Time::Date(2026, 3, 1, 9, 5, 0);
  const CivilTime c = at.Local().Civil();
  char hm[6];
  std::snprintf(hm, sizeof hm, "%02d:%02d", c.hour, c.minute);
  const std::string want =
      "\x1b[0m\x1b[?1047l\x1b[?25h\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
      "\x1b[?1016l\x1b[?1004l\x1b[?2004l\x1b[?2026l\x1b[?1l\x1b>\r\n\x1b[2m\xe2\x94\x80\xe2\x94\x80 reopened \xc2\xb7 " +
      std::string(hm) + " \xe2\x94\x80\xe2\x94\x80\x1b[0m\r\n";
  EXPECT_EQ(restoreBanner("reopened", at), want);
}

// Reopening: a live terminal gives its view; an ended one starts again in
// its last folder with its output and the banner; an agent's tile is no
// terminal; a shell that cannot start leaves the row closed as it was.
TEST_F(TerminalIdentity, ReopenTerminal) {
  Options o = Scripted();
  o.Env.push_back("SHELL=/bin/bash");
  Start(std::move(o));
  Result<contract::TerminalView> v = core_->OpenTerminal({});
  ASSERT_OK(v);
  Result<std::shared_ptr<tile>> t = core_->tileByID(v->id);
  ASSERT_OK(t);
  const std::string sub = dir_.Join("sub");
  ASSERT_OK(MkdirAll(sub, 0700));
  std::string out = "hello\r\n" + osc("7;file://" + sub) + "$ ";
  spawner_->last->Print(out);
  WaitOutput(*t, static_cast<int64_t>(out.size()));

  const std::string live = Call("ReopenTerminal", "[\"" + v->id + "\"]");
  EXPECT_NE(live.find("\"alive\":true"), std::string::npos) << live;
  EXPECT_EQ(spawner_->specs.size(), 1u);

  spawner_->last->Exit(3);
  for (int i = 0; i < 6000 && core_->tileLive(v->id); ++i) {
    clock_->Advance(milliseconds(20));
    std::this_thread::sleep_for(milliseconds(5));
  }
  Result<store::Terminal> ended;
  for (int i = 0; i < 6000; ++i) {
    ended = core_->st().Terminals.Get(core_->ctx(), v->id);
    if (ended && !ended->ClosedAt.IsZero()) break;
    clock_->Advance(milliseconds(20));
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(ended && !ended->ClosedAt.IsZero());

  const std::string again = Call("ReopenTerminal", "[\"" + v->id + "\"]");
  EXPECT_NE(again.find("\"alive\":true"), std::string::npos) << again;
  ASSERT_EQ(spawner_->specs.size(), 2u);
  EXPECT_EQ(spawner_->specs[1].Dir, sub);
  Result<std::shared_ptr<tile>> back = core_->tileByID(v->id);
  ASSERT_OK(back);
  EXPECT_NE(*back, *t);
  const std::string shown = (*back)->scrollbackAt().first;
  EXPECT_TRUE(shown.starts_with(out)) << shown;
  EXPECT_NE(shown.find(" reopened \xc2\xb7 "), std::string::npos);
  EXPECT_TRUE(core_->st().Terminals.Get(core_->ctx(), v->id)->ClosedAt.IsZero());
  EXPECT_TRUE(Logged("terminal: " + v->id + " reopened"));

  auto agent = std::make_shared<tile>();
  agent->id = "agent1";
  agent->kind = tile::kAgent;
  ASSERT_OK(core_->addTile(agent));
  EXPECT_EQ(Call("ReopenTerminal", R"(["agent1"])"), "error: not_found: terminal \"agent1\"");

  const Context& c = core_->ctx();
  ASSERT_OK(core_->st().Terminals.Create(
      c, store::TerminalInput{.ID = "gone-shell", .ProjectID = v->projectId, .Shell = "/no/such/shell"}));
  const Time when = Time::Date(2026, 1, 2, 3, 4, 5);
  ASSERT_OK(core_->st().Terminals.Exited(c, "gone-shell", when, 7, false));
  EXPECT_TRUE(Call("ReopenTerminal", R"(["gone-shell"])").starts_with("error: invalid_argument: shell "));
  Result<store::Terminal> kept = core_->st().Terminals.Get(c, "gone-shell");
  ASSERT_OK(kept);
  EXPECT_EQ(kept->ClosedAt, when);
  EXPECT_EQ(kept->ExitCode, std::optional<int64_t>(7));
  EXPECT_TRUE(Logged("terminal: gone-shell not reopened: invalid_argument"));
}

// A terminal open at quit comes back at start with its saved output, the
// banner and its saved folder; a big saved file gives only its tail.
TEST_F(TerminalIdentity, RestoredAtStart) {
  const std::string data = dir_.Join("data");
  ASSERT_OK(MkdirAll(path::Join(data, "terminals"), 0700));
  {
    Result<std::unique_ptr<store::Store>> st = store::Open(Background(), path::Join(data, "keplo.db"));
    ASSERT_OK(st);
    Result<store::Project> p = (*st)->Projects.Upsert(Background(), {.Path = dir_.path(), .Source = "manual"});
    ASSERT_OK(p);
    ASSERT_OK((*st)->Terminals.Create(Background(),
                                      store::TerminalInput{.ID = "t-old", .ProjectID = p->ID, .Shell = "/bin/bash"}));
    ASSERT_OK((*st)->Close());
  }
  std::string big(600 * 1024, 'x');
  big[big.size() - 524288 + 10] = '\n';
  ASSERT_OK(WriteFileAtomic(path::Join(data, "terminals", "t-old.scrollback"), big, 0600));
  ASSERT_OK(WriteFileAtomic(path::Join(data, "terminals", "t-old.cwd"), "/tmp\n", 0600));
  Start(Scripted());
  Result<std::shared_ptr<tile>> t = core_->tileByID("t-old");
  ASSERT_OK(t);
  EXPECT_EQ(spawner_->specs.back().Dir, "/tmp");
  const std::string shown = (*t)->scrollbackAt().first;
  EXPECT_TRUE(shown.starts_with(big.substr(big.size() - 524288 + 11))) << shown.size();
  EXPECT_NE(shown.find(" restored after restart \xc2\xb7 "), std::string::npos);
  EXPECT_TRUE(Logged("restore: 1 terminals, 0 sessions"));
}

}  // namespace
}  // namespace keplo::core
