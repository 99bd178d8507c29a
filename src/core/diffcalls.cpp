// The page's diff calls: they go to the session state service, which keeps,
// batches and computes the diffs; every error passes through mapErr.
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

Result<contract::SessionDiff> Core::GetSessionDiff(contract::Text sessionId) {
  Result<contract::SessionDiff> d = sessions_->diffNow(ctx_, sessionId, false);
  if (!d) return Fail(mapErr(d.error()));
  return d;
}

Result<void> Core::RefreshSessionDiff(contract::Text sessionId) {
  if (Error err = sessions_->RefreshDiff(ctx_, sessionId)) return Fail(mapErr(err));
  return {};
}

Result<contract::SessionDiff> Core::SetSessionDiffScope(contract::Text sessionId, contract::Text scope) {
  Result<contract::SessionDiff> d = sessions_->SetDiffScope(ctx_, sessionId, scope);
  if (!d) return Fail(mapErr(d.error()));
  return d;
}

Result<contract::CommitDiff> Core::GetCommitDiff(contract::Text sessionId, contract::Text root,
                                                 contract::Text commit) {
  Result<contract::CommitDiff> d = sessions_->CommitDiff(ctx_, sessionId, root, commit);
  if (!d) return Fail(mapErr(d.error()));
  return d;
}

Result<contract::SessionDiff> Core::LatestSessionDiff(contract::Text sessionId, contract::Flag lean) {
  Result<contract::SessionDiff> d = sessions_->LatestDiff(ctx_, sessionId, lean);
  if (!d) return Fail(mapErr(d.error()));
  return d;
}

Result<void> Core::SetVisibleSessions(contract::Texts sessionIds) {
  sessions_->SetVisible(sessionIds.items());
  return {};
}

}  // namespace keplo::core
