// The pieces of applying a discovered session that do not need the discovery
// service: its fingerprint, the rules by which the agent's files change a
// stored row, and the compare-and-set write of those changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agents/agents.h"
#include "base/context.h"
#include "base/error.h"
#include "store/session.h"

namespace keplo::store {
class Store;
}

namespace keplo::discovery {

// The facts that decide whether a discovered session must be applied again.
// Times are Unix nanoseconds; the zero time has one fixed value of its own.
struct fingerprint {
  std::string cwd, title, model, version, transcript;
  int64_t started = 0;
  int64_t last = 0;
  friend bool operator==(const fingerprint&, const fingerprint&) = default;
};
fingerprint fingerprintOf(const agents::DiscoveredSession& s);

// Whether discovery alone owns the row: external, closed, status from the
// files, and no hook event ever reached it.
bool pureDiscovered(const store::SessionRecord& row);

// The row's metadata as discovery writes it.
store::SessionMeta metaOf(const store::Session& row);

// The row's metadata after the session's facts: a pure discovered row takes
// the agent's values (the earliest start, a later last activity moves the
// ended time too); any other row only has its gaps filled and its ended time
// kept. found: a project was found (project_id and cwd are then stored).
store::SessionMeta mergedMeta(const store::Session& row, bool found, std::string_view project_id,
                              std::string_view cwd, const agents::DiscoveredSession& s);

// Writes mergedMeta into the row id with the store's compare-and-set on the
// row's update time, loading again after a lost race, at most 3 times: true
// when the row changed. Errors: "load: %w", "update: %w", "update: session
// kept changing (3 attempts)". raced (tests) runs between each load and write.
Result<bool> mergeDiscovered(const Context& ctx, store::Store& st, std::string_view id, bool found,
                             std::string_view project_id, std::string_view cwd, const agents::DiscoveredSession& s,
                             const std::function<void()>& raced = nullptr);

}  // namespace keplo::discovery
