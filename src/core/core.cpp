// New and stop: the hub's fixed start-up and stop orders.
#include "core/core.h"


#include <unistd.h>

#include <thread>

#include "agents/claude/adapter.h"
#include "agents/codex/adapter.h"
#include "agents/agy/adapter.h"
#include "agents/copilot/adapter.h"
#include "agents/cursor/adapter.h"
#include "agents/grok/adapter.h"
#include "agents/hookinstall/records.h"
#include "installrecords/storerecords.h"
#include "agents/reap.h"
#include "appdirs/appdirs.h"
#include "claudemem/claudemem.h"
#include "core/contexthub.h"
#include "base/files.h"
#include "base/paths.h"
#include "core/contract/dispatch.h"
#include "core/contract/events.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "core/hooksettings.h"
#include "core/taskslice.h"
#include "pagestate/uistate.h"
#include "ipc/server.h"
#include "store/store.h"

namespace keplo::core {

namespace {

// The service the factory makes, else the stand-in (given the debug log).
template <class T, class Unbuilt, class F, class D>
std::shared_ptr<T> Make(const F& factory, const D& deps, const LogFunc& debug) {
  std::shared_ptr<T> made = factory ? factory(deps) : nullptr;
  if (made) return made;
  if constexpr (std::is_constructible_v<Unbuilt, LogFunc>) {
    return std::make_shared<Unbuilt>(debug);
  } else {
    return std::make_shared<Unbuilt>();
  }
}

// The agents whose adapters join the default registry, in this order; all
// but Claude Code come from the adapter factory while their packages are
// not part of this build.
constexpr std::string_view kDefaultAgents[] = {"claude", "codex", "copilot", "cursor", "agy", "grok"};

}  // namespace

LogFunc DebugLog(const GetenvFunc& getenv, LogFunc log) {
  std::string on = GetenvWith(getenv, "KEPLO_DEBUG");
  if (!log || on.empty() || on == "0") return {};
  return [log = std::move(log)](std::string_view line) { log("debug: " + std::string(line)); };
}

ports::ObserverMatcher Core::claudeMemObserver() {
  // The plugin's data folder is looked up on each call (its settings file is
  // cached by modification time), so a folder moved while the hub runs is
  // followed.
  std::string home = HomeDir(opts_.Getenv);
  GetenvFunc getenv = opts_.Getenv;
  return [home, getenv](std::string_view cwd, std::string_view transcript, std::string_view prompt) {
    return claudemem::Observer(claudemem::DataDir(home, getenv), cwd, transcript, prompt);
  };
}

Core::~Core() {
  // A hub that New returned is stopped by its owner; one dropped without a
  // stop is stopped here, so that no task outlives it. A hub whose New failed
  // has no store: its few tasks (if any) end with its context.
  bool running = false;
  {
    std::lock_guard lock(tilesMu_);
    running = st_ && !stopped_;
  }
  if (running) {
    stop();
    return;
  }
  cancel_();
  bg_.Stop();
}

Result<Started> Core::New(std::shared_ptr<Emitter> em, Options opts) {
  std::shared_ptr<Core> c(new Core());
  c->opts_ = std::move(opts);
  Options& o = c->opts_;
  c->clock_ = o.clock ? o.clock : RealClock::Shared();
  c->tclock_ = o.tileClock ? o.tileClock : c->clock_;
  // The secret vaults over the host's store (none: every secret is run-only).
  c->vaults_ = connectors::MakeVaults(o.Connectors ? o.Connectors->Secrets : nullptr, o.Log);

  // 1-2. The data folder.
  if (!o.Home.empty()) {
    c->root_ = o.Home;
    c->homeEnv_ = "KEPLO_HOME=" + o.Home;
  } else {
    Result<std::string> root = appdirs::RootWith(o.Getenv);
    if (!root) return Fail(Errorf("core: data directory: %w", root.error()));
    c->root_ = *root;
  }
  if (Result<std::vector<std::string>> made = MkdirAll(c->root_, 0700); !made) {
    return Fail(Errorf("core: data directory: %w", made.error()));
  }
  // 3. The agents' grant folder starts empty.
  if (auto [removed, made] = dbAgentPurge(c->root_); removed || made) {
    c->logf("databases: agent grant directory not purged or not created");
  }
  // 4. The temporary folder.
  Result<std::string> tmp = appdirs::TmpDir(c->root_);
  if (!tmp) return Fail(Errorf("core: tmp directory: %w", tmp.error()));
  c->tmp_ = *tmp;
  // 5. The hub's context and the store.
  std::tie(c->ctx_, c->cancel_) = WithCancel(Background());
  Result<std::unique_ptr<store::Store>> st = store::Open(c->ctx_, path::Join(c->root_, "keplo.db"));
  if (!st) {
    c->cancel_();
    return Fail(Errorf("core: %w", st.error()));
  }
  c->st_ = std::move(*st);
  // The feature services the hub owns: they reach the services build makes
  // through the hub, when called.
  c->fenrowService_ = std::make_unique<fenrows::Service>(c->fenrowNeighbours());
  c->instructionSend_ = std::make_unique<instructionsend::Service>(c->instructionSendNeighbours());
  c->settingService_ = std::make_unique<settings::Service>(c->settingNeighbours());
  c->projectService_ = std::make_unique<projects::Service>(c->projectNeighbours());
  c->worktreePageService_ = std::make_unique<worktreepage::Service>(c->worktreePageNeighbours());
  c->mcpShareService_ = std::make_unique<mcpshare::Service>(c->mcpShareNeighbours());
  c->memoryWatch_ = std::make_unique<memorywatch::Service>(c->memoryWatchNeighbours());
  c->makeWindowWatch();
  c->fenrowMCP_ = std::make_unique<fenrowmcp::Service>(c->fenrowMCPNeighbours());
  c->notifyService_ = std::make_unique<notify::Service>(c->notifyNeighbours());
  c->searchService_ = std::make_unique<search::Service>(c->searchNeighbours());
  c->historyService_ = std::make_unique<history::Service>(
      c->st_.get(), [raw = c.get()](std::string_view agent) -> agents::AdapterPtr {
        auto it = raw->reg_.find(agent);
        return it == raw->reg_.end() ? nullptr : it->second;
      },
      [raw = c.get()](const Context& ctx, const store::Session& s) { return raw->sessions_->View(ctx, s); }, nullptr);
  c->sessionDetail_ = std::make_unique<sessiondetail::Service>(c->sessionDetailNeighbours());
  c->takeover_ = std::make_unique<takeover::Service>(c->takeoverNeighbours());
  c->projectRemoval_ = std::make_unique<projectremoval::Service>(c->projectRemovalNeighbours());
  c->assistant_ = std::make_unique<assistant::Service>(c->assistantNeighbours());
  c->trackers_ = std::make_unique<trackers::Service>(
      c->trackerNeighbours(), o.Connectors ? static_cast<const trackers::Options&>(*o.Connectors) : trackers::Options{});
  c->comments_ = std::make_unique<reviews::Comments>(c->reviewNeighbours());
  c->sessionWorktrees_ = std::make_unique<sessionworktrees::Service>(c->sessionWorktreeNeighbours());
  c->templateAgentService_ = std::make_unique<templateagents::Service>(c->templateAgentNeighbours());
  c->templateStore_ = std::make_unique<templatestore::Service>(c->templateStoreNeighbours());
  c->databaseService_ = std::make_unique<databases::Service>(c->databaseNeighbours());
  c->dbRuntime_ = std::make_unique<databases::Runtime>(*c->databaseService_, c->dbRuntimeDeps());
  c->switches_ = std::make_unique<agentswitches::Service>(c->switchNeighbours());
  c->quitGuard_ = std::make_unique<quitguard::Service>(c->quitNeighbours());
  c->sessionMemory_ = std::make_unique<sessionmemory::Service>(c->sessionMemoryNeighbours());
  c->cacheSnaps_ = std::make_unique<cachesnap::Service>(c->cacheNeighbours());
  c->langServerService_ = std::make_unique<langservers::Service>(c->langServerNeighbours());
  // 6. The executable.
  if (!o.Executable) o.Executable = selfExecutable;
  // 7. The coalescer over the emitter.
  if (em) {
    Duration gap = o.UIEventGap == Duration::zero() ? std::chrono::milliseconds(200) : o.UIEventGap;
    c->ui_ = std::make_shared<uiCoalescer>(std::move(em), gap, c->clock_);
    c->em_ = c->ui_;
  }
  c->short_.setLog(c->opts_.Log);
  for (int i = 0; i < kPoolThreads; ++i) c->goBG("short-tasks", [raw = c.get()] { raw->short_.Run(raw->ctx_); });
  c->build(c->ctx_);
  Recovery rec = c->recoverAtStart(
      c->ctx_, o.PathOnlyAgents ? ports::ProjectRule() : c->rule_, [c](std::string_view dir) {
        return c->opts_.services.skippedDir ? c->opts_.services.skippedDir(dir, HomeDir(c->opts_.Getenv)) : false;
      });
  if (rec.err) c->logf("core: recover: %v", rec.err);
  c->seed();
  c->startTasks(rec);
  std::shared_ptr<Core> hub = c;
  return Started{.core = hub, .stop = [hub] { hub->stop(); }};
}

Result<std::string> Core::Call(std::string_view method, std::string_view params_json) {
  return contract::Call(*this, method, params_json, mapErr);
}

ports::HubAccess Core::access() {
  return ports::HubAccess{
      .st = st_.get(),
      .root = root_,
      .tmp = tmp_,
      .ctx = ctx_,
      .logf = opts_.Log,
      .debugf = opts_.Debug,
      .emit = [this](std::string_view name, const contract::Payload& p) { emit(name, p); },
      .goBG = [this](std::string_view name, std::function<void()> fn) { goBG(name, std::move(fn)); },
      .gate = [this](const Context& ctx, std::string_view job, int prio,
                     std::function<void()> fn) { start_.run(ctx, job, prio, fn); },
      .env = [this] { return env(); },
      .kick = [this] { kick(); },
      .adapters = &reg_,
      .tileLive = [this](std::string_view id) { return tileLive(id); },
  };
}

// Steps 8 to 39 of New: the feature engines and the services, in order.
void Core::build(const Context& ctx) {
  buildFeatureSlices();
  buildAgentEnvironment();
  std::vector<std::string> environment = buildGitServices();
  buildIsolation(ctx);
  buildSessionServices(environment);
  buildLateServices(environment);
}

// Steps 8 to 14: the start gate and the feature engines that hold only maps
// and settings.
void Core::buildFeatureSlices() {
  Options& o = opts_;
  Services& s = o.services;
  // 8-10. The start gate opens once the previous run is restored.
  start_.setBegan(clock_->Now());
  ports::HubAccess hub = access();
  dbAgents_ = Make<ports::Opaque, ports::Opaque>(s.databaseAgents, hub, o.Debug);
  // The slices the recovery, the bus and the stop call are there from here.
  // The settings slice: the hub's own (approval hooks, status-line relays)
  // unless the assembly gave one (tests give fakes).
  settings_ = s.settings ? Make<ports::SettingsFeatures, ports::UnbuiltSettingsFeatures>(s.settings, hub, o.Debug)
                         : hubSettingsFeatures(*this);
  tileLayer_ = Make<ports::Tiles, ports::UnbuiltTiles>(s.tiles, hub, o.Debug);
  prompts_ = Make<ports::PromptFeatures, ports::UnbuiltPromptFeatures>(s.prompts, hub, o.Debug);
  reviews_ = Make<ports::ReviewFeatures, ports::UnbuiltReviewFeatures>(s.reviews, hub, o.Debug);
  maker_ = Make<ports::MakerFeatures, ports::UnbuiltMakerFeatures>(s.maker, hub, o.Debug);
  // 11-14. Feature engines that hold only maps and settings.
  flows_ = Make<ports::FlowFeatures, ports::UnbuiltFlowFeatures>(s.flows, hub, o.Debug);
  // The task engine and board are the hub's own; the slice over them is
  // the hub's unless the assembly gave one (tests give fakes).
  buildTasks();
  tasks_ = s.tasks ? Make<ports::TaskFeatures, ports::UnbuiltTaskFeatures>(s.tasks, hub, o.Debug)
                   : hubTaskFeatures(*this);
  parts_ = Make<ports::HubParts, ports::UnbuiltHubParts>(s.hubParts, hub, o.Debug);
  conns_ = Make<ports::Opaque, ports::Opaque>(s.connections, hub, o.Debug);
  dbs_ = Make<ports::DatabaseFeatures, ports::UnbuiltDatabaseFeatures>(s.databases, hub, o.Debug);
}

// Steps 15 to 18: the spawner, the agents' environment, the hook-installer
// options and the adapters.
void Core::buildAgentEnvironment() {
  Options& o = opts_;
  Services& s = o.services;
  // 15. The spawner.
  spawner_ = o.Spawner ? o.Spawner : std::make_shared<ptyx::spawner>(clock_);

  // 16. The agents' environment: resolved once, on first use.
  envCache_ = std::make_unique<envCache>([this](Duration limit) {
    envCache::Resolved r;
    Error err;
    if (opts_.LoginEnv) {
      auto [lctx, lcancel] = WithTimeout(ctx_, limit);
      Result<std::vector<std::string>> got = opts_.LoginEnv(lctx);
      lcancel();
      if (got) {
        r.env = std::move(*got);
      } else {
        err = got.error();
        r.env = appdirs::FallbackEnv();
      }
    } else if (!opts_.Env.empty()) {
      r.env = opts_.Env;
    } else {
      appdirs::LoginEnv got = appdirs::LoginShellEnvWithin(ctx_, limit);
      r.env = std::move(got.Env);
      err = got.Err;
    }
    if (err) logf("core: login env: %v", err);
    r.ok = !err;
    r.env = appdirs::ScrubEnv(r.env);
    if (opts_.PathOnlyAgents) r.env.push_back("KEPLO_AGENTS_PATH_ONLY=1");
    return r;
  });
  // 17. The hook-installer options.
  hookOpts_.Getenv = [this](std::string_view name) { return envValue(env(), name); };
  hookOpts_.Records = std::make_shared<installrecords::StoreRecords>(&st_->HookInstalls);
  // 18. The adapters.
  if (!o.Registry.empty()) {
    reg_ = o.Registry;
  } else {
    for (std::string_view id : kDefaultAgents) {
      agents::AdapterPtr a;
      if (id == "claude") {
        auto claude = std::make_shared<agents::claude::Adapter>();
        claude->HookOptions = hookOpts_;
        a = claude;
      } else if (id == "codex") {
        auto codex = std::make_shared<agents::codex::Adapter>();
        codex->HookOptions = hookOpts_;
        a = codex;
      } else if (id == "agy") {
        auto agy = std::make_shared<agents::agy::Adapter>();
        agy->HookOptions = hookOpts_;
        agy->TmpDir = tmp_;  // private copies of its summary database
        a = agy;
      } else if (id == "copilot") {
        auto copilot = std::make_shared<agents::copilot::Adapter>();
        copilot->HookOptions = hookOpts_;
        a = copilot;
      } else if (id == "cursor") {
        auto cursor = std::make_shared<agents::cursor::Adapter>();
        cursor->HookOptions = hookOpts_;
        cursor->Getenv = hookOpts_.Getenv;
        a = cursor;
      } else if (id == "grok") {
        auto grok = std::make_shared<agents::grok::Adapter>();
        grok->HookOptions = hookOpts_;
        a = grok;
      } else if (s.adapters) {
        a = s.adapters(id, hookOpts_);
      }
      if (a) reg_.emplace(std::string(id), std::move(a));
    }
  }
}

// Steps 19 to 22: git on the agents' PATH and the services built on it.
// Answers the agents' environment, read here for the first time.
std::vector<std::string> Core::buildGitServices() {
  Options& o = opts_;
  Services& s = o.services;
  // 19. The bus is a member (bus_).
  // 20. git on the agents' PATH: the first use of the environment, so the
  // login shell is captured here (at most 3 s).
  if (!o.LoginEnv && o.Env.empty()) logf("core: reading the login shell's environment (at most 3 s)");
  std::vector<std::string> environment = env();
  gitPath_ = lookPath(environment, "git");
  diffs_ = Make<ports::Opaque, ports::Opaque>(s.diffs, GitDeps{gitPath_, tmp_, environment}, o.Debug);
  // 21. The health service.
  health_ = Make<ports::HealthService, ports::UnbuiltHealthService>(
      s.health, ports::HealthDeps{
                    .adapters = &reg_,
                    .bus = &bus_,
                    .Env = [this] { return env(); },
                    .RootTrusted = [this](std::string_view agent,
                                          std::string_view root) {
                      return agent == "codex" && accounts_ && accounts_->codexHooksTrusted(root);
                    },
                    .Executable = o.Executable,
                    .logf = o.Log,
                }, o.Debug);
  // 22. The worktree git layer.
  wt_ = Make<ports::Worktrees, ports::UnbuiltWorktrees>(s.worktrees, ports::WorktreesDeps{gitPath_, environment},
                                                        o.Debug);
  git_ = worktrees::Git{.Path = gitPath_, .Env = environment};
  return environment;
}

// Steps 23 to 28: sync, the scheduler, isolated worktrees and launch, the
// context economy, accounts and the automatic project rule.
void Core::buildIsolation(const Context& ctx) {
  Options& o = opts_;
  Services& s = o.services;
  ports::HubAccess hub = access();
  // 23. Backup and sync, remote control, team.
  sync_ = Make<ports::SyncFeatures, ports::UnbuiltSyncFeatures>(s.sync, hub, o.Debug);
  // 24. The scheduler.
  tasks_->schedulerLoad(ctx);
  // 25. Isolated worktrees: the hub's own isolation unless the assembly
  // gave the launch features (tests give fakes), and the post-checkout hook
  // runs of the worktrees it makes ("hook-logs" beside the worktree base).
  iso_.hooks = std::make_unique<worktrees::HookRunner>(worktrees::HookRunner::Options{
      .git = git_,
      .logDir = path::Join(path::Dir(isolatedBase()), "hook-logs"),
      .ctx = ctx_,
      .log = o.Log,
      .go =
          [this](std::function<void()> fn) {
            goBG("post-checkout hook", std::move(fn));
            return true;
          },
      .changed = [this](const std::string& id) { hookChanged(id); },
      .clock = clock_,
  });
  launch_ = s.launch ? Make<ports::LaunchFeatures, ports::UnbuiltLaunchFeatures>(s.launch, hub, o.Debug)
                     : hubLaunchFeatures(*this);
  launch_->loadIsolated(ctx);
  // 26-27. The context economy and the outcome tracker.
  if (s.context) {
    ctxe_ = Make<ports::ContextFeatures, ports::UnbuiltContextFeatures>(s.context, hub, o.Debug);
  } else {
    ctxService_ = std::make_shared<contexteconomy::Service>(contextNeighbours());
    ctxe_ = hubContextFeatures(ctxService_, o.Debug);
  }
  if (o.ContextNotifier) ctxe_->setNotifier(o.ContextNotifier);
  ctxe_->load(ctx);
  accounts_ = s.accounts ? Make<ports::AccountFeatures, ports::UnbuiltAccountFeatures>(s.accounts, hub, o.Debug)
                         : hubAccounts(*this, o.Debug);
  // 28. The automatic project rule.
  if (!o.PathOnlyAgents) {
    ports::ProjectRule auto_project;
    if (s.autoProject) auto_project = s.autoProject(HomeDir(o.Getenv));
    rule_ = launch_->ownWorktreeRule(std::move(auto_project));
  }
}

// Steps 29 to 31: the session state service, discovery and the process
// scanner.
void Core::buildSessionServices(const std::vector<std::string>& environment) {
  Options& o = opts_;
  Services& s = o.services;
  // 29. The session state service.
  sessions_ = Make<ports::SessionService, ports::UnbuiltSessionService>(
      s.sessions, ports::SessionServiceDeps{
                      .st = st_.get(),
                      .adapters = &reg_,
                      .bus = &bus_,
                      .withDiff = !gitPath_.empty(),
                      .gitPath = gitPath_,
                      .tmp = tmp_,
                      .gitEnv = environment,
                      .BranchBase = [this](const Context& c, std::string_view folder) {
                        return isoBranchBase(c, folder);
                      },
                      .logf = o.Log,
                      .debugf = o.Debug,
                      .HooksInstalled = [this](std::string_view agent) { return health_->HooksInstalled(agent); },
                      .Context = [this](std::string_view id, bool closed) -> std::optional<json::RawJson> {
                        if (!ctxService_) return std::nullopt;
                        return ctxService_->view(id, closed);
                      },
                      .AutoProject = rule_,
                      .ClaudeMemObserver = claudeMemObserver(),
                      .TurnEndGrace = o.TurnEndGrace,
                      .ScanNow = [this] {
                        if (procs_) procs_->Trigger();
                      },
                      .ScreenEnd = [this](std::string_view tile_id) { return tileScreenEnd(tile_id); },
                      .RevealDialog = [this](std::string_view tile_id) { revealTileDialog(tile_id); },
                      .RevealStuck = [this](std::string_view tile_id,
                                            std::string_view request_id) { revealStuckTile(tile_id, request_id); },
                      .Worktrees = &resolver_,
                      .Isolated = [this](std::string_view folder) -> std::optional<ports::IsolatedLink> {
                        std::optional<store::Isolated> row = isoByPath(folder);
                        if (!row) return std::nullopt;
                        return ports::IsolatedLink{.root = row->Path,
                                                   .mainRepo = row->MainRepo,
                                                   .branch = row->Branch,
                                                   .fenrow = row->Scope == store::kScopeFenrow};
                      },
                  },
      o.Debug);
  // 30. Discovery; its first scan passes the start gate as "discovery", 0.
  disc_ = Make<ports::Discovery, ports::UnbuiltDiscovery>(
      s.discovery,
      ports::DiscoveryDeps{
          .st = st_.get(),
          .adapters = &reg_,
          .bus = &bus_,
          .ScratchDir = tmp_,
          .Views = sessions_.get(),
          .logf = o.Log,
          .FirstScan = [this](const Context& c, std::function<void()> scan) { start_.run(c, "discovery", 0, scan); },
          .AutoProject = rule_,
          .Accounts = [this](const Context& c) { return accounts_->accountRoots(c); },
          .ClaudeMemObserver = claudeMemObserver(),
      }, o.Debug);
  // 31. The process scanner (built even when its loop does not run).
  procs_ = Make<ports::ProcessScanner, ports::UnbuiltProcessScanner>(
      s.processScanner,
      ports::ProcessScannerDeps{
          .adapters = &reg_,
          .sink = [this](const Context& c, const ports::ProcSnapshot& snap) { onSnapshot(c, snap); },
          .interval = Duration::zero(),
          .selfPID = static_cast<int64_t>(::getpid()),
          .below = o.PathOnlyAgents ? static_cast<int64_t>(::getpid()) : 0,
          .logf = o.Log,
      }, o.Debug);
}

// Steps 33 to 39: history, usage, files, the agent caches, language
// servers, answers and the cache folder.
void Core::buildLateServices(const std::vector<std::string>& environment) {
  Options& o = opts_;
  Services& s = o.services;
  ports::HubAccess hub = access();
  // 33. History.
  history_ = Make<ports::History, ports::UnbuiltHistory>(s.history, hub, o.Debug);
  // 34-35. The usage service.
  usage_ = Make<ports::UsageService, ports::UnbuiltUsageService>(
      s.usage, ports::UsageDeps{
                   .st = st_.get(),
                   .adapters = &reg_,
                   .bus = &bus_,
                   .logf = o.Log,
                   .StatuslineInstalled = [this] { return settings_->statuslineInstalled(); },
                   .AgyStatuslineInstalled = [this] { return settings_->agyStatuslineInstalled(); },
                   .Billing = [this](std::string_view agent) { return launch_->cachedBilling(agent); },
                   .ClaudePlan = !o.PathOnlyAgents,
                   .LimitsAskable = [this](std::string_view agent) { return accounts_->limitsAskable(agent); },
                   .ReportDebounce = std::chrono::seconds(5),
               }, o.Debug);
  // 36. The file service.
  files_ =
      Make<ports::FileService, ports::UnbuiltFileService>(s.files, GitDeps{gitPath_, tmp_, environment}, o.Debug);
  // 37. The model and command caches in "cache".
  std::string cache = path::Join(root_, "cache");
  agentCaches_ = Make<ports::AgentCaches, ports::UnbuiltAgentCaches>(s.agentCaches, hub, o.Debug);
  agentCaches_->configure(cache, o.Log, [this](std::string_view agent) {
    emit("models:update", contract::ModelsUpdate{.agent = std::string(agent)});
  });
  // 38. Language servers.
  editor_ = Make<ports::EditorFeatures, ports::UnbuiltEditorFeatures>(s.editor, hub, o.Debug);
  editor_->initLSP();
  buildAnswers();
  // 39. The cache folder.
  if (Result<std::vector<std::string>> made = MkdirAll(cache, 0700); !made) {
    logf("core: model cache: %v", made.error());
  }
}

// Steps 41 to 46 of New: after the recovery, the observers get their seed.
void Core::seed() {
  // The page's UI state of fenrows and sessions nobody wrote for 90 days.
  pagestate::PruneUIState(ctx_, st_->UIState, clock_->Now(), opts_.Log);
  tasks_->recoverTasks(ctx_);
  reviews_->recoverCodeReviews(ctx_);
  // 42-44. The notifier, menu-bar state, watchdog, notification centre and
  // its source belong to their slices; the centre takes the context
  // economy's notices unless the options named another notifier.
  if (!opts_.ContextNotifier) {
    if (std::shared_ptr<ContextNotifier> center = settings_->center()) ctxe_->setNotifier(center);
  }
  // 45. Seed the observers with the session list.
  if (Result<std::vector<contract::SessionView>> views = sessions_->ListSessions(ctx_)) {
    settings_->notifierSeed(*views);
    settings_->sourceSeed(*views);
    parts_->activitySeed(*views);
  }
  // 46.
  if (Error err = sessions_->AttachLaunched(ctx_)) logf("core: attach launched sessions: %v", err);
  fenrowService_->refresh(ctx_);
}

// Step 47 of New: the background tasks, in their table order.
void Core::startTasks(const Recovery& rec) {
  const Options& o = opts_;
  const Context& ctx = ctx_;
  auto gated = [this](std::string name, int priority, std::function<void(const Context&)> job) {
    goBG("gate:" + name, [this, name, priority, job = std::move(job)] {
      start_.run(ctx_, name, priority, [&] { job(ctx_); });
    });
  };
  goBG("sessions", [this] { sessions_->Run(ctx_); });                       // 1
  goBG("sessions-watch", [this] { sessions_->RunWatch(ctx_); });            // 2
  goBG("context", [this] { ctxe_->run(ctx_); });                            // 3
  goBG("health", [this] { health_->Run(ctx_); });                           // 4
  goBG("refresh", [this] { worker(); });                                    // 5
  goBG("task-queue", [this] { tasks_->runTaskQueue(ctx_); });               // 6
  goBG("activity", [this] { parts_->runActivity(ctx_); });                  // 7
  if (o.PersistCaches) settings_->persistCaches(root_);                     // 8
  // Attachments: once through the gate, then daily outside it.
  goBG("gate:attachments", [this] { runAttachmentRetention(ctx_); });      // 9
  gated("archive", 3, [this](const Context& c) { parts_->runArchive(c); });                  // 10
  goBG("headless-cleanup", [this] { parts_->runHeadlessCleanup(ctx_); });  // 11
  goBG("observer-cleanup", [this] { parts_->runObserverCleanup(ctx_); });
  goBG("sleep", [this] { runSleep(); });                        // 12
  gated("statusline", 4, [this](const Context& c) { settings_->upgradeStatusline(c); });  // 13
  flows_->resumeFlows(ctx);                                                 // 14
  gated("flows", 4, [this](const Context& c) { flows_->runFlowRetention(c); });  // 15
  if (sync_->hasSync()) goBG("sync", [this] { sync_->runSync(ctx_); });    // 16
  goBG("remote", [this] { sync_->restartRemote(ctx_); });                   // 17
  goBG("team", [this] { sync_->runTeam(ctx_); });                           // 18
  gated("orphans", 4, [this](const Context& c) { launch_->scanOrphans(c); });  // 19
  goBG("scheduler", [this] { tasks_->schedulerRun(ctx_); });                // 20
  goBG("sleep-watch", [this] { runSleepWatch(); });                         // 21
  goBG("heartbeat", [this] { runHeartbeat(); });                            // 22
  goBG("db-watch", [this] { dbs_->runDbWatch(ctx_); });                     // 23
  if (o.Tray) {                                                             // 24
    gated("tray-usage", 2, [this](const Context& c) {
      if (Result<contract::Payload> report = usage_->Report(c, "today")) parts_->traySetReport(*report);
    });
  }
  if (!o.NoDiscovery) {                                                     // 25-27
    agents::SetReapLogger(o.Log);
    limitsReading_.store(true);
    goBG("discovery", [this] { disc_->Run(ctx_); });
    gated("reap", 4, [this](const Context& c) { tileLayer_->reapOrphansAtStart(c); });
    gated("limits", 2, [this](const Context& c) { accounts_->runLimitsRefresh(c); });
  }
  envCache_->setOnFallback([this] { rereadAgentEnv(); });                   // 28
  if (!o.NoIPC) startSocketServer();                                        // 29
  restore(ctx, rec, [this] { start_.opened(); });                          // 30
  Duration every = o.TerminalSaveEvery == Duration::zero() ? std::chrono::seconds(10) : o.TerminalSaveEvery;
  goBG("terminal-saves", [this, every] { runTerminalSaves(every); });  // 31
  goBG("word-indexes", [this] { editor_->sweepWordIndexes(ctx_); });        // 32
  goBG("name-indexes", [this] {                                             // 33
    editor_->startNameIndexes(ctx_);
    searchService_->startNameIndexes(ctx_);
  });
  maker_->startUpdates(ctx);                                                // 34
  if (!o.NoProcessScan) goBG("process-scan", [this] { procs_->Run(ctx_); });  // 35
  if (o.WatchMemoryPressure) {                                              // 36
    if (o.services.memoryPressure) {
      stopPressure_ = o.services.memoryPressure(
          [this](std::string_view level) { memoryWatch_->onLevel(mempressure::LevelFromName(level)); });
    }
    goBG("memory", [this] { memoryWatch_->watch(ctx_); });
  }
  if (o.WatchWindow) goBG("window-watch", [this] { window_->run(ctx_); });  // 37
}

// Row 29: the local socket server, one background task.
void Core::startSocketServer() {
  auto server = std::make_shared<ipc::Server>();
  server->Root = root_;
  server->Handle = [this](const agents::Event& ev) { handleHook(ev); };
  // A batch of the queue file is let go only once the session service has
  // stored what it was handed.
  server->Settle = [this](const Context& c) { return sessions_->Settle(c); };
  server->HandleMessage = [this](const ipc::Message& m) {
    if (m.rateLimits->has_value() && (*m.rateLimits)->session->has_value()) observeLive(**m.rateLimits);
    handleMessage(m);
  };
  server->HandleAwait = [this](const Context& c, const ipc::AwaitDecisionMessage& m) { return handleAwait(c, m); };
  server->HandleDbAttach = [this](const ipc::DbAttachMessage& m, pid_t peer) { return dbs_->handleDbAttach(m, peer); };
  server->HandleDbCall = [this](const Context& c, const ipc::DbCallMessage& m, pid_t peer) {
    return dbs_->handleDbCall(c, m, peer);
  };
  auto drops = std::make_shared<dropLogger>(kDropReportEvery, opts_.Log, clock_);
  server->OnDrop = [drops](const Error& err) { (*drops)(err); };
  goBG("hook-listener", [this, server] {
    Error err = server->Serve(ctx_);
    if (err && !ctx_.IsDone()) logf("core: hook listener: %v", err);
  });
}

void Core::onSnapshot(const Context& ctx, const ports::ProcSnapshot& snap) {
  ports::ProcSnapshot kept = accounts_->withoutSetups(snap);
  // The memory observers' processes are dropped by the start-up clean-up's
  // filter when it lands; the rest goes to the session service.
  if (Error err = sessions_->ApplyProcesses(ctx, kept)) logf("core: process scan: %v", err);
  std::map<std::string, int> live;
  for (const ports::ProcMatch& m : kept.Matches) live[m.Agent]++;
  health_->SetLiveSessions(live);
}

Error Core::addTile(std::shared_ptr<tile> t) {
  std::lock_guard lock(tilesMu_);
  if (stopped_) return Error::New("core: shutting down");
  tiles_[t->id] = std::move(t);
  return {};
}

void Core::dropTile(const std::shared_ptr<tile>& t) {
  std::lock_guard lock(tilesMu_);
  auto it = tiles_.find(t->id);
  if (it != tiles_.end() && it->second == t) tiles_.erase(it);
}

void Core::addWatch(std::string key, std::function<void()> cancel) {
  std::lock_guard lock(watchMu_);
  watching_[std::move(key)] = std::move(cancel);
}

void Core::stop() {
  // 1. Once: the tiles to end.
  std::vector<std::shared_ptr<tile>> tiles;
  {
    std::lock_guard lock(tilesMu_);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& [id, t] : tiles_) tiles.push_back(t);
  }
  // 2. A ready update is installed for after the quit.
  maker_->installUpdateOnQuit();
  // 3-4. Save or drop each live tile, then end them all in parallel.
  bool on = settingService_->settings(ctx_).restoreAfterRestart;
  std::vector<std::thread> closers;
  for (const std::shared_ptr<tile>& t : tiles) {
    if (!t->alive.load()) continue;
    bool closed = t->closedByUser.load();
    bool agent = t->kind == tile::kAgent;
    if (on && !closed && (agent || t->ident)) {
      saveTerminal(*t);
      t->quitting.store(true);
      if (agent) noteRunningAtQuit(*t);
    } else if (!agent && !(on && closed)) {
      dropTerminalFiles(root_, t->id, opts_.Log);
    }
    t->closedByUser.store(true);
    if (t->sess) {
      closers.emplace_back([t, this] {
        if (Error err = t->sess->Close()) logf("core: tile %s close: %v", logToken(t->id), err);
      });
    }
  }
  // 5. Every close has returned.
  for (std::thread& th : closers) th.join();
  // 6. The output pumps get at most 5 s to drain.
  pumps_.WaitFor(kPumpDrain);
  // 7-10. Language servers, file watches, the memory-pressure watch, indexes.
  editor_->stopLSP();
  langServerService_->stop();
  {
    std::lock_guard lock(watchMu_);
    for (auto& [key, cancel] : watching_) {
      if (cancel) cancel();
    }
    watching_.clear();
  }
  if (stopPressure_) stopPressure_();
  editor_->dropWordIndexes(true);
  editor_->dropNameIndexes();
  searchService_->dropNameIndexes();
  // 11. Every background task begins to end; no reveal starts any more.
  cancel_();
  {
    std::lock_guard lock(revealMu_);
    for (auto& [n, timer] : revealTimers_) timer.Stop();
    revealTimers_.clear();
  }
  // 12-14. Database agents, shared MCP servers, the coalescer, the session
  // service.
  dbs_->dbAgentCloseAll();
  mcpShareService_->closeAll();
  if (ui_) ui_->close();
  sessions_->Close();
  // 15. Wait for every background task (no limit: the store must not close
  // under a running task), naming the ones that take long.
  {
    std::unique_lock lock(tasksMu_);
    while (!running_.empty()) {
      if (tasksIdle_.wait_for(lock, kStopReportEvery, [this] { return running_.empty(); })) break;
      std::string names;
      for (const std::string& n : running_) names += (names.empty() ? "" : ", ") + n;
      lock.unlock();
      logf("stop: waiting for background tasks: %s", names);
      lock.lock();
    }
  }
  bg_.Wait();
  // 16-17. Cache snapshots, then the store, last.
  settings_->saveCaches();
  if (Error err = st_->Close()) logf("core: close store: %v", err);
}

}  // namespace keplo::core
