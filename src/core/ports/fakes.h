// Scriptable test fakes of the hub's ports: every call is recorded in a
// shared CallLog as "Port.method" (so tests can see the order in which the
// hub builds, starts, observes and stops things), and every method can be
// scripted by assigning its on<Method> function; an unscripted method does
// nothing and answers the zero value (a few that a hub cannot run with
// answer as the stand-in does: a managed start fails, a launch's project and
// command pass through). FakeServices builds all of them and
// fills a Services record whose factories record "new Port".
//
// Thread-safety: CallLog is guarded by its own mutex; the on<Method>
// functions must be set before the hub runs and are called on whatever
// thread calls the port.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/core.h"
#include "core/services.h"

namespace keplo::core::fakes {

class CallLog {
 public:
  void Add(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The recorded calls that begin with prefix, in order.
  std::vector<std::string> With(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& c : calls_) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
  int Count(std::string_view call) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Waits (without a time limit; the test's own time-out ends a hang) until
  // call was recorded n times.
  void WaitFor(std::string_view call, int n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::count(calls_.begin(), calls_.end(), call) >= n; });
  }
  // Index of the first recorded call equal to call; -1 when none.
  int IndexOf(std::string_view call) {
    std::lock_guard lock(mu_);
    auto it = std::find(calls_.begin(), calls_.end(), call);
    return it == calls_.end() ? -1 : static_cast<int>(it - calls_.begin());
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

namespace detail {
struct Record {
  CallLog* log;
  const char* port;
  const char* name;
  ~Record() { log->Add(std::string(port) + "." + name); }
};
template <class R, class F, class... A>
R Call(const F& f, A&&... args) {
  if (f) return f(std::forward<A>(args)...);
  if constexpr (!std::is_void_v<R>) return R{};
}
}  // namespace detail

// One faked method: runs on<Name> when set and records "<Port>.<Name>".
// The call is recorded when it returns, so a test that waits for it sees
// its effects.
#define KP_FAKE(Ret, Name, Params, Qual, ...)                                             \
  std::function<Ret Params> on##Name;                                                     \
  Ret Name Params Qual override {                                                         \
    ::keplo::core::fakes::detail::Record done{log_.get(), kPort, #Name};                  \
    return ::keplo::core::fakes::detail::Call<Ret>(on##Name __VA_OPT__(, ) __VA_ARGS__); \
  }

// Loops (Run and friends) wait for their context unless scripted.
#define KP_FAKE_LOOP(Name)                                       \
  std::function<void(const Context&)> on##Name;                  \
  void Name(const Context& ctx) override {                       \
    log_->Add(std::string(kPort) + "." #Name);                   \
    if (on##Name) return on##Name(ctx);                          \
    ctx.Done().Wait();                                           \
  }

class FakeBase {
 public:
  explicit FakeBase(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

 protected:
  std::shared_ptr<CallLog> log_;
};

class FakeSessionService final : public ports::SessionService, FakeBase {
 public:
  static constexpr const char* kPort = "sessions";
  using FakeBase::FakeBase;
  KP_FAKE_LOOP(Run)
  KP_FAKE_LOOP(RunWatch)
  KP_FAKE(void, Close, (), , )
  KP_FAKE(Error, Enqueue, (const agents::Event& ev), , ev)
  KP_FAKE(Error, Settle, (const Context& ctx), , ctx)
  KP_FAKE(void, SetBackground, (bool on), , on)
  KP_FAKE(Result<std::vector<contract::SessionView>>, ListSessions, (const Context& ctx), , ctx)
  KP_FAKE(Result<std::vector<contract::SessionView>>, ListLiveSessions, (const Context& ctx), , ctx)
  KP_FAKE(Result<contract::SessionView>, Get, (const Context& ctx, std::string_view id), , ctx, id)
  KP_FAKE(Result<contract::SessionView>, View, (const Context& ctx, const store::Session& s), , ctx, s)
  KP_FAKE(Error, AttachLaunched, (const Context& ctx), , ctx)
  KP_FAKE(Error, ApplyProcesses, (const Context& ctx, const ports::ProcSnapshot& snap), , ctx, snap)
  KP_FAKE(Error, ObserveLive,
          (const Context& ctx, std::string_view agent, std::string_view native_id, const ports::LiveFigures& live), ,
          ctx, agent, native_id, live)
  KP_FAKE(void, ForgetDiff, (std::string_view id), , id)
  KP_FAKE(Error, sleepAtRestore, (const Context& ctx, std::string_view id, Time at, bool emit), , ctx, id, at, emit)
  KP_FAKE(Result<bool>, OpenWork, (const Context& ctx, std::string_view id), , ctx, id)
  KP_FAKE(Error, SetKeepAwake, (const Context& ctx, std::string_view id, bool keep), , ctx, id, keep)
  KP_FAKE(Error, MarkSlept, (const Context& ctx, std::string_view id, Time at), , ctx, id, at)
  KP_FAKE(Error, DismissError, (const Context& ctx, std::string_view id), , ctx, id)
  KP_FAKE(Error, MarkSeen, (const Context& ctx, std::string_view id), , ctx, id)
  KP_FAKE(Result<bool>, Rename, (const Context& ctx, std::string_view id, std::string_view title), , ctx, id, title)
  KP_FAKE(void, ResyncWatch, (), , )
  // Unscripted, a managed start fails as without a session service.
  std::function<Result<contract::SessionView>(const Context&, const sessions::ManagedStart&)> onStartManaged;
  Result<contract::SessionView> StartManaged(const Context& ctx, const sessions::ManagedStart& m) override {
    ::keplo::core::fakes::detail::Record done{log_.get(), kPort, "StartManaged"};
    if (onStartManaged) return onStartManaged(ctx, m);
    return Fail(ports::UnbuiltSessionService::kMissing);
  }
  KP_FAKE(void, SetTilePid, (std::string_view tile_id, int64_t pid), , tile_id, pid)
  KP_FAKE(std::string, TileOf, (std::string_view tile_id), , tile_id)
  KP_FAKE(void, StoppedProcess, (int64_t pid, int64_t start_ms), , pid, start_ms)
  KP_FAKE(Error, PtyExited, (const Context& ctx, std::string_view tile_id, int64_t exit_code, bool by_user), , ctx,
          tile_id, exit_code, by_user)
  KP_FAKE(Error, ForgetTile, (const Context& ctx, std::string_view session_id, std::string_view tile_id), , ctx,
          session_id, tile_id)
  KP_FAKE(void, PtyScreen,
          (const Context& ctx, std::string_view tile_id, const std::vector<std::string>& rows, bool typed), , ctx,
          tile_id, rows, typed)
  KP_FAKE(void, SetTileDialog,
          (const Context& ctx, std::string_view tile_id, const std::optional<agents::Dialog>& d), , ctx, tile_id, d)
  KP_FAKE(void, SetTileFirstRun, (const Context& ctx, std::string_view tile_id, bool on), , ctx, tile_id, on)
  KP_FAKE(Error, ObserveControls, (const Context& ctx, std::string_view id, const store::Controls& c), , ctx, id, c)
  KP_FAKE(bool, PendingDialogGone, (std::string_view tile_id), , tile_id)
  KP_FAKE(Time, LastPrompt, (std::string_view session_id), , session_id)
  KP_FAKE(void, EndInterrupted, (const Context& ctx, std::string_view session_id, Time at), , ctx, session_id, at)
  KP_FAKE(void, ForgetResolved, (), , )
  KP_FAKE(void, SetAwaiting, (const Context& ctx, std::string_view id, std::optional<ports::AwaitMark> a), , ctx, id,
          a)
  KP_FAKE(void, PendingAnswered, (const Context& ctx, std::string_view id, std::string_view request_id), , ctx, id,
          request_id)
  KP_FAKE(void, HookAnswered, (const Context& ctx, std::string_view id, std::string_view request_id), , ctx, id,
          request_id)
  KP_FAKE(bool, InLiveTile, (const Context& ctx, std::string_view id), , ctx, id)
  KP_FAKE(Error, ObserveStatusline,
          (const Context& ctx, std::string_view agent, std::string_view native_id, std::string_view model,
           std::string_view effort, std::string_view mode, Time at),
          , ctx, agent, native_id, model, effort, mode, at)
  KP_FAKE(Result<bool>, ObserveTileMode, (const Context& ctx, std::string_view id, std::string_view mode, Time at), ,
          ctx, id, mode, at)
  KP_FAKE(Result<contract::SessionDiff>, diffNow, (const Context& ctx, std::string_view id, bool emit), , ctx, id,
          emit)
  KP_FAKE(Error, RefreshDiff, (const Context& ctx, std::string_view id), , ctx, id)
  KP_FAKE(Result<contract::SessionDiff>, SetDiffScope,
          (const Context& ctx, std::string_view id, std::string_view scope), , ctx, id, scope)
  KP_FAKE(Result<contract::CommitDiff>, CommitDiff,
          (const Context& ctx, std::string_view id, std::string_view root, std::string_view commit), , ctx, id, root,
          commit)
  KP_FAKE(Result<contract::SessionDiff>, LatestDiff, (const Context& ctx, std::string_view id, bool lean), , ctx, id,
          lean)
  KP_FAKE(void, SetVisible, (const std::vector<std::string>& ids), , ids)
  KP_FAKE(Result<json::RawJson>, GitCommits,
          (const Context& ctx, std::string_view id, std::string_view repo, std::string_view cursor, int limit), , ctx,
          id, repo, cursor, limit)
  KP_FAKE(Result<json::RawJson>, GitCommitDiff,
          (const Context& ctx, std::string_view id, std::string_view repo, std::string_view hash), , ctx, id, repo,
          hash)
  KP_FAKE(Result<json::RawJson>, SuggestCommitMessage,
          (const Context& ctx, std::string_view id, std::string_view repo), , ctx, id, repo)
};

class FakeDiscovery final : public ports::Discovery, FakeBase {
 public:
  static constexpr const char* kPort = "discovery";
  using FakeBase::FakeBase;
  KP_FAKE_LOOP(Run)
  KP_FAKE(void, ForgetProjects, (), , )
  KP_FAKE(void, Reconfigure, (), , )
  KP_FAKE(Result<std::vector<json::RawJson>>, ListResumable,
          (const Context& ctx, std::string_view agent, std::string_view project, std::string_view query), , ctx, agent,
          project, query)
};

class FakeHistory final : public ports::History, FakeBase {
 public:
  static constexpr const char* kPort = "history";
  using FakeBase::FakeBase;
  KP_FAKE(Result<ports::HistoryPage>, Query, (const Context& ctx, const ports::HistoryFilter& f), , ctx, f)
};

class FakeProcessScanner final : public ports::ProcessScanner, FakeBase {
 public:
  static constexpr const char* kPort = "procs";
  using FakeBase::FakeBase;
  KP_FAKE_LOOP(Run)
  KP_FAKE(void, Trigger, (), , )
  KP_FAKE(void, SetBackground, (bool on), , on)
  KP_FAKE(bool, Alive, (const Context& ctx, int64_t pid, int64_t start_ms), , ctx, pid, start_ms)
  KP_FAKE(ports::ProcIdentity, Verify,
          (const Context& ctx, std::string_view agent, int64_t pid, int64_t start_ms, std::string_view native_id), ,
          ctx, agent, pid, start_ms, native_id)
};

class FakeTiles final : public ports::Tiles, FakeBase {
 public:
  static constexpr const char* kPort = "tiles";
  using FakeBase::FakeBase;
  KP_FAKE(void, noteTileStatus, (const contract::SessionView& v), , v)
  KP_FAKE(void, reapOrphansAtStart, (const Context& ctx), , ctx)
  KP_FAKE(void, reapTile, (const Context& ctx, std::string_view id, int64_t pid), , ctx, id, pid)
};

class FakeSettingsFeatures final : public ports::SettingsFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "settings";
  using FakeBase::FakeBase;
  KP_FAKE(void, notifierSeed, (const std::vector<contract::SessionView>& views), , views)
  KP_FAKE(void, notifierObserve, (const contract::SessionView& v), , v)
  KP_FAKE(void, notifierForget, (std::string_view id), , id)
  KP_FAKE(void, setFocused, (bool focused), , focused)
  KP_FAKE(std::shared_ptr<ContextNotifier>, center, (), , )
  KP_FAKE(void, sourceSeed, (const std::vector<contract::SessionView>& views), , views)
  KP_FAKE(void, sourceObserve, (const contract::SessionView& v), , v)
  KP_FAKE(void, sourceForget, (std::string_view id, std::optional<std::string> replaced_by), , id, replaced_by)
  KP_FAKE(void, statusObserve, (const LogFunc& log, const contract::SessionView& v), , log, v)
  KP_FAKE(void, statusForget, (std::string_view id), , id)
  KP_FAKE(void, persistCaches, (const std::string& root), , root)
  KP_FAKE(void, saveCaches, (), , )
  KP_FAKE(void, upgradeStatusline, (const Context& ctx), , ctx)
  KP_FAKE(bool, BlockQuit, (), , )
  KP_FAKE(void, pruneNotifications, (const Context& ctx, Time now), , ctx, now)
  KP_FAKE(bool, statuslineInstalled, (), , )
  KP_FAKE(bool, agyStatuslineInstalled, (), , )
  KP_FAKE(bool, approvalsInstalledFor, (std::string_view agent), , agent)
  KP_FAKE(Error, setApprovalsFor, (std::string_view agent, bool on), , agent, on)
  using NamePair = std::pair<std::string, std::string>;
  KP_FAKE(NamePair, names, (const Context& ctx, const contract::SessionView& v), , ctx, v)
  KP_FAKE(std::string, pendingText, (const contract::SessionView& v), , v)
  KP_FAKE(std::string, sessionLabel,
          (std::string_view fenrow, std::string_view project, const contract::SessionView& v), , fenrow, project, v)
  KP_FAKE(Notification, buildNotification,
          (std::string_view fenrow, std::string_view project, const contract::SessionView& v), , fenrow, project, v)
};

class FakeLaunchFeatures final : public ports::LaunchFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "launch";
  using FakeBase::FakeBase;
  KP_FAKE(void, loadIsolated, (const Context& ctx), , ctx)
  KP_FAKE(void, scanOrphans, (const Context& ctx), , ctx)
  ports::ProjectRule ownWorktreeRule(ports::ProjectRule rule) override {
    log_->Add("launch.ownWorktreeRule");
    return rule;
  }
  KP_FAKE(std::string, cachedBilling, (std::string_view agent), , agent)
  KP_FAKE(void, observeBackgroundQueue, (const contract::SessionView& v), , v)
  KP_FAKE(void, forgetBackgroundQueue, (std::string_view id), , id)
  KP_FAKE(std::optional<store::Isolated>, isoByPath, (std::string_view folder), , folder)
  // Unscripted, the project and the command pass through unchanged.
  std::function<Result<store::Project>(const Context&, std::string_view, const agents::Adapter&,
                                       const std::optional<std::string>&, store::Project)>
      onfenrowWorktree;
  Result<store::Project> fenrowWorktree(const Context& ctx, std::string_view fenrow_id, const agents::Adapter& a,
                                        const std::optional<std::string>& isolation, store::Project p) override {
    ::keplo::core::fakes::detail::Record done{log_.get(), kPort, "fenrowWorktree"};
    if (onfenrowWorktree) return onfenrowWorktree(ctx, fenrow_id, a, isolation, std::move(p));
    return p;
  }
  KP_FAKE(std::string, worktreeNote, (std::string_view folder), , folder)
  agents::Command dbAgentAttach(const agents::Adapter&, std::string_view, agents::Command cmd, std::string_view,
                                const agents::EnvList&) override {
    log_->Add("launch.dbAgentAttach");
    return cmd;
  }
  KP_FAKE(void, dbAgentEndLaunch, (std::string_view tile_id), , tile_id)
  KP_FAKE(void, dbAgentTileStarted, (std::string_view tile_id, int64_t pid), , tile_id, pid)
  using Late = std::vector<agents::LateControl>;
  KP_FAKE(void, lateControlsWhenReady,
          (const Context& ctx, const std::shared_ptr<tile>& t, std::string_view session_id, const Late& controls), ,
          ctx, t, session_id, controls)
  KP_FAKE(void, ultracodeWhenReady, (const Context& ctx, const std::shared_ptr<tile>& t, std::string_view session_id),
          , ctx, t, session_id)
  KP_FAKE(void, pasteWhenReady, (const Context& ctx, const std::shared_ptr<tile>& t, std::string_view text), , ctx, t,
          text)
  KP_FAKE(void, confirmFirstPrompt, (const Context& ctx, const std::shared_ptr<tile>& t, std::string_view text), ,
          ctx, t, text)
};

class FakePromptFeatures final : public ports::PromptFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "prompts";
  using FakeBase::FakeBase;
  KP_FAKE(ipc::Decision, handleAwait, (const Context& ctx, const ipc::AwaitDecisionMessage& m), , ctx, m)
  KP_FAKE(void, handleMessage, (const ipc::Message& m), , m)
};

class FakeTaskFeatures final : public ports::TaskFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "tasks";
  using FakeBase::FakeBase;
  KP_FAKE(void, taskObserve, (const contract::SessionView& v), , v)
  KP_FAKE(bool, ownsTile, (std::string_view tile), , tile)
  KP_FAKE(void, taskTileExited, (std::string_view tile), , tile)
  KP_FAKE(void, taskRekey, (std::string_view old_id, std::optional<std::string> new_id), , old_id, new_id)
  KP_FAKE_LOOP(runTaskQueue)
  KP_FAKE(void, recoverTasks, (const Context& ctx), , ctx)
  KP_FAKE(void, schedulerLoad, (const Context& ctx), , ctx)
  KP_FAKE_LOOP(schedulerRun)
  KP_FAKE(void, schedulerKick, (), , )
  KP_FAKE(void, archiveEndedSubSessions, (const Context& ctx), , ctx)
  KP_FAKE(void, moveFenrowTasks, (const Context& ctx, std::string_view fenrow_id), , ctx, fenrow_id)
  KP_FAKE(void, taskIsoChanged, (const store::Isolated& row), , row)
};

class FakeHubParts final : public ports::HubParts, FakeBase {
 public:
  static constexpr const char* kPort = "parts";
  using FakeBase::FakeBase;
  KP_FAKE(void, trayChanged, (), , )
  KP_FAKE(void, traySetReport, (const contract::Payload& report), , report)
  KP_FAKE(void, traySetFenrows, (const std::vector<contract::FenrowView>& views), , views)
  KP_FAKE(void, activitySeed, (const std::vector<contract::SessionView>& views), , views)
  KP_FAKE(void, activityObserve, (const contract::SessionView& v), , v)
  KP_FAKE(void, activityRemoved, (std::string_view id, std::optional<std::string> replaced_by), , id, replaced_by)
  KP_FAKE_LOOP(runActivity)
  KP_FAKE(void, runArchive, (const Context& ctx), , ctx)
  KP_FAKE(void, runHeadlessCleanup, (const Context& ctx), , ctx)
  KP_FAKE(void, runObserverCleanup, (const Context& ctx), , ctx)
};

class FakeDatabaseFeatures final : public ports::DatabaseFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "databases";
  using FakeBase::FakeBase;
  KP_FAKE_LOOP(runDbWatch)
  KP_FAKE(void, dbAgentCloseAll, (), , )
  KP_FAKE(void, dbOnWake, (), , )
  KP_FAKE(ipc::DbAttachResult, handleDbAttach, (const ipc::DbAttachMessage& m, pid_t peer), , m, peer)
  KP_FAKE(ipc::DbReplyMessage, handleDbCall, (const Context& ctx, const ipc::DbCallMessage& m, pid_t peer), , ctx, m,
          peer)
  KP_FAKE(void, dbAgentSettingsChanged, (const contract::Settings& prev, const contract::Settings& next), , prev, next)
  using Consoles = std::vector<contract::QuitDbConsole>;
  KP_FAKE(Consoles, openTransactions, (), , )
};

class FakeReviewFeatures final : public ports::ReviewFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "reviews";
  using FakeBase::FakeBase;
  KP_FAKE(void, observeDiffReviews, (const contract::SessionView& v), , v)
  KP_FAKE(void, forgetReviews, (std::string_view id), , id)
  KP_FAKE(void, observeCodeReviewDiff, (const contract::SessionDiff& d), , d)
  KP_FAKE(void, recoverCodeReviews, (const Context& ctx), , ctx)
};

class FakeFlowFeatures final : public ports::FlowFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "flows";
  using FakeBase::FakeBase;
  KP_FAKE(void, flowObserve, (const contract::SessionView& v), , v)
  KP_FAKE(bool, ownsTile, (std::string_view tile), , tile)
  KP_FAKE(void, resumeFlows, (const Context& ctx), , ctx)
  KP_FAKE(void, runFlowRetention, (const Context& ctx), , ctx)
};

class FakeContextFeatures final : public ports::ContextFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "context";
  using FakeBase::FakeBase;
  KP_FAKE(void, load, (const Context& ctx), , ctx)
  KP_FAKE(void, setNotifier, (std::shared_ptr<ContextNotifier> n), , n)
  KP_FAKE_LOOP(run)
  KP_FAKE(void, schedule, (std::string_view id), , id)
  KP_FAKE(void, observe, (const contract::SessionView& v), , v)
  KP_FAKE(void, observeLiveTokens, (std::string_view id, std::optional<int64_t> tokens, Time at), , id, tokens, at)
  KP_FAKE(void, compactNote, (const agents::Event& ev), , ev)
  KP_FAKE(void, outcomeObserve, (const contract::SessionView& v), , v)
  KP_FAKE(void, outcomeForget, (std::string_view id), , id)
};

class FakeSyncFeatures final : public ports::SyncFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "sync";
  using FakeBase::FakeBase;
  KP_FAKE(void, syncEvent, (std::string_view name), , name)
  KP_FAKE(void, historyOnEmit, (std::string_view name, const contract::Payload& payload), , name, payload)
  KP_FAKE(void, remoteEvent, (std::string_view name), , name)
  KP_FAKE(void, teamEvent, (std::string_view name), , name)
  KP_FAKE(void, remoteChanged, (std::string_view name), , name)
  KP_FAKE(bool, hasSync, (), , )
  KP_FAKE(void, runSync, (const Context& ctx), , ctx)
  KP_FAKE(void, restartRemote, (const Context& ctx), , ctx)
  KP_FAKE(void, runTeam, (const Context& ctx), , ctx)
  KP_FAKE(void, Changed, (std::string_view kind), , kind)
  KP_FAKE(contract::SyncSwitches, syncSwitches, (), , )
  KP_FAKE(contract::RemoteSwitches, remoteSwitches, (), , )
};

class FakeMakerFeatures final : public ports::MakerFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "maker";
  using FakeBase::FakeBase;
  KP_FAKE(void, installUpdateOnQuit, (), , )
  KP_FAKE(void, startUpdates, (const Context& ctx), , ctx)
  KP_FAKE(std::string, readyUpdateVersion, (), , )
  KP_FAKE(bool, updateWaiting, (), , )
  KP_FAKE(Error, InstallUpdate, (), , )
};

class FakeEditorFeatures final : public ports::EditorFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "editor";
  using FakeBase::FakeBase;
  KP_FAKE(void, initLSP, (), , )
  KP_FAKE(void, stopLSP, (), , )
  KP_FAKE_LOOP(sweepWordIndexes)
  KP_FAKE(void, dropWordIndexes, (bool for_good), , for_good)
  KP_FAKE(void, startNameIndexes, (const Context& ctx), , ctx)
  KP_FAKE(void, dropNameIndexes, (), , )
  KP_FAKE(void, restartPHPServers, (std::string_view project_id), , project_id)
  KP_FAKE(void, restartTypeAcquisition, (), , )
};

class FakeAccountFeatures final : public ports::AccountFeatures, FakeBase {
 public:
  static constexpr const char* kPort = "accounts";
  using FakeBase::FakeBase;
  using Roots = std::map<std::string, std::vector<std::string>>;
  KP_FAKE(Roots, accountRoots, (const Context& ctx), , ctx)
  KP_FAKE(bool, codexHooksTrusted, (std::string_view root), , root)
  ports::ProcSnapshot withoutSetups(const ports::ProcSnapshot& snap) override {
    log_->Add("accounts.withoutSetups");
    return onwithoutSetups ? onwithoutSetups(snap) : snap;
  }
  std::function<ports::ProcSnapshot(const ports::ProcSnapshot&)> onwithoutSetups;
  KP_FAKE(bool, setupPID, (int64_t pid), , pid)
  KP_FAKE(bool, limitsAskable, (std::string_view agent), , agent)
  KP_FAKE(void, runLimitsRefresh, (const Context& ctx), , ctx)
};

class FakeUsageService final : public ports::UsageService, FakeBase {
 public:
  static constexpr const char* kPort = "usage";
  using FakeBase::FakeBase;
  KP_FAKE(void, Notify, (const Context& ctx), , ctx)
  KP_FAKE(Result<contract::Payload>, Report, (const Context& ctx, std::string_view window), , ctx, window)
  KP_FAKE(void, HandleMessage, (const ipc::Message& m), , m)
  KP_FAKE(size_t, ReleaseWindow, (), , )
};

class FakeHealthService final : public ports::HealthService, FakeBase {
 public:
  static constexpr const char* kPort = "health";
  using FakeBase::FakeBase;
  KP_FAKE_LOOP(Run)
  KP_FAKE(void, NoteHookEvent, (const agents::Event& ev), , ev)
  KP_FAKE(void, NoteManagedStartIn,
          (std::string_view agent, std::string_view root, std::string_view tile, Time started), , agent, root, tile,
          started)
  KP_FAKE(void, NoteManagedExit, (std::string_view tile), , tile)
  KP_FAKE(bool, AwaitingApproval, (std::string_view agent, std::string_view root), , agent, root)
  using Counts = std::map<std::string, int>;
  KP_FAKE(void, SetLiveSessions, (const Counts& by_agent), , by_agent)
  KP_FAKE(bool, HooksInstalled, (std::string_view agent), , agent)
  KP_FAKE(Result<std::vector<json::RawJson>>, List, (const Context& ctx), , ctx)
  KP_FAKE(Result<json::RawJson>, Install, (const Context& ctx, std::string_view agent), , ctx, agent)
  KP_FAKE(Result<json::RawJson>, Uninstall, (const Context& ctx, std::string_view agent), , ctx, agent)
  KP_FAKE(Error, InstallAll, (const Context& ctx), , ctx)
  KP_FAKE(void, Refresh, (const Context& ctx, std::string_view agent), , ctx, agent)
  KP_FAKE(void, ResetEnv, (), , )
};

class FakeFileService final : public ports::FileService, FakeBase {
 public:
  static constexpr const char* kPort = "files";
  using FakeBase::FakeBase;
  using Entries = Result<std::vector<contract::FileEntry>>;
  KP_FAKE(Entries, ListDir,
          (const Context& ctx, std::string_view root, std::string_view rel, bool show_ignored,
           const std::set<std::string>& changed), , ctx, root, rel, show_ignored, changed)
  KP_FAKE(Result<contract::FileContent>, ReadFile, (const Context& ctx, std::string_view root, std::string_view rel), ,
          ctx, root, rel)
  KP_FAKE(Result<contract::FileContent>, WriteFile,
          (const Context& ctx, std::string_view root, std::string_view rel, std::string_view text,
           std::string_view hash), , ctx, root, rel, text, hash)
  using Stop = Result<std::function<void()>>;
  using OnPath = std::function<void(std::string_view)>;
  KP_FAKE(Stop, Watch, (const Context& ctx, std::string_view root, OnPath fn), , ctx, root, fn)
};

class FakeAgentCaches final : public ports::AgentCaches, FakeBase {
 public:
  static constexpr const char* kPort = "agentCaches";
  using FakeBase::FakeBase;
  using OnChange = std::function<void(std::string_view)>;
  KP_FAKE(void, configure, (const std::string& dir, const LogFunc& log, OnChange onChange), , dir, log, onChange)
  KP_FAKE(bool, HeadlessTranscript, (std::string_view path), , path)
  KP_FAKE(std::optional<ports::SettingAction>, ActionOfText,
          (const agents::Adapter& a, std::string_view text, const std::vector<std::string>& commands), , a, text,
          commands)
  KP_FAKE(bool, PromptShown, (const agents::Adapter& a, const std::vector<std::string>& rows), , a, rows)
};

class FakeOpaque final : public ports::Opaque {};
class FakeWorktrees final : public ports::Worktrees {};

#undef KP_FAKE
#undef KP_FAKE_LOOP

// Every fake, sharing one CallLog, and the Services record that builds them
// (each factory records "new <name>").
struct FakeServices {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeSessionService> sessions = std::make_shared<FakeSessionService>(log);
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>(log);
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>(log);
  std::shared_ptr<FakeProcessScanner> procs = std::make_shared<FakeProcessScanner>(log);
  std::shared_ptr<FakeTiles> tiles = std::make_shared<FakeTiles>(log);
  std::shared_ptr<FakeSettingsFeatures> settings = std::make_shared<FakeSettingsFeatures>(log);
  std::shared_ptr<FakeLaunchFeatures> launch = std::make_shared<FakeLaunchFeatures>(log);
  std::shared_ptr<FakePromptFeatures> prompts = std::make_shared<FakePromptFeatures>(log);
  std::shared_ptr<FakeTaskFeatures> tasks = std::make_shared<FakeTaskFeatures>(log);
  std::shared_ptr<FakeHubParts> parts = std::make_shared<FakeHubParts>(log);
  std::shared_ptr<FakeDatabaseFeatures> databases = std::make_shared<FakeDatabaseFeatures>(log);
  std::shared_ptr<FakeReviewFeatures> reviews = std::make_shared<FakeReviewFeatures>(log);
  std::shared_ptr<FakeFlowFeatures> flows = std::make_shared<FakeFlowFeatures>(log);
  std::shared_ptr<FakeContextFeatures> context = std::make_shared<FakeContextFeatures>(log);
  std::shared_ptr<FakeSyncFeatures> sync = std::make_shared<FakeSyncFeatures>(log);
  std::shared_ptr<FakeMakerFeatures> maker = std::make_shared<FakeMakerFeatures>(log);
  std::shared_ptr<FakeEditorFeatures> editor = std::make_shared<FakeEditorFeatures>(log);
  std::shared_ptr<FakeAccountFeatures> accounts = std::make_shared<FakeAccountFeatures>(log);
  std::shared_ptr<FakeUsageService> usage = std::make_shared<FakeUsageService>(log);
  std::shared_ptr<FakeHealthService> health = std::make_shared<FakeHealthService>(log);
  std::shared_ptr<FakeAgentCaches> agentCaches = std::make_shared<FakeAgentCaches>(log);
  std::shared_ptr<FakeFileService> files = std::make_shared<FakeFileService>(log);

  Services Make() {
    Services s;
    auto rec = [this](const char* name, auto ptr) {
      return [this, name, ptr](const auto&) {
        log->Add(std::string("new ") + name);
        return ptr;
      };
    };
    auto opaque = [this](const char* name) {
      return [this, name](const auto&) -> std::shared_ptr<ports::Opaque> {
        log->Add(std::string("new ") + name);
        return std::make_shared<FakeOpaque>();
      };
    };
    s.databaseAgents = opaque("databaseAgents");
    s.flows = rec("flows", flows);
    s.tasks = rec("tasks", tasks);
    s.hubParts = rec("parts", parts);
    s.connections = opaque("connections");
    s.databases = rec("databases", databases);
    s.agentCaches = rec("agentCaches", agentCaches);
    s.diffs = opaque("diffs");
    s.health = rec("health", health);
    s.worktrees = [this](const ports::WorktreesDeps&) -> std::shared_ptr<ports::Worktrees> {
      log->Add("new worktrees");
      return std::make_shared<FakeWorktrees>();
    };
    s.sync = rec("sync", sync);
    s.launch = rec("launch", launch);
    s.context = rec("context", context);
    s.accounts = rec("accounts", accounts);
    s.sessions = [this](const ports::SessionServiceDeps& d) -> std::shared_ptr<ports::SessionService> {
      log->Add("new sessions");
      sessionDeps = d;
      return sessions;
    };
    s.discovery = rec("discovery", discovery);
    s.processScanner = [this](const ports::ProcessScannerDeps& d) -> std::shared_ptr<ports::ProcessScanner> {
      log->Add("new procs");
      scannerDeps = d;
      return procs;
    };
    s.history = rec("history", history);
    s.usage = rec("usage", usage);
    s.files = rec("files", files);
    s.editor = rec("editor", editor);
    s.settings = rec("settings", settings);
    s.tiles = rec("tiles", tiles);
    s.prompts = rec("prompts", prompts);
    s.reviews = rec("reviews", reviews);
    s.maker = rec("maker", maker);
    return s;
  }

  // What the hub gave the session service and the process scanner.
  ports::SessionServiceDeps sessionDeps;
  ports::ProcessScannerDeps scannerDeps;
};

}  // namespace keplo::core::fakes
