// Keeping session diffs current without the page asking: one baseline per
// session, hook events and scans that mark a session's diff pending for its
// working folder, the debounced batch per folder, and explicit refreshes.
#include "diff/service.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::sessions {

void Service::startBaseline(Held, const std::string& id, const std::string& folder, std::string_view reason) {
  if (!diff_ || folder.empty() || baselining_.contains(id)) return;
  baselining_.insert(id);
  // The base's time is when it was asked for, not when the snapshot is taken.
  const Time at = now();
  const bool started = bg_.Go([this, id, folder, kind = std::string(reason), at] {
    {
      if (!slots_.Acquire(ctx_, false)) {
        std::lock_guard lock(mu_);
        baselining_.erase(id);
        return;
      }
      diff::SlotHold slot(slots_);
      Result<std::string> tree = diff_->Baseline(ctx_, folder, id);
      if (!tree) {
        if (!Is(tree.error(), diff::ErrNotGit) && !ctx_.IsDone()) {
          logf("sessions: diff baseline %s: %v", logToken(id), tree.error());
        }
      } else if (Error err =
                     st_->Sessions.SetDiffBase(ctx_, id, store::DiffBase{.Tree = *tree, .Kind = kind, .At = at})) {
        logf("sessions: store diff baseline %s: %v", logToken(id), err);
      }
    }
    std::lock_guard lock(mu_);
    baselining_.erase(id);
  });
  if (!started) baselining_.erase(id);
}

bool Service::scheduleDiff(Held, const std::string& id, const std::string& folder) {
  if (!diff_ || !deb_ || folder.empty()) return false;
  bool visible = false;
  {
    std::lock_guard lock(diffMu_);
    std::set<std::string>& pending = diffPending_[folder];
    pending.insert(id);
    for (const std::string& s : pending) {
      if (visible_.contains(s)) {
        visible = true;
        break;
      }
    }
  }
  auto run = [this, folder] { runPendingDiffs(folder); };
  if (visible) {
    deb_->Trigger(folder, std::move(run));
  } else {
    deb_->TriggerBackground(folder, std::move(run));
  }
  return visible;
}

void Service::runPendingDiffs(const std::string& folder) {
  {
    std::lock_guard lock(diffMu_);
    auto it = diffPending_.find(folder);
    // An asked batch may have taken the sessions over already.
    if (it == diffPending_.end() || it->second.empty()) return;
  }
  if (!slots_.Acquire(ctx_, false)) return;
  diff::SlotHold slot(slots_);
  std::set<std::string> ids;
  {
    std::lock_guard lock(diffMu_);
    auto it = diffPending_.find(folder);
    if (it != diffPending_.end()) {
      ids = std::move(it->second);
      diffPending_.erase(it);
    }
  }
  const Context memo = diff::WithSnapshotMemo(ctx_);
  for (const std::string& id : ids) {
    if (ctx_.IsDone()) return;
    if (Result<contract::SessionDiff> d = computeDiff(memo, id, true); !d && !ctx_.IsDone()) {
      logf("sessions: diff %s: %v", logToken(id), d.error());
    }
  }
}

Error Service::RefreshDiff(const Context& ctx, std::string_view id_view) {
  const std::string id(id_view);
  if (Result<store::Session> row = st_->Sessions.Get(ctx, id); !row) return Errorf("sessions: %s: %w", id, row.error());
  (void)bg_.Go([this, id] {
    if (Result<contract::SessionDiff> d = diffNow(ctx_, id, true); !d && !ctx_.IsDone()) {
      logf("sessions: diff %s: %v", logToken(id), d.error());
    }
  });
  return {};
}

void Service::SetVisible(const std::vector<std::string>& ids) {
  std::lock_guard lock(diffMu_);
  visible_ = std::set<std::string>(ids.begin(), ids.end());
}

}  // namespace keplo::sessions
