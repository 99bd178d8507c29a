#include "windowapp/app.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>

#include "appdirs/appdirs.h"
#include "applog/crash.h"
#include "applog/dedup.h"
#include "applog/file.h"
#include "applog/writer.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/tasks.h"
#include "connectors/keyring/keyring.h"
#include "core/contract/dispatch.h"
#include "core/core.h"
#include "core/services.h"
#include "deeplink/deeplink.h"
#include "pagezoom/pagezoom.h"
#include "profiling/profiling.h"
#include "secondinstance/handover.h"
#include "secondinstance/locks.h"
#include "webkeep/webkeep.h"
#include "webui/webui.h"
#include "windowapp/adapters.h"
#include "windowapp/display.h"
#include "windowapp/latenotifier.h"
#include "windowshell/shell.h"
#include "winwatch/winwatch.h"

namespace keplo::windowapp {

namespace {

constexpr Duration kHandOverLimit = std::chrono::seconds(10);
constexpr Duration kHandOverEvery = std::chrono::milliseconds(100);
constexpr Duration kDedupWindow = std::chrono::seconds(2);

int64_t MillisSince(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The log of the window application: repeats folded over the file and
// standard error; standard error alone when the file cannot be opened.
struct OpenedLog {
  std::shared_ptr<applog::Writer> writer;
  std::shared_ptr<applog::File> file;
  LogFunc log;
};

OpenedLog openLog(std::string_view root) {
  OpenedLog out;
  auto errw = std::make_shared<applog::FdWriter>(STDERR_FILENO);
  Result<std::shared_ptr<applog::File>> f = applog::Open(root);
  if (!f) {
    (void)errw->Write(Sprintf("log: %v\n", f.error()));
    out.writer = errw;
    out.log = applog::LineLog(errw);
    return out;
  }
  out.file = *f;
  out.writer = std::make_shared<applog::Dedup>(std::make_shared<applog::Tee>(*f, errw), kDedupWindow);
  out.log = applog::LineLog(out.writer);
  out.log(Sprintf("start: pid %d, %s/%s, executable %s", static_cast<int>(::getpid()), "linux", "amd64",
                  ExecutablePath()));
  return out;
}

// The crash file of this run. Only the instance that runs touches it: a
// launch that hands over to a running instance must not truncate that
// instance's crash file, so this comes after the instance locks.
void crashOutput(std::string_view root, const LogFunc& log) {
  applog::OpenedCrash c = applog::OpenCrash(root, "dev", static_cast<int>(::getpid()), RealClock::Shared()->Now());
  if (!c.previous.IsZero()) {
    log(Sprintf("start: the previous run crashed at %s, trace in %s.1", c.previous.FormatRFC3339(),
                applog::kCrashName));
  } else {
    log("start: the previous run did not crash");
  }
  if (c.err) {
    log(Sprintf("log: crash output: %v", c.err));
    return;
  }
  if (Error e = applog::InstallCrashHandler(c.fd.get())) log(Sprintf("log: crash output: %v", e));
}

std::optional<windowshell::Response> Asset(std::string_view path) {
  size_t q = path.find('?');
  if (q != std::string_view::npos) path = path.substr(0, q);
  const EmbeddedFile* f = webui::Lookup(path);
  if (f == nullptr) return std::nullopt;
  return windowshell::Response{.status = 200,
                               .contentType = std::string(webui::ContentType(f->name())),
                               .headers = "Cache-Control: no-cache",
                               .body = std::string(f->bytes())};
}

}  // namespace

Rgb windowBackground(std::string_view dark_theme) {
  if (dark_theme == "dark-soft") return {17, 17, 22};
  if (dark_theme == "dark-indigo") return {15, 18, 22};
  if (dark_theme == "dark-graphite") return {15, 16, 18};
  return {18, 17, 23};
}

bool inheritEnv(std::string_view value) { return value == "1"; }

namespace {

// Another instance runs: it is asked to come forward and take this launch's
// link, and this one ends.
Error handOverToRunning(const std::string& root, const std::vector<std::string>& args, const LogFunc& log) {
  log("start: another instance runs; bringing it forward");
  Result<secondinstance::Launch> launch = secondinstance::ThisLaunch(args);
  Error err = launch ? secondinstance::handOver([&] { return secondinstance::Notify(root, *launch); },
                                                kHandOverLimit, kHandOverEvery, *RealClock::Shared())
                     : launch.error();
  if (err) log(Sprintf("start: the running instance was not brought forward: %v", err));
  return err;
}

// The hub as the window runs it: the system's services, the window's
// desktop and dialogs, secrets in the desktop's keyring.
core::Options hubOptions(const GetenvFunc& getenv, const LogFunc& log, std::shared_ptr<windowDesktop> desktop,
                         std::shared_ptr<windowDialogs> dialogs) {
  core::Options o;
  o.WatchMemoryPressure = true;
  o.WatchWindow = true;
  o.PersistCaches = true;
  o.Home = GetenvWith(getenv, "KEPLO_HOME");
  o.ClipboardFiles = [desktop] { return desktop->ClipboardFiles(); };
  o.Desktop = std::move(desktop);
  o.Dialogs = std::move(dialogs);
  o.Log = log;
  o.Debug = core::DebugLog(getenv, log);
  o.Getenv = getenv;
  core::UseSystemServices(o.services);
  auto connectors = std::make_shared<core::ConnectorOptions>();
  // Secrets go to the desktop's Secret Service; without one answering on the
  // session bus the hub's vaults keep them for the run.
  connectors->Secrets =
      std::make_shared<connectors::KeyringSecrets>(connectors::KeyringSecrets::Options{.Getenv = getenv});
  o.Connectors = connectors;
  if (inheritEnv(GetenvWith(getenv, "KEPLO_INHERIT_ENV"))) {
    o.Env = Environ();
    o.PathOnlyAgents = true;
  }
  return o;
}

// The window's geometry at quit, saved for the next start. Where the window
// system does not tell the position (Wayland) only the size and flags count.
void saveWindowState(core::Core& hub, const windowshell::WindowState& w, const LogFunc& log) {
  core::windowwatch::WindowState prev = hub.LoadWindowState().first;
  core::windowwatch::WindowState next = prev.Observed({.width = w.width,
                                                        .height = w.height,
                                                        .x = w.x,
                                                        .y = w.y,
                                                        .maximised = w.maximised,
                                                        .minimised = w.minimised,
                                                        .fullscreen = w.fullscreen});
  if (!w.positionKnown && !w.maximised && !w.minimised && !w.fullscreen) {
    next.x = 0;
    next.y = 0;
    next.placed = false;
  }
  if (Error err = hub.SaveWindowState(next)) log(Sprintf("window state: %v", err));
}

windowshell::Config windowConfig(const contract::Settings& settings, std::string_view start_state) {
  windowshell::Config cfg;
  cfg.title = "Keplo";
  cfg.width = 1280;
  cfg.height = 800;
  cfg.minWidth = 720;
  cfg.minHeight = 480;
  cfg.maximised = start_state == "maximised";
  Rgb bg = windowBackground(settings.darkTheme);
  cfg.red = bg.r;
  cfg.green = bg.g;
  cfg.blue = bg.b;
  cfg.hideOnClose = settings.keepInMenuBar;
  for (const contract::Method& m : contract::Methods()) cfg.coreMethods.emplace_back(m.name);
  cfg.nativeMethods = Native::Methods();
  return cfg;
}

// The page's calls: the hub's and the native object's, serialised where the
// contract says so, and the page's own files.
windowshell::Handlers callHandlers(std::shared_ptr<core::Core> hub, std::shared_ptr<Native> native,
                                   const LogFunc& log) {
  windowshell::Handlers h;
  h.log = log;
  h.call = [hub, native](std::string_view object, std::string_view method,
                         std::string_view args) -> Result<std::string> {
    if (object == windowshell::kCoreObject) return hub->Call(method, args);
    if (object == windowshell::kNativeObject) return native->Call(method, args);
    return Fail(Errorf("not_implemented: %s is not bound", object));
  };
  h.serial = [](std::string_view object, std::string_view method,
                std::string_view args) -> std::optional<std::string> {
    if (object != windowshell::kCoreObject) return std::nullopt;
    const contract::Method* m = contract::FindMethod(method);
    if (m == nullptr || !m->serial) return std::nullopt;
    return contract::SerialKey(args);
  };
  h.asset = Asset;
  h.fallback = [](std::string_view) {
    // The query results' handler belongs to the database consoles, which
    // this build lacks.
    return windowshell::Response{.status = 404, .contentType = "text/plain; charset=utf-8",
                                 .headers = "Cache-Control: no-store", .body = "not found"};
  };
  return h;
}

}  // namespace

Error runApp(frontAfterUpdate& st, const RunOptions& opts) {
  SteadyTime start = std::chrono::steady_clock::now();
  GetenvFunc getenv = opts.getenv ? opts.getenv : GetenvFunc([](std::string_view k) { return Getenv(k); });

  // The window is the application: without a display nothing starts.
  if (std::string problem = displayProblem(getenv); !problem.empty()) return Error::New(problem);

  Result<std::string> rootR = appdirs::RootWith(getenv);
  if (!rootR) return rootR.error();
  const std::string root = *rootR;

  OpenedLog logw = openLog(root);
  LogFunc log = logw.log;

  secondinstance::Taken instance = secondinstance::takeInstance(root, log);
  if (instance.another) return handOverToRunning(root, opts.args, log);
  crashOutput(root, log);

  profiling::Start(GetenvWith(getenv, "KEPLO_PPROF"), log);
  if (Result<std::string> tmp = appdirs::ResetTmpDir(root); !tmp) log(Sprintf("tmp: %v", tmp.error()));

  auto emitter = std::make_shared<windowEmitter>();
  auto desktop = std::make_shared<windowDesktop>(emitter);
  auto dialogs = std::make_shared<windowDialogs>(emitter);
  auto native = std::make_shared<Native>();

  // Native notifications: the hub forwards to the service once the window
  // is up (h.startup).
  auto late = std::make_shared<lateNotifier>();
  core::Options o = hubOptions(getenv, log, desktop, dialogs);
  o.Notifier = late;
  Result<core::Started> started = core::Core::New(emitter, std::move(o));
  if (!started) return started.error();
  std::shared_ptr<core::Core> hub = started->core;
  auto stopOnce = [flag = std::make_shared<std::once_flag>(), stop = started->stop] {
    std::call_once(*flag, stop);
  };

  BackgroundTasks tasks(log);  // the callbacks' own tasks

  webkeep::Installed inst = webkeep::Install();
  log(Sprintf("webkeep: swizzled=%t terminateHandler=%t", inst.swizzled, inst.terminateHandler));
  webkeep::OnEvent([log, weak = std::weak_ptr<core::Core>(hub)](webkeep::Event e) {
    log(Sprintf("webkeep: %s", webkeep::String(e)));
    std::shared_ptr<core::Core> c = weak.lock();
    if (!c) return;
    switch (e) {
      case webkeep::Event::didWake:
      case webkeep::Event::screensWoke:
      case webkeep::Event::sessionActive:
        c->HandleWake(webkeep::String(e));
        break;
      case webkeep::Event::screensSlept:
        c->HandleScreensSlept();
        break;
      case webkeep::Event::screenParamsChanged:
        c->HandleDisplayChange();
        break;
      case webkeep::Event::contentTerminated:
        c->HandleWebContentTerminated();
        break;
      default:  // willSleep, and a content process the shell gave up on: logged only
        break;
    }
  });
  winwatch::SetOutput(logw.writer);

  // Links reach the page once the hub handles them; until then they are
  // held here and logged by target.
  auto links = std::make_shared<deeplink::Hold>();
  auto deepLink = [log, links](const std::string& link) {
    log(Sprintf("deeplink: %s", deeplink::Target(link)));
    (void)links->Offer(link);
  };
  if (std::optional<std::string> link = deeplink::FromArgs(opts.args)) deepLink(*link);

  contract::Settings settings = hub->settings(Background());
  // The window opens with its saved size, maximised when it was maximised or
  // in full screen.
  const auto [savedWindow, savedCounts] = hub->LoadWindowState();
  const std::string startState = savedWindow.Start(savedCounts);

  // A second launch: the window comes forward and its first link is taken.
  Result<std::unique_ptr<secondinstance::Listener>> listener = secondinstance::Listener::Listen(
      root,
      [desktop, deepLink](secondinstance::Launch l) {
        desktop->ShowWindow();
        if (std::optional<std::string> link = deeplink::FromArgs(l.Args)) deepLink(*link);
      },
      log);
  if (!listener) log(Sprintf("start: %v", listener.error()));

  windowshell::Config cfg = windowConfig(settings, startState);
  if (savedCounts) {
    cfg.width = savedWindow.width;
    cfg.height = savedWindow.height;
  }

  std::shared_ptr<windowshell::Shell> shell;
  std::atomic<int> loads{0};
  std::shared_ptr<webkeep::ReloadBudget> budget;

  windowshell::Handlers h = callHandlers(hub, native, log);
  h.startup = [&] {
    log(Sprintf("start: window up after %dms", MillisSince(start)));
    emitter->setContext(shell);
    native->setContext(shell);
    (void)pagezoom::Set(shell.get(), pagezoom::Factor(settings.uiScale));
    // The desktop's notifications over the session bus; the service asks
    // for the permission and registers the categories in a task of its own.
    auto notes = std::make_shared<nativeNotifications>(log);
    std::shared_ptr<nativenotify::Service> service(notes, &notes->service);
    late->set(service);
    tasks.Go([service, weak = std::weak_ptr<core::Core>(hub)] {
      service->Start([weak](const nativenotify::Response& r) {
        if (std::shared_ptr<core::Core> c = weak.lock()) c->HandleNotificationResponse(hubResponse(r));
      });
    });
  };
  h.pageReady = [&] {
    int n = ++loads;
    log(Sprintf("window: page ready, load %d", n));
    log(Sprintf("webkeep: inactive scheduling none=%t", webkeep::PolicyApplied()));
    bool expected = true;
    if (st.pending.compare_exchange_strong(expected, false)) {
      tasks.Go([&st, log] {
        if (st.show) st.show();
        log(Sprintf("start: %s: %s", st.relaunched ? "window brought to the front after the update" : "window shown",
                    "shown"));
      });
    }
  };
  h.beforeClose = [log, &shell, weak = std::weak_ptr<core::Core>(hub)] {
    // The hub's quit guard may hold the quit and ask the page first.
    std::shared_ptr<core::Core> c = weak.lock();
    if (c && c->BlockQuit()) return true;
    log("stop: the window closes, the app quits");
    if (c && shell) saveWindowState(*c, shell->State(), log);
    return false;
  };
  h.shutdown = [&] {
    instance.locks.quitting();
    SteadyTime t = std::chrono::steady_clock::now();
    stopOnce();
    log(Sprintf("stop: core stopped in %dms", MillisSince(t)));
  };
  h.event = [](int code) { webkeep::kpWebkeepEvent(code); };
  h.contentTerminated = [&] {
    if (budget) budget->Terminated();
    tasks.Go([log] { log("window: the web content process ended"); });
  };

  Result<std::shared_ptr<windowshell::Shell>> opened = windowshell::Shell::Open(cfg, h, opts.modulePath);
  if (!opened) {
    stopOnce();
    return opened.error();
  }
  shell = *opened;
  budget = std::make_shared<webkeep::ReloadBudget>([shell] { shell->Reload(); });
  if (std::string info = webkeep::SystemInfo(shell->WebKitVersion()); !info.empty()) log(Sprintf("system: %s", info));
  st.show = [desktop] { desktop->ShowWindow(); };
  st.enterFullscreen = [emitter] {
    if (auto w = emitter->context()) w->SetFullscreen(true);
  };
  st.leaveFullscreen = [emitter] {
    if (auto w = emitter->context()) w->SetFullscreen(false);
  };

  Error err = shell->Run();
  stopOnce();
  // The adapters let go of the window; the calls still running end with the hub.
  emitter->setContext(nullptr);
  native->setContext(nullptr);
  webkeep::OnEvent(nullptr);
  budget.reset();
  tasks.Stop();
  listener = Result<std::unique_ptr<secondinstance::Listener>>(nullptr);
  winwatch::SetOutput(nullptr);
  if (logw.file) (void)logw.file->Close();
  return err;
}

int Main(const std::vector<std::string>& args) {
  frontAfterUpdate st;
  RunOptions opts;
  opts.args = args;
  Error err = runApp(st, opts);
  if (err) {
    std::string text = "Error: " + err.message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace keplo::windowapp
