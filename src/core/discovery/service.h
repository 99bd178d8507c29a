// Discovery: imports the agent sessions that ran outside the application (or
// before it started) from the agents' own stores. One scan state per agent
// and per extra agent account; a full scan at start (behind the start gate),
// a rescan of one agent shortly after its files change, and a full rescan
// every few minutes. Every session an adapter's Discover returns is applied:
// inserted as an outside session, or merged into the stored row without
// overriding what the application knows, then announced as
// "session:update".
//
// Threads: Run owns the loop (scans, scheduling, the watch set). The
// watcher's thread and the clock's timers only post into the loop's
// mailbox. Reconfigure and ForgetProjects may be called from any thread.
// Locks: mu_ is held for a whole agent scan (the adapter's Discover, the
// store writes, the emits); pmu_ is taken inside it (order mu_ -> pmu_);
// amu_ guards the state list and is never held while scanning.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "core/contract/event.h"
#include "core/contract/sessions.h"
#include "discovery/apply.h"
#include "discovery/layout.h"
#include "discovery/watchset.h"
#include "fswatch/fswatch.h"
#include "json/record.h"
#include "store/projects.h"

namespace keplo::store {
class Store;
}

namespace keplo::core::discovery {

namespace lib = ::keplo::discovery;

// What the service asks of the rest of the hub.
struct Neighbours {
  store::Store* store = nullptr;
  // The agent adapters to scan, one per agent id.
  std::vector<agents::AdapterPtr> adapters;
  std::shared_ptr<const Clock> clock;  // null: the real clock
  LogFunc log;                         // empty: lines are dropped
  // Sends a page event; empty: nothing is announced.
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  // The complete view of a session (the session state service's, with live
  // state); empty: the view of the stored row.
  std::function<Result<contract::SessionView>(const Context& ctx, std::string_view id)> view;
  // Runs the first full scan (the hub queues it behind the start gate);
  // empty: Run scans at once.
  std::function<void(const Context& ctx, std::function<void()> scan)> firstScan;
  // Maps a working folder to its project folder; empty: the store's rule.
  store::ProjectRule autoProject;
  // Per agent id, the configuration folders of its extra accounts.
  std::function<std::map<std::string, std::vector<std::string>>(const Context& ctx)> accounts;
  // Recognises the claude-mem tool's observer sessions (cwd, transcript,
  // first prompt), which are left out.
  std::function<bool(std::string_view cwd, std::string_view transcript, std::string_view first_prompt)>
      claudeMemObserver;
  // Makes the folder watcher; empty: inotify.
  fswatch::Factory watcher;
  // Replaces an agent account's rate-limit windows (account: its folder,
  // empty for the default) as observed at `at`; empty: the store's windows.
  std::function<Error(const Context& ctx, std::string_view agent, std::string_view account, Time at,
                      const std::vector<agents::RateLimit>& limits)>
      replaceRateLimits;
  // Stores the plan of an agent account as observed at `at`; empty: the
  // plan is not kept (said once in the log).
  std::function<Error(const Context& ctx, std::string_view agent, std::string_view account, std::string_view plan,
                      Time at)>
      persistPlan;
};

// A closed session the page offers for resuming.
struct ResumeCandidate {
  std::string sessionId;
  std::string agent;
  std::optional<std::string> title;  // null without a display title
  std::string projectId;
  std::string lastActivityAt;  // UTC, RFC 3339 with milliseconds
  std::string status;
};
KEPLO_RECORD(ResumeCandidate, (), (sessionId, agent, title, projectId, lastActivityAt, status));

// A failure of the store while recording a session's usage: "store: " and
// the cause, which it wraps. Only this kind of usage error fails a session.
Error usageStoreError(Error cause);
bool isUsageStoreError(const Error& err);

// The signature of one reply's counts and model (FNV-1a style over five
// 64-bit words, each folded with a shift of 29, then the model's bytes).
uint64_t replySignature(int64_t input, int64_t output, int64_t cache_read, int64_t cache_write,
                        std::string_view model);

// Replies older than this are summed into a session's totals but not stored.
inline constexpr Duration kReplyHorizon = 90 * 24 * std::chrono::hours(1);

struct Options {
  // Agent id to data folder; missing or empty: the agent's default.
  std::map<std::string, std::string, std::less<>> Roots;
  Duration Interval{};     // periodic full rescans; <= 0: 5 minutes
  Duration Debounce{};     // least delay after a change; <= 0: 2 seconds
  int MaxWatchedDirs = 0;  // deepest folders watched per state; <= 0: 64
};

// What a scan did; a full scan sums the agents' reports.
struct Report {
  std::vector<std::string> Agents;  // agent ids scanned (an account adds its agent again)
  int64_t Sessions = 0;             // sessions the adapters returned
  int64_t Inserted = 0, Updated = 0, Skipped = 0, Errors = 0;
  std::vector<agents::ParseWarning> Warnings;
  keplo::Duration Duration{};
};

// One agent or extra account as discovery scans it.
struct agentState {
  agents::AdapterPtr ad;
  lib::Layout layout;
  bool watched = false;
  std::string key;      // agent id; for an account the agent id, "@" and the folder
  std::string account;  // the account's cleaned folder; empty for the default state
};

// Settings keys of the last noted scan of a key: its start time (UTC, RFC
// 3339 with nanoseconds) and the root it covered.
inline constexpr std::string_view kScannedAtKey = "discovery.scannedAt.v1.";
inline constexpr std::string_view kScannedRootKey = "discovery.scannedRoot.v1.";

class Service {
 public:
  Service(Neighbours n, Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The loop: watches synced, the first scan, then rescans until ctx ends;
  // returns ctx's error. Called once.
  Error Run(const Context& ctx);
  // One full scan of every state in key order; the error is ctx's when it
  // ended during the scan.
  std::pair<Report, Error> Scan(const Context& ctx);
  // Rebuilds the states (accounts or root variables changed) and asks the
  // loop for a full rescan.
  void Reconfigure();
  // Empties the folder-to-project cache; every key's next scan reads its
  // whole store.
  void ForgetProjects();
  // Whether path is the transcript of a session applied in this run.
  bool isKnown(std::string_view path);

  // The current states, in key order.
  std::vector<std::shared_ptr<const agentState>> states() const;
  // The watch set while Run runs (tests; the loop's thread only).
  const lib::WatchSet* watchSet() const { return watch_.get(); }

  // One agent state's scan (holds mu_ throughout).
  Report scanOne(const Context& ctx, const agentState& st);
  // The result of applying one session.
  struct applied {
    bool inserted = false, updated = false, skipped = false;
  };
  Result<applied> apply(const Context& ctx, const agentState& st, agents::DiscoveredSession s);

  // The closed sessions with a project that can be resumed, newest first:
  // narrowed by agent, project and a search text (each when not empty);
  // sessions of a known agent that cannot resume by id are left out.
  Result<std::vector<ResumeCandidate>> ListResumable(const Context& ctx, std::string_view agent,
                                                     std::string_view project, std::string_view query) const;

  // Records a found session's usage, rate limits and plan (mu_ held):
  // whether the row's usage changed; a store failure is a usageStoreError.
  std::pair<bool, Error> usage(const Context& ctx, const agentState& st, const std::string& id,
                               const agents::DiscoveredSession& s);
  // Whether the report's rate limits belong to the session's current account.
  bool limitsOfTheAccount(const Context& ctx, const std::string& id, const agents::UsageReport& r,
                          const agents::DiscoveredSession& s);
  // Stores the recent replies that are new or changed; the session's four
  // token totals (stored sums plus the replies beyond the horizon).
  Result<std::array<int64_t, 4>> storeMessages(const Context& ctx, const std::string& id,
                                               const std::vector<agents::UsageMessage>& msgs,
                                               const agents::DiscoveredSession& s);

 private:
  struct mailbox;
  struct folderProject {
    std::string id, cwd;
  };

  using stateList = std::vector<std::shared_ptr<const agentState>>;
  std::pair<stateList, std::map<std::string, std::shared_ptr<const agentState>, std::less<>>> build();
  std::shared_ptr<const agentState> state(std::string_view key) const;
  std::vector<std::string> takeGone();
  void armRescan();
  void schedule(const std::string& key);
  Time sinceLocked(const Context& ctx, const agentState& st);
  std::string scannedRoot(const Context& ctx, const agentState& st);
  void logScan(const std::string& key, std::string_view kind, const Report& r);
  bool live(const Context& ctx, const agentState& st, const std::string& id, const agents::DiscoveredSession& s);
  struct projectAnswer {
    std::string id, cwd;
    bool allowed = false;
  };
  Result<projectAnswer> project(const Context& ctx, std::string_view cwd);
  void emit(const Context& ctx, const agentState& st, const std::string& id);
  static lib::WatchedState watchedOf(const agentState& st);

  Neighbours n_;
  Options opts_;
  std::shared_ptr<mailbox> box_;

  mutable std::shared_mutex amu_;  // guards agents_, byID_, gone_
  stateList agents_;
  std::map<std::string, std::shared_ptr<const agentState>, std::less<>> byID_;
  std::vector<std::string> gone_;

  std::mutex pmu_;  // guards projects_
  std::map<std::string, folderProject, std::less<>> projects_;

  std::mutex mu_;  // guards the scan bookkeeping below
  std::map<std::string, lib::fingerprint, std::less<>> applied_;
  std::set<std::string, std::less<>> known_;
  std::set<std::string, std::less<>> underDefault_;
  std::map<std::string, Duration, std::less<>> lastDur_;
  std::map<std::string, Time, std::less<>> lastEnd_;
  std::map<std::string, Time, std::less<>> since_;
  std::map<std::string, std::string, std::less<>> sinceRoot_;
  std::map<std::string, Time, std::less<>> noted_;
  std::map<std::string, uint64_t, std::less<>> sinceSeen_;
  struct storedReply {
    uint64_t sig = 0;
    uint32_t gen = 0;
  };
  struct storedReplies {
    std::map<std::string, storedReply, std::less<>> byID;
    uint32_t gen = 0;
  };
  std::map<std::string, storedReplies, std::less<>> replies_;
  std::atomic<bool> planNoted_{false};
  std::atomic<uint64_t> sinceGen_{0};

  // The loop's thread only.
  std::set<std::string, std::less<>> pending_;
  std::unique_ptr<lib::WatchSet> watch_;
  Timer rescanTimer_;
};

}  // namespace keplo::core::discovery
