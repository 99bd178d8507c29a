// Lean diffs of ended sessions: a closed session's last diff kept without
// hunks in the store, stamped with the row's event, activity and end times,
// and served while that stamp and the session's scope still match.
#include "json/codec.h"
#include "sessions/service.h"
#include "status/status.h"
#include "store/errors.h"
#include "store/store.h"

namespace keplo::sessions {

Result<contract::SessionDiff> Service::LatestLeanDiff(const Context& ctx, std::string_view id_view) {
  const std::string id(id_view);
  bool kept = false;
  {
    std::lock_guard lock(diffMu_);
    kept = lastDiff_.contains(id);
  }
  if (!kept) {
    if (std::optional<contract::SessionDiff> stored = storedLeanDiff(ctx, id)) return *stored;
  }
  Result<contract::SessionDiff> d = LatestDiff(ctx, id);
  if (!d) return Fail(d.error());
  return contract::LeanDiff(*d);
}

std::optional<contract::SessionDiff> Service::storedLeanDiff(const Context& ctx, const std::string& id) {
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row || row->Status != status::kClosed) return std::nullopt;
  Result<std::optional<store::DiffSummary>> sum = st_->Sessions.DiffSummary(ctx, id);
  if (!sum || !*sum) return std::nullopt;
  if ((*sum)->Stamp != diffStamp(*row)) return std::nullopt;
  Result<contract::SessionDiff> d = json::FromJson<contract::SessionDiff>((*sum)->JSON);
  if (!d || d->sessionId != id || d->scope != scopeOf(id)) return std::nullopt;
  return *d;
}

void Service::rememberEndedDiff(const Context& ctx, const store::Session& row, const contract::SessionDiff& d) {
  if (row.Status != status::kClosed) return;
  const std::string text = json::ToJson(contract::LeanDiff(d));
  Error err = st_->Sessions.SetDiffSummary(ctx, row.ID, store::DiffSummary{.Stamp = diffStamp(row), .JSON = text});
  // A stop of the application is not worth a line.
  if (err && !ctx.IsDone()) logf("sessions: store diff summary %s: %v", logToken(row.ID), err);
}

void Service::forgetEndedDiff(Held, const Context& ctx, const store::Session& row) {
  std::optional<contract::SessionDiff> kept;
  std::string scope;
  {
    std::lock_guard lock(diffMu_);
    if (auto it = lastDiff_.find(row.ID); it != lastDiff_.end()) kept = it->second;
    scope = scopeOfLocked(row.ID);
  }
  if (kept && kept->scope == scope) rememberEndedDiff(ctx, row, *kept);
  ForgetDiff(row.ID);
}

}  // namespace keplo::sessions
