// The context economy service: the hub's overlay of context state on top of
// the session state service. For every agent session it keeps the last
// computed context record (how full its window is, plus the handoff links),
// recomputes it when the session changes (at most once a second per
// session), records the session's compactions in the store, and asks the
// session state service to emit the session's view again whenever the
// record changed. The record reaches the page only inside the session's view
// (key `context`), which the session state service reads back through view.
//
// Scheduling: every session view and activity that passes the hub's bus
// schedules its session; ids wait in a queue of 512 (a full queue drops the
// request), are gathered for 150 ms and refreshed by one loop; a session
// refreshed less than a second ago is put back on a timer for the rest of
// that second. Because each stored change re-emits the view, which schedules
// the session again, only an unchanged record ends the cycle.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: the loop runs on the hub's background task; schedule, view,
// observe and observeLiveTokens are called from any thread. mu_ guards the
// maps; the inbox has its own lock (shared with the timers, which may fire
// after the loop ends). The store, the tracker and emitView are never called
// under mu_. The tracker's function runs under the tracker's lock and touches
// only the computation's own records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "agents/snapshot.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "core/contexteconomy/compactwatch.h"
#include "core/contract/context.h"
#include "core/contract/sessions.h"
#include "core/contract/settings.h"
#include "ctxecon/tracker.h"
#include "ctxecon/windows.h"
#include "json/record.h"
#include "store/store.h"

namespace keplo::core::contexteconomy {

inline constexpr size_t kQueueSize = 512;
inline constexpr Duration kGather = std::chrono::milliseconds(150);
inline constexpr Duration kRefreshEvery = std::chrono::seconds(1);
inline constexpr Duration kTick = std::chrono::seconds(3);
inline constexpr Duration kSnapshotEvery = std::chrono::minutes(5);
// Stored events and notices older than this are pruned at start.
inline constexpr Duration kKeepEvents = std::chrono::hours(24 * 90);

// What the service needs from the rest of the hub.
struct Neighbours {
  store::Store* store = nullptr;  // outlives the service
  LogFunc log;
  std::shared_ptr<const Clock> clock;  // null: the real clock
  // The adapter of an agent id, or null.
  std::function<agents::AdapterPtr(std::string_view agent)> adapter;
  // A stored session's agent-side identity.
  std::function<agents::KnownSession(const Context& ctx, const store::Session& s)> known;
  // The settings' context group (read once per batch).
  std::function<contract::ContextSettings(const Context& ctx)> settings;
  // Asks the session state service to build the session's view again and
  // emit it as "session:update".
  std::function<void(const Context& ctx, std::string_view id)> emitView;
  // Runs fn as the start-gate job (name, priority) on the caller's thread
  // once the gate lets it; returns without running it when ctx ends first.
  std::function<void(const Context& ctx, std::string_view job, int priority, std::function<void()> fn)> gate;
  // Starts fn as a counted background task of the hub.
  std::function<void(std::string_view name, std::function<void()> fn)> go;
  // List prices of a model (none found: costs stay absent).
  ctxecon::PriceFunc price;
};

class Service {
 public:
  explicit Service(Neighbours n);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up: prunes old rows and loads the handoff links.
  void load(const Context& ctx);
  // The session state service's context source: the stored record (as
  // JSON); with none, schedules the session unless it is closed.
  std::optional<json::RawJson> view(std::string_view id, bool closed);
  // Every session view the services emit.
  void observe(const contract::SessionView& v);
  // A status line reported the session's context tokens at `at`.
  void observeLiveTokens(std::string_view id, std::optional<int64_t> tokens, Time at);
  // Asks for a refresh of the session; never blocks.
  void schedule(std::string_view id);
  // The loop: refreshes scheduled sessions, ticks every 3 s and saves the
  // tracker's snapshot every 5 minutes and when ctx ends.
  void run(const Context& ctx);

  // The compaction watch and the transcript tracker of the hub.
  CompactWatch& compactWatch() { return watch_; }
  ctxecon::Tracker& tracker() { return tracker_; }
  // Attaches the tracker's snapshot (the hub's cache folder must be set).
  void persist();
  Result<bool> saveSnapshot() { return tracker_.SaveSnapshot(); }

  // ---- Steps, public for tests

  struct computed {
    store::Session session;
    std::optional<contract::SessionContext> context;
    bool clockAt = false;  // the record's time was taken from the clock
  };
  Result<computed> compute(const Context& ctx, std::string_view id, const contract::ContextSettings& settings);
  void refresh(const Context& ctx, std::string_view id, const contract::ContextSettings& settings);
  // Keeps a changed record and asks for the view to be emitted again; with
  // clock_at, a record that differs from the stored one only in its time is
  // no change.
  void store(const Context& ctx, std::string_view id, std::optional<contract::SessionContext> rec,
             bool clock_at = false);
  // Equal when both are absent or their JSON is the same bytes.
  static bool sameContext(const std::optional<contract::SessionContext>& a,
                          const std::optional<contract::SessionContext>& b);
  // The ids that may be refreshed now; the others wait on a timer.
  std::vector<std::string> due(const std::vector<std::string>& ids, Time now);
  void pruneRefreshed();
  // Takes the ids waiting in the queue (the loop's batch).
  std::vector<std::string> takeQueued();
  // Stores the compactions the store does not hold yet; a failed store
  // leaves the known count, so the next refresh tries again.
  void persistCompactions(const Context& ctx, std::string_view id,
                          const std::vector<agents::ContextCompactionFact>& list, int64_t count);

 private:
  // Ids waiting for the loop, shared with the timers that put ids back.
  struct inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> ids;
    std::set<std::string, std::less<>> queued;  // in ids or waiting for their next allowed refresh
    bool tick = false;
    bool ready = false;
    bool done = false;
    // Offers id without waiting; a full queue drops it and clears its mark.
    void offer(const std::string& id);
  };
  struct liveTokens {
    int64_t tokens = 0;
    Time at;
  };

  void decorate(const Context& ctx, contract::SessionContext& rec, const std::vector<agents::ContextCompactionFact>& list,
                int64_t count, const store::Session& s);
  bool linked(std::string_view id);
  void armTick();
  void signalFirstCheck();

  Neighbours n_;
  std::shared_ptr<const Clock> clock_;
  ctxecon::Tracker tracker_;
  agents::Snapshot snap_{std::string(ctxecon::kSnapshotName), ctxecon::kSnapshotVersion};
  CompactWatch watch_;
  std::shared_ptr<inbox> in_ = std::make_shared<inbox>();

  std::mutex mu_;
  std::map<std::string, contract::SessionContext, std::less<>> views_;
  std::map<std::string, liveTokens, std::less<>> liveTokens_;
  std::map<std::string, std::string, std::less<>> handTo_;
  std::map<std::string, std::string, std::less<>> handFrom_;
  std::map<std::string, int64_t, std::less<>> stored_;
  std::set<std::string, std::less<>> closedSeen_;
  std::map<std::string, Time, std::less<>> refreshed_;
  bool conflictsDirty_ = false;
  bool firstCheckDone_ = false;
  std::condition_variable firstCheck_;
};

}  // namespace keplo::core::contexteconomy
