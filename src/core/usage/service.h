// The usage service: token and cost sums of a window ("today", "5h", "7d")
// by agent and by project with a total, each marked by how trustworthy it is
// ("exact", "estimate" or "none"), together with the agents' rate-limit
// windows; "usage:update" to the page when today's summary changed; the
// window cache of today's session rows (window.cpp); the intake of
// rate-limit reports and plans (limits.cpp). It owns no table: it reads and
// writes the store.
//
// Locks: mu_ guards the last summary sent and is held only for its
// compare-and-store (the event is emitted after it is released); the window
// cache's mutex is held across a whole lookup, store reads included;
// limitsMu_ guards the two intake maps and is never held across a store call
// or a log write. No lock is taken inside another.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/agents.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "core/contract/event.h"
#include "core/contract/sessions.h"
#include "core/usage/report.h"
#include "ipc/message.h"
#include "json/record.h"
#include "store/changelog.h"
#include "store/session.h"
#include "store/usagemessages.h"

namespace keplo::store {
class Store;
}

namespace keplo::core::usage {

// The agent adapters by id; only their capabilities are read.
using Registry = std::map<std::string, agents::AdapterPtr, std::less<>>;

// One stored rate-limit window as the page sees it.
struct RateLimitView {
  std::string agent;
  std::string account;
  std::string window;
  double usedPercent = 0;
  std::optional<std::string> resetsAt;  // null when the window has no reset time
  std::string observedAt;
};
KEPLO_RECORD(RateLimitView, (), (agent, account, window, usedPercent, resetsAt, observedAt));

// The payload of "usage:update" and of a summary asked for by the page. The
// lists are always written as lists, never as null.
struct Summary {
  std::string window;
  json::List<contract::AgentUsage> byAgent = json::List<contract::AgentUsage>::Empty();
  json::List<contract::ProjectUsage> byProject = json::List<contract::ProjectUsage>::Empty();
  contract::Usage total;
  json::List<RateLimitView> rateLimits = json::List<RateLimitView>::Empty();
};
KEPLO_RECORD(Summary, (), (window, byAgent, byProject, total, rateLimits));

// Midnight (0:00) of the calendar day of t in the machine's time zone (TZ,
// else /etc/localtime), through localtime_r and mktime (daylight saving
// decided by mktime).
Time LocalDayStart(Time t);

// UTC, RFC 3339 with exactly three fraction digits and "Z".
std::string formatTime(Time t);

// The store reads of the summaries and the window cache. The service reads
// the store through this seam so that tests can count the reads.
class WindowSource {
 public:
  virtual ~WindowSource() = default;
  virtual uint64_t sessionToken() = 0;
  virtual store::ChangeSet sessionsChanged(uint64_t token) = 0;
  virtual uint64_t usageToken() = 0;
  virtual store::ChangeSet usageChanged(uint64_t token) = 0;
  // The sessions active at or after from, newest first.
  virtual Result<std::vector<store::Session>> list(const Context& ctx, Time from) = 0;
  virtual Result<store::Session> get(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::unordered_map<std::string, store::Usage>> window(const Context& ctx, Time from) = 0;
  virtual Result<std::unordered_set<std::string>> withReplies(const Context& ctx,
                                                              std::span<const std::string> ids) = 0;
  virtual Result<store::SessionWindowUsage> sessionWindow(const Context& ctx, std::string_view id, Time from) = 0;
};
std::unique_ptr<WindowSource> StoreWindowSource(store::Store* st);

struct Options {
  // Midnight of a time's day; empty: LocalDayStart. Tests give a zone of
  // their own.
  std::function<Time(Time)> DayStart;
  LogFunc Logf;
  // Read by the usage report.
  std::function<bool()> StatuslineInstalled;
  std::function<bool()> AgyStatuslineInstalled;
  std::function<std::string(std::string_view agent)> Billing;
  std::function<std::string()> ClaudePlan;
  std::function<bool(std::string_view agent)> LimitsAskable;
  Duration ReportDebounce{};  // <= 0: 5 s
  // The store reads; empty: the store itself.
  std::shared_ptr<WindowSource> Source;
};

class Service {
 public:
  // reg null: the package registry of all registered adapters. em may be
  // null (nothing is emitted). Starts nothing.
  Service(store::Store* st, const Registry* reg, contract::Emitter* em, Options opts = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Stops a pending report timer.
  ~Service();

  // Replaces the real clock (tests).
  void SetClock(std::shared_ptr<const Clock> c) { clock_ = std::move(c); }
  const Options& options() const { return opts_; }

  // The first instant of a window at now; an unknown window wraps
  // ErrUsageInvalid ("invalid_argument: usage window \"1h\"").
  Result<Time> Start(std::string_view window, Time now) const;
  // The summary of a window.
  Result<usage::Summary> Summary(const Context& ctx, std::string_view window);
  // Sends "usage:update" with today's summary when it differs from the last
  // one sent.
  void Notify(const Context& ctx);
  // Empties the window cache; the number of rows it held.
  size_t ReleaseWindow();

  // ---- The usage report (report.cpp)
  // The report of a window; the first failure of its reads, nothing partial.
  Result<UsageReport> Report(const Context& ctx, std::string_view window);
  // Sends "usage:report" for today at once, or once ReportDebounce has
  // passed since the last one; only when it changed apart from computedAt.
  // Called from Notify. The event is handed to the emitter after reportMu_
  // is released, so an observer may call back into the service.
  void notifyReport(const Context& ctx);

  // Whether an account's figures and windows are shown: (agent, account as
  // stored, observation time; zero when none).
  using AccountFilter = std::function<bool(std::string_view agent, std::string_view account, Time observed)>;
  struct limitRow {
    std::string account;  // as stored ("default" for the default account)
    PlanLimit limit;
    int order = -1;  // position in the account's own window list
  };
  struct agentLimits {
    Time newest;  // the newest shown observation, expired windows included
    std::vector<limitRow> rows;
  };
  // The shown, unexpired windows of every agent, labelled and ordered.
  Result<std::map<std::string, agentLimits>> limitsByAgent(const Context& ctx, Time now, const AccountFilter& shown);
  // Display names of account folders: "Default" for "", the stored name, or
  // the folder's last element.
  std::function<std::string(std::string_view folder)> accountNames(const Context& ctx);

  // One socket message: a "rate_limits" report of a status-line relay.
  void HandleMessage(const ipc::Message& m);

  // ---- The parts (also used by the report and tests)
  // The window's session rows, usage set for the window: today's from the
  // cache, others computed directly.
  Result<std::vector<store::Session>> windowFor(const Context& ctx, std::string_view window, Time from);
  Result<std::vector<store::Session>> windowSessions(const Context& ctx, Time from);
  Result<std::vector<store::Session>> cachedWindow(const Context& ctx, Time from);
  // The kind under which a session counts; "" when it does not count.
  std::string kindOf(std::string_view agent, const store::Usage& u) const;
  Result<std::vector<RateLimitView>> rateLimits(const Context& ctx, Time now);
  // Full reloads of the window cache since start.
  int64_t windowReloads();

 private:
  struct windowCache {
    std::mutex mu;  // guards everything below, held for a whole lookup
    bool valid = false;
    Time from;
    uint64_t sessTok = 0;
    uint64_t usageTok = 0;
    std::unordered_map<std::string, store::Session> rows;
    std::unordered_map<std::string, store::Usage> win;
    std::unordered_map<std::string, bool> perReply;
    int64_t reloads = 0;
  };
  // Under window_.mu.
  Error reloadWindow(const Context& ctx, Time from);
  Error followWindow(const Context& ctx);

  // The intake's steps.
  bool freshClaudeReport(const ipc::RateLimitsMessage& m);
  bool fillsWindow(const ipc::RateLimitsMessage& m, const ipc::RateLimitWindow& w);
  void logClaudeLimits(const ipc::RateLimitsMessage& m, bool kept);

  store::Store* st_;
  Registry ownReg_;  // the package registry's copy when none was given
  const Registry* reg_;
  contract::Emitter* em_;
  std::shared_ptr<const Clock> clock_;
  Options opts_;
  std::shared_ptr<WindowSource> src_;

  std::mutex mu_;  // guards last_
  std::string last_;
  windowCache window_;

  // The report's debounce: the key of the last report sent, when it was
  // sent, and the one pending timer.
  std::optional<contract::Payload> emitReportLocked(const Context& ctx);
  std::mutex reportMu_;
  std::string lastReport_;
  Time lastReportAt_;
  bool timerPending_ = false;
  Timer reportTimer_;

  std::mutex limitsMu_;  // guards the two maps
  std::unordered_map<std::string, int64_t> limitAPI_;
  std::unordered_map<std::string, std::string> limitLogs_;
};

// ---- Rate-limit storage (limits.cpp)

// Replaces the account's stored windows with a complete report (nothing to
// keep) and remembers the windows' labels.
Error ReplaceRateLimits(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                        Time at, std::span<const agents::RateLimit> limits);
// Inserts or updates each window without removing others; every window is
// tried and the failures are joined.
Error PersistRateLimits(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                        Time at, std::span<const agents::RateLimit> limits);
// The replacing step alone; windows whose name begins with keep (when not
// empty) survive.
Error replaceRateLimits(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                        Time at, std::span<const agents::RateLimit> limits, std::string_view keep);
// Stores the windows' labels in "usage.windows.<agent>.<account>" unless no
// window has one, a later record is stored, or the stored list is the same.
Error persistWindowNames(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                         Time at, std::span<const agents::RateLimit> limits);
struct WindowNames {
  std::map<std::string, std::string> labels;  // only windows with a label
  std::map<std::string, int> order;           // position of each name's first occurrence
};
// The stored labels; none when nothing is stored or the read fails.
std::optional<WindowNames> loadWindowNames(const Context& ctx, store::Store* st, std::string_view agent,
                                           std::string_view account);
// Stores the account's plan in "usage.plan.<agent>.<account>" unless a later
// observation is stored.
Error PersistPlan(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account,
                  std::string_view plan, Time at);

// The account's stored plan name ("" when none or unreadable).
std::string storedPlan(const Context& ctx, store::Store* st, std::string_view agent, std::string_view account);

// The settings' keys.
std::string windowsKey(std::string_view agent, std::string_view account);
std::string planKey(std::string_view agent, std::string_view account);

// The shortest decimal text of a number that reads back as it, without
// exponent ("42", "12.5").
std::string shortDecimal(double v);

}  // namespace keplo::core::usage
