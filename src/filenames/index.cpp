// The file-name index: background builds, the quiet-period flush, the change
// judgement and the ignored snapshot.
#include "filenames/index.h"

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/process.h"

namespace keplo::filenames {

namespace {

constexpr Duration kIndexDebounce = std::chrono::milliseconds(500);
constexpr int kIndexMaxFiles = 300000;
constexpr Duration kIndexProgressEvery = std::chrono::milliseconds(100);

bool indexHasPathUnder(const std::vector<std::string>& paths, const std::string& prefix) {
  auto it = std::lower_bound(paths.begin(), paths.end(), prefix);
  return it != paths.end() && it->starts_with(prefix);
}

}  // namespace

void NameDone::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void NameDone::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

NameIndex::NameIndex(Lister lister, const Clock* clock, std::string root, NameOptions opt)
    : lister_(std::move(lister)), clock_(clock), root_(std::move(root)), opt_(std::move(opt)) {
  if (opt_.Debounce <= Duration::zero()) opt_.Debounce = kIndexDebounce;
  if (opt_.MaxFiles <= 0) opt_.MaxFiles = kIndexMaxFiles;
}

std::shared_ptr<NameIndex> NameIndex::New(Lister lister, const Clock* clock, std::string root, NameOptions opt) {
  return std::make_shared<NameIndex>(std::move(lister), clock, std::move(root), std::move(opt));
}

void NameIndex::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  startLocked(ctx, false);
}

void NameIndex::startLocked(const Context& parent, bool refresh) {
  auto [ctx, cancel] = WithCancel(parent);
  cancel_ = cancel;
  building_ = true;
  ++builds_;
  done_ = std::make_shared<NameDone>();
  std::thread([self = shared_from_this(), c = ctx, refresh, done = done_] { self->build(c, refresh, done); })
      .detach();
}

void NameIndex::build(Context ctx, bool refresh, std::shared_ptr<NameDone> done) {
  ProgressFunc progress;
  if (!refresh) {
    progress = [this](int n) {
      bool report = false;
      {
        std::lock_guard lock(mu_);
        progress_ = n;
        SteadyTime now = clock_->Steady();
        if (!reported_ || now - lastReport_ >= kIndexProgressEvery) {
          reported_ = true;
          lastReport_ = now;
          report = true;
        }
      }
      if (report && opt_.OnStatus) opt_.OnStatus({"building", n, false});
    };
  }
  Result<Listing> l = listNames(ctx, lister_, root_, false, opt_.MaxFiles, progress);
  std::optional<NameStatus> report;
  {
    std::unique_lock lock(mu_);
    building_ = false;
    if (ctx.Err() || stopped_) {
      lock.unlock();
      done->Close();
      return;
    }
    if (!l) {
      if (!snap_) err_ = l.error();
      report = statusLocked();
    } else {
      size_t before = snap_ ? snap_->paths.size() : 0;
      bool had = snap_ != nullptr;
      SnapshotPtr s = newNameSnapshot(std::move(l->paths), l->truncated);
      bool same = refresh && had && before == s->paths.size();
      snap_ = s;
      git_ = l->git;
      err_ = {};
      if (!same) report = NameStatus{"ready", static_cast<int>(s->paths.size()), s->truncated};
    }
  }
  if (report && opt_.OnStatus) opt_.OnStatus(*report);
  done->Close();
}

NameStatus NameIndex::statusLocked() const {
  if (snap_) return {"ready", static_cast<int>(snap_->paths.size()), snap_->truncated};
  if (err_) return {"error", 0, false};
  return {"building", progress_, false};
}

NameStatus NameIndex::Status() {
  std::lock_guard lock(mu_);
  return statusLocked();
}

std::shared_ptr<NameDone> NameIndex::Done() {
  std::lock_guard lock(mu_);
  return done_;
}

int NameIndex::Builds() {
  std::lock_guard lock(mu_);
  return builds_;
}

void NameIndex::Stop() {
  std::shared_ptr<NameDone> done;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel_();
    timer_.Stop();
    timerArmed_ = false;
    done = done_;
  }
  if (done) done->Wait();
  std::lock_guard lock(mu_);
  snap_.reset();
  ignored_.reset();
}

void NameIndex::armLocked() {
  timerArmed_ = true;
  std::weak_ptr<NameIndex> weak = weak_from_this();
  timer_ = clock_->AfterFunc(opt_.Debounce, [weak] {
    if (auto self = weak.lock()) self->flush();
  });
}

void NameIndex::Changed(const std::string& rel) {
  std::lock_guard lock(mu_);
  if (!started_ || stopped_) return;
  if (rel.empty()) {
    rebuild_ = true;
  } else {
    dirty_.insert(rel);
  }
  if (!timerArmed_) armLocked();
}

void NameIndex::flush() {
  bool rebuild;
  std::vector<std::string> paths;
  SnapshotPtr snap;
  bool git;
  {
    std::lock_guard lock(mu_);
    timerArmed_ = false;
    if (stopped_) return;
    if (building_) {
      armLocked();
      return;
    }
    rebuild = std::exchange(rebuild_, false);
    paths.assign(dirty_.begin(), dirty_.end());
    dirty_.clear();
    snap = snap_;
    git = git_;
  }
  if (!snap) return;
  if (!rebuild) {
    auto [changed, stale] = changesNames(snap, git, paths);
    if (stale) {
      std::lock_guard lock(mu_);
      ignored_.reset();
    }
    if (!changed) return;
  }
  std::lock_guard lock(mu_);
  if (stopped_ || building_) return;
  ignored_.reset();
  startLocked(Background(), true);
}

std::pair<bool, bool> NameIndex::changesNames(const SnapshotPtr& snap, bool git, const std::vector<std::string>& paths) {
  std::string real = realRootOf(root_);
  std::vector<std::string> cands;
  for (const std::string& p : paths) {
    if (!cleanRel(p) || inGitDir(p)) continue;
    bool listed = std::binary_search(snap->paths.begin(), snap->paths.end(), p);
    bool under = indexHasPathUnder(snap->paths, p + "/");
    Result<FileInfo> fi = Lstat(real + "/" + p);
    if (!fi) {
      if (listed || under) return {true, false};
    } else if (fi->IsDir()) {
      if (!under) cands.push_back(p);
    } else if (!listed) {
      cands.push_back(p);
    }
  }
  if (cands.empty()) return {false, false};
  std::set<std::string> ign;
  if (git) ign = checkIgnore(Background(), lister_, real, cands);
  bool stale = false;
  for (const std::string& c : cands) {
    bool ignoredPath = git ? ign.contains(c) : skippedWalkPath(c);
    if (!ignoredPath) return {true, stale};
    stale = true;
  }
  return {false, stale};
}

Result<SnapshotPtr> NameIndex::ignoredSnapshot(const Context& ctx, int cap) {
  std::lock_guard ign(ignMu_);
  {
    std::lock_guard lock(mu_);
    if (ignored_) return ignored_;
  }
  Result<Listing> l = listIgnoredNames(ctx, lister_, root_, cap < 0 ? 0 : cap);
  if (!l) return Fail(l.error());
  std::shared_ptr<NameSnapshot> s = newNameSnapshot(std::move(l->paths), l->truncated);
  s->ignored = true;
  std::lock_guard lock(mu_);
  if (!stopped_) ignored_ = s;
  return SnapshotPtr(s);
}

Result<NameResult> NameIndex::Search(const Context& ctx, const NameQuery& q) {
  SnapshotPtr snap;
  Error err;
  {
    std::lock_guard lock(mu_);
    snap = snap_;
    err = err_;
  }
  if (!snap) {
    if (err) return Fail(err);
    NameResult r;
    r.Building = true;
    return r;
  }
  std::vector<SnapshotPtr> snaps{snap};
  if (q.IncludeIgnored) {
    Result<SnapshotPtr> ign = ignoredSnapshot(ctx, opt_.MaxFiles - static_cast<int>(snap->paths.size()));
    if (!ign) return Fail(ign.error());
    snaps.push_back(*ign);
  }
  return searchNames(ctx, snaps, q);
}

Result<NameResult> SearchNamesLive(const Context& ctx, const Lister& lister, std::string_view root,
                                   const NameQuery& q) {
  if (q.name.empty()) return NameResult{};
  Result<Listing> l = listNames(ctx, lister, root, false, kIndexMaxFiles, {});
  if (!l) return Fail(l.error());
  std::vector<SnapshotPtr> snaps{newNameSnapshot(std::move(l->paths), l->truncated)};
  if (q.IncludeIgnored) {
    Result<Listing> ign = listIgnoredNames(ctx, lister, root, kIndexMaxFiles - static_cast<int>(snaps[0]->paths.size()));
    if (!ign) return Fail(ign.error());
    std::shared_ptr<NameSnapshot> s = newNameSnapshot(std::move(ign->paths), ign->truncated);
    s->ignored = true;
    snaps.push_back(s);
  }
  return searchNames(ctx, snaps, q);
}

std::set<std::string> checkIgnore(const Context& ctx, const Lister& lister, const std::string& root,
                                  const std::vector<std::string>& rel) {
  std::set<std::string> out;
  if (lister.git.Path.empty() || rel.empty()) return out;
  Command cmd;
  cmd.args = {lister.git.Path, "-c", "core.quotepath=false", "check-ignore", "-z", "--stdin"};
  cmd.dir = root;
  cmd.env = lister.git.env();
  for (const std::string& p : rel) {
    cmd.stdin_data += p;
    cmd.stdin_data.push_back('\0');
  }
  cmd.timeout = std::chrono::seconds(30);
  cmd.grace = Duration::zero();
  cmd.new_session = true;
  Result<RunResult> r = RunCommand(ctx, cmd);
  if (!r || !r->exited || (r->exit_code != 0 && r->exit_code != 1)) return out;
  std::string_view s = r->stdout_data;
  while (!s.empty()) {
    size_t nul = s.find('\0');
    if (nul == std::string_view::npos) nul = s.size();
    if (nul > 0) out.emplace(s.substr(0, nul));
    s.remove_prefix(std::min(s.size(), nul + 1));
  }
  return out;
}

}  // namespace keplo::filenames
