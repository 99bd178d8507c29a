// The hub's calls about sessions that run (or ran) outside the application:
// the list of closed sessions that can be resumed.
#include <algorithm>

#include "core/core.h"
#include "core/pageerr/errors.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::core {

// The one field of a resumable candidate that orders the merged list.
struct resumableKey {
  std::string lastActivityAt;
};
KEPLO_RECORD(resumableKey, (), (lastActivityAt));
KEPLO_RECORD_CODEC(resumableKey)

// Once per project of the project's family (the project and its worktrees),
// merged newest first.
Result<contract::Jsons> Core::ListResumable(contract::Text agent, contract::Text projectId, contract::Text query) {
  std::vector<std::string> projects = {""};
  if (!projectId.empty()) projects = projectService_->projectFamily(ctx_, projectId);
  std::vector<std::pair<std::string, json::RawJson>> rows;
  for (const std::string& p : projects) {
    Result<std::vector<json::RawJson>> got = disc_->ListResumable(ctx_, agent, p, query);
    if (!got) return Fail(mapErr(got.error()));
    for (json::RawJson& r : *got) {
      Result<resumableKey> k = json::FromJson<resumableKey>(r.text());
      rows.emplace_back(k ? k->lastActivityAt : std::string(), std::move(r));
    }
  }
  // The times share one fixed-width UTC form, so their text orders them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  contract::Jsons out = contract::Jsons::Empty();
  for (auto& [at, r] : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace keplo::core
