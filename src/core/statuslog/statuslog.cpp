#include "core/statuslog/statuslog.h"

#include "base/format.h"
#include "base/logtoken.h"

namespace keplo::core::statuslog {

void StatusLog::observe(const LogFunc& log, const contract::SessionView& v) {
  std::string prev;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    auto it = last_.find(v.id);
    if (it != last_.end()) {
      known = true;
      prev = it->second;
      it->second = v.status;
    } else {
      last_.emplace(v.id, v.status);
    }
  }
  if (known && prev == v.status) return;
  if (!known && v.status == "closed") return;
  std::string suffix;
  if (v.status == "closed") {
    if (v.exitCode) suffix += Sprintf(" exit=%d", *v.exitCode);
    if (v.closedByUser) suffix += " byUser=true";
  }
  std::string tile = v.tileId ? logToken(*v.tileId) : "none";
  Logf(log, "session: %s %s\u2192%s source=%s origin=%s tile=%s%s", logToken(v.id), known ? prev : "new", v.status,
       v.statusSource.empty() ? "none" : v.statusSource, v.origin, tile, suffix);
}

void StatusLog::forget(std::string_view session_id) {
  std::lock_guard lock(mu_);
  if (auto it = last_.find(session_id); it != last_.end()) last_.erase(it);
}

}  // namespace keplo::core::statuslog
