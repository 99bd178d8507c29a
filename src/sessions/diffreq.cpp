// Diffs that callers wait for: one shared computation (flight) per session
// and scope, one urgent batch per working folder that also takes over the
// folder's pending refreshes, the latest diff with a 60 s failure memo,
// scope changes and the diff of one commit.
#include "diff/service.h"
#include "sessions/service.h"
#include "store/errors.h"
#include "store/store.h"

namespace keplo::sessions {

namespace {

constexpr Duration kFailureCounts = 60 * kSecond;

bool hexID(std::string_view s) {
  if (s.size() < 4 || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Closes a batch's done signal on every way out.
class closeOnExit {
 public:
  explicit closeOnExit(doneEvent& e) : e_(e) {}
  ~closeOnExit() { e_.Close(); }
  closeOnExit(const closeOnExit&) = delete;
  closeOnExit& operator=(const closeOnExit&) = delete;

 private:
  doneEvent& e_;
};

}  // namespace

Result<contract::SessionDiff> Service::GetDiff(const Context& ctx, std::string_view id) {
  return diffNow(ctx, id, false);
}

Result<contract::SessionDiff> Service::diffNow(const Context& ctx, std::string_view id_view, bool emit) {
  const std::string id(id_view);
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row) return Fail(Errorf("sessions: %s: %w", id, row.error()));
  const std::string folder = sessionFolder(ctx, *row);
  if (!diff_ || folder.empty()) return computeDiff(ctx, id, emit);
  const std::string scope = scopeOf(id);

  std::shared_ptr<diffFlight> flight;
  bool starter = false;
  {
    std::lock_guard lock(diffMu_);
    auto it = diffFlights_.find(id);
    if (it != diffFlights_.end() && it->second->scope == scope) {
      flight = it->second;
    } else {
      // A flight of another scope keeps running for its own callers.
      flight = std::make_shared<diffFlight>();
      flight->scope = scope;
      flight->emit = emit;
      diffFlights_[id] = flight;
      starter = true;
    }
  }
  if (starter) {
    Result<contract::SessionDiff> r = askDiff(ctx, id, folder, emit);
    if (r) {
      flight->d = *r;
    } else {
      flight->err = r.error();
    }
    {
      std::lock_guard lock(diffMu_);
      if (auto it = diffFlights_.find(id); it != diffFlights_.end() && it->second == flight) diffFlights_.erase(it);
    }
    flight->done.Close();
    return r;
  }
  if (!flight->done.Wait(ctx)) return Fail(ctx.Err());
  if (!flight->err.ok()) {
    if (flight->shared()) return Fail(flight->err);
    return askDiff(ctx, id, folder, emit);
  }
  if (emit && !flight->emit && em_) em_->Emit(kEventDiff, flight->d);
  return flight->d;
}

Result<contract::SessionDiff> Service::askDiff(const Context& ctx, const std::string& id, const std::string& folder,
                                               bool emit) {
  std::shared_ptr<diffAsk> ask;
  bool made = false;
  {
    std::lock_guard lock(diffMu_);
    std::shared_ptr<diffAsk>& slot = diffAsks_[folder];
    if (!slot) {
      slot = std::make_shared<diffAsk>();
      made = true;
    }
    ask = slot;
    auto [it, inserted] = ask->ids.emplace(id, emit);
    if (!inserted) it->second = it->second || emit;
  }
  // The maker runs the batch to its end, whatever its own context does;
  // only the other callers can leave early.
  if (made) runAsk(folder, ask);
  if (!ask->done.Wait(ctx)) return Fail(ctx.Err());
  if (auto it = ask->results.find(id); it != ask->results.end()) {
    if (!it->second.err.ok()) return Fail(it->second.err);
    return it->second.d;
  }
  // The batch never had a slot: the service is closing.
  Error err = ctx_.Err();
  return Fail(err.ok() ? ErrCanceled : err);
}

void Service::runAsk(const std::string& folder, const std::shared_ptr<diffAsk>& ask) {
  closeOnExit close(ask->done);
  if (!slots_.Acquire(ctx_, true)) {
    std::lock_guard lock(diffMu_);
    if (auto it = diffAsks_.find(folder); it != diffAsks_.end() && it->second == ask) diffAsks_.erase(it);
    return;
  }
  diff::SlotHold slot(slots_);
  std::map<std::string, bool> ids;
  {
    std::lock_guard lock(diffMu_);
    // Later callers make a new batch; the folder's pending sessions are
    // computed here, with emission, and its debounced run finds nothing.
    if (auto it = diffAsks_.find(folder); it != diffAsks_.end() && it->second == ask) diffAsks_.erase(it);
    if (auto it = diffPending_.find(folder); it != diffPending_.end()) {
      for (const std::string& id : it->second) ask->ids[id] = true;
      diffPending_.erase(it);
    }
    ids = ask->ids;
  }
  const Context memo = diff::WithSnapshotMemo(ctx_);
  for (const auto& [id, emit] : ids) {
    Result<contract::SessionDiff> r = computeDiff(memo, id, emit);
    diffResult& res = ask->results[id];
    if (r) {
      res.d = std::move(*r);
    } else {
      res.err = r.error();
    }
  }
}

Result<contract::SessionDiff> Service::SetDiffScope(const Context& ctx, std::string_view id_view,
                                                    std::string_view scope) {
  if (!validScope(scope)) return Fail(Errorf("%w: diff scope %q", store::ErrInvalid, scope));
  const std::string id(id_view);
  if (Result<store::Session> row = st_->Sessions.Get(ctx, id); !row) {
    return Fail(Errorf("sessions: %s: %w", id, row.error()));
  }
  {
    std::lock_guard lock(diffMu_);
    if (scope == kScopeSession) {
      diffScope_.erase(id);
    } else {
      diffScope_[id] = std::string(scope);
    }
  }
  return diffNow(ctx, id, true);
}

std::optional<diffFailure> Service::failedLocked(const std::string& id) {
  auto it = diffFailed_.find(id);
  if (it == diffFailed_.end()) return std::nullopt;
  const diffFailure& f = it->second;
  bool counts = f.scope == scopeOfLocked(id) && now().Sub(f.at) < kFailureCounts;
  if (counts) {
    if (auto p = diffPending_.find(f.cwd); p != diffPending_.end() && p->second.contains(id)) counts = false;
  }
  if (!counts) {
    diffFailed_.erase(it);
    return std::nullopt;
  }
  return f;
}

Result<contract::SessionDiff> Service::LatestDiff(const Context& ctx, std::string_view id_view) {
  const std::string id(id_view);
  std::optional<contract::SessionDiff> kept;
  std::optional<diffFailure> failed;
  {
    std::lock_guard lock(diffMu_);
    if (auto it = lastDiff_.find(id); it != lastDiff_.end()) kept = it->second;
    failed = failedLocked(id);
  }
  if (!kept && !failed) return diffNow(ctx, id, false);
  if (Result<store::Session> row = st_->Sessions.Get(ctx, id); !row) {
    return Fail(Errorf("sessions: %s: %w", id, row.error()));
  }
  if (kept) return *kept;
  return Fail(failed->err);
}

void Service::ForgetDiff(std::string_view id_view) {
  const std::string id(id_view);
  std::lock_guard lock(diffMu_);
  lastDiff_.erase(id);
  diffFailed_.erase(id);
}

Result<contract::CommitDiff> Service::CommitDiff(const Context& ctx, std::string_view id_view, std::string_view root,
                                                 std::string_view commit) {
  const std::string id(id_view);
  Result<contract::SessionDiff> d = LatestDiff(ctx, id);
  if (!d) return Fail(d.error());
  const contract::RepoDiff* repo = nullptr;
  if (!root.empty()) {
    for (const contract::RepoDiff& r : d->repos) {
      if (r.root == root) {
        repo = &r;
        break;
      }
    }
  }
  if (repo == nullptr) return Fail(Errorf("%w: not a repository of the session", store::ErrInvalid));
  if (!hexID(commit)) return Fail(Errorf("%w: commit must be a hex id", store::ErrInvalid));
  auto* hist = dynamic_cast<diff::historian*>(diff_.get());
  if (hist == nullptr) return Fail(Errorf("sessions: commit diffs: %w", store::ErrNotFound));

  const std::string root_s(root);
  Result<diff::CommitDiff> cd;
  {
    std::lock_guard repo_lock(repos_.lock(root_s));
    cd = hist->CommitDiff(ctx, root_s, commit);
  }
  contract::CommitDiff out{.sessionId = id, .repo = root_s, .label = repo->label};
  if (!cd) {
    const Error& err = cd.error();
    if (Is(err, diff::ErrNoSuchCommit) || Is(err, diff::ErrNotGit)) {
      return Fail(Errorf("sessions: commit %s: %w", commit, err));
    }
    // The engine's budget ran out while the caller still waits: a result.
    if (Is(err, ErrDeadlineExceeded) && !ctx.IsDone()) {
      out.available = false;
      out.reason = std::string(diff::kTooLarge);
      out.commit.sha = std::string(commit);
      out.commit.short_ = std::string(commit.substr(0, std::min<size_t>(7, commit.size())));
      return out;
    }
    return Fail(err);
  }
  out.available = true;
  out.commit = toCommitView(cd->Commit);
  out.files.reserve(cd->Files.size());
  for (const diff::FileDiff& f : cd->Files) out.files.push_back(toFileView(f));
  out.truncated = cd->Truncated;
  return out;
}

}  // namespace keplo::sessions
