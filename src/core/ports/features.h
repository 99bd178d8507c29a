// The remaining neighbouring slices the hub starts, observes and stops:
// databases and their agent access (subsystems 20, 22, 38), code review (23),
// workflow runs (24), tracker connections (25), context economy (26),
// backup, sync, remote control and team (40, 41), the maker's service (42),
// files and language servers (32, 33).
#pragma once

#include <functional>
#include <set>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "agents/hook.h"
#include "base/context.h"
#include "base/time.h"
#include "core/contract/diff.h"
#include "core/contract/files.h"
#include "core/contract/event.h"
#include "core/contract/quit.h"
#include "core/contract/records.h"
#include "core/contract/sessions.h"
#include "core/contract/settings.h"
#include "core/pageerr/shared.h"
#include "core/ports/shell.h"
#include "core/ports/unbuilt.h"
#include "ipc/message.h"
#include "ipc/server.h"
#include "json/record.h"

namespace keplo::core::ports {

// Database consoles and the agents' database access.
class DatabaseFeatures {
 public:
  virtual ~DatabaseFeatures() = default;
  // Purges leftover result files, then checks the live connections every
  // interval until ctx ends; closes them all at the end.
  virtual void runDbWatch(const Context& ctx) = 0;
  // At stop: ends every agent launch, cancels their calls, removes their
  // files folder.
  virtual void dbAgentCloseAll() = 0;
  // The socket server's database relay.
  virtual ipc::DbAttachResult handleDbAttach(const ipc::DbAttachMessage& m, pid_t peer) = 0;
  virtual ipc::DbReplyMessage handleDbCall(const Context& ctx, const ipc::DbCallMessage& m, pid_t peer) = 0;
  // After a settings update: cancels the agents' running database calls
  // when agent access was on before and is off now.
  virtual void dbAgentSettingsChanged(const contract::Settings& prev, const contract::Settings& next) = 0;
  // The consoles with an open transaction (the quit guard asks).
  virtual std::vector<contract::QuitDbConsole> openTransactions() = 0;
  // After a wake: closes the console sessions that went idle meanwhile.
  virtual void dbOnWake() = 0;
};

// Code review and diff comments.
class ReviewFeatures {
 public:
  virtual ~ReviewFeatures() = default;
  virtual void observeDiffReviews(const contract::SessionView& v) = 0;
  virtual void forgetReviews(std::string_view session_id) = 0;  // review queue and review watch
  // Given a copy of every available full diff, in a background task.
  virtual void observeCodeReviewDiff(const contract::SessionDiff& d) = 0;
  // At start: fails the AI code reviews left running.
  virtual void recoverCodeReviews(const Context& ctx) = 0;
};

// Workflow runs.
class FlowFeatures {
 public:
  virtual ~FlowFeatures() = default;
  virtual void flowObserve(const contract::SessionView& v) = 0;
  // Resumes the runs the previous run left unfinished.
  virtual void resumeFlows(const Context& ctx) = 0;
  // Start-gated "flows" (priority 4), then daily.
  virtual void runFlowRetention(const Context& ctx) = 0;
  // Whether a step of a workflow run owns the tile.
  virtual bool ownsTile(std::string_view tile_id) = 0;
};

// The context economy, the compaction watch and the outcome tracker.
class ContextFeatures {
 public:
  virtual ~ContextFeatures() = default;
  virtual void load(const Context& ctx) = 0;
  // Where notices go (the option, else the notification centre).
  virtual void setNotifier(std::shared_ptr<ContextNotifier> n) = 0;
  // The 3 s loop until ctx ends.
  virtual void run(const Context& ctx) = 0;
  // Queues a session for a recomputation.
  virtual void schedule(std::string_view session_id) = 0;
  virtual void observe(const contract::SessionView& v) = 0;
  virtual void observeLiveTokens(std::string_view session_id, std::optional<int64_t> tokens, Time at) = 0;
  // The compaction watch notes a hook event.
  virtual void compactNote(const agents::Event& ev) = 0;
  // The outcome tracker.
  virtual void outcomeObserve(const contract::SessionView& v) = 0;
  virtual void outcomeForget(std::string_view session_id) = 0;
};

// Backup and sync, remote control, team.
class SyncFeatures {
 public:
  virtual ~SyncFeatures() = default;
  // Observers of the hub's emit, in this order.
  virtual void syncEvent(std::string_view name) = 0;
  virtual void historyOnEmit(std::string_view name, const contract::Payload& payload) = 0;
  virtual void remoteEvent(std::string_view name) = 0;
  virtual void teamEvent(std::string_view name) = 0;
  // The bus tells remote control every service event's name.
  virtual void remoteChanged(std::string_view name) = 0;
  // Whether a sync service exists; runSync runs it until ctx ends.
  virtual bool hasSync() = 0;
  virtual void runSync(const Context& ctx) = 0;
  virtual void restartRemote(const Context& ctx) = 0;
  // Every 60 s while the team features are on.
  virtual void runTeam(const Context& ctx) = 0;
  // Marks a kind of document ("settings", "fenrow", "rules", "history")
  // changed: a registered kind that is switched on syncs after its quiet
  // time; otherwise nothing.
  virtual void Changed(std::string_view kind) = 0;
  // The switches held now: backup and sync's four, remote control's two.
  virtual contract::SyncSwitches syncSwitches() = 0;
  virtual contract::RemoteSwitches remoteSwitches() = 0;
};

// The maker's service: updates.
class MakerFeatures {
 public:
  virtual ~MakerFeatures() = default;
  // At quit: stops a running download and installs a ready update.
  virtual void installUpdateOnQuit() = 0;
  // Starts the update controller ("disabled" without update options).
  virtual void startUpdates(const Context& ctx) = 0;
  // Read under the update state's lock: the version of a ready update with
  // a release ("" when none), and whether a ready update is not installed
  // yet.
  virtual std::string readyUpdateVersion() = 0;
  virtual bool updateWaiting() = 0;
  // Installs the ready update and starts the new build; an error when it
  // could not.
  virtual Error InstallUpdate() = 0;
};

// The file service under the editor, the file tree and code review: paths
// confined to the project root (ErrOutsideRoot), size-limited reads with
// binary and language detection, hash-checked atomic writes, recursive
// watches.
class FileService {
 public:
  virtual ~FileService() = default;
  virtual Result<std::vector<contract::FileEntry>> ListDir(const Context& ctx, std::string_view root,
                                                           std::string_view rel, bool show_ignored,
                                                           const std::set<std::string>& changed) = 0;
  virtual Result<contract::FileContent> ReadFile(const Context& ctx, std::string_view root, std::string_view rel) = 0;
  // An empty hash creates a new file; otherwise the file must have it.
  virtual Result<contract::FileContent> WriteFile(const Context& ctx, std::string_view root, std::string_view rel,
                                                  std::string_view text, std::string_view hash) = 0;
  // Calls fn with each changed relative path after a quiet time; the stop
  // function.
  virtual Result<std::function<void()>> Watch(const Context& ctx, std::string_view root,
                                              std::function<void(std::string_view rel)> fn) = 0;
};

// Project files and language servers.
class EditorFeatures {
 public:
  virtual ~EditorFeatures() = default;
  virtual void initLSP() = 0;
  virtual void stopLSP() = 0;
  // The 60 s sweep of the word indexes; dropping them (for good with the
  // flag).
  virtual void sweepWordIndexes(const Context& ctx) = 0;
  virtual void dropWordIndexes(bool for_good) = 0;
  // The file-name indexes of projects that keep one.
  virtual void startNameIndexes(const Context& ctx) = 0;
  virtual void dropNameIndexes() = 0;
  // Restarts the project's language servers after its PHP version pin
  // changed.
  virtual void restartPHPServers(std::string_view project_id) = 0;
  // Stops every language server that uses type acquisition, so that it
  // starts again with the new setting.
  virtual void restartTypeAcquisition() = 0;
};

// ---- Stand-ins while these subsystems are not built: files cannot be read
// or written, observations and start-up jobs are skipped, the loops wait for
// their context, and the switches read off.

class UnbuiltFileService final : public FileService {
 public:
  explicit UnbuiltFileService(LogFunc debug = {}) : note_("files", std::move(debug)) {}
  Result<std::vector<contract::FileEntry>> ListDir(const Context&, std::string_view, std::string_view, bool,
                                                   const std::set<std::string>&) override {
    note_.skip("ListDir");
    return Fail(ErrNotDir);
  }
  Result<contract::FileContent> ReadFile(const Context&, std::string_view, std::string_view) override {
    note_.skip("ReadFile");
    return Fail(ErrNotRegular);
  }
  Result<contract::FileContent> WriteFile(const Context&, std::string_view, std::string_view, std::string_view,
                                          std::string_view) override {
    note_.skip("WriteFile");
    return Fail(ErrNotRegular);
  }
  // No watch: the stop function has nothing to stop.
  Result<std::function<void()>> Watch(const Context&, std::string_view,
                                      std::function<void(std::string_view)>) override {
    note_.skip("Watch");
    return std::function<void()>([] {});
  }

 private:
  UnbuiltNote note_;
};

class UnbuiltDatabaseFeatures final : public DatabaseFeatures {
 public:
  explicit UnbuiltDatabaseFeatures(LogFunc debug = {}) : note_("databases", std::move(debug)) {}
  void runDbWatch(const Context& ctx) override {
    note_.skip("runDbWatch");
    ctx.Done().Wait();
  }
  void dbAgentCloseAll() override { note_.skip("dbAgentCloseAll"); }
  // No console sessions to close.
  void dbOnWake() override { note_.skip("dbOnWake"); }
  void dbAgentSettingsChanged(const contract::Settings&, const contract::Settings&) override {
    note_.skip("dbAgentSettingsChanged");
  }
  // No console, so no open transaction.
  std::vector<contract::QuitDbConsole> openTransactions() override {
    note_.skip("openTransactions");
    return {};
  }
  // The relay answers with its empty records: no access was granted.
  ipc::DbAttachResult handleDbAttach(const ipc::DbAttachMessage&, pid_t) override {
    note_.skip("handleDbAttach");
    return {};
  }
  ipc::DbReplyMessage handleDbCall(const Context&, const ipc::DbCallMessage&, pid_t) override {
    note_.skip("handleDbCall");
    return {};
  }

 private:
  UnbuiltNote note_;
};

class UnbuiltReviewFeatures final : public ReviewFeatures {
 public:
  explicit UnbuiltReviewFeatures(LogFunc debug = {}) : note_("reviews", std::move(debug)) {}
  void observeDiffReviews(const contract::SessionView&) override { note_.skip("observeDiffReviews"); }
  void forgetReviews(std::string_view) override { note_.skip("forgetReviews"); }
  void observeCodeReviewDiff(const contract::SessionDiff&) override { note_.skip("observeCodeReviewDiff"); }
  void recoverCodeReviews(const Context&) override { note_.skip("recoverCodeReviews"); }

 private:
  UnbuiltNote note_;
};

class UnbuiltFlowFeatures final : public FlowFeatures {
 public:
  explicit UnbuiltFlowFeatures(LogFunc debug = {}) : note_("flows", std::move(debug)) {}
  void flowObserve(const contract::SessionView&) override { note_.skip("flowObserve"); }
  void resumeFlows(const Context&) override { note_.skip("resumeFlows"); }
  void runFlowRetention(const Context&) override { note_.skip("runFlowRetention"); }
  bool ownsTile(std::string_view) override {
    note_.skip("ownsTile");
    return false;
  }

 private:
  UnbuiltNote note_;
};

class UnbuiltContextFeatures final : public ContextFeatures {
 public:
  explicit UnbuiltContextFeatures(LogFunc debug = {}) : note_("context economy", std::move(debug)) {}
  void load(const Context&) override { note_.skip("load"); }
  void setNotifier(std::shared_ptr<ContextNotifier>) override { note_.skip("setNotifier"); }
  void run(const Context& ctx) override {
    note_.skip("run");
    ctx.Done().Wait();
  }
  void schedule(std::string_view) override { note_.skip("schedule"); }
  void observe(const contract::SessionView&) override { note_.skip("observe"); }
  void observeLiveTokens(std::string_view, std::optional<int64_t>, Time) override { note_.skip("observeLiveTokens"); }
  void compactNote(const agents::Event&) override { note_.skip("compactNote"); }
  void outcomeObserve(const contract::SessionView&) override { note_.skip("outcomeObserve"); }
  void outcomeForget(std::string_view) override { note_.skip("outcomeForget"); }

 private:
  UnbuiltNote note_;
};

class UnbuiltSyncFeatures final : public SyncFeatures {
 public:
  explicit UnbuiltSyncFeatures(LogFunc debug = {}) : note_("sync", std::move(debug)) {}
  void syncEvent(std::string_view) override { note_.skip("syncEvent"); }
  void historyOnEmit(std::string_view, const contract::Payload&) override { note_.skip("historyOnEmit"); }
  void remoteEvent(std::string_view) override { note_.skip("remoteEvent"); }
  void teamEvent(std::string_view) override { note_.skip("teamEvent"); }
  void remoteChanged(std::string_view) override { note_.skip("remoteChanged"); }
  bool hasSync() override {
    note_.skip("hasSync");
    return false;
  }
  void runSync(const Context&) override { note_.skip("runSync"); }
  void restartRemote(const Context&) override { note_.skip("restartRemote"); }
  void runTeam(const Context&) override { note_.skip("runTeam"); }
  void Changed(std::string_view) override { note_.skip("Changed"); }
  contract::SyncSwitches syncSwitches() override {
    note_.skip("syncSwitches");
    return {};
  }
  contract::RemoteSwitches remoteSwitches() override {
    note_.skip("remoteSwitches");
    return {};
  }

 private:
  UnbuiltNote note_;
};

class UnbuiltMakerFeatures final : public MakerFeatures {
 public:
  explicit UnbuiltMakerFeatures(LogFunc debug = {}) : note_("updates", std::move(debug)) {}
  void installUpdateOnQuit() override { note_.skip("installUpdateOnQuit"); }
  void startUpdates(const Context&) override { note_.skip("startUpdates"); }
  // Updates are not available: none is ready, none can be installed.
  std::string readyUpdateVersion() override {
    note_.skip("readyUpdateVersion");
    return {};
  }
  bool updateWaiting() override {
    note_.skip("updateWaiting");
    return false;
  }
  Error InstallUpdate() override {
    note_.skip("InstallUpdate");
    return Error::New("updates are not available in this build");
  }

 private:
  UnbuiltNote note_;
};

class UnbuiltEditorFeatures final : public EditorFeatures {
 public:
  explicit UnbuiltEditorFeatures(LogFunc debug = {}) : note_("editor", std::move(debug)) {}
  void initLSP() override { note_.skip("initLSP"); }
  void stopLSP() override { note_.skip("stopLSP"); }
  void sweepWordIndexes(const Context& ctx) override {
    note_.skip("sweepWordIndexes");
    ctx.Done().Wait();
  }
  void dropWordIndexes(bool) override { note_.skip("dropWordIndexes"); }
  void startNameIndexes(const Context&) override { note_.skip("startNameIndexes"); }
  void dropNameIndexes() override { note_.skip("dropNameIndexes"); }
  void restartPHPServers(std::string_view) override { note_.skip("restartPHPServers"); }
  void restartTypeAcquisition() override { note_.skip("restartTypeAcquisition"); }

 private:
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
