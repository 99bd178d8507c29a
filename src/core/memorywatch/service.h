// The hub's own memory: a line of figures in the log every five minutes (every
// 15 s while the process holds 1 GiB or more, with a heap report at most every
// 30 minutes), and the answer to the system's memory pressure: log, free the
// caches that rebuild themselves, tell the page, and poll less in the
// background until the pressure is gone.
//
// It also keeps the hub's background state: the window known to be
// unfocused, or memory pressure, slows the session service and the process
// scanner.
//
// The service reaches the rest of the hub only through Neighbours; a trim
// step the build does not have is left empty and frees nothing.
//
// Thread-safety: watch runs on one background task; onLevel on the watcher's
// thread; setFocused on the page's. mu_ guards only the level bookkeeping, so
// two deliveries may trim at once (every trim step is thread-safe).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contract/event.h"
#include "mempressure/mempressure.h"

namespace keplo::core::memorywatch {

using mempressure::Level;

// How much one trim freed, in the order of the log line.
struct TrimReport {
  int previews = 0, artifacts = 0, audit = 0, memory = 0, prScans = 0, transcriptWindows = 0, wordIndexes = 0,
      folds = 0, plans = 0, dbResults = 0, dbOnDisk = 0, dirs = 0, usageWindow = 0, languageServers = 0,
      mcpShared = 0;
  uint64_t heapBefore = 0, heapAfter = 0;
};

// The caches a trim empties; each returns how many entries it dropped.
struct Trims {
  std::function<int()> previews, artifacts, audit, memory, prScans, transcriptWindows, dirs, usageWindow;
  // Closes idle results, then moves the rest's rows to disk.
  std::function<std::pair<int, int>()> dbResults;
  std::function<int()> languageServers, mcpShared, wordIndexes;
  // Critical pressure only.
  std::function<int()> folds, plans;
};

struct Neighbours {
  LogFunc log;
  std::shared_ptr<const Clock> clock;  // null: the real clock
  std::string dataDir;
  // The figures; empty: the process's own.
  std::function<mempressure::Sample()> sample;
  std::function<int64_t()> maxRSS;
  std::function<uint64_t()> heapInUse;
  // Writes the heap report; empty: into dataDir's "logs".
  std::function<Result<std::string>()> writeHeapProfile;
  // " mcpShared=%d mcpClients=%d" of the shared MCP servers.
  std::function<std::string()> mcpStats;
  Trims trims;
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  // Passes the background flag to the session service and the process
  // scanner.
  std::function<void(bool background)> setBackground;
  // Asks the window watch for a paint check; empty without a window.
  std::function<void(std::string_view reason)> paintCheck;
};

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The watch loop; returns when ctx ends.
  void watch(const Context& ctx);
  // One level the system reported.
  void onLevel(Level level);
  // The level the system reported last.
  Level level();
  // Frees what rebuilds itself.
  TrimReport trim(Level level);
  // The page's focus report.
  void setFocused(bool focused);
  bool background() const;

 private:
  mempressure::Sample sample() const;
  void logf(std::string line) const;
  void apply();

  Neighbours n_;
  std::shared_ptr<const Clock> clock_;

  std::mutex mu_;  // level_, lastTrim_, critical_
  Level level_ = Level::kNormal;
  SteadyTime lastTrim_{};
  bool trimmed_ = false;
  bool critical_ = false;

  std::atomic<bool> focused_{false}, known_{false}, pressure_{false};
};

}  // namespace keplo::core::memorywatch
