// The npm road: `npm ci` from the lock folders built into the executable,
// with install scripts off, into one folder per lock and version shared by
// every server of that lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "lsp/helpers.h"
#include "lsp/installer.h"
#include "lsp/npmfiles.h"

namespace keplo::lsp {

namespace {

constexpr std::string_view kNpmComplete = ".keplo-complete";

bool npmRegular(const std::string& p) {
  Result<FileInfo> info = Stat(p);
  return info && info->type == FileType::kRegular;
}

// The environment with PATH (or "Path", as the first such entry spells it)
// led by folder, and npm's own switches for scripts, notices, funding and
// audits.
std::vector<std::string> npmEnv(std::vector<std::string> env, const std::string& folder) {
  std::string name = "PATH", former;
  for (const std::string& e : env) {
    if (e.starts_with("PATH=") || e.starts_with("Path=")) {
      name = e.substr(0, 4);
      former = e.substr(5);
      break;
    }
  }
  env = setEnv(std::move(env), name, folder + ":" + former);
  env = setEnv(std::move(env), "npm_config_ignore_scripts", "true");
  env = setEnv(std::move(env), "npm_config_update_notifier", "false");
  env = setEnv(std::move(env), "npm_config_fund", "false");
  env = setEnv(std::move(env), "npm_config_audit", "false");
  return env;
}

}  // namespace

std::shared_ptr<std::mutex> Installer::lockFor(const std::string& lock) {
  std::lock_guard guard(mu_);
  std::shared_ptr<std::mutex>& m = npmLocks_[lock];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Result<Installer::NpmProgram> Installer::npmCommand(const std::string& node) const {
  std::string resolved = node;
  if (char* real = ::realpath(node.c_str(), nullptr); real != nullptr) {
    resolved = real;
    std::free(real);
  }
  const std::string bin = path::Dir(resolved);
  // The official Node.js archives carry npm beside the program; their
  // bin/npm link is skipped when unpacking, so npm's script is run directly.
  for (const char* rel : {"../lib/node_modules/npm/bin/npm-cli.js", "node_modules/npm/bin/npm-cli.js"}) {
    const std::string script = path::Join(bin, rel);
    if (npmRegular(script)) return NpmProgram{.program = node, .args = {script}};
  }
  if (opts_.LookPath) {
    if (std::string npm = opts_.LookPath(env(), "npm"); !npm.empty()) return NpmProgram{.program = npm, .args = {}};
  }
  return Fail(Errorf("%w: npm is neither next to Node.js nor on the PATH", ErrMissingProgram));
}

Error Installer::npmCI(const Context& ctx, const NodeRuntime& node, const ProgressFunc& progress, const Server& srv,
                       const std::string& target) {
  const NpmInstall& npm = *srv.Npm;
  const std::string parent = path::Join(opts_.Dir, "npm", npm.Lock);
  if (Result<std::vector<std::string>> made = MkdirAll(parent, 0755); !made) return made.error();
  const std::string staging = path::Join(parent, ".staging-" + randHex());
  if (::mkdir(staging.c_str(), 0755) != 0) return PathError("mkdir", staging, errno);
  Error err = [&]() -> Error {
    std::shared_ptr<const NpmFiles> files = opts_.Npm ? opts_.Npm : EmbeddedNpmFiles();
    for (const char* name : {"package.json", "package-lock.json"}) {
      Result<std::string> text = files->ReadFile(npm.Lock + "/" + name);
      if (!text) return Errorf("lsp: %s has no %s built in: %w", npm.Lock, name, text.error());
      if (Error e = WriteFileAtomic(path::Join(staging, name), *text, 0600)) return e;
    }
    Result<NpmProgram> cmd = npmCommand(node.Path);
    if (!cmd) return cmd.error();
    std::vector<std::string> args = {cmd->program};
    args.insert(args.end(), cmd->args.begin(), cmd->args.end());
    for (const char* a : {"ci", "--ignore-scripts", "--no-audit", "--no-fund", "--no-update-notifier"}) {
      args.emplace_back(a);
    }
    if (progress) progress(0, -1);
    BuildRun run = runBuild(ctx, std::move(args), npmEnv(env(), path::Dir(node.Path)), staging);
    if (!run.started) return Errorf("lsp: npm: %w", run.err);
    if (ctx.IsDone()) return ctx.Err();
    if (run.err || run.code != 0) {
      return Errorf("lsp: npm ci failed (exit %d): %s", run.code, lastLine(run.stderrTail));
    }
    if (!npmRegular(path::Join(staging, npm.Entry))) return Errorf("lsp: npm ci wrote no %s", npm.Entry);
    if (Error e = WriteFileAtomic(path::Join(staging, kNpmComplete), "", 0600)) return e;
    return swapDir(staging, target);
  }();
  if (err) (void)RemoveAll(staging);
  return err;
}

Error Installer::installNpm(const Context& ctx, const ProgressFunc& progress, const Server& srv) {
  if (!srv.Npm) return ErrUnknownServer;
  const NpmInstall& npm = *srv.Npm;
  const NodeRuntime node = Node();
  if (node.Path.empty()) return ErrNeedsNode;
  if (!NodeFits(node, srv)) {
    return Errorf("%w: %s needs Node.js %s or later, the PATH one is %s", ErrNeedsNode, srv.Name, srv.Requires->Min,
                  node.Version);
  }
  std::shared_ptr<std::mutex> lock = lockFor(npm.Lock);
  std::lock_guard held(*lock);
  const std::string dir = "npm/" + npm.Lock + "/" + srv.Version;
  const std::string target = path::Join(opts_.Dir, dir);
  if (!npmRegular(path::Join(target, kNpmComplete)) || !npmRegular(path::Join(target, npm.Entry))) {
    if (Error err = npmCI(ctx, node, progress, srv, target)) return err;
  }
  if (progress) progress(npm.Size, npm.Size);
  const int64_t bytes = dirBytes(target);
  std::lock_guard guard(mu_);
  auto& st = loadLocked();
  const Installed old = st.contains(srv.ID) ? st[srv.ID] : Installed{};
  Installed rec;
  rec.Version = srv.Version;
  rec.Dir = dir;
  rec.Binary = dir + "/" + npm.Entry;
  rec.Bytes = bytes;
  rec.Previous = old.Dir == dir ? old.Previous : old.Dir;
  rec.At = Now();
  rec.Custom = old.Custom;
  rec.CustomVersion = old.CustomVersion;
  st[srv.ID] = std::move(rec);
  return saveLocked();
}

}  // namespace keplo::lsp
