// Discovery on its own: a real store file in a temporary folder, scripted
// adapters whose Discover answers from a table per data folder, a fake clock
// and a scripted folder watcher for the loop; and one run over the real
// Claude Code adapter, real transcripts and real inotify.
#include "core/discovery/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/claude/adapter.h"
#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "fakes/transcript_writer.h"
#include "json/codec.h"
#include "store/settings_json.h"
#include "store/store.h"

namespace keplo::core::discovery {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kDiscoveryPatience = std::chrono::seconds(20);

// What the scripted adapters answer and what they were asked; shared by
// every copy an adapter makes for an account folder.
struct discoveryScript {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<agents::DiscoveredSession>> sessions;  // by data folder
  std::map<std::string, agents::LiveFigures> figures;                     // by native id
  std::vector<std::pair<std::string, Time>> calls;                        // data folder, since
  Error fail;
  std::function<void()> during;  // runs inside the next Discover

  size_t callsOf(const std::string& root) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == root; }));
  }
  // Waits until the folder was scanned n times.
  bool waitCalls(const std::string& root, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDiscoveryPatience, [&] {
      return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                               [&](const auto& c) { return c.first == root; })) >= n;
    });
  }
};

class discoveryScriptAdapter final : public agents::testing::FakeAdapter, public agents::LiveFiguresSource {
 public:
  discoveryScriptAdapter(std::string id, std::string root, std::shared_ptr<discoveryScript> s)
      : FakeAdapter(std::move(id), std::move(root)), s_(std::move(s)) {}

  Result<agents::DiscoverResult> Discover(const Context&, Time since) const override {
    std::function<void()> during;
    {
      std::lock_guard lock(s_->mu);
      s_->calls.emplace_back(root_, since);
      during = std::exchange(s_->during, nullptr);
    }
    if (during) during();
    std::lock_guard lock(s_->mu);
    s_->cv.notify_all();
    if (s_->fail) return Fail(s_->fail);
    return agents::DiscoverResult{.Sessions = s_->sessions[root_], .Warnings = {}, .Err = {}};
  }
  std::optional<agents::LiveFigures> LiveFigures(const agents::KnownSession& k) const override {
    std::lock_guard lock(s_->mu);
    auto it = s_->figures.find(k.NativeID);
    if (it == s_->figures.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<const Adapter> WithConfigRoot(std::string root) const override {
    return std::make_shared<discoveryScriptAdapter>(id_, std::move(root), s_);
  }

 private:
  std::shared_ptr<discoveryScript> s_;
};

// A folder watcher that records what is watched; tests send its events.
struct discoveryWatchLog {
  std::mutex mu;
  std::vector<std::string> added, removed;
  fswatch::Handlers h;
  bool has(const std::vector<std::string>& list, const std::string& p) {
    std::lock_guard lock(mu);
    return std::find(list.begin(), list.end(), p) != list.end();
  }
};

class discoveryScriptedWatcher final : public fswatch::Watcher {
 public:
  explicit discoveryScriptedWatcher(std::shared_ptr<discoveryWatchLog> log) : log_(std::move(log)) {}
  Error Add(std::string_view path) override {
    std::lock_guard lock(log_->mu);
    log_->added.emplace_back(path);
    return {};
  }
  Error Remove(std::string_view path) override {
    std::lock_guard lock(log_->mu);
    log_->removed.emplace_back(path);
    return {};
  }
  void Close() override {}

 private:
  std::shared_ptr<discoveryWatchLog> log_;
};

agents::DiscoveredSession discoveredAt(std::string native, std::string cwd, Time started, Time last = Time()) {
  return agents::DiscoveredSession{.Agent = "",
                                   .NativeID = std::move(native),
                                   .Cwd = std::move(cwd),
                                   .Title = "a title",
                                   .Model = "m1",
                                   .AgentVersion = "1.0",
                                   .StartedAt = started,
                                   .LastActivityAt = last,
                                   .TranscriptPath = ""};
}

class DiscoveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    root_ = dir_.Join("claude");
    acct_ = dir_.Join("acct");
    proj_ = dir_.Join("shop");
    for (const std::string& d : {root_ + "/projects/p1", acct_ + "/projects", proj_, dir_.Join("elsewhere")}) {
    ASSERT_OK(MkdirAll(d, 0755));
  }
  }
  void TearDown() override {
    if (loop_.joinable()) cancel_();
    if (loop_.joinable()) loop_.join();
  }

  Neighbours Base() {
    Neighbours n;
    n.store = st_.get();
    n.adapters = {std::make_shared<discoveryScriptAdapter>("claude", "", script_)};
    n.clock = clock_;
    n.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    n.emit = [this](std::string_view name, const contract::Payload& p) {
      auto v = json::FromJson<contract::SessionView>(p.Json());
      std::lock_guard lock(mu_);
      emitted_.push_back(std::string(name) + " " + (v ? v->id : "?"));
    };
    n.autoProject = store::FolderRule([this](std::string_view f) { return allowed_.load() || f == proj_; });
    n.accounts = [this](const Context&) {
      std::lock_guard lock(mu_);
      return accounts_;
    };
    n.claudeMemObserver = [this](std::string_view cwd, std::string_view, std::string_view prompt) {
      return cwd == dir_.Join("observer") && prompt.empty();
    };
    n.watcher = [this](fswatch::Handlers h) -> Result<std::unique_ptr<fswatch::Watcher>> {
      {
        std::lock_guard lock(watched_->mu);
        watched_->h = std::move(h);
      }
      return std::unique_ptr<fswatch::Watcher>(std::make_unique<discoveryScriptedWatcher>(watched_));
    };
    return n;
  }
  Options Opts() {
    Options o;
    o.Roots = {{"claude", root_}};
    return o;
  }
  void Make(Neighbours n, Options o) { svc_ = std::make_unique<Service>(std::move(n), std::move(o)); }
  void Make() { Make(Base(), Opts()); }

  void StartLoop() {
    auto [c, cancel] = WithCancel(ctx_);
    cancel_ = cancel;
    loop_ = std::thread([this, c = c] { (void)svc_->Run(c); });
  }
  void Send(const std::string& path, uint32_t ops) {
    fswatch::Handlers h;
    {
      std::lock_guard lock(watched_->mu);
      h = watched_->h;
    }
    h.OnEvent(fswatch::Event{.Path = path, .Ops = ops});
  }

  void SetSessions(const std::string& root, std::vector<agents::DiscoveredSession> list) {
    std::lock_guard lock(script_->mu);
    script_->sessions[root] = std::move(list);
  }
  store::Session Row(const std::string& id) {
    Result<store::Session> row = st_->Sessions.Get(ctx_, id);
    EXPECT_OK(row);
    return row ? *row : store::Session{};
  }
  bool HasRow(const std::string& id) { return st_->Sessions.Get(ctx_, id).has_value(); }
  std::vector<std::string> Emitted() {
    std::lock_guard lock(mu_);
    return std::exchange(emitted_, {});
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return std::exchange(logs_, {});
  }
  Time SinceOfLastCall() {
    std::lock_guard lock(script_->mu);
    return script_->calls.back().second;
  }

  ScopedTempDir dir_{"keplo-discovery-service-"};
  Context ctx_;
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2025, 6, 1));
  std::shared_ptr<discoveryScript> script_ = std::make_shared<discoveryScript>();
  std::shared_ptr<discoveryWatchLog> watched_ = std::make_shared<discoveryWatchLog>();
  std::string root_, acct_, proj_;
  std::atomic<bool> allowed_{false};
  std::mutex mu_;
  std::vector<std::string> logs_, emitted_;
  std::map<std::string, std::vector<std::string>> accounts_;
  std::unique_ptr<Service> svc_;
  CancelFunc cancel_;
  std::thread loop_;
};

TEST_F(DiscoveryServiceTest, InsertsOnceThenAppliesOnlyChangedFacts) {
  const Time t0 = Time::Date(2025, 5, 1);
  SetSessions(root_, {discoveredAt("a", proj_, t0)});
  Make();
  auto [r1, err1] = svc_->Scan(ctx_);
  ASSERT_OK(err1);
  EXPECT_EQ(r1.Inserted, 1);
  EXPECT_THAT(r1.Agents, ElementsAre("claude"));
  store::Session row = Row("claude:a");
  // No last activity: inserted with the start as last activity and end.
  EXPECT_EQ(row.Origin, "external");
  EXPECT_EQ(row.LastActivityAt, t0);
  EXPECT_EQ(row.EndedAt, t0);
  EXPECT_FALSE(row.ProjectID.empty());
  EXPECT_EQ(row.Cwd, "");  // the project's own folder
  EXPECT_THAT(Emitted(), ElementsAre("session:update claude:a"));

  // Unchanged facts cost no store access: a row deleted meanwhile stays gone.
  ASSERT_OK(st_->Sessions.Delete(ctx_, "claude:a"));
  auto [r2, err2] = svc_->Scan(ctx_);
  ASSERT_OK(err2);
  EXPECT_EQ(r2.Inserted + r2.Updated + r2.Skipped, 0);
  EXPECT_FALSE(HasRow("claude:a"));
  EXPECT_THAT(Emitted(), IsEmpty());

  // Changed facts: inserted again, then a later activity moves the end.
  SetSessions(root_, {discoveredAt("a", proj_, t0, t0.Add(std::chrono::hours(1)))});
  (void)svc_->Scan(ctx_);
  SetSessions(root_, {discoveredAt("a", proj_, t0, t0.Add(std::chrono::hours(2)))});
  auto [r3, err3] = svc_->Scan(ctx_);
  EXPECT_EQ(r3.Updated, 1);
  row = Row("claude:a");
  EXPECT_EQ(row.LastActivityAt, t0.Add(std::chrono::hours(2)));
  EXPECT_EQ(row.EndedAt, t0.Add(std::chrono::hours(2)));
  EXPECT_THAT(Emitted(), ElementsAre("session:update claude:a", "session:update claude:a"));
}

TEST_F(DiscoveryServiceTest, SessionsLeftOutAreLookedAtAgain) {
  const Time t0 = Time::Date(2025, 5, 1);
  const std::string codexRoot = dir_.Join("codex");
  ASSERT_OK(MkdirAll(codexRoot + "/memories/x", 0755));
  Neighbours n = Base();
  n.adapters.push_back(std::make_shared<discoveryScriptAdapter>("codex", "", script_));
  Options o = Opts();
  o.Roots["codex"] = codexRoot;
  Make(std::move(n), std::move(o));
  SetSessions(root_, {discoveredAt("", proj_, t0), discoveredAt("observer", dir_.Join("observer"), t0),
                      discoveredAt("noproject", dir_.Join("elsewhere"), t0)});
  SetSessions(codexRoot, {discoveredAt("mem", codexRoot + "/Memories/x", t0), discoveredAt("work", proj_, t0)});
  auto [r, err] = svc_->Scan(ctx_);
  ASSERT_OK(err);
  EXPECT_EQ(r.Skipped, 4);
  EXPECT_EQ(r.Inserted, 1);
  EXPECT_THAT(r.Agents, ElementsAre("claude", "codex"));
  for (const char* id : {"claude:observer", "claude:noproject", "codex:mem"}) EXPECT_FALSE(HasRow(id)) << id;
  EXPECT_TRUE(HasRow("codex:work"));

  // No fingerprint was kept: once the folder may become a project, it applies.
  allowed_ = true;
  auto [r2, err2] = svc_->Scan(ctx_);
  EXPECT_EQ(r2.Inserted, 1);
  EXPECT_TRUE(HasRow("claude:noproject"));
  EXPECT_FALSE(HasRow("claude:observer"));
}

TEST_F(DiscoveryServiceTest, AccountsOwnTheSessionsTheySawFirst) {
  const Time t0 = Time::Date(2025, 5, 1);
  accounts_ = {{"claude", {acct_ + "/"}}};
  Make();
  std::vector<std::string> keys;
  for (const auto& st : svc_->states()) keys.push_back(st->key);
  ASSERT_THAT(keys, ElementsAre("claude", "claude@" + acct_));

  SetSessions(root_, {discoveredAt("both", proj_, t0)});
  SetSessions(acct_, {discoveredAt("both", proj_, t0), discoveredAt("mine", proj_, t0)});
  auto [r, err] = svc_->Scan(ctx_);
  ASSERT_OK(err);
  EXPECT_THAT(r.Agents, ElementsAre("claude", "claude"));
  EXPECT_EQ(Row("claude:both").Account, "");  // the default folder saw it first
  EXPECT_EQ(Row("claude:mine").Account, acct_);

  // The default folder then shows the account's session with newer facts: it
  // leaves it alone.
  SetSessions(root_, {discoveredAt("both", proj_, t0), discoveredAt("mine", proj_, t0, t0.Add(std::chrono::hours(1)))});
  auto [r2, err2] = svc_->Scan(ctx_);
  EXPECT_EQ(r2.Skipped, 1);
  EXPECT_EQ(Row("claude:mine").Account, acct_);
  EXPECT_EQ(Row("claude:mine").LastActivityAt, t0);

  // A session the default folder never saw, first stored by hand, is taken
  // by the account.
  ASSERT_OK(st_->Sessions.InsertDiscovered(ctx_, "claude", "old", store::SessionMeta{.StartedAt = t0}));
  SetSessions(acct_, {discoveredAt("old", proj_, t0)});
  (void)svc_->Scan(ctx_);
  EXPECT_EQ(Row("claude:old").Account, acct_);
}

TEST_F(DiscoveryServiceTest, LiveFiguresNeverMoveBack) {
  const Time t0 = Time::Date(2025, 5, 1);
  const Time at = Time::Date(2025, 5, 2).Add(std::chrono::microseconds(1500));
  Make();
  struct liveStep {
    std::string name;
    Time at;
    double pct;
    double want;
  };
  int hour = 0;
  for (const liveStep& c : std::vector<liveStep>{
           {"first figures", at, 10, 10},
           {"same millisecond", at.Add(std::chrono::microseconds(300)), 20, 10},
           {"older", at.Add(-std::chrono::seconds(1)), 30, 10},
           {"newer", at.Add(std::chrono::seconds(1)), 40, 40},
       }) {
    {
      std::lock_guard lock(script_->mu);
      script_->figures["a"] = agents::LiveFigures{.ContextUsedPct = c.pct, .ContextSize = 1000, .At = c.at};
    }
    // New facts each time, so that the session is applied again.
    SetSessions(root_, {discoveredAt("a", proj_, t0, t0.Add(std::chrono::hours(++hour)))});
    (void)svc_->Scan(ctx_);
    EXPECT_EQ(Row("claude:a").Live.ContextPct, c.want) << c.name;
  }
}

TEST_F(DiscoveryServiceTest, TheBoundFollowsErrorFreeScansAndTheStoredNote) {
  const std::string scannedAt = std::string(kScannedAtKey) + "claude";
  const std::string scannedRoot = std::string(kScannedRootKey) + "claude";
  const Time noted = Time::Date(2025, 5, 20);
  ASSERT_OK(st_->Settings.Put(ctx_, scannedAt, noted.FormatRFC3339Nano()));
  struct sinceCase {
    std::string name, root;
    Time want;
  };
  for (const sinceCase& c : std::vector<sinceCase>{
           {"same root: the note minus ten minutes", root_, noted.Add(-std::chrono::minutes(10))},
           {"another root: everything", dir_.Join("other"), Time()},
       }) {
    ASSERT_OK(st_->Settings.Put(ctx_, scannedRoot, c.root));
    Make();
    (void)svc_->Scan(ctx_);
    EXPECT_EQ(SinceOfLastCall(), c.want) << c.name;
  }

  // The scan just made was noted: its start, and its root.
  const Time first = clock_->Now();
  std::string text;
  ASSERT_TRUE(st_->Settings.Get(ctx_, scannedAt, text).found);
  EXPECT_EQ(text, first.FormatRFC3339Nano());
  ASSERT_TRUE(st_->Settings.Get(ctx_, scannedRoot, text).found);
  EXPECT_EQ(text, root_);

  // The next scan reads from the last start minus ten minutes; notes are
  // written at most once a minute.
  clock_->Advance(std::chrono::seconds(30));
  (void)svc_->Scan(ctx_);
  EXPECT_EQ(SinceOfLastCall(), first.Add(-std::chrono::minutes(10)));
  ASSERT_TRUE(st_->Settings.Get(ctx_, scannedAt, text).found);
  EXPECT_EQ(text, first.FormatRFC3339Nano());

  // A failed scan leaves the bound where it was.
  const Time second = clock_->Now();
  clock_->Advance(std::chrono::seconds(40));
  {
    std::lock_guard lock(script_->mu);
    script_->fail = Error::New("store unreadable");
  }
  auto [r, err] = svc_->Scan(ctx_);
  EXPECT_EQ(r.Errors, 1);
  EXPECT_THAT(Logs(), Contains("discovery: claude: store unreadable"));
  {
    std::lock_guard lock(script_->mu);
    script_->fail = Error{};
  }
  (void)svc_->Scan(ctx_);
  EXPECT_EQ(SinceOfLastCall(), second.Add(-std::chrono::minutes(10)));
  ASSERT_TRUE(st_->Settings.Get(ctx_, scannedAt, text).found);
  EXPECT_EQ(text, clock_->Now().FormatRFC3339Nano());

  // After the projects were forgotten the next scan reads everything.
  svc_->ForgetProjects();
  (void)svc_->Scan(ctx_);
  EXPECT_EQ(SinceOfLastCall(), Time());
  (void)svc_->Scan(ctx_);
  EXPECT_EQ(SinceOfLastCall(), clock_->Now().Add(-std::chrono::minutes(10)));
}

TEST_F(DiscoveryServiceTest, ScanLinesNameEveryScannedAgentAndNoAbsentOne) {
  Neighbours n = Base();
  n.adapters.push_back(std::make_shared<discoveryScriptAdapter>("grok", "", script_));
  Options o = Opts();
  o.Roots["grok"] = dir_.Join("no-grok-here");
  Make(std::move(n), std::move(o));
  auto [r, err] = svc_->Scan(ctx_);
  EXPECT_THAT(r.Agents, ElementsAre("claude"));
  EXPECT_THAT(Logs(), ElementsAre("discovery: claude scan=full found=0 new=0 updated=0 skipped=0 errors=0 "
                                  "warnings=0 ms=0"));
}

TEST_F(DiscoveryServiceTest, ChangesAreDebouncedPerAgent) {
  const Time t0 = Time::Date(2025, 5, 1);
  Make();
  StartLoop();
  ASSERT_TRUE(script_->waitCalls(root_, 1));
  clock_->BlockUntilTimers(1);  // the periodic rescan
  const std::string leaf = root_ + "/projects/p1";
  ASSERT_TRUE(watched_->has(watched_->added, leaf));

  // Two changes within the debounce: one rescan.
  Send(leaf + "/x.jsonl", fswatch::kCreate);
  Send(leaf + "/y.jsonl", fswatch::kCreate);
  clock_->BlockUntilTimers(2);
  clock_->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(script_->waitCalls(root_, 2));
  // An attribute change asks nothing; a change after the rescan was taken
  // asks another.
  Send(leaf + "/x.jsonl", fswatch::kAttribute);
  SetSessions(root_, {discoveredAt("new", proj_, t0)});
  Send(leaf + "/y.jsonl", fswatch::kWrite);
  clock_->BlockUntilTimers(2);
  clock_->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(script_->waitCalls(root_, 3));
  EXPECT_EQ(script_->callsOf(root_), 3u);

  // A scan that took 3 s and ended 1 s ago: the next is due 29 s from now.
  {
    std::lock_guard lock(script_->mu);
    script_->during = [this] { clock_->Advance(std::chrono::seconds(3)); };
  }
  Send(leaf + "/z.jsonl", fswatch::kCreate);
  clock_->BlockUntilTimers(2);
  clock_->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(script_->waitCalls(root_, 4));
  (void)svc_->isKnown("");  // waits until that scan has ended
  clock_->Advance(std::chrono::seconds(1));
  Send(leaf + "/z.jsonl", fswatch::kWrite);
  clock_->BlockUntilTimers(2);
  clock_->Advance(std::chrono::seconds(28));
  EXPECT_EQ(clock_->PendingTimers(), 2);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(script_->waitCalls(root_, 5));

  // Only the change scan that found something new wrote a line.
  std::vector<std::string> changes;
  for (const std::string& l : Logs()) {
    if (l.find("scan=change") != std::string::npos) changes.push_back(l);
  }
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_THAT(changes[0], HasSubstr("discovery: claude scan=change found=1 new=1"));
}

TEST_F(DiscoveryServiceTest, ReconfigureWatchesAndScansNewAccountsAndDropsOldOnes) {
  Make();
  StartLoop();
  ASSERT_TRUE(script_->waitCalls(root_, 1));
  const std::string acctProjects = acct_ + "/projects";
  EXPECT_FALSE(watched_->has(watched_->added, acctProjects));

  {
    std::lock_guard lock(mu_);
    accounts_ = {{"claude", {acct_}}};
  }
  svc_->Reconfigure();
  ASSERT_TRUE(script_->waitCalls(acct_, 1));
  EXPECT_TRUE(watched_->has(watched_->added, acctProjects));

  {
    std::lock_guard lock(mu_);
    accounts_.clear();
  }
  svc_->Reconfigure();
  ASSERT_TRUE(script_->waitCalls(root_, 3));
  EXPECT_TRUE(watched_->has(watched_->removed, acctProjects));
  svc_->Reconfigure();
  ASSERT_TRUE(script_->waitCalls(root_, 4));
  EXPECT_EQ(script_->callsOf(acct_), 1u);
}

// The real road: the Claude Code adapter reads transcripts the stand-in
// writer made, and a new transcript is found through inotify.
TEST(DiscoveryRealTest, FindsTranscriptsAtStartAndAfterAChange) {
  ScopedTempDir dir("keplo-discovery-real-");
  ASSERT_OK(dir);
  Context ctx;
  Result<std::unique_ptr<store::Store>> st = store::Open(ctx, dir.Join("keplo.db"));
  ASSERT_OK(st);
  const std::string root = dir.Join("claude");
  const std::string shop = dir.Join("shop");
  ASSERT_OK(MkdirAll(shop, 0755));
  ASSERT_OK(MkdirAll(dir.Join("other"), 0755));
  auto writeTranscript = [&](const std::string& id, const std::string& cwd) {
    const std::string folder = root + "/projects/" + agents::claude::projectSlug(cwd);
    ASSERT_OK(MkdirAll(folder, 0755));
    fakes::TranscriptWriter w(id, cwd);
    // Stamped now: scans after the first read only recent activity.
    const std::string now = RealClock::Shared()->Now().FormatRFC3339Fixed(3);
    w.At(now).Prompt("fix the cart");
    w.At(now).AssistantText("done");
    w.At(now).AiTitle("Fix the cart");
    ASSERT_OK(w.WriteTo(folder + "/" + id + ".jsonl"));
  };
  writeTranscript("11111111-1111-4111-8111-111111111111", shop);

  auto claude = std::make_shared<agents::claude::Adapter>();
  claude->Root = root;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> emitted, logs;
  Neighbours n;
  n.store = st->get();
  n.adapters = {claude};
  n.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logs.emplace_back(line);
  };
  n.emit = [&](std::string_view name, const contract::Payload& p) {
    auto v = json::FromJson<contract::SessionView>(p.Json());
    std::lock_guard lock(mu);
    emitted.push_back(std::string(name) + " " + (v ? v->id : "?"));
    cv.notify_all();
  };
  n.autoProject = store::FolderRule();
  Options o;
  o.Debounce = std::chrono::milliseconds(10);
  Service svc(std::move(n), std::move(o));
  auto [c, cancel] = WithCancel(ctx);
  std::thread loop([&svc, c = c] { (void)svc.Run(c); });
  auto waitFor = [&](const std::string& line) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDiscoveryPatience,
                       [&] { return std::find(emitted.begin(), emitted.end(), line) != emitted.end(); });
  };
  const bool first = waitFor("session:update claude:11111111-1111-4111-8111-111111111111");
  // A session in a new project folder, written while the loop runs.
  writeTranscript("22222222-2222-4222-8222-222222222222", dir.Join("other"));
  const bool second = waitFor("session:update claude:22222222-2222-4222-8222-222222222222");
  cancel();
  loop.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  Result<store::Session> row = (*st)->Sessions.Get(ctx, "claude:22222222-2222-4222-8222-222222222222");
  ASSERT_OK(row);
  EXPECT_EQ(row->Origin, "external");
  EXPECT_EQ(row->Status, "closed");
  EXPECT_EQ(row->Title, "Fix the cart");
  EXPECT_TRUE(svc.isKnown(row->TranscriptPath));
  std::lock_guard lock(mu);
  EXPECT_THAT(logs, Contains(HasSubstr("discovery: claude scan=change found=")));
}

}  // namespace
}  // namespace keplo::core::discovery
