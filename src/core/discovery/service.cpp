#include "core/discovery/service.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "agents/capabilities.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "json/codec.h"
#include "sessions/view.h"
#include "store/settings_json.h"
#include "store/store.h"

namespace keplo::core::discovery {

namespace {

constexpr Duration kDefaultInterval = std::chrono::minutes(5);
constexpr Duration kDefaultDebounce = std::chrono::seconds(2);
constexpr int kDefaultMaxWatchedDirs = 64;
constexpr size_t kDueCapacity = 64;
// A restart reads from this long before the last noted scan, and the bound
// in memory trails each error-free scan's start by as much.
constexpr Duration kSinceSlack = std::chrono::minutes(10);
// Scan notes are written at most this often per key.
constexpr Duration kNoteEvery = std::chrono::seconds(60);

std::string discoveryKnownKey(std::string_view path) { return ToLower(path::Clean(path)); }

}  // namespace

// The loop's inbox: the one-slot full-rescan signal, the keys due for a
// rescan, and the folder watcher's errors and events. Shared with the
// timers and the watcher's thread, which only post here.
struct Service::mailbox {
  std::mutex mu;
  std::condition_variable cv;
  bool rescan = false;
  std::deque<std::string> due;
  std::deque<Error> errors;
  std::deque<fswatch::Event> events;

  void postRescan() {
    {
      std::lock_guard lock(mu);
      rescan = true;
    }
    cv.notify_all();
  }
  void postDue(std::string key) {
    {
      std::lock_guard lock(mu);
      if (due.size() >= kDueCapacity) return;
      due.push_back(std::move(key));
    }
    cv.notify_all();
  }
  void postError(Error err) {
    {
      std::lock_guard lock(mu);
      errors.push_back(std::move(err));
    }
    cv.notify_all();
  }
  void postEvent(fswatch::Event ev) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(ev));
    }
    cv.notify_all();
  }
  bool readyLocked() const { return rescan || !due.empty() || !errors.empty() || !events.empty(); }
};

Service::Service(Neighbours n, Options o) : n_(std::move(n)), opts_(std::move(o)), box_(std::make_shared<mailbox>()) {
  if (!n_.clock) n_.clock = RealClock::Shared();
  if (opts_.Interval <= Duration::zero()) opts_.Interval = kDefaultInterval;
  if (opts_.Debounce <= Duration::zero()) opts_.Debounce = kDefaultDebounce;
  if (opts_.MaxWatchedDirs <= 0) opts_.MaxWatchedDirs = kDefaultMaxWatchedDirs;
  auto [list, index] = build();
  agents_ = std::move(list);
  byID_ = std::move(index);
}

Service::~Service() {
  rescanTimer_.Stop();
  if (watch_) watch_->close();
}

std::pair<Service::stateList, std::map<std::string, std::shared_ptr<const agentState>, std::less<>>>
Service::build() {
  std::map<std::string, std::vector<std::string>> accounts;
  if (n_.accounts) accounts = n_.accounts(Background());
  std::map<std::string, std::shared_ptr<const agentState>, std::less<>> index;
  for (const agents::AdapterPtr& a : n_.adapters) {
    if (!a) continue;
    lib::Configured c = lib::configure(a, opts_.Roots);
    const std::string id = c.ad->ID();
    index.try_emplace(id, std::make_shared<agentState>(agentState{
                              .ad = c.ad, .layout = c.layout, .watched = c.watched, .key = id, .account = ""}));
    auto listed = accounts.find(a->ID());
    if (listed == accounts.end()) continue;
    for (const std::string& folder : listed->second) {
      if (folder.empty()) continue;
      const std::string f = path::Clean(folder);
      lib::Configured ac = lib::configure(a, {{a->ID(), f}});
      // An adapter that ignores the given root gets no account states.
      if (ac.layout.Root != f) continue;
      const std::string key = id + "@" + f;
      index.try_emplace(key, std::make_shared<agentState>(agentState{
                                 .ad = ac.ad, .layout = ac.layout, .watched = ac.watched, .key = key, .account = f}));
    }
  }
  stateList list;
  for (const auto& [key, st] : index) list.push_back(st);  // the index is in key order
  return {std::move(list), std::move(index)};
}

std::vector<std::shared_ptr<const agentState>> Service::states() const {
  std::shared_lock lock(amu_);
  return agents_;
}

std::shared_ptr<const agentState> Service::state(std::string_view key) const {
  std::shared_lock lock(amu_);
  auto it = byID_.find(key);
  return it == byID_.end() ? nullptr : it->second;
}

std::vector<std::string> Service::takeGone() {
  std::unique_lock lock(amu_);
  return std::exchange(gone_, {});
}

void Service::Reconfigure() {
  auto [list, index] = build();
  {
    std::unique_lock lock(amu_);
    for (const auto& [key, st] : byID_) {
      if (!index.contains(key)) gone_.push_back(key);
    }
    agents_ = std::move(list);
    byID_ = std::move(index);
  }
  box_->postRescan();
}

void Service::ForgetProjects() {
  {
    std::lock_guard lock(pmu_);
    projects_.clear();
  }
  sinceGen_.fetch_add(1);
}

bool Service::isKnown(std::string_view path) {
  std::lock_guard lock(mu_);
  return known_.contains(discoveryKnownKey(path));
}

lib::WatchedState Service::watchedOf(const agentState& st) {
  return lib::WatchedState{.key = st.key, .watched = st.watched, .layout = st.layout};
}

void Service::armRescan() {
  rescanTimer_.Stop();
  std::weak_ptr<mailbox> box = box_;
  rescanTimer_ = n_.clock->AfterFunc(opts_.Interval, [box] {
    if (auto b = box.lock()) b->postRescan();
  });
}

void Service::schedule(const std::string& key) {
  if (!pending_.insert(key).second) return;
  Duration delay = opts_.Debounce;
  {
    std::lock_guard lock(mu_);
    auto end = lastEnd_.find(key);
    auto dur = lastDur_.find(key);
    if (end != lastEnd_.end() && dur != lastDur_.end()) {
      // A slow agent is rescanned no more often than a tenth of the time.
      const Duration wait = end->second.Add(dur->second * 10).Sub(n_.clock->Now());
      if (wait > delay) delay = wait;
    }
  }
  std::weak_ptr<mailbox> box = box_;
  n_.clock->AfterFunc(delay, [box, key] {
    if (auto b = box.lock()) b->postDue(key);
  });
}

Error Service::Run(const Context& ctx) {
  std::weak_ptr<mailbox> box = box_;
  watch_ = std::make_unique<lib::WatchSet>(
      n_.log, n_.watcher,
      fswatch::Handlers{.OnEvent =
                            [box](const fswatch::Event& ev) {
                              if (auto b = box.lock()) b->postEvent(ev);
                            },
                        .OnError =
                            [box](const Error& err) {
                              if (auto b = box.lock()) b->postError(err);
                            },
                        .OnClosed = nullptr});
  const auto cap = static_cast<size_t>(opts_.MaxWatchedDirs);
  auto finish = [this, &ctx] {
    rescanTimer_.Stop();
    watch_->close();
    return ctx.Err();
  };
  for (const auto& st : states()) watch_->sync(watchedOf(*st), cap);

  if (n_.firstScan) {
    n_.firstScan(ctx, [this, &ctx] { (void)Scan(ctx); });
  } else {
    (void)Scan(ctx);
  }
  if (ctx.IsDone()) return finish();
  armRescan();

  const lib::KnownFunc known = [this](std::string_view p) { return isKnown(p); };
  for (;;) {
    bool rescan = false;
    std::optional<std::string> due;
    std::optional<Error> werr;
    std::optional<fswatch::Event> ev;
    {
      std::unique_lock lk(box_->mu);
      if (!WaitCondition(ctx, box_->cv, lk, [this] { return box_->readyLocked(); })) {
        lk.unlock();
        return finish();
      }
      if (box_->rescan) {
        rescan = true;
        box_->rescan = false;
      } else if (!box_->due.empty()) {
        due = std::move(box_->due.front());
        box_->due.pop_front();
      } else if (!box_->errors.empty()) {
        werr = std::move(box_->errors.front());
        box_->errors.pop_front();
      } else {
        ev = std::move(box_->events.front());
        box_->events.pop_front();
      }
    }
    if (rescan) {
      for (const std::string& key : takeGone()) watch_->syncSet(key, {});
      for (const auto& st : states()) watch_->sync(watchedOf(*st), cap);
      auto [report, err] = Scan(ctx);
      if (err && ctx.IsDone()) return finish();
      armRescan();
    } else if (due) {
      pending_.erase(*due);
      if (std::shared_ptr<const agentState> st = state(*due)) {
        Report r = scanOne(ctx, *st);
        if (r.Inserted > 0 || r.Errors > 0) logScan(st->key, "change", r);
        watch_->syncFiles(watchedOf(*st));
      }
    } else if (werr) {
      Logf(n_.log, "discovery: watcher: %v", *werr);
    } else if (ev) {
      if (std::optional<std::string> key = watch_->handle(*ev, known)) schedule(*key);
    }
  }
}

std::pair<Report, Error> Service::Scan(const Context& ctx) {
  const SteadyTime start = n_.clock->Steady();
  Report total;
  for (const auto& st : states()) {
    if (ctx.IsDone()) {
      total.Duration = n_.clock->Since(start);
      return {std::move(total), ctx.Err()};
    }
    Report r = scanOne(ctx, *st);
    if (!r.Agents.empty()) logScan(st->key, "full", r);
    total.Agents.insert(total.Agents.end(), r.Agents.begin(), r.Agents.end());
    total.Warnings.insert(total.Warnings.end(), r.Warnings.begin(), r.Warnings.end());
    total.Sessions += r.Sessions;
    total.Inserted += r.Inserted;
    total.Updated += r.Updated;
    total.Skipped += r.Skipped;
    total.Errors += r.Errors;
  }
  total.Duration = n_.clock->Since(start);
  return {std::move(total), Error{}};
}

Report Service::scanOne(const Context& ctx, const agentState& st) {
  std::lock_guard lock(mu_);
  if (st.watched && (st.layout.Root.empty() || !Stat(st.layout.Root))) return Report{};
  const Time start = n_.clock->Now();
  const SteadyTime began = n_.clock->Steady();
  const Time since = sinceLocked(ctx, st);

  Result<agents::DiscoverResult> found = st.ad->Discover(ctx, since);
  Report r;
  r.Agents.push_back(st.ad->ID());
  if (!found) {
    if (!ctx.IsDone()) Logf(n_.log, "discovery: %s: %v", st.key, found.error());
    r.Errors = 1;
    return r;
  }
  r.Warnings = found->Warnings;
  if (!r.Warnings.empty()) {
    Logf(n_.log, "discovery: %s: %d parse warning(s), first: %s", st.key, r.Warnings.size(),
         r.Warnings.front().String());
  }
  r.Sessions = static_cast<int64_t>(found->Sessions.size());
  for (const agents::DiscoveredSession& s : found->Sessions) {
    if (ctx.IsDone()) break;
    Result<applied> a = apply(ctx, st, s);
    if (!a) {
      Logf(n_.log, "discovery: %s:%s: %v", st.key, s.NativeID, a.error());
      r.Errors++;
    } else if (a->skipped) {
      r.Skipped++;
    } else if (a->inserted) {
      r.Inserted++;
    } else if (a->updated) {
      r.Updated++;
    }
  }
  r.Duration = n_.clock->Since(began);
  lastDur_[st.key] = r.Duration;
  lastEnd_[st.key] = n_.clock->Now();
  if (r.Errors > 0 || ctx.IsDone()) return r;

  const Time bound = start.Add(-kSinceSlack);
  if (auto it = since_.find(st.key); it == since_.end() || bound > it->second) since_[st.key] = bound;

  auto noted = noted_.find(st.key);
  if (noted == noted_.end() || start.Sub(noted->second) >= kNoteEvery) {
    Error err = n_.store->Settings.Put(ctx, std::string(kScannedAtKey) + st.key, start.UTC().FormatRFC3339Nano());
    if (!err) err = n_.store->Settings.Put(ctx, std::string(kScannedRootKey) + st.key, st.layout.Root);
    if (err) {
      Logf(n_.log, "discovery: %s: note the scan: %v", st.key, err);
    } else {
      noted_[st.key] = start;
    }
  }
  return r;
}

Time Service::sinceLocked(const Context& ctx, const agentState& st) {
  const std::string& root = st.layout.Root;
  if (auto it = sinceRoot_.find(st.key); it != sinceRoot_.end() && it->second != root) {
    since_.erase(st.key);
    sinceRoot_.erase(it);
  }
  const uint64_t gen = sinceGen_.load();
  auto seen = sinceSeen_.find(st.key);
  if ((seen == sinceSeen_.end() ? 0 : seen->second) != gen) {
    // Projects were forgotten since this bound was set: read everything.
    sinceSeen_[st.key] = gen;
    since_[st.key] = Time();
    sinceRoot_[st.key] = root;
    return Time();
  }
  if (auto it = since_.find(st.key); it != since_.end()) return it->second;
  Time bound;
  std::string text;
  store::SettingLookup got = n_.store->Settings.Get(ctx, std::string(kScannedAtKey) + st.key, text);
  if (got.found && !got.err) {
    Result<Time> at = ParseRFC3339(text);
    if (at && !at->IsZero() && scannedRoot(ctx, st) == root) bound = at->Add(-kSinceSlack);
  }
  since_[st.key] = bound;
  sinceRoot_[st.key] = root;
  return bound;
}

std::string Service::scannedRoot(const Context& ctx, const agentState& st) {
  std::string root;
  store::SettingLookup got = n_.store->Settings.Get(ctx, std::string(kScannedRootKey) + st.key, root);
  if (got.found && !got.err) return root;
  if (!st.account.empty()) return st.layout.Root;
  // A note written before roots were recorded counts for the default folder.
  return lib::processRoot(st.ad->ID(), st.layout.Root);
}

void Service::logScan(const std::string& key, std::string_view kind, const Report& r) {
  Logf(n_.log, "discovery: %s scan=%s found=%d new=%d updated=%d skipped=%d errors=%d warnings=%d ms=%d", key, kind,
       r.Sessions, r.Inserted, r.Updated, r.Skipped, r.Errors, r.Warnings.size(),
       std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count());
}

Result<Service::applied> Service::apply(const Context& ctx, const agentState& st, agents::DiscoveredSession s) {
  const applied skipped{.inserted = false, .updated = false, .skipped = true};
  if (s.NativeID.empty()) return skipped;
  s.Agent = st.ad->ID();
  if (s.Agent == "codex" && !st.layout.Root.empty() &&
      lib::within(s.Cwd, path::Join(st.layout.Root, "memories"))) {
    return skipped;
  }
  if (s.Agent == "claude" && n_.claudeMemObserver && n_.claudeMemObserver(s.Cwd, s.TranscriptPath, "")) {
    return skipped;
  }
  const std::string id = s.Agent + ":" + s.NativeID;
  const lib::fingerprint fp = lib::fingerprintOf(s);
  if (auto it = applied_.find(id); it != applied_.end() && it->second == fp) return applied{};

  Result<projectAnswer> proj = project(ctx, s.Cwd);
  if (!proj) return std::unexpected(proj.error());
  if (!proj->allowed) return skipped;

  const Time last = s.LastActivityAt.IsZero() ? s.StartedAt : s.LastActivityAt;
  Result<bool> inserted = n_.store->Sessions.InsertDiscovered(ctx, s.Agent, s.NativeID,
                                                               store::SessionMeta{.ProjectID = proj->id,
                                                                                  .Cwd = proj->cwd,
                                                                                  .Title = s.Title,
                                                                                  .Model = s.Model,
                                                                                  .AgentVersion = s.AgentVersion,
                                                                                  .TranscriptPath = s.TranscriptPath,
                                                                                  .StartedAt = s.StartedAt,
                                                                                  .LastActivityAt = last,
                                                                                  .EndedAt = last});
  if (!inserted) return std::unexpected(Errorf("insert: %w", inserted.error()));
  bool assign = *inserted && !st.account.empty();
  bool merged = false;
  if (!*inserted) {
    Result<store::Session> row = n_.store->Sessions.Get(ctx, id);
    if (!row) return std::unexpected(Errorf("load: %w", row.error()));
    if (row->Account != st.account) {
      // Another account, or the default folder, owns the session.
      if (!row->Account.empty() || !row->AccountSince.IsZero() || underDefault_.contains(id)) return skipped;
      assign = true;
    }
    Result<bool> m = lib::mergeDiscovered(ctx, *n_.store, id, !proj->id.empty(), proj->id, proj->cwd, s);
    if (!m) return std::unexpected(m.error());
    merged = *m;
  }
  if (st.account.empty()) underDefault_.insert(id);
  if (assign) {
    if (Error err = n_.store->Sessions.SetAccount(ctx, id, st.account)) {
      return std::unexpected(Errorf("account: %w", err));
    }
  }
  auto [usageChanged, usageErr] = usage(ctx, st, id, s);
  Error storeErr;
  if (usageErr) {
    Logf(n_.log, "discovery: usage %s: %v", id, usageErr);
    // Only a failed usage write fails the session (applied again next scan).
    if (isUsageStoreError(usageErr)) storeErr = usageErr;
  }
  const bool figures = live(ctx, st, id, s);
  const bool changed = merged || usageChanged || figures;
  if (*inserted || changed) emit(ctx, st, id);
  if (!storeErr) applied_[id] = fp;
  if (!s.TranscriptPath.empty()) known_.insert(discoveryKnownKey(s.TranscriptPath));
  if (storeErr) return std::unexpected(storeErr);
  return applied{.inserted = *inserted, .updated = !*inserted && changed, .skipped = false};
}

Result<Service::projectAnswer> Service::project(const Context& ctx, std::string_view cwd) {
  if (cwd.empty()) return projectAnswer{.id = "", .cwd = "", .allowed = true};
  {
    std::lock_guard lock(pmu_);
    if (auto it = projects_.find(cwd); it != projects_.end()) {
      return projectAnswer{.id = it->second.id, .cwd = it->second.cwd, .allowed = true};
    }
  }
  Result<std::optional<store::Project>> p = n_.store->Projects.Discover(ctx, cwd, n_.autoProject);
  if (!p) return std::unexpected(Errorf("project: %w", p.error()));
  // No project: not cached, so that a later scan asks again.
  if (!*p) return projectAnswer{.id = "", .cwd = "", .allowed = false};
  folderProject fp{.id = (*p)->ID, .cwd = store::Projects::CwdIn(cwd, **p)};
  {
    std::lock_guard lock(pmu_);
    projects_[std::string(cwd)] = fp;
  }
  return projectAnswer{.id = fp.id, .cwd = fp.cwd, .allowed = true};
}

bool Service::live(const Context& ctx, const agentState& st, const std::string& id,
                   const agents::DiscoveredSession& s) {
  const auto* src = agents::AsCap<agents::LiveFiguresSource>(st.ad.get());
  if (!src) return false;
  std::optional<agents::LiveFigures> f = src->LiveFigures(agents::KnownSession{
      .Agent = s.Agent, .NativeID = s.NativeID, .Cwd = s.Cwd, .TranscriptPath = s.TranscriptPath});
  if (!f || f->At.IsZero()) return false;
  // Older or equal figures never replace newer ones.
  if (Result<store::Session> row = n_.store->Sessions.Get(ctx, id);
      row && !row->Live.At.IsZero() && row->Live.At.UnixMilli() >= f->At.UnixMilli()) {
    return false;
  }
  Result<bool> w = n_.store->Sessions.SetLive(
      ctx, id, store::Live{.ContextPct = f->ContextUsedPct, .ContextSize = f->ContextSize, .At = f->At});
  if (!w) {
    Logf(n_.log, "discovery: live figures %s: %v", id, w.error());
    return false;
  }
  return *w;
}

void Service::emit(const Context& ctx, const agentState& st, const std::string& id) {
  if (!n_.emit) return;
  Result<contract::SessionView> v = [&]() -> Result<contract::SessionView> {
    if (n_.view) return n_.view(ctx, id);
    Result<store::Session> row = n_.store->Sessions.Get(ctx, id);
    if (!row) return std::unexpected(row.error());
    return json::FromJson<contract::SessionView>(json::ToJson(sessions::View(*row, st.ad->Capabilities())));
  }();
  if (!v) {
    Logf(n_.log, "discovery: view %s: %v", id, v.error());
    return;
  }
  n_.emit("session:update", contract::Payload::Of(std::move(*v)));
}

}  // namespace keplo::core::discovery
