#include "worktrees/git.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"

namespace keplo::worktrees {

KEPLO_SENTINEL(errNoGit, "git is not installed");
KEPLO_SENTINEL(errGitTimeout, "git did not finish in time");
KEPLO_SENTINEL(errNoCommit, "not a git repository with a commit");

namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(20);
// Bytes of git's standard error kept in a GitError.
constexpr size_t kStderrCap = 2048;
// How long the streams of a killed git are waited for.
constexpr Duration kKillWait = std::chrono::seconds(1);

// Variables that would make git work on another repository, index or
// configuration than the folder asked about, or change its output.
constexpr std::string_view kScrubbed[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_PREFIX",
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

Error newGitError(const std::vector<std::string>& args, int code, std::string stderr_text) {
  std::string msg = Sprintf("git %s: exit status %d: %s", joinArgs(args), code, TrimSpace(stderr_text));
  return Error::WithPayload(std::move(msg), GitError{args, code, std::move(stderr_text)});
}

Error newTimeoutError(const std::vector<std::string>& args, Duration after) {
  std::string sub = subCommand(args);
  std::string msg = Sprintf("git %s did not finish within %s and was stopped", sub, after);
  return Error::WithPayload(std::move(msg), timeoutError{std::move(sub), after}, {errGitTimeout});
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A base-10 integer with an optional sign, as Go's strconv.ParseInt reads it.
template <class Int>
std::optional<Int> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  Int v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string_view stripCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

const GitError* AsGitError(const Error& err) { return As<GitError>(err); }

std::string subCommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c") {
      ++i;
      continue;
    }
    if (args[i].starts_with("-")) continue;
    return args[i];
  }
  return {};
}

std::vector<std::string> Git::env() const {
  std::vector<std::string> base = Env ? *Env : Environ();
  std::vector<std::string> out;
  out.reserve(base.size() + 3);
  for (std::string& entry : base) {
    size_t eq = entry.find('=');
    std::string name = ToUpper(std::string_view(entry).substr(0, eq));
    bool drop = false;
    for (std::string_view s : kScrubbed) drop = drop || name == s;
    if (!drop) out.push_back(std::move(entry));
  }
  out.push_back("GIT_OPTIONAL_LOCKS=0");
  out.push_back("LC_ALL=C");
  out.push_back("GIT_TERMINAL_PROMPT=0");
  return out;
}

GitOutput Git::run(const Context& ctx, std::string_view dir, const std::vector<std::string>& args) const {
  return runWithin(ctx, dir, args, Timeout.count() > 0 ? Timeout : kDefaultTimeout);
}

GitOutput Git::runWithin(const Context& ctx, std::string_view dir, const std::vector<std::string>& args,
                         Duration limit) const {
  if (Path.empty()) return {{}, errNoGit};
  auto [limited, cancel] = WithTimeout(ctx, limit);
  Command cmd;
  cmd.args = {Path,        "-C", std::string(dir),        "-c", "core.quotepath=false", "-c",
              "gc.auto=0", "-c", "maintenance.auto=false"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = env();
  cmd.stdout_cap = std::numeric_limits<size_t>::max();
  cmd.stderr_cap = kStderrCap;
  cmd.grace = Duration::zero();  // SIGKILL at once
  cmd.kill_wait = kKillWait;
  cmd.new_session = true;
  Result<RunResult> r = RunCommand(limited, cmd);
  cancel();

  if (Error e = ctx.Err()) return {{}, e};
  bool failed = !r || !r->Success();
  if (failed && Is(limited.Err(), ErrDeadlineExceeded)) return {{}, newTimeoutError(args, limit)};
  if (!r) return {{}, r.error()};
  if (!r->Success()) {
    int code = r->exited ? r->exit_code : -1;
    return {std::move(r->stdout_data), newGitError(args, code, std::move(r->stderr_data))};
  }
  return {std::move(r->stdout_data), {}};
}

// ---- parsers ----

std::vector<Worktree> ParsePorcelain(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    norm.push_back(text[i]);
  }
  std::vector<Worktree> out;
  std::optional<Worktree> cur;
  for (std::string_view line : splitLines(norm)) {
    if (line.empty()) {
      if (cur) out.push_back(std::move(*cur));
      cur.reset();
      continue;
    }
    size_t sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (key == "worktree") {
      if (cur) out.push_back(std::move(*cur));
      cur = Worktree{};
      cur->Path = std::string(value);
      cur->Main = out.empty();
      continue;
    }
    if (!cur) continue;
    if (key == "HEAD") {
      if (value.find_first_not_of('0') != std::string_view::npos) cur->Head = std::string(value);
    } else if (key == "bare") {
      cur->Bare = true;
    } else if (key == "branch") {
      if (value.starts_with("refs/heads/")) value.remove_prefix(11);
      cur->Branch = std::string(value);
    } else if (key == "locked") {
      cur->Locked = true;
      cur->LockReason = std::string(value);
    } else if (key == "detached") {
      cur->Detached = true;
    } else if (key == "prunable") {
      cur->Prunable = true;
      cur->PruneReason = std::string(value);
    }
  }
  if (cur) out.push_back(std::move(*cur));
  return out;
}

worktrees::Status ParseStatus(std::string_view text) {
  worktrees::Status st;
  for (std::string_view raw : splitLines(text)) {
    std::string_view line = stripCR(raw);
    if (line.starts_with("# branch.upstream ")) {
      st.Upstream = std::string(line.substr(18));
    } else if (line.starts_with("# branch.ab ")) {
      for (std::string_view f : Fields(line)) {
        auto n = parseInt<int>(f.substr(1));
        if (!n) continue;
        if (f[0] == '+') st.Ahead = *n;
        if (f[0] == '-') st.Behind = *n;
      }
    } else if (line.starts_with("1 ") || line.starts_with("2 ") || line.starts_with("u ") || line.starts_with("? ")) {
      ++st.Changes;
    }
  }
  return st;
}

ParsedVersion ParseVersion(std::string_view text) {
  static const RE2 re(R"(git version (\d+)\.(\d+))");
  int major = 0, minor = 0;
  if (!RE2::PartialMatch(text, re, &major, &minor)) return {};
  return {major, minor, true};
}

// ---- queries ----

Result<std::vector<Worktree>> Git::List(const Context& ctx, std::string_view dir) const {
  GitOutput o = run(ctx, dir, {"worktree", "list", "--porcelain"});
  if (o.err) return Fail(o.err);
  return ParsePorcelain(o.out);
}

Result<worktrees::Status> Git::Status(const Context& ctx, std::string_view dir) const {
  GitOutput o = run(ctx, dir, {"status", "--porcelain=v2", "--branch", "--untracked-files=normal"});
  if (o.err) return Fail(o.err);
  return ParseStatus(o.out);
}

Result<Time> Git::LastCommit(const Context& ctx, std::string_view dir) const {
  GitOutput o = run(ctx, dir, {"log", "-1", "--format=%ct", "HEAD"});
  if (o.err) {
    if (AsGitError(o.err)) return Time();
    return Fail(o.err);
  }
  auto secs = parseInt<int64_t>(TrimSpace(o.out));
  if (!secs) return Time();
  return Time::FromUnix(*secs).Local();
}

Result<std::string> Git::TopLevel(const Context& ctx, std::string_view dir) const {
  GitOutput o = run(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (o.err) {
    if (AsGitError(o.err)) return Fail(errNoCommit);
    return Fail(o.err);
  }
  if (!Commit(ctx, dir, "HEAD")) return Fail(errNoCommit);
  return trimmed(o.out);
}

Result<std::string> Git::CurrentBranch(const Context& ctx, std::string_view dir) const {
  GitOutput o = run(ctx, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (o.err) {
    if (AsGitError(o.err)) return std::string();
    return Fail(o.err);
  }
  return trimmed(o.out);
}

Result<std::string> Git::Commit(const Context& ctx, std::string_view dir, std::string_view rev) const {
  if (rev.empty() || rev[0] == '-') return Fail(Errorf("revision %q", rev));
  GitOutput o = run(ctx, dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(rev) + "^{commit}"});
  if (o.err) return Fail(Errorf("revision %s does not exist", rev));
  return trimmed(o.out);
}

Result<std::string> Git::Tree(const Context& ctx, std::string_view dir, std::string_view commit) const {
  if (commit.empty() || commit[0] == '-') return Fail(Errorf("commit %q", commit));
  GitOutput o =
      run(ctx, dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(commit) + "^{tree}"});
  if (o.err) return Fail(o.err);
  return trimmed(o.out);
}

Result<std::string> Git::MergeBase(const Context& ctx, std::string_view dir, std::string_view a,
                                   std::string_view b) const {
  auto ca = Commit(ctx, dir, a);
  if (!ca) return ca;
  auto cb = Commit(ctx, dir, b);
  if (!cb) return cb;
  GitOutput o = run(ctx, dir, {"merge-base", *ca, *cb});
  if (o.err) return Fail(Errorf("%s and %s have no common history", a, b));
  return trimmed(o.out);
}

Result<bool> Git::IsAncestor(const Context& ctx, std::string_view dir, std::string_view a, std::string_view b) const {
  GitOutput o = run(ctx, dir, {"merge-base", "--is-ancestor", std::string(a), std::string(b)});
  if (!o.err) return true;
  if (const GitError* ge = AsGitError(o.err); ge && ge->Code == 1) return false;
  return Fail(o.err);
}

bool Git::BranchExists(const Context& ctx, std::string_view dir, std::string_view branch) const {
  return !run(ctx, dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(branch)}).err;
}

Error Git::CheckBranch(const Context& ctx, std::string_view dir, std::string_view branch) const {
  if (branch.empty() || branch[0] == '-' || branch.find_first_of(" \t\n") != std::string_view::npos) {
    return Errorf("branch name %q is not valid", branch);
  }
  GitOutput o = run(ctx, dir, {"check-ref-format", "--branch", std::string(branch)});
  if (!o.err) return {};
  if (AsGitError(o.err)) return Errorf("branch name %q is not valid", branch);
  return o.err;
}

namespace {

// git's version per executable path, filled by the first successful read.
struct VersionCache {
  std::mutex mu;
  std::map<std::string, std::pair<int, int>, std::less<>> versions;
};

VersionCache& versionCache() {
  static auto* cache = new VersionCache();  // never destroyed: read from any thread until exit
  return *cache;
}

}  // namespace

Result<std::pair<int, int>> Git::Version(const Context& ctx) const {
  VersionCache& cache = versionCache();
  {
    std::lock_guard<std::mutex> lk(cache.mu);
    if (auto it = cache.versions.find(Path); it != cache.versions.end()) return it->second;
  }
  GitOutput o = run(ctx, ".", {"version"});
  if (o.err) return Fail(o.err);
  ParsedVersion v = ParseVersion(o.out);
  if (!v.found) return Fail(Error::New("unknown git version"));
  std::lock_guard<std::mutex> lk(cache.mu);
  cache.versions[Path] = {v.major, v.minor};
  return std::pair<int, int>(v.major, v.minor);
}

}  // namespace keplo::worktrees
