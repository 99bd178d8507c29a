// The worktree page: the worktrees of a repository with their status, project
// and sessions (worktreeList), removing one with guards, pruning the gone
// ones, and gitErr, the page error of a git failure.
#include "core/worktreepage/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <semaphore>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "core/contract/records.h"
#include "core/pageerr/errors.h"
#include "sessions/view.h"
#include "store/store.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::core::worktreepage {

namespace {

namespace code = contract::code;
using contract::WorktreeView;

// At most this many status reads of one listing run at once.
constexpr std::ptrdiff_t kStatusSlots = 4;
// A view lists at most this many sessions.
constexpr size_t kMaxWorktreeSessions = 5;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The view gathering entries, with their sort texts.
struct entry {
  contract::WorktreeSession s;
  std::string at;
};

// The index of the view whose folder holds folder, the longest first (the
// first on a tie); -1 when none does.
int holder(const std::vector<WorktreeView>& views, std::string_view folder) {
  int best = -1;
  for (size_t i = 0; i < views.size(); ++i) {
    if (!worktrees::UnderPath(folder, views[i].path)) continue;
    if (best < 0 || views[i].path.size() > views[best].path.size()) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace

Result<std::string> checkFolder(std::string_view folder) {
  std::string f(TrimSpace(folder));
  bool absolute = f.starts_with('/') || f.starts_with("\\\\") ||
                  (f.size() > 2 && f[1] == ':' && (f[2] == '/' || f[2] == '\\'));
  if (!absolute) return Fail(apiError(code::kInvalidArgument, "path must be absolute"));
  return f;
}

Error gitErr(const Error& err) {
  const worktrees::GitError* g = As<worktrees::GitError>(err);
  if (g == nullptr) return mapErr(err);
  std::string_view line = TrimSpace(g->Stderr);
  line = line.substr(0, line.find('\n'));
  if (line.find("not a git repository") != std::string_view::npos) {
    return apiError(code::kInvalidArgument, "not a git repository");
  }
  if (line.starts_with("fatal: ")) line.remove_prefix(7);
  return apiError(code::kInternal, Sprintf("git: %s", line));
}

WorktreeView worktreeView(const worktrees::Worktree& w) {
  WorktreeView v;
  v.path = w.Path;
  v.branch = w.Branch;
  v.head = w.Head;
  v.detached = w.Detached;
  v.main = w.Main;
  v.kind = w.Main ? "main" : worktrees::KindOf(w.Path, w.LockReason);
  v.locked = w.Locked;
  v.lockReason = w.LockReason;
  v.prunable = w.Prunable;
  v.pruneReason = w.PruneReason;
  v.missing = !isDir(w.Path);
  return v;
}

Service::Service(Neighbours n) : n_(std::move(n)) {}

Error Service::checkGit() const {
  if (n_.git().Path.empty()) return apiError(code::kUnavailable, "git is not installed");
  return {};
}

void Service::fillWorktreeStatus(const Context& ctx, WorktreeView& v) {
  if (Result<worktrees::Status> st = n_.git().Status(ctx, v.path)) {
    v.changes = st->Changes;
    if (!st->Upstream.empty()) {
      v.upstream = st->Upstream;
      v.ahead = st->Ahead;
      v.behind = st->Behind;
    }
  }
  if (Result<Time> at = n_.git().LastCommit(ctx, v.path); at && !at->IsZero()) v.lastCommitAt = contract::PageTime(*at);
}

void Service::attachWorktreeProjects(const Context& ctx, std::vector<WorktreeView>& views, std::string_view one) {
  for (WorktreeView& v : views) {
    if (v.missing || (!one.empty() && !worktrees::SamePath(v.path, one))) continue;
    Result<store::Project> p = n_.store->Projects.Upsert(ctx, {.Path = v.path, .Source = std::string(store::kSourceDiscovered)});
    if (p) v.projectId = p->ID;
  }
}

Error Service::attachWorktreeSessions(const Context& ctx, std::vector<WorktreeView>& views) {
  std::vector<std::vector<entry>> gathered(views.size());
  // 1-2. Stored sessions, by their project folder.
  Result<store::SessionPage> stored = n_.store->Sessions.List(ctx, store::SessionFilter{});
  if (!stored) return stored.error();
  for (const store::Session& s : stored->Sessions) {
    if (s.ProjectPath.empty()) continue;
    int at = holder(views, s.ProjectPath);
    if (at < 0) continue;
    entry e;
    e.s.sessionId = s.ID;
    e.s.agent = s.Agent;
    if (std::string t = sessions::DisplayTitle(s); !t.empty()) e.s.title = std::move(t);
    e.s.status = s.Status;
    e.s.live = s.Status != "closed";
    e.at = contract::PageTime(s.LastActivityAt);
    gathered[at].push_back(std::move(e));
  }
  // 3. Subagents of live sessions working in linked worktrees, once per
  // session and worktree.
  Result<std::vector<contract::SessionView>> live = n_.liveSessions(ctx);
  if (!live) return live.error();
  for (const contract::SessionView& v : *live) {
    std::set<int> seen;
    for (const contract::SubagentView& sa : v.subagents) {
      if (sa.worktree.empty()) continue;
      int at = holder(views, sa.worktree);
      if (at < 0 || views[at].main || !seen.insert(at).second) continue;
      entry e;
      e.s.sessionId = v.id;
      e.s.agent = v.agent;
      e.s.title = v.title;
      e.s.status = v.status;
      e.s.live = sa.status == "working";
      e.s.subagent = true;
      e.at = v.lastEventAt.value_or("");
      gathered[at].push_back(std::move(e));
    }
  }
  // 4. Live first, then latest first; gathering order on ties.
  for (size_t i = 0; i < views.size(); ++i) {
    std::vector<entry>& es = gathered[i];
    std::stable_sort(es.begin(), es.end(), [](const entry& a, const entry& b) {
      if (a.s.live != b.s.live) return a.s.live;
      return a.at > b.at;
    });
    views[i].sessionCount = static_cast<int64_t>(es.size());
    views[i].sessions = json::List<contract::WorktreeSession>::Empty();
    for (size_t k = 0; k < es.size() && k < kMaxWorktreeSessions; ++k) views[i].sessions.push_back(es[k].s);
  }
  return {};
}

Result<std::vector<WorktreeView>> Service::worktreeList(const Context& ctx, std::string_view repo, std::string_view one) {
  // 1.
  Result<std::string> dir = checkFolder(repo);
  if (!dir) return Fail(dir.error());
  if (Error err = checkGit()) return Fail(err);
  // 2.
  std::string from = *dir;
  if (std::optional<worktrees::Link> link = worktrees::Resolve(from)) from = link->MainRepo;
  // 3.
  Result<std::vector<worktrees::Worktree>> listed = n_.git().List(ctx, from);
  if (!listed) {
    if (As<worktrees::GitError>(listed.error()) != nullptr) return std::vector<WorktreeView>{};
    return Fail(mapErr(listed.error()));
  }
  // 4.
  std::vector<WorktreeView> views;
  views.reserve(listed->size());
  for (const worktrees::Worktree& w : *listed) {
    WorktreeView v = worktreeView(w);
    if (!w.Main && n_.ownWorktree(w.Path)) v.kind = "keplo";
    views.push_back(std::move(v));
  }
  // 5. Status reads, each task writing only its own view.
  {
    std::counting_semaphore<kStatusSlots> slots(kStatusSlots);
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < views.size(); ++i) {
      if (views[i].missing || (*listed)[i].Bare) continue;
      if (!one.empty() && !worktrees::SamePath(views[i].path, one)) continue;
      readers.emplace_back([this, &ctx, &slots, &v = views[i]] {
        slots.acquire();
        fillWorktreeStatus(ctx, v);
        slots.release();
      });
    }
  }  // the jthreads join here
  // 6-7.
  attachWorktreeProjects(ctx, views, one);
  if (Error err = attachWorktreeSessions(ctx, views)) return Fail(mapErr(err));
  return views;
}

// ---- Page calls

Result<contract::WorktreeViews> Service::ListWorktrees(std::string repo) {
  Result<std::vector<WorktreeView>> views = worktreeList(n_.ctx, repo, "");
  if (!views) return Fail(views.error());
  return contract::WorktreeViews(std::move(*views));
}

Result<contract::OptWorktreeView> Service::GetWorktree(std::string repo, std::string folder) {
  Result<std::string> one = checkFolder(folder);
  if (!one) return Fail(one.error());
  Result<std::vector<WorktreeView>> views = worktreeList(n_.ctx, repo, *one);
  if (!views) return Fail(views.error());
  for (WorktreeView& v : *views) {
    if (worktrees::SamePath(v.path, *one)) return contract::OptWorktreeView(std::move(v));
  }
  return contract::OptWorktreeView();
}

Result<void> Service::RemoveWorktree(std::string path, bool force) {
  const Context& ctx = n_.ctx;
  // 1.
  Result<std::string> dir = checkFolder(path);
  if (!dir) return Fail(dir.error());
  if (Error err = checkGit()) return Fail(err);
  // 2-3.
  std::optional<worktrees::Link> link = worktrees::Resolve(*dir);
  if (!link) {
    if (!exists(*dir)) {
      return Fail(apiError(code::kNotFound, "no worktree at this path (a missing one goes with Prune)"));
    }
    return Fail(apiError(code::kConflict, "this is the main worktree of its repository or not a worktree"));
  }
  if (!worktrees::SamePath(link->Root, *dir)) {
    return Fail(apiError(code::kInvalidArgument, "path is inside a worktree, not its top folder"));
  }
  // 4.
  Result<std::vector<WorktreeView>> views = worktreeList(ctx, link->MainRepo, "");
  if (!views) return Fail(views.error());
  const WorktreeView* v = nullptr;
  for (const WorktreeView& w : *views) {
    if (worktrees::SamePath(w.path, *dir)) v = &w;
  }
  if (v == nullptr) return Fail(apiError(code::kNotFound, "git does not list this worktree"));
  // 5-7.
  if (v->main) return Fail(apiError(code::kConflict, "the main worktree cannot be removed"));
  for (const contract::WorktreeSession& s : v->sessions) {
    if (!s.live) continue;
    std::string who = s.title.value_or(s.sessionId);
    if (s.subagent) return Fail(apiError(code::kConflict, Sprintf("a subagent of %q is still running in it", who)));
    return Fail(apiError(code::kConflict, Sprintf("%q is still running in it", who)));
  }
  int64_t changes = v->changes.value_or(0);
  if (!force) {
    if (changes > 0) {
      return Fail(apiError(code::kConflict,
                           Sprintf("it has %d uncommitted changes; remove it anyway to lose them", changes)));
    }
    if (v->locked) return Fail(apiError(code::kConflict, "it is locked; remove it anyway to unlock and remove it"));
  }
  // 8-10.
  if (Error err = n_.git().Remove(ctx, link->MainRepo, v->path, force, v->locked)) {
    Logf(n_.log, "worktree: remove failed kind=%s changes=%d forced=%t", v->kind, changes, force);
    return Fail(gitErr(err));
  }
  if (Error err = n_.git().Prune(ctx, link->MainRepo)) Logf(n_.log, "worktree: prune after remove: %v", gitErr(err));
  n_.forgetResolved();
  Logf(n_.log, "worktree: removed kind=%s changes=%d forced=%t", v->kind, changes, force);
  return {};
}

Result<int64_t> Service::PruneWorktrees(std::string repo) {
  const Context& ctx = n_.ctx;
  Result<std::string> dir = checkFolder(repo);
  if (!dir) return Fail(dir.error());
  if (Error err = checkGit()) return Fail(err);
  std::string from = *dir;
  if (std::optional<worktrees::Link> link = worktrees::Resolve(from)) from = link->MainRepo;
  Result<std::vector<worktrees::Worktree>> before = n_.git().List(ctx, from);
  if (!before) return Fail(gitErr(before.error()));
  if (Error err = n_.git().Prune(ctx, from)) return Fail(gitErr(err));
  Result<std::vector<worktrees::Worktree>> after = n_.git().List(ctx, from);
  if (!after) return Fail(gitErr(after.error()));
  n_.forgetResolved();
  int64_t n = std::max<int64_t>(0, static_cast<int64_t>(before->size()) - static_cast<int64_t>(after->size()));
  Logf(n_.log, "worktree: pruned %d", n);
  return n;
}

}  // namespace keplo::core::worktreepage
