// The git layer of applied templates (see git.h).
#include "templates/git.h"

#include <sys/stat.h>

#include <cerrno>

extern char** environ;

#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace keplo::templates {

KEPLO_SENTINEL(ErrNotRepository, "not a git repository");

namespace {

std::vector<std::string> gitEnv(const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> out;
  if (env.has_value()) {
    out = *env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  }
  out.emplace_back("GIT_TERMINAL_PROMPT=0");
  return out;
}

Command gitCommand(const Git& g, const std::string& dir, const std::vector<std::string>& args,
                   std::chrono::nanoseconds timeout) {
  Command c;
  c.args.push_back(g.program);
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = gitEnv(g.env);
  c.dir = dir;
  c.timeout = timeout;
  c.grace = std::chrono::nanoseconds(0);
  c.wait_delay = std::chrono::seconds(2);
  c.kill_wait = std::chrono::seconds(2);
  return c;
}

std::string firstLine(std::string_view s) {
  s = TrimSpace(s);
  size_t nl = s.find('\n');
  return std::string(TrimSpace(s.substr(0, nl)));
}

}  // namespace

Result<std::string> Git::run(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) const {
  const std::string sub = args.empty() ? std::string() : args.front();
  auto r = RunCommand(ctx, gitCommand(*this, dir, args, timeout));
  if (!r.has_value()) return Fail(Errorf("git %s: %w: %s", sub, r.error(), ""));
  if (!r->Success()) return Fail(Errorf("git %s: %w: %s", sub, r->Err(), firstLine(r->stderr_data)));
  return std::string(TrimSpace(r->stdout_data));
}

Result<std::string> Git::RepoRoot(const Context& ctx, const std::string& dir) const {
  auto out = run(ctx, dir, {"rev-parse", "--show-toplevel"});
  if (!out.has_value() || out->empty()) return Fail(Errorf("%w: %s", ErrNotRepository, dir));
  return *out;
}

Error Git::CheckBranch(const Context& ctx, const std::string& dir, const std::string& branch) const {
  if (branch.empty() || branch.front() == '-') return Errorf("branch name %q", branch);
  if (!run(ctx, dir, {"check-ref-format", "--branch", branch}).has_value()) {
    return Errorf("branch name %q is not valid", branch);
  }
  return {};
}

Error Git::AddWorktree(const Context& ctx, const std::string& repo, const std::string& path,
                       const std::string& branch, std::string base) const {
  if (Error e = CheckBranch(ctx, repo, branch); !e.ok()) return e;
  if (base.empty()) base = "HEAD";
  if (base.front() == '-') return Errorf("base %q", base);
  if (run(ctx, repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).has_value()) {
    return Errorf("branch %s exists already", branch);
  }
  auto r = run(ctx, repo, {"worktree", "add", "-b", branch, "--", path, base});
  if (!r.has_value()) return r.error();
  return {};
}

Error Git::InitRepo(const Context& ctx, const std::string& dir,
                    const std::function<void(const std::string&)>& log) const {
  auto r = run(ctx, dir, {"init", "-q", "-b", "main"});
  if (!r.has_value()) return r.error();
  std::string reason = initialCommit(ctx, dir);
  if (!reason.empty() && log) log(Sprintf("templates: initial commit skipped (%s)", reason));
  return {};
}

std::string Git::initialCommit(const Context& ctx, const std::string& dir) const {
  auto r = RunCommand(ctx, gitCommand(*this, dir, {"commit", "-q", "--allow-empty", "-m", "Initial commit"},
                                      std::chrono::seconds(10)));
  if (!r.has_value()) return "start";
  if (r->timed_out) return "timeout";
  if (r->Success()) return "";
  if (r->exited) return Sprintf("exit %d", r->exit_code);
  if (r->signal != 0) return "exit -1";
  return "start";
}

Result<std::string> FreePath(std::string_view base) {
  constexpr int kCandidates = 1000;
  for (int n = 1; n <= kCandidates; ++n) {
    std::string p = n == 1 ? std::string(base) : Sprintf("%s-%d", base, n);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return p;
  }
  return Fail(Errorf("no free folder for %s", base));
}

Result<std::string> WorktreePath(std::string_view root, std::string_view slug) {
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return FreePath(path::Join(path::Dir(r), path::Base(r) + "-" + std::string(slug)));
}

Result<std::string> ProjectWorktreePath(std::string_view project, std::string_view slug) {
  return FreePath(path::Join(project, "_wt", slug));
}

}  // namespace keplo::templates
