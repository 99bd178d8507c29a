// Shared pieces of the session service's tests: a real store on a temporary
// file, a fake clock, an emitter that records, a log that records, a
// scriptable adapter, and a peer that reaches the service's tables.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/capabilities.h"
#include "agents/fake_adapter.h"
#include "agents/hook.h"
#include "base/clock.h"
#include "base/testing.h"
#include "json/codec.h"
#include "sessions/service.h"
#include "store/store.h"
#include "store/teststore.h"

namespace keplo::sessions {

// Reaches the service's private tables from tests.
struct ServicePeer {
  Service& s;
  std::mutex& mu() { return s.mu_; }
  auto& dialogs() { return s.dialogs_; }
  auto& details() { return s.details_; }
  auto& answered() { return s.answered_; }
  auto& awaits() { return s.awaits_; }
  auto& firstRuns() { return s.firstRuns_; }
  auto& prompted() { return s.prompted_; }
  auto& since() { return s.since_; }
  auto& live() { return s.live_; }
  auto& settling() { return s.settling_; }
  auto& subagents() { return s.subagents_; }
  auto& launcherPending() { return s.launcherPending_; }
  auto& endedTiles() { return s.endedTiles_; }
  bool hasPty(const std::string& tile) {
    std::lock_guard lock(s.mu_);
    return s.pty_.count(tile) > 0;
  }
  void clearedByHook(const std::string& tile) {
    std::unique_lock lock(s.mu_);
    s.ptyClearedByHook(Service::Held(lock), tile);
  }
  bool tileEnded(const std::string& id) { return s.tiles_.at(id).ended; }
  int64_t tileAgentPID(const std::string& id) { return s.tiles_.at(id).agentPID; }
  void addBackgroundShell(const std::string& id) {
    s.subagents_[id].tasks.push_back(BackgroundTaskView{.id = "b1", .kind = "shell", .status = "running"});
  }
  void markAnswered(const std::string& id, const std::string& request, Time at) {
    s.answered_[id] = Service::answeredPending{.id = request, .at = at, .done = true};
  }
  bool retryLauncher(const std::string& id, int64_t pid, Time now) {
    std::unique_lock lock(s.mu_);
    Result<store::Session> row = s.st_->Sessions.Get(Context(), id);
    if (!row) return false;
    return s.retryLauncherLocked(Service::Held(lock), Context(), pid, now, *row);
  }
  auto& dialogGone() { return s.dialogGone_; }
  auto& procs() { return s.procs_; }
  auto& baselineTried() { return s.baselineTried_; }
  auto& shellAgentSeen() { return s.shellAgentSeen_; }
  auto& shellAgentMissed() { return s.shellAgentMissed_; }
  auto& phaseLog() { return s.phaseLog_; }
  std::pair<agents::Turn, bool> turn(const std::string& id) {
    std::unique_lock lock(s.mu_);
    Service::Held h(lock);
    Result<store::Session> row = s.st_->Sessions.Get(Context(), id);
    if (!row) return {};
    return s.turnLocked(h, Context(), *row, s.knownLocked(h, Context(), *row));
  }
  auto& pendingLog() { return s.pendingLog_; }
  // Runs the work timers posted for the loop, as the loop would.
  void runPosted() {
    while (s.runPosted()) {
    }
  }
  bool transcriptAsk(const std::string& id) {
    std::unique_lock lock(s.mu_);
    return s.transcriptAskLocked(Service::Held(lock), Context(), id);
  }
  bool setDetail(const std::string& id, const agents::Detail& d) {
    std::unique_lock lock(s.mu_);
    return s.setDetailLocked(Service::Held(lock), Context(), id, d);
  }
  agentFiles agentFilesOf(std::string_view agent, Time now, Time start, const agents::KnownSession& k,
                          const agents::Turn& turn) {
    return s.agentFilesOf(agent, now, start, k, turn);
  }
  bool setSubagents(const std::string& id, subagentList l) {
    std::unique_lock lock(s.mu_);
    return s.setSubagentsLocked(Service::Held(lock), id, std::move(l));
  }
  bool stillOpen(const std::string& id, const std::string& tile_id, const agents::Event& ev) {
    std::unique_lock lock(s.mu_);
    const Service::tile* t = nullptr;
    if (auto it = s.tiles_.find(tile_id); it != s.tiles_.end()) t = &it->second;
    return s.answeredStillOpenLocked(Service::Held(lock), id, t, ev);
  }
  // The fenrow placement of a stored row by one event, with a given fenrow.
  Error assignFenrow(std::string_view given, const std::string& id, const agents::Event& ev) {
    std::unique_lock lock(s.mu_);
    Result<store::Session> row = s.st_->Sessions.Get(Context(), id);
    if (!row) return row.error();
    return s.assignFenrowLocked(Service::Held(lock), Context(), given, *row, ev);
  }
  bool endInterrupted(const std::string& id, const agents::Detail& d) {
    std::unique_lock lock(s.mu_);
    return s.endInterruptedLocked(Service::Held(lock), Context(), id, d);
  }

  // The diff side.
  std::mutex& diffMu() { return s.diffMu_; }
  auto& diffScope() { return s.diffScope_; }
  auto& lastDiff() { return s.lastDiff_; }
  auto& diffFailed() { return s.diffFailed_; }
  auto& diffPending() { return s.diffPending_; }
  auto& diffFlights() { return s.diffFlights_; }
  auto& diffAsks() { return s.diffAsks_; }
  diff::SlotPool& slots() { return s.slots_; }
  repoState& repos() { return s.repos_; }
  diff::Debouncer* deb() { return s.deb_.get(); }
  void waitBackground() { s.bg_.Wait(); }
  std::pair<std::string, std::string> rootOf(std::string_view p) { return s.rootOf(Context(), p); }
  sortedTouches touchedRepos(const std::vector<agents::Touch>& t, const std::string& main_root) {
    return s.touchedRepos(Context(), t, main_root);
  }
  std::vector<selectedRepo> selectRepos(const std::string& id, const std::vector<touchedRepo>& others, size_t limit) {
    return s.selectRepos(Context(), id, others, limit);
  }
  std::pair<std::vector<agents::Touch>, bool> sessionTouches(const std::string& cwd, const store::Session& row) {
    return s.sessionTouches(Context(), cwd, row);
  }
  void startBaseline(const std::string& id, const std::string& folder, std::string_view kind) {
    std::unique_lock lock(s.mu_);
    s.startBaseline(Service::Held(lock), id, folder, kind);
  }
  bool scheduleDiff(const std::string& id, const std::string& folder) {
    std::unique_lock lock(s.mu_);
    return s.scheduleDiff(Service::Held(lock), id, folder);
  }
  Result<contract::SessionDiff> computeDiff(const std::string& id, bool emit) {
    return s.computeDiff(Context(), id, emit);
  }
  std::vector<std::string> homeRepoLabels(const std::vector<std::string>& roots) { return s.homeRepoLabels(roots); }

  // The session file watch, driven step by step over the given watcher.
  std::shared_ptr<activityWatch> newWatch(std::unique_ptr<fswatch::Watcher> w) {
    auto aw = std::make_shared<activityWatch>();
    aw->w = std::move(w);
    return aw;
  }
  std::map<std::string, std::string> watchedPaths(activityWatch* aw) { return s.watchedPaths(Context(), aw); }
  void syncWatch(activityWatch& aw) { s.syncWatch(Context(), aw); }
  void watchEvent(activityWatch& aw, const fswatch::Event& ev) { s.watchEvent(aw, ev); }
  size_t resyncWatch(activityWatch& aw) { return s.resyncWatch(Context(), aw); }
};

// Records every event the service emits.
class RecordingEmitter : public Emitter {
 public:
  struct Record {
    std::string name;
    std::optional<SessionView> view;
    std::optional<SessionRemoved> removed;
    std::optional<contract::SessionDiff> diff;
    std::optional<SessionActivity> activity;
  };

  void Emit(std::string_view name, const SessionView& view) override { add({std::string(name), view, std::nullopt}); }
  void Emit(std::string_view name, const SessionRemoved& removed) override {
    add({std::string(name), std::nullopt, removed});
  }
  void Emit(std::string_view name, const SessionActivity& a) override {
    add({std::string(name), std::nullopt, std::nullopt, std::nullopt, a});
  }
  void Emit(std::string_view name, const contract::SessionDiff& d) override {
    add({std::string(name), std::nullopt, std::nullopt, d});
  }
  // The "diff:update" payloads emitted for the session, oldest first.
  std::vector<contract::SessionDiff> diffs(std::string_view id) {
    std::vector<contract::SessionDiff> out;
    for (const Record& r : records()) {
      if (r.diff && r.diff->sessionId == id) out.push_back(*r.diff);
    }
    return out;
  }

  // Waits until pred(records) holds; false after a long bound (a broken test).
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(records_); });
  }

  std::vector<Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The views emitted for the session, oldest first.
  std::vector<SessionView> views(std::string_view id) {
    std::vector<SessionView> out;
    for (const Record& r : records()) {
      if (r.view && r.view->id == id) out.push_back(*r.view);
    }
    return out;
  }
  // The "session:activity" payloads, oldest first.
  std::vector<SessionActivity> activities() {
    std::vector<SessionActivity> out;
    for (const Record& r : records()) {
      if (r.activity) out.push_back(*r.activity);
    }
    return out;
  }
  std::vector<SessionRemoved> removals() {
    std::vector<SessionRemoved> out;
    for (const Record& r : records()) {
      if (r.removed) out.push_back(*r.removed);
    }
    return out;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  void add(Record r) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
    cv_.notify_all();
  }

  std::mutex mu_;  // guards records_
  std::condition_variable cv_;
  std::vector<Record> records_;
};

// An adapter whose liveness answers, transcript detail and capabilities the
// test sets.
class ScriptedAdapter : public agents::testing::FakeAdapter,
                        public agents::DetailSource,
                        public agents::SubagentSource,
                        public agents::WorkflowSource,
                        public agents::BackgroundTaskSource,
                        public agents::ActivitySource,
                        public agents::Warmer {
 public:
  explicit ScriptedAdapter(std::string id) : FakeAdapter(std::move(id)) {}

  agents::Capabilities Capabilities() const override {
    std::lock_guard lock(mu_);
    return caps_;
  }
  std::string DisplayName() const override { return id_ == "claude" ? "Claude Code" : "Codex"; }
  agents::LivenessResult Liveness(const Context&, const agents::KnownSession& k) const override {
    std::function<void()> hook;
    agents::LivenessResult res;
    {
      std::lock_guard lock(mu_);
      probes_++;
      hook = on_probe_;
      auto it = liveness_.find(k.NativeID);
      if (it != liveness_.end()) res = it->second;
    }
    if (hook) hook();  // runs without the adapter's lock, like a slow probe
    return res;
  }
  // Runs during every liveness probe.
  void OnProbe(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_probe_ = std::move(fn);
  }
  agents::Detail Detail(const agents::KnownSession& k) const override {
    std::lock_guard lock(mu_);
    auto it = details_.find(k.NativeID);
    return it == details_.end() ? agents::Detail{} : it->second;
  }

  std::vector<agents::Subagent> Subagents(const agents::KnownSession& k, Time since, int) const override {
    std::lock_guard lock(mu_);
    asked_since_ = since;
    auto it = subagents_.find(k.NativeID);
    return it == subagents_.end() ? std::vector<agents::Subagent>{} : it->second;
  }
  std::vector<agents::Workflow> Workflows(const agents::KnownSession& k, Time, int) const override {
    std::lock_guard lock(mu_);
    auto it = workflows_.find(k.NativeID);
    return it == workflows_.end() ? std::vector<agents::Workflow>{} : it->second;
  }
  std::vector<agents::BackgroundTask> BackgroundTasks(const agents::KnownSession& k) const override {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(k.NativeID);
    return it == tasks_.end() ? std::vector<agents::BackgroundTask>{} : it->second;
  }
  std::vector<std::string> ActivityFiles(const agents::KnownSession& k) const override {
    std::lock_guard lock(mu_);
    auto it = files_.find(k.NativeID);
    return it == files_.end() ? std::vector<std::string>{} : it->second;
  }
  void Warm(const agents::KnownSession& k) const override {
    std::lock_guard lock(mu_);
    warmed_.push_back(k.NativeID);
  }

  void SetSubagents(const std::string& native, std::vector<agents::Subagent> v) {
    std::lock_guard lock(mu_);
    subagents_[native] = std::move(v);
  }
  void SetWorkflows(const std::string& native, std::vector<agents::Workflow> v) {
    std::lock_guard lock(mu_);
    workflows_[native] = std::move(v);
  }
  void SetTasks(const std::string& native, std::vector<agents::BackgroundTask> v) {
    std::lock_guard lock(mu_);
    tasks_[native] = std::move(v);
  }
  void SetActivityFiles(const std::string& native, std::vector<std::string> v) {
    std::lock_guard lock(mu_);
    files_[native] = std::move(v);
  }
  std::vector<std::string> warmed() const {
    std::lock_guard lock(mu_);
    return warmed_;
  }
  Time askedSince() const {
    std::lock_guard lock(mu_);
    return asked_since_;
  }

  void SetLiveness(const std::string& native, agents::LivenessResult r) {
    std::lock_guard lock(mu_);
    liveness_[native] = std::move(r);
  }
  void SetDetail(const std::string& native, agents::Detail d) {
    std::lock_guard lock(mu_);
    details_[native] = std::move(d);
  }
  void SetCaps(agents::Capabilities c) {
    std::lock_guard lock(mu_);
    caps_ = c;
  }
  // Screen detection: the adapter then hands out ScreenDetectors.
  void SetDetects(bool on) {
    std::lock_guard lock(mu_);
    detects_ = on;
  }
  std::unique_ptr<agents::PendingDetector> PendingDetector() const override {
    std::lock_guard lock(mu_);
    if (!detects_) return nullptr;
    return std::make_unique<ScreenDetector>();
  }

  // Accepts rows whose last non-blank one is a dialog's choice, as a real
  // detector reads the bottom of the screen.
  class ScreenDetector : public agents::PendingDetector {
   public:
    bool Feed(const std::vector<std::string>& rows) override {
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (it->find_first_not_of(' ') == std::string::npos) continue;
        return it->find("> 1. Yes") != std::string::npos || it->find("  2. No") != std::string::npos;
      }
      return false;
    }
  };
  int probes() const {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  agents::Capabilities caps_{.PendingFromHooks = true};
  bool detects_ = false;
  std::map<std::string, agents::LivenessResult> liveness_;
  std::map<std::string, agents::Detail> details_;
  std::map<std::string, std::vector<agents::Subagent>> subagents_;
  std::map<std::string, std::vector<agents::Workflow>> workflows_;
  std::map<std::string, std::vector<agents::BackgroundTask>> tasks_;
  std::map<std::string, std::vector<std::string>> files_;
  mutable std::vector<std::string> warmed_;
  mutable Time asked_since_;
  std::function<void()> on_probe_;
  mutable int probes_ = 0;
};

// 2024-05-01 at 09:00 UTC plus the given offset.
inline Time T(Duration d = Duration::zero()) { return Time::Date(2024, 5, 1, 9, 0, 0).Add(d); }

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    clock_ = std::make_shared<FakeClock>(T());
    st_->now = [c = clock_] { return c->Now(); };
    claude_ = std::make_shared<ScriptedAdapter>("claude");
    codex_ = std::make_shared<ScriptedAdapter>("codex");
    reg_.Register(claude_);
    reg_.Register(codex_);
    em_ = std::make_shared<RecordingEmitter>();
  }
  ~ServiceTest() override { svc_.reset(); }

  // Builds the service; every option the test leaves empty gets a test value.
  Service& Make(Options o = {}) {
    if (!o.Logf) {
      o.Logf = [this](std::string_view line) {
        std::lock_guard lock(log_mu_);
        log_.emplace_back(line);
      };
    }
    if (!o.Ancestors) o.Ancestors = [this](int64_t pid) { return ancestors_[pid]; };
    if (!o.IsDescendant) o.IsDescendant = [](int64_t, int64_t) { return true; };
    if (!o.AutoProject) o.AutoProject = store::FolderRule();
    svc_ = std::make_unique<Service>(st_.get(), &reg_, em_, clock_, std::move(o));
    return *svc_;
  }
  Service& svc() { return *svc_; }
  ServicePeer peer() { return ServicePeer{*svc_}; }
  // Moves the clock, then runs what its timers posted for the event loop.
  void Advance(Duration d) {
    clock_->Advance(d);
    peer().runPosted();
  }

  // A hook event of the agent's session, observed at `at`.
  agents::Event Ev(std::string_view agent, std::string_view native, std::string_view native_event,
                   std::string_view signal, Time at) {
    agents::Event e;
    e.eventId = "0190a000-0000-7000-8000-" + std::to_string(100000000000 + next_id_++);
    e.observedAt = at;
    e.agent = std::string(agent);
    e.nativeEvent = std::string(native_event);
    e.signal = std::string(signal);
    e.nativeSessionId = std::string(native);
    e.cwd = "/work/proj";
    e.transcriptPath = "/work/t/" + std::string(native) + ".jsonl";
    return e;
  }

  // Every logged line containing the text.
  std::vector<std::string> Logged(std::string_view text) {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (const std::string& l : log_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  store::Session Row(std::string_view id) {
    Result<store::Session> s = st_->Sessions.Get(Context(), id);
    EXPECT_TRUE(s.has_value()) << id << ": " << (s ? "" : s.error().message());
    return s ? *s : store::Session{};
  }
  bool Exists(std::string_view id) { return st_->Sessions.Get(Context(), id).has_value(); }

  // Stores a session row directly.
  void Put(store::SessionRecord r) {
    if (r.Status.empty()) r.Status = "complete";
    if (r.Origin.empty()) r.Origin = "external";
    ASSERT_OK(st_->Sessions.Upsert(Context(), r));
  }

  std::string Fenrow(std::string_view name) {
    Result<store::Fenrow> f = st_->Fenrows.Create(Context(), name, "group-1");
    EXPECT_TRUE(f.has_value());
    return f ? f->ID : "";
  }

  store::testing::TestStore st_;
  std::shared_ptr<FakeClock> clock_;
  agents::Registry reg_;
  std::shared_ptr<ScriptedAdapter> claude_;
  std::shared_ptr<ScriptedAdapter> codex_;
  std::shared_ptr<RecordingEmitter> em_;
  std::map<int64_t, std::vector<int64_t>> ancestors_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::unique_ptr<Service> svc_;
  int64_t next_id_ = 0;
};

}  // namespace keplo::sessions
