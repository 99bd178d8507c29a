// The page's session lists, read from the session state service.
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

Result<contract::List<contract::SessionView>> Core::ListSessions() {
  Result<std::vector<contract::SessionView>> views = sessions_->ListSessions(ctx_);
  if (!views) return Fail(mapErr(views.error()));
  return contract::List<contract::SessionView>(std::move(*views));
}

Result<contract::List<contract::SessionView>> Core::ListLiveSessions() {
  Result<std::vector<contract::SessionView>> views = sessions_->ListLiveSessions(ctx_);
  if (!views) return Fail(mapErr(views.error()));
  return contract::List<contract::SessionView>(std::move(*views));
}

}  // namespace keplo::core
