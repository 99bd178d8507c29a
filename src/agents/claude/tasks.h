// The background task ledger of a Claude Code session and its cache.
//
// The ledger is what a session's main transcript tells about work left
// running after a tool call returned: background shells and MCP tasks (with
// description, masked command and output file), task notices (latest status
// by task id or tool-use id), stop requests, and workflow launches. `apply`
// folds one line; lines holding none of the fixed byte triggers are never
// decoded.
//
// The ledger cache keeps one ledger per transcript path (at most 512; the
// 513th empties the cache) and reads only complete lines appended since the
// last read; a transcript that became shorter than the read offset or whose
// first 256 bytes changed starts over. Readers get a ledgerView: copies of
// the notices, shells and launches, rebuilt only when the ledger's change
// counter moved and shared read-only by every reader until then.
//
// Thread-safety: any thread. Lock order: an entry's mutex, then (when
// starting over) the new entry's mutex, then the cache mutex; the cache
// mutex is held only for map work (and the snapshot load, whose decode never
// takes it again). A ledger itself has no lock: its entry's mutex guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/claude/summary.h"
#include "agents/records.h"
#include "base/files.h"
#include "base/time.h"

namespace keplo::agents::claude {

// A task notice: the status as the transcript gave it ("completed",
// "failed", "stopped", "killed", "cancelled" or "waiting") and its line's time.
struct noticeAt {
  std::string status;
  Time at;
  bool operator==(const noticeAt&) const = default;
};

// One background shell or MCP task.
struct shellTask {
  std::string id;
  BackgroundKind kind;  // "shell" or "mcp"
  std::string description;
  std::string command;  // masked; empty for MCP tasks
  std::string output;   // the output file; empty when none
  Time started;
  std::string status;   // empty while running
  Time ended;           // zero while running
  bool operator==(const shellTask&) const = default;
};

// A remembered Bash or MCP tool call.
struct bashCall {
  std::string description;
  std::string command;
  bool mcp = false;
  bool operator==(const bashCall&) const = default;
};

using NoticeMap = std::map<std::string, noticeAt, std::less<>>;

class ledger {
 public:
  static constexpr size_t kMaxNotices = 4096;
  static constexpr size_t kMaxCalls = 256;
  static constexpr size_t kMaxStops = 256;
  static constexpr size_t kMaxShells = 64;
  static constexpr size_t kMaxLaunches = 64;

  // Folds one complete line (without its line end); never fails.
  void apply(std::string_view line);
  // Records a notice under an id and applies it to the shells of that id.
  void notice(std::string_view id, std::string_view status, Time at);

  NoticeMap notices;
  std::deque<std::string> order;  // notice ids, oldest first
  std::vector<shellTask> shells;  // in start order
  std::map<std::string, bashCall, std::less<>> calls;
  std::deque<std::string> callOrder;
  std::map<std::string, std::string, std::less<>> stops;  // stop call id -> task id
  std::map<std::string, WorkflowLaunch, std::less<>> launches;
  std::deque<std::string> launchOrder;
  uint64_t gen = 0;  // moves on shells, notices and launches

  // Brings every collection within its limit (oldest first), as a damaged
  // snapshot may hold more.
  void clamp();

  // For tests: how many lines were decoded.
  uint64_t decoded = 0;

 private:
  void remember(std::string_view id, bashCall call);
  void addShell(shellTask t);
};

// The description of an MCP tool call: "server/tool" (the server alone when
// there is no tool part), at most 120 characters.
std::string mcpToolName(std::string_view name);

// The output file named in the tool result of one call in a message content;
// empty when none.
std::string resultOutputPath(std::string_view content_json, std::string_view call_id);

// A read-only copy of a ledger's notices, shells and launches.
struct ledgerView {
  std::shared_ptr<const NoticeMap> notices;
  std::shared_ptr<const std::vector<shellTask>> shells;
  std::shared_ptr<const std::map<std::string, WorkflowLaunch, std::less<>>> launches;
};

// The cache's entry of one transcript.
struct cachedLedger {
  std::mutex mu;  // guards everything below
  int64_t size = 0;  // -1 for an entry restored from a snapshot
  Time mod;
  int64_t off = 0;
  std::string prefix;  // the file's first bytes, at most 256
  ledger g;
  ledgerView v;
  uint64_t vGen = 0;
  bool vOK = false;
};

class ledgerCache {
 public:
  static constexpr size_t kMaxEntries = 512;
  static constexpr size_t kHead = 256;

  // The view of the transcript, brought up to date; fi is the caller's
  // examination of the file.
  ledgerView read(const std::string& path, const FileInfo& fi);
  // The entry of path, created when missing (loading the snapshot first).
  std::shared_ptr<cachedLedger> entry(const std::string& path);

  // For tests and the snapshot saver: the entries, copied under the mutex.
  std::vector<std::pair<std::string, std::shared_ptr<cachedLedger>>> entries() const;
  size_t size() const;
  // Drops every entry (tests start from an empty package cache).
  void clear();
  // Puts a restored entry (snapshot loading; the caller holds mu_ through
  // entry()).
  void restoreLocked(std::string path, std::shared_ptr<cachedLedger> e);

  // Runs on the first entry() of a snapshot folder, with mu_ held.
  void setLoader(std::function<void(ledgerCache&)> loader) { loader_ = std::move(loader); }

 private:
  mutable std::mutex mu_;  // guards entries_ and loader_
  std::unordered_map<std::string, std::shared_ptr<cachedLedger>> entries_;
  std::function<void(ledgerCache&)> loader_;
};

// The package's one ledger cache (its snapshot loader installed, its saver
// filed with SaveSnapshots on first use).
ledgerCache& ledgers();

// The snapshot "claude-ledgers" v3 (tasks_snapshot.cpp): marks it changed;
// writes it when changed (the 256 ledgers changed last).
void markLedgersChanged();
// Makes cache load the snapshot on its first entry() in a snapshot folder
// (ledgers() has it installed; tests install it on caches of their own).
void installLedgerLoader(ledgerCache& cache);
Result<bool> saveLedgerSnapshot();

// The view of a transcript's ledger; empty for an empty path, a missing path
// or anything but a regular file.
ledgerView ledgerOf(const std::string& path);

// The session's background task list from the ledger of transcript_path:
// newest start first, "killed"/"cancelled" reported as "stopped", a task
// still running but started before the agent process (process_start_ms > 0)
// reported "stopped" at the process start.
std::vector<BackgroundTask> backgroundTasksOf(const std::string& transcript_path, int64_t process_start_ms);

}  // namespace keplo::agents::claude
