// Cache snapshots: the hub's expensive in-memory caches kept in files in
// cache/transcripts of the data folder, loaded at start and saved every
// five minutes and at stop, so that a restart does not read everything
// again.
//
// The service reaches the caches only through Neighbours.
//
// Thread-safety: persist is called once at start; runSaves runs as one
// background task and the final save after every task has ended, so two
// passes never overlap. Each cache guards its own state while it writes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/snapshot.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace keplo::core::cachesnap {

// One cache the hub keeps a snapshot of.
struct Cache {
  std::string name;  // the snapshot's name (version 1)
  // Gives the cache its snapshot; the cache loads its saved state from it.
  std::function<void(std::shared_ptr<agents::Snapshot>)> attach;
  // Writes the file when the cache changed: whether it wrote, or an error.
  std::function<Result<bool>()> save;
};

struct Neighbours {
  bool persist = false;  // the hub's PersistCaches option
  // The package-wide snapshot folder of the agents' package.
  std::function<void(std::string dir)> setDir;
  // The snapshots the agents' adapters registered themselves.
  std::function<agents::SaveAllResult()> saveAgents;
  // In save order: audit, context, artifacts, memory, pull requests.
  std::vector<Cache> caches;
  std::shared_ptr<const Clock> clock;  // empty: the real clock
  LogFunc log;
};

inline constexpr Duration kSaveEvery = 5 * kMinute;

// The snapshot folder below a data folder.
std::string snapshotDir(std::string_view root);

class Service {
 public:
  explicit Service(Neighbours n);

  // With persist on: sets the folder (creating nothing) and attaches every
  // cache's snapshot. Answers whether saving is on.
  bool persist(std::string_view root);
  // Saves every kSaveEvery until ctx ends.
  void runSaves(const Context& ctx);
  // One pass: every snapshot saved, failures joined in one log line
  // ("cache: save: ..."), and "cache: saved=%d ms=%d" when a file was
  // written. Nothing without persist.
  void saveCaches();

 private:
  Neighbours n_;
};

}  // namespace keplo::core::cachesnap
