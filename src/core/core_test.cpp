#include "core/core.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/dispatch.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "core/ports/fakes.h"
#include "agents/fake_adapter.h"
#include "ipc/socket.h"
#include "store/store.h"

namespace keplo::core {
namespace {

using fakes::CallLog;
using fakes::FakeServices;
using ::testing::ElementsAre;

// Collects the events that leave the hub.
class RecordingEmitter final : public Emitter {
 public:
  void Emit(std::string_view name, const contract::Payload& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload.Json());
  }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Stores the settings record's restoreAfterRestart in the data folder's
// database before a hub opens it.
void StoreSetting(const std::string& home, bool restore) {
  ASSERT_OK(MkdirAll(home, 0700));
  Result<std::unique_ptr<store::Store>> st = store::Open(Background(), path::Join(home, "keplo.db"));
  ASSERT_OK(st);
  ASSERT_OK((*st)->Settings.PutRaw(Background(), "app.settings",
                                   Sprintf(R"({"restoreAfterRestart":%t})", restore)));
  ASSERT_OK((*st)->Close());
}

// A hub over a data folder in a temporary folder, with every port faked.
class HubTest : public ::testing::Test {
 protected:
  Options Base() {
    Options o;
    o.Home = dir_.Join("data");
    o.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "KEPLO_TILE_ID=t9"};
    o.NoIPC = true;
    o.services = fakes_.Make();
    o.services.autoProject = [](const std::string&) {
      return ports::ProjectRule([](std::string_view cwd) { return std::string(cwd); });
    };
    o.Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    o.Getenv = [](std::string_view) { return std::string(); };
    return o;
  }
  void Start(Options o, std::shared_ptr<Emitter> em = nullptr) {
    Result<Started> s = Core::New(std::move(em), std::move(o));
    ASSERT_OK(s);
    core_ = s->core;
    stop_ = s->stop;
  }
  void TearDown() override {
    if (stop_) stop_();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Logged(std::string_view prefix) {
    for (const std::string& l : Lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  std::shared_ptr<CallLog> log() { return fakes_.log; }

  ScopedTempDir dir_{"keplo-core-"};
  FakeServices fakes_;
  std::shared_ptr<Core> core_;
  std::function<void()> stop_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(HubTest, NewFailures) {
  ASSERT_OK(WriteFileAtomic(dir_.Join("file"), "x", 0600));
  ASSERT_OK(MkdirAll(dir_.Join("notmp"), 0700));
  ASSERT_OK(WriteFileAtomic(dir_.Join("notmp/tmp"), "x", 0600));
  ASSERT_OK(MkdirAll(dir_.Join("nodb/keplo.db"), 0700));
  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    std::string prefix;
  } cases[] = {
      {"data folder under a file", [&](Options& o) { o.Home = dir_.Join("file/data"); }, "core: data directory: "},
      {"data folder cannot be made",
       [&](Options& o) {
         o.Home.clear();
         o.Getenv = [](std::string_view name) { return name == "KEPLO_HOME" ? std::string("/proc/1/nope") : ""; };
       },
       "core: data directory: appdirs: create /proc/1/nope: "},
      {"tmp is a file", [&](Options& o) { o.Home = dir_.Join("notmp"); }, "core: tmp directory: appdirs: create "},
      {"store does not open", [&](Options& o) { o.Home = dir_.Join("nodb"); }, "core: store: "},
  };
  for (const Case& c : cases) {
    FakeServices fresh;
    Options o = Base();
    o.services = fresh.Make();
    c.set(o);
    Result<Started> s = Core::New(nullptr, std::move(o));
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << c.name << ": " << s.error().message();
    // Nothing was built, so nothing runs.
    EXPECT_TRUE(fresh.log->Calls().empty()) << c.name;
  }
}

TEST_F(HubTest, HomeOptionAndEnvironment) {
  Options o = Base();
  o.Getenv = [&](std::string_view name) { return name == "KEPLO_HOME" ? dir_.Join("elsewhere") : std::string(); };
  o.PathOnlyAgents = true;
  Start(std::move(o));
  EXPECT_EQ(core_->root(), dir_.Join("data"));
  EXPECT_EQ(core_->homeEnv(), "KEPLO_HOME=" + dir_.Join("data"));
  EXPECT_FALSE(Stat(dir_.Join("elsewhere")));
  // The folders of the data folder exist.
  for (const char* sub : {"tmp", "mcp", "cache", "keplo.db"}) EXPECT_TRUE(Stat(dir_.Join(std::string("data/") + sub)));
  // The agents' environment: scrubbed, PATH-only marker last.
  std::vector<std::string> env = core_->env();
  EXPECT_EQ(env.back(), "KEPLO_AGENTS_PATH_ONLY=1");
  EXPECT_EQ(std::count(env.begin(), env.end(), "KEPLO_TILE_ID=t9"), 0);
  EXPECT_EQ(core_->hookOpts().Getenv("HOME"), dir_.path());
  // PathOnlyAgents: only this process's descendants are scanned, and no
  // project rule or project clean-up.
  EXPECT_EQ(fakes_.scannerDeps.below, static_cast<int64_t>(::getpid()));
  EXPECT_EQ(log()->Count("launch.ownWorktreeRule"), 0);
  EXPECT_FALSE(fakes_.sessionDeps.AutoProject);
  // The default registry holds the adapters this build has.
  EXPECT_TRUE(core_->reg().contains("claude"));
}

TEST_F(HubTest, LoginEnvReaderFailureIsLoggedAndFallsBack) {
  Options o = Base();
  o.LoginEnv = [](const Context&) -> Result<std::vector<std::string>> { return Fail(Error::New("no shell")); };
  Start(std::move(o));
  EXPECT_TRUE(Logged("core: login env: no shell"));
  std::vector<std::string> env = core_->env();
  EXPECT_TRUE(LookupEnv(env, "PATH"));
  // The fallback hook starts one background re-read, which fails as well.
  while (!Logged("core: login env: read again failed after ")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(HubTest, ConstructionOrder) {
  Start(Base());
  std::vector<std::string> calls = log()->Calls();
  // The steps of New, in order (other calls may come between them).
  std::vector<std::string> order = {
      "new databaseAgents", "new settings",        "new tiles",
      "new prompts",        "new reviews",         "new maker",            "new flows",
      "new tasks",          "new parts",           "new connections",      "new databases",
      "new diffs",          "new health",          "new worktrees",        "new sync",
      "tasks.schedulerLoad", "new launch",         "launch.loadIsolated",  "new context",
      "context.load",       "new accounts",        "launch.ownWorktreeRule", "new sessions",
      "new discovery",      "new procs",           "new history",          "new usage",
      "new files",          "new agentCaches",     "agentCaches.configure", "new editor",
      "editor.initLSP",
      "tasks.recoverTasks",  "reviews.recoverCodeReviews", "settings.center",
      "sessions.ListSessions", "settings.notifierSeed", "settings.sourceSeed", "parts.activitySeed",
      "sessions.AttachLaunched", "parts.traySetFenrows", "flows.resumeFlows",
      "maker.startUpdates",
  };
  size_t at = 0;
  for (const std::string& want : order) {
    auto it = std::find(calls.begin() + static_cast<ptrdiff_t>(at), calls.end(), want);
    ASSERT_NE(it, calls.end()) << want << " missing or out of order";
    at = static_cast<size_t>(it - calls.begin()) + 1;
  }
  // The background tasks start in their table order.
  std::vector<std::string> started = core_->startedTasks();
  std::erase(started, "short-tasks");
  EXPECT_THAT(started,
              ElementsAre("sessions", "sessions-watch", "context", "health", "refresh", "task-queue", "activity",
                          "gate:attachments", "gate:archive", "headless-cleanup", "observer-cleanup", "sleep",
                          "gate:statusline", "gate:flows", "remote", "team", "gate:orphans", "scheduler",
                          "sleep-watch", "heartbeat", "db-watch", "discovery", "gate:reap", "gate:limits",
                          "restore-gate", "terminal-saves", "word-indexes", "name-indexes", "process-scan"));
  EXPECT_TRUE(core_->limitsReading());
  // The restore opened the start gate: gated jobs ran.
  log()->WaitFor("parts.runArchive");
  log()->WaitFor("launch.scanOrphans");
  EXPECT_TRUE(core_->gate().isOpen());
}

TEST_F(HubTest, OptionsPickTheTasks) {
  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    std::vector<std::string> with, without;
  } cases[] = {
      {"no discovery",
       [](Options& o) { o.NoDiscovery = true; },
       {},
       {"discovery", "gate:reap", "gate:limits"}},
      {"no process scan", [](Options& o) { o.NoProcessScan = true; }, {}, {"process-scan"}},
      {"ipc", [](Options& o) { o.NoIPC = false; }, {"hook-listener"}, {}},
      {"tray", [](Options& o) { o.Tray = std::make_shared<NullTray>(); }, {"gate:tray-usage"}, {}},
      {"window watch", [](Options& o) { o.WatchWindow = true; }, {"window-watch"}, {}},
      {"memory pressure", [](Options& o) { o.WatchMemoryPressure = true; }, {"memory"}, {}},
      {"defaults", [](Options&) {}, {}, {"hook-listener", "gate:tray-usage", "window-watch", "memory", "sync"}},
  };
  for (const Case& c : cases) {
    FakeServices fresh;
    fresh.sync->onhasSync = [] { return false; };
    Options o = Base();
    o.Home = dir_.Join("data-" + std::to_string(&c - cases));
    o.services = fresh.Make();
    c.set(o);
    Result<Started> s = Core::New(nullptr, std::move(o));
    ASSERT_OK(s);
    std::vector<std::string> started = s->core->startedTasks();
    for (const std::string& w : c.with) {
      EXPECT_NE(std::find(started.begin(), started.end(), w), started.end()) << c.name << ": " << w;
    }
    for (const std::string& w : c.without) {
      EXPECT_EQ(std::find(started.begin(), started.end(), w), started.end()) << c.name << ": " << w;
    }
    if (c.name == "no discovery") {
      EXPECT_FALSE(s->core->limitsReading());
    }
    if (c.name == "no process scan") {
      // The scanner exists: the session service's ScanNow still reaches it.
      EXPECT_EQ(fresh.log->Count("new procs"), 1);
      fresh.sessionDeps.ScanNow();
      EXPECT_EQ(fresh.log->Count("procs.Trigger"), 1);
    }
    s->stop();
  }
}

TEST_F(HubTest, MemoryPressureWatchIsStoppedAtStop) {
  std::atomic<int> stopped{0};
  std::function<void(std::string_view)> on_level;
  Options o = Base();
  o.WatchMemoryPressure = true;
  o.services.memoryPressure = [&](std::function<void(std::string_view)> cb) -> std::function<void()> {
    on_level = std::move(cb);
    return [&] { stopped++; };
  };
  auto em = std::make_shared<RecordingEmitter>();
  Start(std::move(o), em);
  // A shared MCP server without clients is stopped by the pressure; the
  // one with a client keeps running until the hub stops.
  mcpshare::Service& shared = core_->mcpShareService();
  keplo::mcpshare::ServerSpec idle{.Name = "idle", .Command = KEPLO_MCP_TEST_SERVER, .Args = {}, .Env = {}, .Cwd = {}};
  keplo::mcpshare::ServerSpec used = idle;
  used.Args = {"used"};
  Result<keplo::mcpshare::Acquired> a = shared.acquire(idle);
  Result<keplo::mcpshare::Acquired> b = shared.acquire(used);
  ASSERT_OK(a);
  ASSERT_OK(b);
  a->Release();
  on_level("critical");
  // Logged, trimmed and told to the page.
  std::vector<std::pair<std::string, std::string>> events = em->Events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      std::pair<std::string, std::string>{"app:memory-pressure", R"({"level":"critical"})"}),
            events.end());
  EXPECT_TRUE(Logged("memory: pressure critical (was normal)"));
  EXPECT_EQ(shared.stats().Servers, 1);
  EXPECT_EQ(shared.stats().Clients, 1);
  stop_();
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_EQ(shared.stats().Servers, 0);
  EXPECT_FALSE(shared.acquire(idle));
}

TEST_F(HubTest, PanickingTaskIsLoggedOnceAndStopCompletes) {
  Start(Base());
  core_->goBG("boom", [] { throw std::runtime_error("bad state"); });
  stop_();
  int panics = 0;
  for (const std::string& l : Lines()) {
    if (l.starts_with("panic: background task stopped: bad state\n")) {
      panics++;
      EXPECT_NE(l.find("task: boom"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(panics, 1);
  EXPECT_TRUE(core_->runningTasks().empty());
}

TEST_F(HubTest, StopOrderAndOnce) {
  Start(Base());
  log()->Clear();
  stop_();
  std::vector<std::string> calls = log()->Calls();
  std::vector<std::string> order = {"maker.installUpdateOnQuit", "sync.syncSwitches",   "editor.stopLSP",
                                    "editor.dropWordIndexes",    "editor.dropNameIndexes", "databases.dbAgentCloseAll",
                                    "sessions.Close",     "settings.saveCaches"};
  size_t at = 0;
  for (const std::string& want : order) {
    auto it = std::find(calls.begin() + static_cast<ptrdiff_t>(at), calls.end(), want);
    ASSERT_NE(it, calls.end()) << want << " missing or out of order";
    at = static_cast<size_t>(it - calls.begin()) + 1;
  }
  EXPECT_TRUE(core_->runningTasks().empty());
  EXPECT_FALSE(Logged("core: close store"));
  // A second stop returns at once and does nothing.
  log()->Clear();
  stop_();
  EXPECT_TRUE(log()->Calls().empty());
  // A tile added after the stop is refused.
  auto t = std::make_shared<tile>();
  t->id = "late";
  EXPECT_EQ(core_->addTile(t).message(), "core: shutting down");
}

// A pseudo-terminal session that only records its Close.
class FakePty final : public ptyx::Session {
 public:
  explicit FakePty(std::shared_ptr<CallLog> log, std::string id) : log_(std::move(log)), id_(std::move(id)) {}
  Error Close() override {
    log_->Add("pty.Close " + id_);
    return {};
  }
  int Pid() const override { return 0; }
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  Error Resize(uint16_t, uint16_t) override { return {}; }
  ptyx::ExitStatus Wait() override { return {.code = 0}; }
  Result<size_t> Write(std::string_view d) override { return d.size(); }

 private:
  std::shared_ptr<CallLog> log_;
  std::string id_;
};

TEST_F(HubTest, DroppedHubStopsItself) {
  Start(Base());
  stop_ = nullptr;
  core_.reset();  // the last reference: the hub stops and joins its tasks
  EXPECT_EQ(log()->Count("sessions.Close"), 1);
  EXPECT_EQ(log()->Count("settings.saveCaches"), 1);
}

TEST_F(HubTest, StopDecidesPerTile) {
  struct Case {
    std::string id;
    bool on, closed, alive;
    int kind;
    bool ident;
    bool save, drop;  // expected
  } cases[] = {
      {"agent-on", true, false, true, tile::kAgent, false, true, false},
      {"agent-closed", true, true, true, tile::kAgent, false, false, false},
      {"agent-off", false, false, true, tile::kAgent, false, false, false},
      {"term-ident-on", true, false, true, tile::kTerminal, true, true, false},
      {"term-plain-on", true, false, true, tile::kTerminal, false, false, true},
      {"term-closed-on", true, true, true, tile::kTerminal, true, false, false},
      {"term-off", false, false, true, tile::kTerminal, true, false, true},
      {"term-closed-off", false, true, true, tile::kTerminal, false, false, true},
      {"dead", true, false, false, tile::kAgent, false, false, false},
  };
  for (bool on : {true, false}) {
    FakeServices fresh;
    Options o = Base();
    o.Home = dir_.Join(on ? "data-on" : "data-off");
    StoreSetting(o.Home, on);
    o.services = fresh.Make();
    Result<Started> s = Core::New(nullptr, std::move(o));
    ASSERT_OK(s);
    std::vector<std::shared_ptr<tile>> tiles;
    for (const Case& c : cases) {
      if (c.on != on) continue;
      auto t = std::make_shared<tile>();
      t->id = c.id;
      t->kind = c.kind;
      t->alive = c.alive;
      t->closedByUser = c.closed;
      if (c.ident) {
        t->ident = std::make_unique<termIdent>();
        t->ident->cwd = "/ident-" + c.id;
      }
      t->sess = std::make_shared<FakePty>(fresh.log, c.id);
      ASSERT_OK(s->core->addTile(t));
      tiles.push_back(t);
      // Saved files the stop may drop.
      ASSERT_OK(MkdirAll(path::Join(s->core->root(), "terminals"), 0700));
      ASSERT_OK(WriteFileAtomic(path::Join(s->core->root(), "terminals", c.id + ".cwd"), "/x", 0600));
    }
    std::string root = s->core->root();
    s->stop();
    for (const Case& c : cases) {
      if (c.on != on) continue;
      const auto& t = *std::find_if(tiles.begin(), tiles.end(), [&](auto& x) { return x->id == c.id; });
      // A saved plain terminal's folder file now holds its shell's folder.
      Result<std::string> cwd = ReadFile(path::Join(root, "terminals", c.id + ".cwd"));
      EXPECT_EQ(cwd && *cwd == "/ident-" + c.id, c.save && c.kind == tile::kTerminal) << c.id;
      EXPECT_EQ(t->quitting.load(), c.save) << c.id;
      EXPECT_EQ(!Stat(path::Join(root, "terminals", c.id + ".cwd")).has_value(), c.drop) << c.id;
      EXPECT_EQ(t->closedByUser.load(), c.alive || c.closed) << c.id;
      EXPECT_EQ(fresh.log->Count("pty.Close " + c.id), c.alive ? 1 : 0) << c.id;
    }
  }
}

TEST_F(HubTest, StopGivesThePumpsFiveSeconds) {
  Start(Base());
  core_->pumps().Add(1);  // a pump that never ends
  SteadyTime start = std::chrono::steady_clock::now();
  stop_();
  Duration took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kPumpDrain);
  core_->pumps().Done();
}

TEST_F(HubTest, RefreshWorkerCollapsesBursts) {
  auto clock = std::make_shared<FakeClock>();
  Options o = Base();
  o.clock = clock;
  Start(std::move(o));
  log()->Clear();
  // Three kicks within 10 ms: one refresh, 50 ms after the first.
  core_->kick();
  clock->BlockUntilSleepers(1);
  clock->Advance(std::chrono::milliseconds(5));
  core_->kick();
  clock->Advance(std::chrono::milliseconds(5));
  core_->kick();
  clock->Advance(std::chrono::milliseconds(39));
  EXPECT_EQ(log()->Count("parts.traySetFenrows"), 0);
  clock->Advance(std::chrono::milliseconds(1));
  log()->WaitFor("tasks.schedulerKick");
  std::vector<std::string> refresh;
  for (const std::string& c : log()->Calls()) {
    if (c == "parts.traySetFenrows" || c == "usage.Notify" || c == "tasks.schedulerKick") refresh.push_back(c);
  }
  EXPECT_THAT(refresh, ElementsAre("parts.traySetFenrows", "usage.Notify", "tasks.schedulerKick"));
  // The burst is spent: the worker waits for a kick again.
  EXPECT_EQ(clock->Sleepers(), 0);
  // A kick 100 ms after the refresh: the next one 500 ms after the last.
  clock->Advance(std::chrono::milliseconds(100));
  core_->kick();
  clock->BlockUntilSleepers(1);
  clock->Advance(std::chrono::milliseconds(399));
  EXPECT_EQ(log()->Count("parts.traySetFenrows"), 1);
  clock->Advance(std::chrono::milliseconds(1));
  log()->WaitFor("parts.traySetFenrows", 2);
}

// ---- Recovery

class RecoverTest : public HubTest {
 protected:
  void SetUp() override {
    ASSERT_OK(MkdirAll(dir_.Join("data"), 0700));
    Result<std::unique_ptr<store::Store>> st = store::Open(Background(), dir_.Join("data/keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
  }
  void Add(store::SessionRecord r, bool running_at_quit = false) {
    r.Agent = "claude";
    r.ID = "claude:" + r.NativeID;
    ASSERT_OK(st_->Sessions.Upsert(ctx_, r));
    if (running_at_quit) {
      ASSERT_OK(st_->Sessions.SetRunningAtQuit(ctx_, r.ID, true));
    }
  }
  std::string AddTerminal(bool closed) {
    if (project_.empty()) {
      Result<store::Project> p = st_->Projects.Upsert(ctx_, {.Path = "/p", .Source = "manual"});
      EXPECT_OK(p);
      project_ = p->ID;
    }
    Result<store::Terminal> t = st_->Terminals.Create(ctx_, {.ProjectID = project_, .Shell = "bash"});
    EXPECT_OK(t);
    if (closed) {
      EXPECT_OK(st_->Terminals.Close(ctx_, t->ID));
    }
    return t->ID;
  }
  // An agent that resumes by id and whose program is found.
  class resumingAdapter final : public agents::testing::FakeAdapter {
   public:
    resumingAdapter() : FakeAdapter("claude") {}
    agents::Capabilities Capabilities() const override { return {.ResumeByID = true, .Usage = ""}; }
    Result<std::string> LocateBinary(const agents::EnvList&) const override { return std::string("/bin/true"); }
  };
  // Starts the hub over the prepared store; the restore runs for real with
  // an agent that resumes (or, not resumable, one that does not).
  void Recover(bool on, bool resumable = true) {
    ASSERT_OK(st_->Settings.PutRaw(ctx_, "app.settings", on ? "{}" : R"({"restoreAfterRestart":false})"));
    ASSERT_OK(st_->Close());
    fakes_.sessions->onsleepAtRestore = [this](const Context&, std::string_view id, Time, bool emit) {
      EXPECT_FALSE(emit);
      slept_.emplace_back(id);
      return Error();
    };
    Options o = Base();
    if (resumable) {
      o.Registry = {{"claude", std::make_shared<resumingAdapter>()}};
    } else {
      o.Registry = {{"claude", std::make_shared<agents::testing::FakeAdapter>("claude")}};
    }
    Start(std::move(o));
  }
  // Waits until a line starting with prefix was logged.
  bool WaitLogged(std::string_view prefix) {
    for (int i = 0; i < 1000; ++i) {
      if (Logged(prefix)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  store::Session Stored(const std::string& id) {
    Result<store::Session> s = core_->st().Sessions.Get(Background(), id);
    EXPECT_OK(s);
    return s.value_or(store::Session{});
  }
  Context ctx_;
  std::unique_ptr<store::Store> st_;
  std::string project_;
  std::vector<std::string> slept_;
};

TEST_F(RecoverTest, RestoreOn) {
  Add({.NativeID = "working", .Origin = "managed", .Status = "working", .TileID = "t1"});
  Add({.NativeID = "ended", .Origin = "managed", .Status = "closed", .TileID = "t2"});
  Add({.NativeID = "quit", .Origin = "managed", .Status = "closed", .ClosedByUser = true, .TileID = "t3"}, true);
  Add({.NativeID = "external", .Origin = "external", .Status = "working", .TileID = "t4"}, true);
  Add({.NativeID = "notile", .Origin = "managed", .Status = "working"});
  Add({.NativeID = "tile-123", .Origin = "managed", .Status = "working", .TileID = "t5"});
  Add({.NativeID = "proc-9", .Origin = "external", .Status = "closed"});
  std::string open = AddTerminal(false);
  std::string closed = AddTerminal(true);
  Recover(true);
  // Both planned sessions count as running at quit (working, or flagged at
  // quit): the restore tries to resume each (the fake session service
  // cannot start them), one after the other; none is left asleep.
  EXPECT_TRUE(WaitLogged("restore: 0 terminals, 0 sessions, 0 asleep")) << ::testing::PrintToString(Lines());
  EXPECT_TRUE(Logged("restore: session=claude:working not resumed: "));
  EXPECT_TRUE(Logged("restore: session=claude:quit not resumed: "));
  EXPECT_THAT(slept_, ::testing::UnorderedElementsAre("claude:working", "claude:quit"));
  // The store: tiles cleared, running flags cleared, provisional rows gone.
  for (const char* id : {"claude:working", "claude:ended", "claude:quit", "claude:external"}) {
    store::Session s = Stored(id);
    EXPECT_TRUE(s.TileID.empty()) << id;
    EXPECT_FALSE(s.RunningAtQuit) << id;
  }
  EXPECT_EQ(Stored("claude:notile").Status, "working");
  for (const char* id : {"claude:tile-123", "claude:proc-9"}) {
    EXPECT_TRUE(Is(core_->st().Sessions.Get(Background(), id).error(), store::ErrNotFound)) << id;
  }
  // The open terminal was planned; its folder is gone, so its shell could
  // not start: it is closed now, to be listed as ended.
  EXPECT_TRUE(Logged("restore: terminal " + open + " not reopened: "));
  EXPECT_FALSE(Logged("restore: terminal " + closed + " "));
  EXPECT_FALSE(core_->st().Terminals.Get(Background(), open)->ClosedAt.IsZero());
  (void)closed;
}

TEST_F(RecoverTest, RestoreOffClosesTerminalsAndResumesNothing) {
  Add({.NativeID = "working", .Origin = "managed", .Status = "working", .TileID = "t1"}, true);
  std::string open = AddTerminal(false);
  ASSERT_OK(MkdirAll(dir_.Join("data/terminals"), 0700));
  ASSERT_OK(WriteFileAtomic(dir_.Join("data/terminals/" + open + ".scrollback"), "x", 0600));
  Recover(false);
  EXPECT_FALSE(Logged("restore: "));
  EXPECT_TRUE(slept_.empty());
  store::Session s = Stored("claude:working");
  EXPECT_EQ(s.Status, "working");
  EXPECT_TRUE(s.TileID.empty());
  EXPECT_FALSE(s.RunningAtQuit);
  EXPECT_FALSE(core_->st().Terminals.Get(Background(), open)->ClosedAt.IsZero());
  EXPECT_FALSE(Stat(dir_.Join("data/terminals/" + open + ".scrollback")));
}

TEST_F(RecoverTest, NotResumableIsNotSlept) {
  Add({.NativeID = "working", .Origin = "managed", .Status = "working", .TileID = "t1"});
  Recover(true, false);
  EXPECT_TRUE(WaitLogged("restore: 0 terminals, 0 sessions, 0 asleep")) << ::testing::PrintToString(Lines());
  EXPECT_TRUE(slept_.empty());
}

TEST_F(RecoverTest, ListingFailureGivesEmptyLists) {
  Add({.NativeID = "working", .Origin = "managed", .Status = "working", .TileID = "t1"});
  std::string open = AddTerminal(false);
  Recover(true);
  // A second recovery on a store whose sessions cannot be listed, the
  // terminal open again (the start closed it: nothing reopened it).
  ASSERT_OK(core_->st().Terminals.Reopen(Background(), open));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Recovery rec = core_->recover(ctx);
  EXPECT_TRUE(rec.err);
  EXPECT_TRUE(rec.sessions.empty());
  EXPECT_TRUE(rec.terminals.empty());
  EXPECT_TRUE(core_->st().Terminals.Get(Background(), open)->ClosedAt.IsZero());
}

// ---- Events

contract::SessionView View(std::string id, std::string status = "working") {
  contract::SessionView v;
  v.id = std::move(id);
  v.status = std::move(status);
  return v;
}

contract::SessionDiff Diff(std::string id, bool available) {
  contract::SessionDiff d;
  d.sessionId = std::move(id);
  d.available = available;
  contract::FileDiff f;
  f.newPath = "a.txt";
  f.added = 1;
  f.hunks.push_back(contract::Hunk{.header = "@@ -0,0 +1,1 @@"});
  d.files.push_back(f);
  return d;
}

TEST_F(HubTest, BusDiffsKeepTheLeanFormAndReviewOnlyAvailable) {
  auto em = std::make_shared<RecordingEmitter>();
  Options o = Base();
  o.UIEventGap = std::chrono::milliseconds(-1);
  Start(std::move(o), em);
  // The start's fenrow refresh announced the default fenrow.
  ASSERT_EQ(em->Events().size(), 1u);
  em->Clear();
  int64_t before = core_->events();
  core_->bus().Emit("diff:update", contract::Payload::Of(Diff("claude:a", true)));
  core_->bus().Emit("diff:update", contract::Payload::Of(Diff("claude:b", false)));
  log()->WaitFor("reviews.observeCodeReviewDiff");
  std::optional<contract::SessionDiff> kept = core_->lastDiff("claude:a");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->files.size(), 1u);
  EXPECT_TRUE(kept->files[0].hunks.empty());
  EXPECT_TRUE(core_->lastDiff("claude:b"));
  // Only the page's lean form left the hub.
  auto events = em->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].second.find("\"hunks\":[]"), std::string::npos) << events[0].second;
  stop_();
  EXPECT_EQ(log()->Count("reviews.observeCodeReviewDiff"), 1);
  EXPECT_EQ(core_->events() - before, 2);
}

TEST_F(HubTest, SessionRemovedThroughTheBusClearsStateButNotThroughEmit) {
  Start(Base());
  core_->bus().Emit("diff:update", contract::Payload::Of(Diff("claude:a", false)));
  log()->Clear();
  core_->emit("session:remove", contract::SessionRemoved{.id = "claude:a"});
  EXPECT_TRUE(core_->lastDiff("claude:a"));
  EXPECT_EQ(log()->Count("sessions.ForgetDiff"), 0);
  EXPECT_EQ(log()->Count("settings.notifierForget"), 0);
  core_->bus().Emit("session:remove", contract::Payload::Of(contract::SessionRemoved{.id = "claude:a",
                                                                                     .replacedBy = "claude:b"}));
  EXPECT_FALSE(core_->lastDiff("claude:a"));
  EXPECT_THAT(log()->Calls(),
              ::testing::IsSupersetOf({"settings.statusForget", "settings.notifierForget",
                                       "launch.forgetBackgroundQueue",
                                       "reviews.forgetReviews", "context.outcomeForget",
                                       "settings.sourceForget", "tasks.taskRekey", "parts.activityRemoved",
                                       "sessions.ForgetDiff"}));
  // In the order of the observers.
  EXPECT_LT(log()->IndexOf("settings.statusForget"), log()->IndexOf("settings.sourceForget"));
  EXPECT_LT(log()->IndexOf("context.outcomeForget"), log()->IndexOf("tasks.taskRekey"));
  EXPECT_LT(log()->IndexOf("parts.activityRemoved"), log()->IndexOf("sessions.ForgetDiff"));
}

TEST_F(HubTest, ClosedViewDropsItsDiffOnlyPast64) {
  Start(Base());
  for (int i = 0; i < 64; ++i) {
    core_->bus().Emit("diff:update", contract::Payload::Of(Diff("claude:s" + std::to_string(i), false)));
  }
  core_->bus().Emit("session:update", contract::Payload::Of(View("claude:s0", "closed")));
  EXPECT_TRUE(core_->lastDiff("claude:s0"));
  core_->bus().Emit("diff:update", contract::Payload::Of(Diff("claude:s64", false)));
  core_->bus().Emit("session:update", contract::Payload::Of(View("claude:s0", "closed")));
  EXPECT_FALSE(core_->lastDiff("claude:s0"));
}

TEST_F(HubTest, SessionViewObserversAndSubSessionArchive) {
  Start(Base());
  log()->Clear();
  contract::SessionView v = View("claude:x", "closed");
  v.launchedBy = "claude:parent";
  core_->bus().Emit("session:update", contract::Payload::Of(v));
  log()->WaitFor("tasks.archiveEndedSubSessions");
  std::vector<std::string> want = {"sync.remoteChanged",       "settings.statusObserve",  "settings.notifierObserve",
                                   "reviews.observeDiffReviews", "launch.observeBackgroundQueue",
                                   "tiles.noteTileStatus",    "sync.historyOnEmit",
                                   "context.outcomeObserve",   "settings.sourceObserve",  "context.observe",
                                   "flows.flowObserve",        "tasks.taskObserve",       "parts.activityObserve"};
  std::vector<std::string> calls = log()->Calls();
  size_t at = 0;
  for (const std::string& w : want) {
    auto it = std::find(calls.begin() + static_cast<ptrdiff_t>(at), calls.end(), w);
    ASSERT_NE(it, calls.end()) << w;
    at = static_cast<size_t>(it - calls.begin()) + 1;
  }
}

TEST_F(HubTest, NoEmitterObserversRunAndNothingIsCounted) {
  Start(Base());
  log()->Clear();
  core_->bus().Emit("session:activity", contract::Payload::Of(contract::SessionActivity{.id = "claude:a"}));
  core_->emit("fenrow:update", contract::Payload());
  EXPECT_EQ(log()->Count("context.schedule"), 1);
  EXPECT_EQ(log()->Count("sync.syncEvent"), 1);
  EXPECT_EQ(core_->events(), 0);
}

TEST_F(HubTest, EmitObserversAndKicks) {
  auto em = std::make_shared<RecordingEmitter>();
  Start(Base(), em);
  log()->Clear();
  em->Clear();
  int64_t before = core_->events();
  core_->emit("flow:run", contract::Payload());
  std::vector<std::string> calls = log()->Calls();
  std::vector<std::string> mine = {"sync.syncEvent", "sync.historyOnEmit", "sync.remoteEvent", "sync.teamEvent",
                                   "parts.trayChanged", "tasks.schedulerKick"};
  std::erase_if(calls, [&](const std::string& c) { return std::find(mine.begin(), mine.end(), c) == mine.end(); });
  EXPECT_EQ(calls, mine);
  log()->Clear();
  core_->emit("task:update", contract::Payload());
  EXPECT_EQ(log()->Count("parts.trayChanged"), 0);
  EXPECT_EQ(log()->Count("tasks.schedulerKick"), 1);
  EXPECT_EQ(core_->events() - before, 2);
  EXPECT_EQ(em->Events().size(), 2u);
}

TEST_F(HubTest, HandleHookDropsAccountSetups) {
  fakes_.accounts->onsetupPID = [](int64_t pid) { return pid == 42; };
  std::vector<std::string> queued;
  fakes_.sessions->onEnqueue = [&](const agents::Event& ev) {
    queued.push_back(ev.eventId);
    return Error();
  };
  Start(Base());
  agents::Event setup;
  setup.eventId = "e1";
  setup.agentPid = 42;
  agents::Event plain;
  plain.eventId = "e2";
  plain.agentPid = 7;
  core_->handleHook(setup);
  core_->handleHook(plain);
  EXPECT_EQ(log()->Count("health.NoteHookEvent"), 2);
  EXPECT_EQ(log()->Count("context.compactNote"), 2);
  EXPECT_THAT(queued, ElementsAre("e2"));
}

TEST_F(HubTest, ObserveLive) {
  std::string got;
  fakes_.sessions->onObserveLive = [&](const Context&, std::string_view agent, std::string_view native,
                                       const ports::LiveFigures& live) {
    got = std::string(agent) + ":" + std::string(native) + " " + std::to_string(live.costUsd.value_or(-1));
    return Error::New("store: disk full");
  };
  std::optional<int64_t> tokens;
  fakes_.context->onobserveLiveTokens = [&](std::string_view id, std::optional<int64_t> t, Time) {
    tokens = t;
    EXPECT_EQ(id, "claude:n1");
  };
  Start(Base());
  ipc::RateLimitsMessage m;
  m.agent = "claude";
  m.nativeSessionId = "n1";
  ipc::SessionLive live;
  live.costUsd = 1.5;
  live.contextTokens = 1200;
  m.session = live;
  core_->observeLive(m);
  EXPECT_EQ(got, "claude:n1 1.500000");
  EXPECT_EQ(tokens, 1200);
  EXPECT_TRUE(Logged("core: statusline live figures: store: disk full"));
}

TEST_F(HubTest, HookEventsArriveOverTheRealSocket) {
  std::vector<std::string> queued;
  std::mutex mu;
  fakes_.sessions->onEnqueue = [&](const agents::Event& ev) {
    std::lock_guard lock(mu);
    queued.push_back(ev.nativeSessionId);
    return Error();
  };
  Options o = Base();
  o.NoIPC = false;
  Start(std::move(o));
  agents::Event ev;
  ev.eventId = "0190d6a0-0000-7000-8000-000000000001";
  ev.observedAt = Time::Date(2024, 1, 1);
  ev.agent = "claude";
  ev.nativeEvent = "Stop";
  ev.signal = agents::Signal(agents::kSignalComplete);
  ev.nativeSessionId = "n-1";
  Error sent;
  for (int i = 0; i < 200; ++i) {  // the listener binds in its own task
    sent = ipc::Send(Background(), core_->root(), ev.JSON(), std::chrono::seconds(1), std::chrono::seconds(5));
    if (!sent) break;
    ::usleep(10000);
  }
  ASSERT_OK(sent);
  log()->WaitFor("sessions.Enqueue");
  std::lock_guard lock(mu);
  EXPECT_THAT(queued, ElementsAre("n-1"));
}

TEST_F(HubTest, CallsByName) {
  Start(Base());
  Result<std::string> r = core_->Call("WriteTerminal", R"(["t1", "aGk="])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not_found: tile \"t1\"");
  EXPECT_EQ(errCode(r.error()), "not_found");
  r = core_->Call("ImportTemplate", R"(["/t1"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not_implemented: ImportTemplate is not implemented");
  EXPECT_EQ(errCode(r.error()), "not_implemented");
  r = core_->Call("WriteTerminal", R"(["t1"])");
  ASSERT_FALSE(r);
  EXPECT_NE(As<contract::CallRefused>(r.error()), nullptr);
  r = core_->Call("Nope", "[]");
  EXPECT_EQ(r.error().message(), "unknown method \"Nope\"");
}

// A subsystem the assembly leaves out has its stand-in: the page gets "not
// available" (here an empty health list), and the debug log names each
// skipped call once.
TEST_F(HubTest, StandInsNoteWhatTheySkipOnce) {
  Options o = Base();
  o.services.health = nullptr;
  std::vector<std::string> debug;
  std::mutex debug_mu;
  o.Debug = [&](std::string_view line) {
    std::lock_guard lock(debug_mu);
    debug.emplace_back(line);
  };
  Start(std::move(o));
  EXPECT_EQ(*core_->Call("ListAgentHealth", "[]"), "[]");
  EXPECT_EQ(*core_->Call("ListAgentHealth", "[]"), "[]");
  stop_();
  stop_ = nullptr;
  std::lock_guard lock(debug_mu);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "unbuilt health: List skipped"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "unbuilt health: Run skipped"), 1);
}

TEST(DebugLog, OnlyWhenAskedFor) {
  struct Case {
    std::string value;
    bool on;
  } cases[] = {{"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    LogFunc debug = DebugLog([&](std::string_view k) { return k == "KEPLO_DEBUG" ? c.value : std::string(); },
                             [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(bool(debug), c.on) << c.value;
    if (debug) debug("x");
    EXPECT_EQ(lines, c.on ? std::vector<std::string>{"debug: x"} : std::vector<std::string>{}) << c.value;
  }
}

// The page calls whose services are built answer through the hub.
TEST_F(HubTest, PageCallsOfBuiltParts) {
  Start(Base());
  struct Case {
    std::string method, params, want;
  } cases[] = {
      {"SetUIState", R"(["global","composer.height","120"])", "null"},
      {"SetUIState", R"(["fenrow:f1","composer.height","120"])",
       "error: invalid_argument: UI state composer.height is global, a JSON whole number of px from 1 to 10000"},
      {"SetUIState", R"(["global","no.such.key","1"])", "error: invalid_argument: UI state key \"no.such.key\""},
      {"ListUIState", "[]", R"({"global":{"composer.height":"120"}})"},
      {"ReportUILanguage", R"(["de"])", "error: invalid_argument: ui language \"de\""},
      {"ReportUILanguage", R"(["cs"])", "null"},
      {"LogClient", R"([{"level":"warn","area":"page","message":"a\nb"}])", "null"},
      {"LogClient", R"([{"level":"debug","area":"page","message":"x"}])", "error: invalid_argument: log level \"debug\""},
      {"LogClient", R"([{"level":"info","area":"Page!","message":"x"}])", "error: invalid_argument: log area \"<invalid>\""},
      {"MarkSeen", R"(["claude:s1"])", "null"},
      {"DismissError", R"(["claude:s1"])", "null"},
      {"SetWindowFocused", "[false]", "null"},
      {"RenameSession", R"(["claude:s1","  New   title "])", "null"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = core_->Call(c.method, c.params);
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.want) << c.method << " " << c.params;
  }
  EXPECT_EQ(core_->uiLanguage().get(), "cs");
  EXPECT_TRUE(Logged("ui: warn page: a b"));
  EXPECT_TRUE(Logged("window: focused=false"));
  for (const char* call : {"sessions.MarkSeen", "sessions.DismissError", "sessions.Rename", "sessions.SetBackground",
                           "procs.SetBackground", "settings.setFocused"}) {
    EXPECT_EQ(log()->Count(call), 1) << call;
  }
}

TEST(DropLogger, ReportsAtMostOncePerPeriod) {
  auto clock = std::make_shared<FakeClock>();
  std::vector<std::string> lines;
  dropLogger drops(kDropReportEvery, [&](std::string_view l) { lines.emplace_back(l); }, clock);
  drops(Error::New("first"));
  ASSERT_THAT(lines, ElementsAre("core: hook listener dropped 1 line(s), last: first"));
  for (int i = 0; i < 10; ++i) {
    clock->Advance(std::chrono::seconds(5));
    drops(Error::New("again"));
  }
  EXPECT_EQ(lines.size(), 1u);
  clock->Advance(std::chrono::seconds(10));  // 60 s after the report
  drops(Error::New("last"));
  EXPECT_THAT(lines, ElementsAre("core: hook listener dropped 1 line(s), last: first",
                                 "core: hook listener dropped 11 line(s), last: last"));
}

// ---- Start gate and environment cache

TEST(StartGate, WaitsForTheOpeningThenRunsByPriority) {
  startGate gate;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  int permits = 0;  // jobs hold their slot until given a permit
  std::vector<std::thread> jobs;
  auto job = [&](std::string name, int prio) {
    jobs.emplace_back([&, name, prio] {
      gate.run(Background(), name, prio, [&] {
        std::unique_lock lock(mu);
        started.push_back(name);
        cv.notify_all();
        cv.wait(lock, [&] { return permits > 0; });
        permits--;
      });
    });
  };
  auto wait_started = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started.size() >= n; });
  };
  auto permit = [&] {
    std::lock_guard lock(mu);
    permits++;
    cv.notify_all();
  };
  // Queued one by one so that arrival order is fixed.
  for (auto [name, prio] : std::vector<std::pair<std::string, int>>{{"c4", 4}, {"a0", 0}, {"b4", 4}, {"d2", 2}}) {
    size_t before = gate.queued();
    job(name, prio);
    while (gate.queued() == before) std::this_thread::yield();
  }
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool ran_cancelled = false;
  gate.run(ctx, "gone", 0, [&] { ran_cancelled = true; });
  EXPECT_FALSE(ran_cancelled);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(started.empty());
  }
  gate.opened();
  wait_started(2);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::set<std::string>(started.begin(), started.end()), (std::set<std::string>{"a0", "d2"}));
  }
  permit();
  wait_started(3);
  permit();
  wait_started(4);
  for (int i = 0; i < 2; ++i) permit();
  for (std::thread& t : jobs) t.join();
  // Ties go in arrival order.
  EXPECT_EQ(started[2], "c4");
  EXPECT_EQ(started[3], "b4");
}

TEST(StartGate, AtMostTwoAtATime) {
  startGate gate;
  gate.opened();
  std::atomic<int> now{0}, peak{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.emplace_back([&] {
      gate.run(Background(), "j", 1, [&] {
        int n = ++now;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        for (int k = 0; k < 1000; ++k) std::this_thread::yield();
        --now;
      });
    });
  }
  for (std::thread& t : jobs) t.join();
  EXPECT_LE(peak.load(), startGate::kSlots);
}

TEST(EnvCache, ReadsOnceCallsTheHookWhileAFallbackStandsAndKeepsEarlierReads) {
  std::vector<envCache::Resolved> reads = {{{"A=1"}, false}, {{"B=2"}, false}, {{"C=3"}, true}, {{"D=4"}, false}};
  std::vector<Duration> limits;
  envCache cache([&](Duration l) {
    limits.push_back(l);
    envCache::Resolved r = reads.front();
    reads.erase(reads.begin());
    return r;
  });
  int hooks = 0;
  cache.setOnFallback([&] { hooks++; });
  EXPECT_EQ(hooks, 0);  // nothing read yet
  EXPECT_EQ(cache.get(), std::vector<std::string>{"A=1"});
  EXPECT_EQ(cache.get(), std::vector<std::string>{"A=1"});
  EXPECT_EQ(hooks, 2);  // every get while the fallback stands
  // A hook set after the fact runs at once.
  int late = 0;
  cache.setOnFallback([&] { late++; });
  EXPECT_EQ(late, 1);
  // A failed re-read never replaces an earlier fallback; a good one does.
  EXPECT_FALSE(cache.refreshWithin(std::chrono::seconds(15)));
  EXPECT_EQ(cache.get(), std::vector<std::string>{"A=1"});
  EXPECT_TRUE(cache.refreshWithin(std::chrono::seconds(10)));
  EXPECT_FALSE(cache.fallback());
  // ... nor an earlier login environment.
  EXPECT_FALSE(cache.refreshWithin(std::chrono::seconds(10)));
  EXPECT_EQ(cache.get(), std::vector<std::string>{"C=3"});
  EXPECT_EQ(late, 2);  // the fallback stood for one more get
  EXPECT_EQ(limits, (std::vector<Duration>{std::chrono::seconds(3), std::chrono::seconds(15),
                                           std::chrono::seconds(10), std::chrono::seconds(10)}));
}

TEST(EnvCache, ConcurrentFirstCallersShareOneRead) {
  std::atomic<int> reads{0};
  envCache cache([&](Duration) {
    reads++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return envCache::Resolved{{"A=1"}, true};
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; i++) callers.emplace_back([&] { EXPECT_EQ(cache.get(), std::vector<std::string>{"A=1"}); });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(reads.load(), 1);
}

// ---- Helpers

TEST(Helpers, EnvValueAndLookPath) {
  std::vector<std::string> env = {"PATH=/nope", "A=1", "PATH=/usr/bin:relative:/bin", "A=2", "AB=3"};
  EXPECT_EQ(envValue(env, "A"), "2");
  EXPECT_EQ(envValue(env, "AB"), "3");
  EXPECT_EQ(envValue(env, "B"), "");
  EXPECT_EQ(lookPath(env, "sh"), "/usr/bin/sh");
  EXPECT_EQ(lookPath(env, "no-such-program-here"), "");
  EXPECT_EQ(lookPath(env, "/bin/sh"), "");
  EXPECT_EQ(lookPath({"A=1"}, "sh"), "");
}

TEST(Helpers, LogToken) {
  EXPECT_EQ(logToken("claude:abc-1.2_[x]"), "claude:abc-1.2_[x]");
  EXPECT_EQ(logToken(""), "<invalid>");
  EXPECT_EQ(logToken("a b"), "<invalid>");
  EXPECT_EQ(logToken("a\nb"), "<invalid>");
  EXPECT_EQ(logToken(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(logToken(std::string(65, 'a')), "<invalid>");
}

TEST(Helpers, DropTerminalFilesAndPurge) {
  ScopedTempDir dir("keplo-core-");
  ASSERT_OK(MkdirAll(dir.Join("terminals"), 0700));
  for (const char* f : {"t1.scrollback", "t1.cwd", "t2.cwd"}) {
    ASSERT_OK(WriteFileAtomic(dir.Join(std::string("terminals/") + f), "x", 0600));
  }
  std::vector<std::string> lines;
  LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };
  dropTerminalFiles(dir.path(), "t1", log);
  dropTerminalFiles(dir.path(), "missing", log);
  dropTerminalFiles(dir.path(), "../terminals/t2", log);  // unfit: ignored
  EXPECT_FALSE(Stat(dir.Join("terminals/t1.scrollback")));
  EXPECT_FALSE(Stat(dir.Join("terminals/t1.cwd")));
  EXPECT_TRUE(Stat(dir.Join("terminals/t2.cwd")));
  EXPECT_TRUE(lines.empty());

  ASSERT_OK(MkdirAll(dir.Join("mcp/grant"), 0700));
  auto [removed, made] = dbAgentPurge(dir.path());
  EXPECT_OK(removed);
  EXPECT_OK(made);
  EXPECT_TRUE(Stat(dir.Join("mcp")));
  EXPECT_FALSE(Stat(dir.Join("mcp/grant")));
}

TEST(Helpers, IsProvisional) {
  EXPECT_TRUE(ports::IsProvisional("claude:tile-1"));
  EXPECT_TRUE(ports::IsProvisional("codex:proc-1"));
  EXPECT_FALSE(ports::IsProvisional("claude:abc"));
  EXPECT_FALSE(ports::IsProvisional("tile-1"));
  EXPECT_FALSE(ports::IsProvisional("claude:x:tile-1"));
}

}  // namespace
}  // namespace keplo::core
