// The session memory view: which memory providers apply to a session's agent
// and whether they are installed, which memory reads and writes its
// transcripts show (through the memory scan cache), and which records the
// providers' own stores hold for it; and the text of one entry.
//
// Thread-safety: the scan cache and the store-answer cache guard themselves;
// store reads run outside the store cache's lock. Everything else is built
// per call. Reset (memory pressure) may come from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "json/record.h"
#include "memory/cache.h"
#include "memory/env.h"
#include "memory/types.h"
#include "store/store.h"

namespace keplo::core::sessionmemory {

struct MemoryProvider {
  std::string id, name, via, storage;
  bool installed = false;
  std::optional<std::string> version;
  std::string url;
  int64_t reads = 0, writes = 0;
  bool storeRead = false;
};
KEPLO_RECORD(MemoryProvider, (), (id, name, via, storage, installed, version, url, reads, writes, storeRead));

struct MemoryEntry {
  std::string id, provider, op, source, tool, title, kind;
  std::optional<std::string> at;  // RFC 3339 in UTC, null for none
  std::string status, subagentId;
  bool readable = false;
};
KEPLO_RECORD(MemoryEntry, (), (id, provider, op, source, tool, title, kind, at, status, subagentId, readable));

struct SessionMemory {
  std::string sessionId, agent;
  bool supported = false;
  json::List<MemoryProvider> providers = json::List<MemoryProvider>::Empty();
  json::List<MemoryEntry> entries = json::List<MemoryEntry>::Empty();
  int64_t reads = 0, writes = 0;
  bool truncated = false;
};
KEPLO_RECORD(SessionMemory, (), (sessionId, agent, supported, providers, entries, reads, writes, truncated));

struct MemoryItem {
  std::string id, provider, title, kind;
  std::optional<std::string> at;
  std::string text;
  bool truncated = false;
};
KEPLO_RECORD(MemoryItem, (), (id, provider, title, kind, at, text, truncated));

struct Neighbours {
  store::Store* store = nullptr;  // outlives the service
  // The adapter of an agent id, or null.
  std::function<agents::AdapterPtr(std::string_view agent)> adapter;
  // A stored session's agent-side identity (Cwd falls back to the project).
  std::function<agents::KnownSession(const Context& ctx, const store::Session& s)> known;
  // The machine's memory environment (the agents' HOME and variables).
  std::function<memory::Env()> env;
  // The scratch folder for private database copies; empty: none.
  std::function<std::string()> tmpDir;
  std::shared_ptr<const Clock> clock;  // null: the real clock
  LogFunc log;
};

inline constexpr int kStoreLimit = 200;
inline constexpr size_t kEntriesPerOp = 200;
inline constexpr size_t kItemMaxBytes = 262144;
inline constexpr size_t kStoreCacheKeys = 128;
inline constexpr Duration kStoreFresh = 60 * kSecond;

// "mem:" and the first 16 hex digits of the SHA-256 of the parts joined by NUL.
std::string memoryCallID(const std::vector<std::string>& parts);
// The text whole when within limit; else its longest valid UTF-8 prefix of at
// most limit bytes, and cut.
std::pair<std::string, bool> clipText(std::string_view text, size_t limit);
// An entry's time: RFC 3339 in UTC with up to nine fraction digits; null
// for the zero time.
std::optional<std::string> planTime(Time t);

class Service {
 public:
  explicit Service(Neighbours n);

  Result<SessionMemory> sessionMemory(const Context& ctx, std::string_view id);
  Result<MemoryItem> readMemoryItem(const Context& ctx, std::string_view session_id, std::string_view entry_id);

  // The scan cache (snapshot attach and save, memory pressure).
  memory::Cache& cache() { return cache_; }

 private:
  struct listed {
    MemoryEntry view;
    Time at;
    std::string path;          // a transcript call's file
    std::string kind, localID;  // a store record's kind and id
  };
  struct storeHit {
    Time at;
    memory::StoreResult res;
    bool present = false;
  };
  Result<SessionMemory> build(const Context& ctx, std::string_view id, std::vector<listed>* all);
  memory::Session memorySession(const Context& ctx, const store::Session& row);
  std::optional<storeHit> getStore(const std::string& key);
  void putStore(const std::string& key, storeHit hit);
  Time now() const;

  Neighbours n_;
  memory::Cache cache_;
  std::mutex storeMu_;
  std::unique_ptr<std::map<std::string, storeHit>> stores_;  // guarded by storeMu_
};

}  // namespace keplo::core::sessionmemory
