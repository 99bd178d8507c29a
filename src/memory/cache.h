// The memory scan cache: per transcript file, the memory calls found so far
// and how far the file has been read, so that a session's memory view parses
// only the lines appended since the last request. Bounded by 512 files, a
// 16 MiB size estimate, 500 calls and 1,024 waiting ids per file; its most
// recently used entries are saved in the snapshot "memory" (version 1).
//
// Thread-safety: one mutex over everything. It is held while a transcript's
// new lines are read and the agent's line parser runs; the parser calls the
// entry's CallRecorder methods and must never call into the Cache (the mutex
// is not recursive). Reset may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/capabilities.h"
#include "agents/filelru.h"
#include "agents/snapshot.h"
#include "agents/toolcall.h"
#include "memory/classify.h"
#include "memory/types.h"

namespace keplo::memory {

// "ok", "error", "pending" or "unknown".
using Status = std::string;

// One memory call found in a transcript.
struct Call {
  memory::Hit Hit;
  std::string CallID;
  Time At;
  std::string SubagentID;  // filled by Read
  Status status;
  friend bool operator==(const Call&, const Call&) = default;
};

inline constexpr int kMemoryCacheFiles = 512;
inline constexpr int64_t kMemoryCacheBudget = 16 << 20;
inline constexpr size_t kMemoryCacheCalls = 500;
inline constexpr size_t kMemoryCachePending = 1024;
inline constexpr size_t kMemoryCacheSnapshotFiles = 256;

using LineParser = std::function<void(std::string_view line, agents::CallRecorder& rec)>;

struct memoryScan;

class Cache {
 public:
  Cache();
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The calls of a session's transcript files, newest first (stable).
  // results: tool results are expected (calls with an id start "pending").
  std::vector<Call> Read(const std::vector<agents::AuditFile>& files, const LineParser& parse, const Classifier& cl,
                         bool results);
  // Empties the cache; returns how many transcripts it held.
  size_t Reset();
  // Attaches the snapshot the cache is restored from and saved in.
  void PersistIn(std::shared_ptr<agents::Snapshot> snapshot);
  // Saves when changed since the last save; false without a snapshot.
  Result<bool> SaveSnapshot();

  // The weight estimate of all entries (tests).
  int64_t bytesForTest();

 private:
  std::vector<Call> read(const std::string& path, const LineParser& parse, const Classifier& cl, bool results);
  Error encode(agents::SnapshotEncoder& enc);
  Error decode(agents::SnapshotDecoder& dec);

  std::mutex mu_;
  agents::fileLRU<std::shared_ptr<memoryScan>> files_;  // guarded by mu_
  std::shared_ptr<agents::Snapshot> snap_;              // guarded by mu_
};

}  // namespace keplo::memory
