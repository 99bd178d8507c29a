#include "devserver/devserver.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "applog/file.h"
#include "applog/writer.h"
#include "appdirs/appdirs.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "connectors/keyring/keyring.h"
#include "core/core.h"
#include "core/services.h"
#include "devserver/flags.h"
#include "devserver/guard.h"
#include "devserver/hub.h"
#include "devserver/server.h"
#include "profiling/profiling.h"
#include "secondinstance/locks.h"
#include "webui/webui.h"

namespace keplo::devserver {

namespace {

constexpr Duration kShutdownLimit = std::chrono::seconds(5);

// The resolved static folder; empty for the embedded page.
Result<std::string> StaticRoot(const std::string& dir) {
  if (dir.empty()) {
    if (webui::Built()) return std::string();
    return Fail(Error::New("devserver: --static is required"));
  }
  Result<FileInfo> info = Stat(dir);
  if (!info || !info->IsDir()) return Fail(Errorf("devserver: --static %q is not a directory", dir));
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return Fail(Errorf("devserver: --static %q is not a directory", dir));
  std::string out(real);
  std::free(real);
  return out;
}

// What Run leaves behind, in the order it is undone.
struct Cleanup {
  std::string tmp;  // the temporary data folder, removed last
  std::shared_ptr<applog::File> logFile;
  ~Cleanup() {
    if (logFile) (void)logFile->Close();
    if (!tmp.empty()) (void)RemoveAll(tmp);
  }
};

// Raises the soft limit of open files to the hard one: every connection,
// terminal and database handle is a descriptor, and connections are capped
// well below it.
void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

core::Options HubOptions(const HubSetup& s) {
  core::Options o;
  o.Home = s.root;
  o.Log = s.log;
  o.Debug = core::DebugLog(s.getenv, s.log);
  o.PersistCaches = true;
  o.Getenv = s.getenv;
  core::UseSystemServices(o.services);
  auto connectors = std::make_shared<core::ConnectorOptions>();
  // The desktop's Secret Service, reached over the session bus of this
  // environment; the hub's vaults keep secrets for the run when it does not
  // answer.
  connectors->Secrets = std::make_shared<connectors::KeyringSecrets>(
      connectors::KeyringSecrets::Options{.Getenv = s.getenv});
  o.Connectors = connectors;
  if (s.inheritEnv) {
    o.Env = s.environ;
    o.PathOnlyAgents = true;
  }
  return o;
}

Error Run(const Context& ctx, const std::vector<std::string>& args, int out, int err, RunOptions opts) {
  RaiseFileLimit();
  GetenvFunc getenv = opts.Getenv ? opts.Getenv : GetenvFunc([](std::string_view k) { return Getenv(k); });
  Result<Flags> flags = ParseFlags(args, err);
  if (!flags) return flags.error();
  Result<std::string> static_root = StaticRoot(flags->static_dir);
  if (!static_root) return static_root.error();

  Cleanup cleanup;
  std::string home = GetenvWith(getenv, "KEPLO_HOME");
  std::string root;
  secondinstance::Taken instance;
  auto errw = std::make_shared<applog::FdWriter>(err);
  if (home.empty()) {
    Result<std::string> tmp = MakeTempDir("keplo-devserver-");
    if (!tmp) return Errorf("devserver: temporary data directory: %w", tmp.error());
    root = cleanup.tmp = *tmp;
    (void)errw->Write(Sprintf("devserver: warning: %s is not set; using the temporary data directory %s\n",
                              "KEPLO_HOME", root));
  } else {
    // The window application's data folder: one instance per folder.
    Result<std::string> r = appdirs::RootWith(getenv);
    if (!r) return Errorf("devserver: %w", r.error());
    root = *r;
    instance = secondinstance::takeInstance(root, applog::LineLog(errw));
    if (instance.another) return Errorf("devserver: another instance uses %s", root);
  }

  Result<std::string> token = NewToken();
  if (!token) return token.error();
  Result<std::unique_ptr<Server>> server = Server::Listen(flags->addr);
  if (!server) return server.error();

  std::shared_ptr<applog::Writer> logw;
  if (Result<std::shared_ptr<applog::File>> f = applog::Open(root); f) {
    cleanup.logFile = *f;
    logw = std::make_shared<applog::Tee>(*f, errw);
  } else {
    (void)errw->Write(Sprintf("devserver: log: %v\n", f.error()));
    logw = errw;
  }
  LogFunc log = applog::LineLog(logw);
  profiling::Start(GetenvWith(getenv, "KEPLO_PPROF"), log);

  core::Options o = HubOptions(HubSetup{.root = root,
                                        .log = log,
                                        .getenv = getenv,
                                        .inheritEnv = flags->inherit_env,
                                        .environ = opts.Environ.empty() ? Environ() : opts.Environ});
  auto hub = std::make_shared<Hub>();
  Result<core::Started> started = core::Core::New(hub, std::move(o));
  if (!started) return started.error();
  std::shared_ptr<core::Core> c = started->core;
  std::function<void()> stop_hub = started->stop;

  Guard guard{.Port = (*server)->port(), .Token = *token};
  (*server)->Start(guard, ServerOptions{
                              .static_dir = *static_root,
                              .hub = hub,
                              .call = [c](std::string_view name, std::string_view params) { return c->Call(name, params); },
                              .log = log,
                          });
  Error result = WriteAll(out, Sprintf("LISTENING http://%s:%d/?%s=%s\n", (*server)->host(), guard.Port, "t", guard.Token));
  if (!result) {
    ctx.Done().Wait();
    result = (*server)->Shutdown(kShutdownLimit);
  }
  stop_hub();
  (*server)->Stop();
  c.reset();
  return result;
}

}  // namespace keplo::devserver
