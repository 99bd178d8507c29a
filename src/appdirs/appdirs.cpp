#include "appdirs/appdirs.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"

namespace keplo::appdirs {

KEPLO_SENTINEL(ErrNoHome, "appdirs: no home directory");

namespace {

Result<std::string> MakeDir(std::string path) {
  if (Result<std::vector<std::string>> made = MkdirAll(path, 0700); !made) {
    return Fail(Errorf("appdirs: create %s: %w", path, made.error()));
  }
  return path;
}

std::string_view NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Denied(std::string_view entry) {
  std::string name = Upper(NameOf(entry));
  for (std::string_view d : kDeniedNames) {
    if (name == d) return true;
  }
  for (std::string_view p : kDeniedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool ValidName(std::string_view field) {
  size_t eq = field.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return field.substr(0, eq).find_first_of(" \t\r\n") == std::string_view::npos;
}

bool IsDirFollowing(const std::string& p) {
  Result<FileInfo> info = Stat(p);
  return info && info->IsDir();
}

}  // namespace

Result<std::string> rootFrom(std::string_view keplo_home, std::string_view home) {
  if (!keplo_home.empty()) return MakeDir(path::Clean(keplo_home));
  if (home.empty()) return Fail(ErrNoHome);
  return MakeDir(path::Join(home, ".local/share/Keplo"));
}

Result<std::string> RootWith(const GetenvFunc& getenv) {
  std::string keplo_home = GetenvWith(getenv, "KEPLO_HOME");
  if (!keplo_home.empty()) return rootFrom(keplo_home, "");
  return rootFrom("", HomeDir(getenv));
}

Result<std::string> Root() { return RootWith(nullptr); }

Result<std::string> RootPath(const GetenvFunc& getenv) {
  if (std::string keplo_home = GetenvWith(getenv, "KEPLO_HOME"); !keplo_home.empty()) return path::Clean(keplo_home);
  std::string home = HomeDir(getenv);
  if (home.empty()) return Fail(ErrNoHome);
  return path::Join(home, ".local/share/Keplo");
}

Result<std::string> TmpDir(std::string_view root) { return MakeDir(path::Join(root, "tmp")); }

Result<std::string> ResetTmpDir(std::string_view root) {
  std::string tmp = path::Join(root, "tmp");
  if (Error err = RemoveAll(tmp)) return Fail(Errorf("appdirs: wipe %s: %w", tmp, err));
  return TmpDir(root);
}

std::vector<std::string> ScrubEnv(std::span<const std::string> env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& e : env) {
    if (!Denied(e)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> withInstallDirs(std::span<const std::string> env, std::span<const std::string_view> dirs,
                                         std::string_view user_home,
                                         const std::function<bool(const std::string&)>& is_dir) {
  std::string home(user_home);
  ptrdiff_t path_at = -1;
  for (size_t i = 0; i < env.size(); ++i) {
    std::string_view name = NameOf(env[i]);
    if (name.size() == env[i].size()) continue;  // no '='
    if (name == "HOME") {
      home = env[i].substr(5);
    } else if (name == "PATH") {
      path_at = static_cast<ptrdiff_t>(i);
    }
  }
  std::string old = path_at < 0 ? std::string() : env[static_cast<size_t>(path_at)].substr(5);
  std::set<std::string> noted;
  for (size_t start = 0; start <= old.size();) {
    size_t colon = old.find(':', start);
    if (colon == std::string::npos) colon = old.size();
    noted.insert(path::Clean(std::string_view(old).substr(start, colon - start)));
    start = colon + 1;
  }
  std::vector<std::string> added;
  for (std::string_view d : dirs) {
    std::string dir(d);
    if (d.starts_with("~/")) {
      if (home.empty()) continue;
      dir = path::Join(home, d.substr(2));
    }
    std::string clean = path::Clean(dir);
    if (noted.contains(clean) || !is_dir(dir)) continue;
    noted.insert(clean);
    added.push_back(dir);
  }
  std::vector<std::string> out(env.begin(), env.end());
  if (added.empty()) return out;
  std::string value = old;
  for (const std::string& a : added) {
    if (!value.empty()) value += ':';
    value += a;
  }
  if (path_at < 0) {
    out.push_back("PATH=" + value);
  } else {
    out[static_cast<size_t>(path_at)] = "PATH=" + value;
  }
  return out;
}

std::vector<std::string> WithInstallDirs(std::span<const std::string> env) {
  return withInstallDirs(env, kInstallDirs, HomeDir(nullptr), IsDirFollowing);
}

std::vector<std::string> FallbackEnv() {
  std::vector<std::string> env = Environ();
  return WithInstallDirs(env);
}

std::vector<std::string> parseEnv0(std::string_view out) {
  std::vector<std::string_view> fields;
  for (size_t start = 0; start <= out.size();) {
    size_t nul = out.find('\0', start);
    if (nul == std::string_view::npos) nul = out.size();
    fields.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  auto marker = std::find(fields.begin(), fields.end(), kEnvMarker);
  auto from = marker == fields.end() ? fields.begin() : marker + 1;
  std::vector<std::string> env;
  for (auto it = from; it != fields.end(); ++it) {
    if (ValidName(*it)) env.emplace_back(*it);
  }
  return env;
}

LoginEnv LoginShellEnvWithin(const Context& ctx, Duration limit) {
  std::string shell = Getenv("SHELL");
  if (shell.empty() || shell[0] != '/') shell = "/bin/sh";
  keplo::Command cmd;
  cmd.args = {shell, "-l", "-i", "-c", "printf '\\000" + std::string(kEnvMarker) + "\\000'; env -0"};
  cmd.new_session = true;
  cmd.stderr_cap = 0;
  cmd.timeout = limit;
  // An interactive shell ignores SIGTERM: the group is killed 250 ms after
  // the limit, and its output is given up 250 ms after that.
  cmd.grace = std::chrono::milliseconds(250);
  auto fail = [&](Error err) { return LoginEnv{FallbackEnv(), std::move(err)}; };
  Result<RunResult> run = RunCommand(ctx, cmd);
  if (!run) return fail(Errorf("appdirs: %s login env: %w", shell, run.error()));
  if (!run->Success()) return fail(Errorf("appdirs: %s login env: %w", shell, run->Err()));
  std::vector<std::string> env = parseEnv0(run->stdout_data);
  if (env.empty()) return fail(Errorf("appdirs: %s login env: empty output", shell));
  return LoginEnv{std::move(env), Error()};
}

LoginEnv LoginShellEnv() { return LoginShellEnvWithin(Context(), std::chrono::seconds(3)); }

std::string RetryOutcome(Duration elapsed, const Error& err) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (err) return Sprintf("login env: read again failed after %d ms: %v", ms, err);
  return Sprintf("login env: read again in %d ms", ms);
}

Retry::~Retry() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

bool Retry::Go(const Starter& starter, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (running_) return false;
  running_ = true;
  auto task = [this, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // The guard must be released whatever the task did.
    }
    std::lock_guard done(mu_);
    running_ = false;
  };
  if (starter) {
    starter(std::move(task));
  } else {
    // The previous run has released the guard, so its thread is ending.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread(std::move(task));
  }
  return true;
}

}  // namespace keplo::appdirs
