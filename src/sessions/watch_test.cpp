// The session file watch: selection of the watched paths, attribution of
// changes, the debounce of rereads on a fake clock, the reread itself, and
// one run over real inotify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "sessions/testfixture.h"

namespace keplo::sessions {
namespace {

// A watcher that accepts every path except those the test marks missing.
class watchFakeWatcher final : public fswatch::Watcher {
 public:
  explicit watchFakeWatcher(std::shared_ptr<std::set<std::string>> watched, std::set<std::string> missing = {})
      : watched_(std::move(watched)), missing_(std::move(missing)) {}
  Error Add(std::string_view path) override {
    if (missing_.contains(std::string(path))) return Error::New("no such file");
    watched_->insert(std::string(path));
    return {};
  }
  Error Remove(std::string_view path) override {
    if (watched_->erase(std::string(path)) == 0) return Error::New("not watched");
    return {};
  }
  void Close() override {}

 private:
  std::shared_ptr<std::set<std::string>> watched_;
  std::set<std::string> missing_;
};

TEST(WatchHelpersTest, SubagentsFolderAndPacing) {
  struct folderCase {
    std::string main, want;
  };
  for (const folderCase& c : std::vector<folderCase>{
           {"/p/D/N.jsonl", "/p/D/N/subagents"},
           {"/p/D/N", "/p/D/N/subagents"},
           {"/p/d.x/N", "/p/d.x/N/subagents"},
           {"/p/D/.hidden", "/p/D/.hidden/subagents"},
       }) {
    EXPECT_EQ(subagentsFolder(c.main), c.want) << c.main;
  }

  struct paceCase {
    bool kick, background;
    Duration since;
    bool due;
  };
  using std::chrono::milliseconds;
  for (const paceCase& c : std::vector<paceCase>{
           {true, false, milliseconds(100), false},  // a kick soon after a selection is dropped
           {true, false, milliseconds(300), true},
           {true, true, milliseconds(300), true},  // kicks still select in the background
           {false, false, milliseconds(1000), true},
           {false, true, 2 * kSecond, false},  // background ticks wait 5 s
           {false, true, 5 * kSecond, true},
       }) {
    EXPECT_EQ(watchSelectDue(c.kick, c.background, c.since), c.due)
        << c.kick << " " << c.background << " " << c.since.count();
  }

  const agents::KnownSession k{.Agent = "claude", .NativeID = "a", .Cwd = "/w", .TranscriptPath = "/t", .AgentPID = 3,
                               .AgentPIDStartedAt = 9};
  EXPECT_TRUE(sameKnown(k, k));
  for (auto change : std::vector<std::function<void(agents::KnownSession&)>>{
           [](auto& x) { x.Agent = "codex"; }, [](auto& x) { x.NativeID = "b"; },
           [](auto& x) { x.Cwd = "/v"; }, [](auto& x) { x.TranscriptPath = ""; },
           [](auto& x) { x.AgentPID = 4; }, [](auto& x) { x.AgentPIDStartedAt = 1; }}) {
    agents::KnownSession other = k;
    change(other);
    EXPECT_FALSE(sameKnown(k, other));
  }
}

class WatchTest : public ServiceTest {
 protected:
  void SetUp() override { Make(Options{.TurnEndGrace = -kSecond}); }

  // A live session of the agent, last active `ago` before T(), naming files.
  void Live(const std::shared_ptr<ScriptedAdapter>& a, const std::string& native, Duration ago,
            std::vector<std::string> files, std::string status = "complete") {
    Put(store::SessionRecord{.Agent = a->ID(), .NativeID = native, .Status = status, .LastActivityAt = T(-ago)});
    a->SetActivityFiles(native, std::move(files));
    std::lock_guard lock(peer().mu());
    peer().live()[a->ID() + ":" + native] = "alive";
  }

  std::shared_ptr<activityWatch> Watch(std::set<std::string> missing = {}) {
    return peer().newWatch(std::make_unique<watchFakeWatcher>(watched_, std::move(missing)));
  }
  // Fires what the clock has due and waits for the rereads it started.
  void Step(Duration d) {
    clock_->Advance(d);
    peer().waitBackground();
  }
  std::vector<std::string> RereadTimes(const std::string& id) {
    std::vector<std::string> out;
    for (const SessionActivity& a : em_->activities()) {
      if (a.id == id) out.push_back(a.at);
    }
    return out;
  }

  std::shared_ptr<std::set<std::string>> watched_ = std::make_shared<std::set<std::string>>();
};

TEST_F(WatchTest, SelectionPrefersMainFilesOfTheMostRecentSessions) {
  struct selectionCase {
    std::string name;
    int sessions;
    int files;
    size_t mains, sides;  // watched main files and side paths
  };
  for (const selectionCase& c : std::vector<selectionCase>{
           {"70 sessions of one file", 70, 1, 64, 0},
           {"40 sessions of two files", 40, 2, 40, 24},
           {"3 sessions of two files", 3, 2, 3, 6},  // side file and sub-agent folder each
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(peer().mu());
      peer().live().clear();
    }
    for (int i = 0; i < c.sessions; i++) {
      const std::string n = c.name.substr(0, 2) + "-" + std::to_string(i);
      std::vector<std::string> files = {"/d/" + n + ".jsonl"};
      if (c.files > 1) files.push_back("/d/" + n + ".side");
      Live(claude_, n, i * kSecond, files);
    }
    std::map<std::string, std::string> paths = peer().watchedPaths(nullptr);
    size_t mains = 0, sides = 0;
    int oldest = -1;
    for (const auto& [path, id] : paths) {
      if (path.ends_with(".jsonl")) {
        mains++;
        oldest = std::max(oldest, std::stoi(id.substr(id.rfind('-') + 1)));
      } else {
        sides++;
      }
    }
    EXPECT_EQ(mains, c.mains);
    EXPECT_EQ(sides, c.sides);
    EXPECT_EQ(oldest, static_cast<int>(c.mains) - 1);  // the most recently active ones
  }
}

TEST_F(WatchTest, SelectionSkipsSessionsThatCannotBeWatched) {
  Live(claude_, "new", kSecond, {"/d/shared.jsonl"});
  Live(codex_, "old", kMinute, {"/d/shared.jsonl", "/d/old.side"});
  Live(claude_, "closed", 0 * kSecond, {"/d/closed.jsonl"}, "closed");
  Live(claude_, "tile-1", 0 * kSecond, {"/d/tile.jsonl"});
  Live(claude_, "proc-1-2", 0 * kSecond, {"/d/proc.jsonl"});
  Live(claude_, "nofiles", 0 * kSecond, {});
  Put(store::SessionRecord{.Agent = "claude", .NativeID = "dead", .Status = "complete", .LastActivityAt = T()});
  claude_->SetActivityFiles("dead", {"/d/dead.jsonl"});
  // An agent without the activity-files ability.
  auto plain = std::make_shared<agents::testing::FakeAdapter>("grok");
  reg_.Register(plain);
  Put(store::SessionRecord{.Agent = "grok", .NativeID = "g", .Status = "complete", .LastActivityAt = T()});
  {
    std::lock_guard lock(peer().mu());
    peer().live()["grok:g"] = "alive";
  }

  const std::map<std::string, std::string> want = {
      {"/d/shared.jsonl", "claude:new"},  // the more recently active session keeps a shared path
      {"/d/old.side", "codex:old"},
      {"/d/shared/subagents", "claude:new"},
  };
  EXPECT_EQ(peer().watchedPaths(nullptr), want);
}

TEST_F(WatchTest, ChangesAreAttributedAndDebounced) {
  Live(claude_, "a", kSecond, {"/d/a.jsonl", "/d/a.side"});
  std::shared_ptr<activityWatch> aw = Watch({"/d/a/subagents"});
  peer().syncWatch(*aw);
  EXPECT_EQ(*watched_, (std::set<std::string>{"/d/a.jsonl", "/d/a.side"}));
  // A newly watched session is reread once, 150 ms later.
  Step(std::chrono::milliseconds(150));
  ASSERT_EQ(RereadTimes("claude:a").size(), 1u);
  EXPECT_EQ(claude_->warmed(), std::vector<std::string>{"a"});
  em_->clear();

  // The sub-agent folder appears: the next selection watches it.
  aw->w = std::make_unique<watchFakeWatcher>(watched_);
  peer().syncWatch(*aw);
  EXPECT_TRUE(watched_->contains("/d/a/subagents"));
  Step(std::chrono::milliseconds(150));
  em_->clear();

  struct eventCase {
    std::string name;
    fswatch::Event ev;
    bool rereads;
  };
  for (const eventCase& c : std::vector<eventCase>{
           {"write to the transcript", {"/d/a.jsonl", fswatch::kWrite}, true},
           {"new file in the sub-agent folder", {"/d/a/subagents/agent-1.jsonl", fswatch::kCreate}, true},
           {"two levels below the folder", {"/d/a/subagents/x/agent-2.jsonl", fswatch::kWrite}, false},
           {"attribute change", {"/d/a.jsonl", fswatch::kAttribute}, false},
           {"remove in the folder", {"/d/a/subagents/agent-1.jsonl", fswatch::kRemove}, false},
           {"an unwatched file", {"/d/b.jsonl", fswatch::kWrite}, false},
       }) {
    SCOPED_TRACE(c.name);
    em_->clear();
    peer().watchEvent(*aw, c.ev);
    Step(std::chrono::milliseconds(149));
    EXPECT_TRUE(RereadTimes("claude:a").empty());
    Step(std::chrono::milliseconds(1));
    // One reread and one activity event, although nothing changed.
    EXPECT_EQ(RereadTimes("claude:a").size(), c.rereads ? 1u : 0u);
    EXPECT_TRUE(em_->views("claude:a").empty());
  }

  // Writes every 100 ms for two seconds: a reread every 500 ms.
  em_->clear();
  const Time start = clock_->Now();
  for (int i = 0; i < 20; i++) {
    peer().watchEvent(*aw, {"/d/a.jsonl", fswatch::kWrite});
    Step(std::chrono::milliseconds(100));
  }
  Step(kSecond);
  std::vector<std::string> want;
  for (int i = 1; i <= 4; i++) want.push_back(formatTime(start.Add(i * std::chrono::milliseconds(500))));
  EXPECT_EQ(RereadTimes("claude:a"), want);

  // The transcript removed (or replaced): no reread, and its path is
  // watched again at the next selection.
  em_->clear();
  peer().watchEvent(*aw, {"/d/a.jsonl", fswatch::kRemove});
  EXPECT_FALSE(watched_->contains("/d/a.jsonl"));
  Step(kSecond);
  EXPECT_TRUE(RereadTimes("claude:a").empty());
  peer().syncWatch(*aw);
  EXPECT_TRUE(watched_->contains("/d/a.jsonl"));
}

TEST_F(WatchTest, SelectionDropsSessionsThatLeave) {
  Live(claude_, "a", kSecond, {"/d/a.jsonl"});
  Live(claude_, "b", 2 * kSecond, {"/d/b.jsonl"});
  std::shared_ptr<activityWatch> aw = Watch();
  peer().syncWatch(*aw);
  Step(std::chrono::milliseconds(150));
  em_->clear();
  peer().watchEvent(*aw, {"/d/b.jsonl", fswatch::kWrite});
  // b closes before its reread is due: its watch and timer go.
  ASSERT_OK(st_->Sessions.Upsert(Context(), [&] {
    store::SessionRecord r = Row("claude:b");
    r.Status = "closed";
    return r;
  }()));
  peer().syncWatch(*aw);
  EXPECT_EQ(*watched_, (std::set<std::string>{"/d/a.jsonl", "/d/a/subagents"}));
  Step(kSecond);
  EXPECT_TRUE(RereadTimes("claude:b").empty());
  // A row closed between the change and the reread emits nothing.
  svc().Activity(Context(), "claude:b");
  EXPECT_TRUE(em_->records().empty());
}

TEST_F(WatchTest, ResyncRereadsEveryWatchedSession) {
  Live(claude_, "a", kSecond, {"/d/a.jsonl", "/d/a.side"});
  Live(claude_, "b", 2 * kSecond, {"/d/b.jsonl"});
  Live(codex_, "c", 3 * kSecond, {"/d/c.jsonl"});
  std::shared_ptr<activityWatch> aw = Watch();
  peer().syncWatch(*aw);
  Step(std::chrono::milliseconds(150));
  em_->clear();
  EXPECT_EQ(peer().resyncWatch(*aw), 3u);
  EXPECT_EQ(Logged("sessions: resync rereads 3 watched sessions").size(), 1u);
  Step(std::chrono::milliseconds(150));
  for (const std::string id : {"claude:a", "claude:b", "codex:c"}) EXPECT_EQ(RereadTimes(id).size(), 1u) << id;
}

TEST_F(WatchTest, RereadRefreshesSideWorkAndEmitsOnChange) {
  Live(claude_, "a", kSecond, {"/d/a.jsonl"}, "working");
  claude_->SetSubagents("a", {agents::Subagent{.ID = "s1", .LastActivityAt = T()}});
  svc().Activity(Context(), "claude:a");
  ASSERT_EQ(em_->views("claude:a").size(), 1u);
  EXPECT_EQ(em_->views("claude:a").back().subagents.size(), 1u);
  EXPECT_EQ(RereadTimes("claude:a"), std::vector<std::string>{formatTime(T())});
  // Nothing changed: only the activity event.
  em_->clear();
  svc().Activity(Context(), "claude:a");
  EXPECT_TRUE(em_->views("claude:a").empty());
  EXPECT_EQ(RereadTimes("claude:a").size(), 1u);
}

TEST_F(WatchTest, NoWatcherMeansScansOnly) {
  Options o{.TurnEndGrace = -kSecond};
  o.NewWatcher = [](fswatch::Handlers) -> Result<std::unique_ptr<fswatch::Watcher>> {
    return std::unexpected(Error::New("too many open files"));
  };
  Make(std::move(o));
  svc().RunWatch(Context());  // returns at once
  EXPECT_EQ(Logged("sessions: no file watcher, scans only: too many open files").size(), 1u);
}

// The whole watch over real inotify and the real clock: a session whose
// transcript is appended to is reread, and a transcript replaced by a
// rename is watched again.
TEST(WatchInotifyTest, AppendingToATranscriptRereadsItsSession) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  store::testing::TestStore st;
  agents::Registry reg;
  auto claude = std::make_shared<ScriptedAdapter>("claude");
  reg.Register(claude);
  auto em = std::make_shared<RecordingEmitter>();
  const std::string transcript = dir.Join("a.jsonl");
  { std::ofstream(transcript) << "{}\n"; }
  claude->SetActivityFiles("a", {transcript});
  Service svc(st.get(), &reg, em, RealClock::Shared(), Options{.TurnEndGrace = -kSecond});
  ASSERT_OK(st->Sessions.Upsert(Context(), store::SessionRecord{.Agent = "claude",
                                                                .NativeID = "a",
                                                                .Origin = "external",
                                                                .Status = "complete",
                                                                .LastActivityAt = RealClock::Shared()->Now()}));
  {
    ServicePeer peer{svc};
    std::lock_guard lock(peer.mu());
    peer.live()["claude:a"] = "alive";
  }
  auto count = [&] {
    size_t n = 0;
    for (const auto& r : em->records()) n += r.activity ? 1 : 0;
    return n;
  };
  auto [ctx, cancel] = WithCancel(Background());
  std::thread run([&, c = ctx] { svc.RunWatch(c); });
  // The first selection rereads the newly watched session once.
  ASSERT_TRUE(em->WaitFor([](const auto& rs) {
    for (const auto& r : rs) {
      if (r.activity) return true;
    }
    return false;
  }));
  const size_t before = count();
  { std::ofstream(transcript, std::ios::app) << "{\"more\":1}\n"; }
  EXPECT_TRUE(em->WaitFor([&](const auto& rs) {
    size_t n = 0;
    for (const auto& r : rs) n += r.activity ? 1 : 0;
    return n > before;
  }));
  // Replaced by a rename: the old watch ends, the next selection (a tick)
  // watches the new file, whose write is seen again.
  const std::string tmp = dir.Join("a.jsonl.tmp");
  { std::ofstream(tmp) << "{}\n"; }
  ASSERT_EQ(::rename(tmp.c_str(), transcript.c_str()), 0);
  const size_t after_rename = count();
  EXPECT_TRUE(em->WaitFor([&](const auto& rs) {
    // The new file is watched once a reread of it shows up (a new watch
    // rereads its session once).
    size_t n = 0;
    for (const auto& r : rs) n += r.activity ? 1 : 0;
    return n > after_rename;
  }));
  cancel();
  run.join();
}

}  // namespace
}  // namespace keplo::sessions
