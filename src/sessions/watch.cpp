// The session file watch: the activity files of the most recently active
// live sessions are watched, and a session is reread (Activity) a short
// while after one of its files was created or written.
//
// Locks: the service's mu_ and the watch's mu are never held together;
// watchedPaths releases mu_ before the adapters are asked for files, timers
// release the watch's mu before Activity takes mu_, and the transcript
// warm-up runs with no lock. The loop's mailbox has a lock of its own.
#include <algorithm>
#include <set>

#include "agents/capabilities.h"
#include "base/log.h"
#include "sessions/service.h"
#include "status/status.h"
#include "store/store.h"

namespace keplo::sessions {

namespace {

constexpr Duration kWatchTick = kSecond;
constexpr Duration kKickPause = std::chrono::milliseconds(250);
constexpr Duration kBackgroundPause = 5 * kSecond;
constexpr Duration kQuietBeforeReread = std::chrono::milliseconds(150);
constexpr Duration kLongestWait = std::chrono::milliseconds(500);
constexpr Duration kFilesLife = 15 * kSecond;
constexpr size_t kMostWatched = 64;

// One session that may be watched, with the adapter that names its files.
struct watchSource {
  std::string id;
  agents::KnownSession k;
  std::shared_ptr<const agents::ActivitySource> files;
};

// The folder holding a path (the path itself when it has no slash).
std::string watchParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void WatchSignal::Notify() {
  std::function<void()> bell;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    bell = bell_;
  }
  if (bell) bell();
}

bool WatchSignal::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

void WatchSignal::SetBell(std::function<void()> bell) {
  std::lock_guard lock(mu_);
  bell_ = std::move(bell);
}

bool sameKnown(const agents::KnownSession& a, const agents::KnownSession& b) {
  return a.Agent == b.Agent && a.NativeID == b.NativeID && a.Cwd == b.Cwd && a.TranscriptPath == b.TranscriptPath &&
         a.AgentPID == b.AgentPID && a.AgentPIDStartedAt == b.AgentPIDStartedAt;
}

std::string subagentsFolder(const std::string& main_file) {
  const size_t slash = main_file.rfind('/');
  const size_t dot = main_file.rfind('.');
  const std::string stem =
      dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? main_file.substr(0, dot) : main_file;
  return stem + "/subagents";
}

bool watchSelectDue(bool kick, bool background, Duration since_last) {
  if (kick) return since_last >= kKickPause;
  return !(background && since_last < kBackgroundPause);
}

void Service::ResyncWatch() { watchResync_.Notify(); }

void Service::RunWatch(const Context& ctx) {
  auto [both, cancel_both] = WithCancel(ctx);
  CancelRegistration on_close = ctx_.OnCancel([c = cancel_both] { c(); });

  auto aw = std::make_shared<activityWatch>();
  aw->ctx = both;
  std::weak_ptr<activityWatch> weak = aw;
  auto post = [weak](auto fill) {
    std::shared_ptr<activityWatch> w = weak.lock();
    if (!w) return;
    std::lock_guard lock(w->boxMu);
    fill(*w);
    w->box.notify_all();
  };
  fswatch::Handlers h{
      .OnEvent = [post](const fswatch::Event& ev) { post([&](activityWatch& w) { w.events.push_back(ev); }); },
      .OnError = [post](const Error& err) { post([&](activityWatch& w) { w.errors.push_back(err); }); },
      .OnClosed = [post] { post([](activityWatch& w) { w.closed = true; }); },
  };
  fswatch::Factory make = opts_.NewWatcher ? opts_.NewWatcher : fswatch::Factory(fswatch::NewInotify);
  Result<std::unique_ptr<fswatch::Watcher>> made = make(std::move(h));
  if (!made) {
    logf("sessions: no file watcher, scans only: %v", made.error());
    return;
  }
  aw->w = std::move(*made);

  auto ring = [post] { post([](activityWatch& w) { w.rung = true; }); };
  watchKick_.SetBell(ring);
  watchResync_.SetBell(ring);
  auto arm = [this, post] {
    return clock_->AfterFunc(kWatchTick, [post] { post([](activityWatch& w) { w.tick = true; }); });
  };
  Timer tick = arm();
  {
    // A signal sent before the bells were set is looked at once.
    std::lock_guard lock(aw->boxMu);
    aw->rung = true;
  }

  syncWatch(both, *aw);
  SteadyTime last = clock_->Steady();
  for (;;) {
    std::unique_lock lock(aw->boxMu);
    (void)WaitCondition(both, aw->box, lock, [&] {
      return !aw->errors.empty() || !aw->events.empty() || aw->closed || aw->tick || aw->rung;
    });
    if (both.IsDone()) break;
    if (!aw->errors.empty()) {
      Error err = std::move(aw->errors.front());
      aw->errors.pop_front();
      lock.unlock();
      logf("sessions: file watcher: %v", err);
      continue;
    }
    if (!aw->events.empty()) {
      fswatch::Event ev = std::move(aw->events.front());
      aw->events.pop_front();
      lock.unlock();
      watchEvent(*aw, ev);
      continue;
    }
    if (aw->closed) break;
    if (aw->rung) {
      aw->rung = false;
      lock.unlock();
      if (watchResync_.Take()) (void)resyncWatch(both, *aw);
      if (watchKick_.Take() && watchSelectDue(true, background_.load(), clock_->Since(last))) {
        syncWatch(both, *aw);
        last = clock_->Steady();
      }
      continue;
    }
    aw->tick = false;
    lock.unlock();
    if (watchSelectDue(false, background_.load(), clock_->Since(last))) {
      syncWatch(both, *aw);
      last = clock_->Steady();
    }
    tick = arm();
  }

  watchKick_.SetBell({});
  watchResync_.SetBell({});
  tick.Stop();
  aw->w->Close();
  std::lock_guard lock(aw->mu);
  for (auto& [id, t] : aw->timers) t.first.Stop();
  aw->timers.clear();
}

std::map<std::string, std::string> Service::watchedPaths(const Context& ctx, activityWatch* aw) {
  std::vector<watchSource> srcs;
  {
    std::unique_lock lock(mu_);
    Held h(lock);
    std::vector<store::Session> rows;
    for (const auto& [id, state] : live_) {
      if (state != agents::kLivenessAlive || IsProvisional(id)) continue;
      Result<store::Session> row = st_->Sessions.Get(ctx, id);
      if (!row || statusOf(*row).Status == status::kClosed) continue;
      rows.push_back(std::move(*row));
    }
    // Most recently active first; equal times by id, so that a selection
    // does not flap between runs.
    std::sort(rows.begin(), rows.end(), [](const store::Session& a, const store::Session& b) {
      if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
      return a.ID < b.ID;
    });
    for (const store::Session& row : rows) {
      if (auto src = agents::AsCap<agents::ActivitySource>(adapterFor(row.Agent))) {
        srcs.push_back(watchSource{.id = row.ID, .k = knownLocked(h, ctx, row), .files = std::move(src)});
      }
    }
  }

  const Time now = this->now();
  std::vector<std::pair<std::string, std::vector<std::string>>> listed;
  for (const watchSource& s : srcs) {
    std::vector<std::string> files = activityFiles(aw, s.id, *s.files, now, s.k);
    if (!files.empty()) listed.emplace_back(s.id, std::move(files));
  }

  std::map<std::string, std::string> wanted;
  auto add = [&](const std::string& path, const std::string& id) {
    if (wanted.size() >= kMostWatched) return false;
    wanted.try_emplace(path, id);
    return wanted.size() < kMostWatched;
  };
  for (const auto& [id, files] : listed) {
    if (!add(files.front(), id)) return wanted;
  }
  for (const auto& [id, files] : listed) {
    for (size_t i = 1; i < files.size(); i++) {
      if (!add(files[i], id)) return wanted;
    }
    if (!add(subagentsFolder(files.front()), id)) return wanted;
  }
  return wanted;
}

std::vector<std::string> Service::activityFiles(activityWatch* aw, const std::string& id,
                                                const agents::ActivitySource& src, Time now,
                                                const agents::KnownSession& k) {
  if (aw == nullptr) return src.ActivityFiles(k);
  uint64_t writes = 0;
  {
    std::lock_guard lock(aw->mu);
    if (auto w = aw->writes.find(id); w != aw->writes.end()) writes = w->second;
    if (auto it = aw->files.find(id); it != aw->files.end()) {
      const cachedActivityFiles& c = it->second;
      if (sameKnown(c.key, k) && c.writes == writes && now.Sub(c.at) < kFilesLife) return c.files;
    }
  }
  std::vector<std::string> files = src.ActivityFiles(k);
  std::lock_guard lock(aw->mu);
  aw->files[id] = cachedActivityFiles{.key = k, .files = files, .at = now, .writes = writes};
  return files;
}

void Service::syncWatch(const Context& ctx, activityWatch& aw) {
  const std::map<std::string, std::string> wanted = watchedPaths(ctx, &aw);
  std::lock_guard lock(aw.mu);
  std::set<std::string> kept;
  for (const auto& [path, id] : wanted) kept.insert(id);
  auto forget = [&](auto& table) {
    std::erase_if(table, [&](const auto& entry) { return !kept.contains(entry.first); });
  };
  for (auto& [id, t] : aw.timers) {
    if (!kept.contains(id)) t.first.Stop();
  }
  forget(aw.timers);
  forget(aw.files);
  forget(aw.writes);
  forget(aw.first);
  for (auto it = aw.paths.begin(); it != aw.paths.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    (void)aw.w->Remove(it->first);
    it = aw.paths.erase(it);
  }
  for (const auto& [path, id] : wanted) {
    if (auto it = aw.paths.find(path); it != aw.paths.end()) {
      it->second = id;
      continue;
    }
    if (aw.w->Add(path)) continue;  // not there (yet): the next selection tries again
    aw.paths[path] = id;
    scheduleLocked(aw, id);
  }
}

void Service::scheduleLocked(activityWatch& aw, const std::string& id) {
  if (auto it = aw.timers.find(id); it != aw.timers.end()) it->second.first.Stop();
  const SteadyTime now = clock_->Steady();
  auto [first, fresh] = aw.first.try_emplace(id, now);
  Duration wait = kLongestWait - (now - first->second);
  wait = std::clamp(wait, Duration::zero(), kQuietBeforeReread);
  const uint64_t mark = ++aw.marks;
  std::weak_ptr<activityWatch> weak = aw.weak_from_this();
  Timer t = clock_->AfterFunc(wait, [this, weak, id, mark] {
    std::shared_ptr<activityWatch> w = weak.lock();
    if (!w) return;
    {
      std::lock_guard lock(w->mu);
      w->first.erase(id);
      if (auto it = w->timers.find(id); it != w->timers.end() && it->second.second == mark) w->timers.erase(it);
    }
    if (w->ctx.IsDone()) return;
    // The reread runs as a task of its own: timers must stay short.
    bg_.Go([this, c = w->ctx, id] { Activity(c, id); });
  });
  aw.timers[id] = {t, mark};
}

void Service::watchEvent(activityWatch& aw, const fswatch::Event& ev) {
  std::lock_guard lock(aw.mu);
  // A watch follows an inode: a watched path removed or renamed away is
  // forgotten, so that the next selection watches what takes its name.
  if (ev.Has(fswatch::kRemove) || ev.Has(fswatch::kRename)) {
    if (auto it = aw.paths.find(ev.Path); it != aw.paths.end()) {
      (void)aw.w->Remove(ev.Path);
      aw.paths.erase(it);
    }
  }
  if (!ev.Has(fswatch::kCreate) && !ev.Has(fswatch::kWrite)) return;
  auto it = aw.paths.find(ev.Path);
  if (it == aw.paths.end()) it = aw.paths.find(watchParentOf(ev.Path));
  if (it == aw.paths.end() || it->second.empty()) return;
  const std::string id = it->second;
  aw.writes[id]++;
  scheduleLocked(aw, id);
}

size_t Service::resyncWatch(const Context& ctx, activityWatch& aw) {
  {
    std::lock_guard lock(aw.mu);
    aw.files.clear();
  }
  syncWatch(ctx, aw);
  size_t n = 0;
  {
    std::lock_guard lock(aw.mu);
    std::set<std::string> ids;
    for (const auto& [path, id] : aw.paths) {
      if (!id.empty()) ids.insert(id);
    }
    for (const std::string& id : ids) scheduleLocked(aw, id);
    n = ids.size();
  }
  logf("sessions: resync rereads %d watched sessions", n);
  return n;
}

void Service::Activity(const Context& ctx, std::string_view id_view) {
  const std::string id(id_view);
  std::unique_lock lock(mu_);
  Held h(lock);
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row || statusOf(*row).Status == status::kClosed) return;
  const agents::KnownSession k = knownLocked(h, ctx, *row);
  const std::string agent = row->Agent;
  lock.unlock();
  warm(agent, k);
  lock.lock();
  row = st_->Sessions.Get(ctx, id);
  if (!row || statusOf(*row).Status == status::kClosed) return;
  const Time now = this->now();
  if (auto m = procs_.bySID.find(id); m != procs_.bySID.end() && row->StatusSource == "process") {
    const procscan::Match match = m->second;
    if (Error err = applyProcessLocked(h, ctx, id, now, false, match, false)) {
      logf("sessions: activity %s: %v", id, err);
    }
  } else {
    const agents::KnownSession known = knownLocked(h, ctx, *row);
    auto [turn, turn_changed] = turnLocked(h, ctx, *row, known);
    const bool interrupted = endInterruptedLocked(h, ctx, id, std::nullopt);
    const bool asked = transcriptAskLocked(h, ctx, id);
    const agentFiles files = filesOfLocked(h, now, *row, known, turn);
    const bool side = setSubagentsLocked(h, id, subagentViews(now, files));
    if (turn_changed || interrupted || asked || side) {
      if (Error err = emitLocked(h, ctx, id)) logf("sessions: %v", err);
    }
  }
  lock.unlock();
  if (em_) em_->Emit(kEventActivity, SessionActivity{.id = id, .at = formatTime(now)});
}

}  // namespace keplo::sessions
