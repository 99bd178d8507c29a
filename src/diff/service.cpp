#include "diff/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace keplo::diff {

KEPLO_SENTINEL(ErrNotGit, "diff: not a git working tree");
KEPLO_SENTINEL(ErrGitUnavailable, "diff: git cannot be run");
KEPLO_SENTINEL(ErrBaseGone, "diff: base tree no longer exists");
KEPLO_SENTINEL(ErrNoSuchCommit, "diff: no such commit");

DiffService::~DiffService() = default;
repoLocator::~repoLocator() = default;
exceptBaseliner::~exceptBaseliner() = default;
brancher::~brancher() = default;
remoteLister::~remoteLister() = default;
gitInformer::~gitInformer() = default;
historian::~historian() = default;

namespace {

constexpr Duration kBudget = std::chrono::seconds(5);
constexpr size_t kStderrCap = 8192;
constexpr Duration kKillWait = std::chrono::seconds(1);

// Variables that would point git at another repository, index or object
// store, run other diff programs, or change its output or prompting.
constexpr std::string_view kScrubbed[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_PREFIX",
    "GIT_EXTERNAL_DIFF",
    "GIT_DIFF_OPTS",
    "GIT_CONFIG_PARAMETERS",
    "GIT_OPTIONAL_LOCKS",
    "GIT_TERMINAL_PROMPT",
    "LC_ALL",
};

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  return out;
}

// The command prepared for RunCommand: gitBaseArgs, then args.
Command command(const std::string& git, std::string_view dir, const std::vector<std::string>& env,
                const std::vector<std::string>& args) {
  Command cmd;
  cmd.args = {git, "-c", "core.quotepath=false", "-c", "gc.auto=0", "-c", "maintenance.auto=false"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = std::string(dir);
  cmd.env = env;
  cmd.stdout_cap = std::numeric_limits<size_t>::max();
  cmd.stderr_cap = kStderrCap;
  cmd.grace = Duration::zero();  // the group gets SIGKILL when the context ends
  cmd.kill_wait = kKillWait;
  return cmd;
}

}  // namespace

const GitError* AsGitError(const Error& err) { return As<GitError>(err); }

Option WithEnv(std::vector<std::string> env) {
  return [env = std::move(env)](Service& s) { s.env_ = env; };
}

Option withClock(std::shared_ptr<const Clock> clock) {
  return [clock = std::move(clock)](Service& s) { s.clock_ = clock; };
}

Option withBudget(Duration budget) {
  return [budget](Service& s) { s.timeout_ = budget; };
}

std::string FindGit(const std::vector<std::string>& env) {
  std::optional<std::string> path = LookupEnv(env, "PATH");
  if (!path) return {};
  size_t start = 0;
  for (;;) {
    size_t colon = path->find(':', start);
    std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Only absolute folders: a relative entry would depend on where the
    // application happens to run.
    if (path::IsAbs(dir)) {
      std::string candidate = path::Join(dir, "git");
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string::npos) return {};
    start = colon + 1;
  }
}

Service::Service(std::string gitPath, std::string tmpDir, const std::vector<Option>& opts)
    : gitPath_(std::move(gitPath)),
      tmpDir_(std::move(tmpDir)),
      env_(Environ()),
      clock_(RealClock::Shared()),
      timeout_(kBudget) {
  for (const Option& o : opts) {
    if (o) o(*this);
  }
  if (!clock_) clock_ = RealClock::Shared();
}

std::shared_ptr<Service> New(std::string gitPath, std::string tmpDir, const std::vector<Option>& opts) {
  return std::make_shared<Service>(std::move(gitPath), std::move(tmpDir), opts);
}

std::vector<std::string> Service::gitEnv(const std::vector<std::string>& extras) const {
  std::vector<std::string> out;
  out.reserve(env_.size() + 3 + extras.size());
  for (const std::string& entry : env_) {
    std::string name = ToUpper(std::string_view(entry).substr(0, entry.find('=')));
    bool drop = false;
    for (std::string_view s : kScrubbed) drop = drop || name == s;
    if (!drop) out.push_back(entry);
  }
  out.push_back("GIT_OPTIONAL_LOCKS=0");
  out.push_back("LC_ALL=C");
  out.push_back("GIT_TERMINAL_PROMPT=0");
  out.insert(out.end(), extras.begin(), extras.end());
  return out;
}

std::pair<Context, CancelFunc> Service::budget(const Context& ctx) const { return WithTimeout(ctx, timeout_); }

std::string Service::now() const {
  Time t = clock_->Now().UTC();
  return Time::FromUnix(t.Unix()).UTC().FormatRFC3339();
}

Error Service::wrapRunError(const Context& ctx, const std::vector<std::string>& args, const Error& cause,
                            std::optional<int> exit_code, std::string stderr_text) {
  if (Error e = ctx.Err()) return e;
  if (exit_code) {
    std::string msg = Sprintf("git %s: exit status %d: %s", joinArgs(args), *exit_code, TrimSpace(stderr_text));
    return Error::WithPayload(std::move(msg), GitError{args, *exit_code, std::move(stderr_text)});
  }
  return Errorf("git %s: %w", joinArgs(args), cause);
}

GitOutput Service::runInput(const Context& ctx, std::string_view dir, const std::vector<std::string>& env,
                            std::optional<std::string_view> input, const std::vector<std::string>& args) const {
  Command cmd = command(gitPath_, dir, env, args);
  // Input is written while both outputs are drained, so a command that reads
  // a long list (update-index --index-info) never blocks on a full pipe.
  if (input) cmd.stdin_data = std::string(*input);
  Result<RunResult> r = RunCommand(ctx, cmd);
  if (!r) return {{}, wrapRunError(ctx, args, r.error(), std::nullopt, {})};
  if (r->Success()) return {std::move(r->stdout_data), {}};
  std::optional<int> code;
  if (!r->canceled && !r->timed_out) code = r->exited ? r->exit_code : -1;
  return {std::move(r->stdout_data), wrapRunError(ctx, args, r->Err(), code, std::move(r->stderr_data))};
}

Error Service::stream(const Context& ctx, std::string_view dir, const std::vector<std::string>& env,
                      const StreamReader& reader, const std::vector<std::string>& args) const {
  Command cmd = command(gitPath_, dir, env, args);
  Error reader_err;
  bool stop = false;
  cmd.stdout_reader = [&](std::string_view chunk) {
    Result<bool> r = reader(chunk, false);
    if (!r) {
      reader_err = r.error();
      return false;
    }
    stop = *r;
    return !stop;
  };
  auto [own, cancel] = WithCancel(ctx);
  Result<RunResult> r = RunCommand(own, cmd);
  cancel();
  if (!r) return r.error();
  if (!reader_err && !stop && r->Success()) {
    Result<bool> end = reader({}, true);
    if (!end) reader_err = end.error();
  }
  if (reader_err) return ctx.Err() ? ctx.Err() : reader_err;
  if (stop || r->Success()) return {};
  std::optional<int> code;
  if (!r->canceled && !r->timed_out) code = r->exited ? r->exit_code : -1;
  return wrapRunError(ctx, args, r->Err(), code, std::move(r->stderr_data));
}

}  // namespace keplo::diff
