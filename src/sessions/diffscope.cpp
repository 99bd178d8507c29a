// One session's diff in its scope over its main repository and the further
// repositories it touched: computed, kept as the session's latest diff and
// sent as "diff:update".
#include <algorithm>

#include "agents/capabilities.h"
#include "diff/service.h"
#include "sessions/service.h"
#include "store/errors.h"
#include "store/store.h"
#include "worktrees/paths.h"

namespace keplo::sessions {

namespace {

constexpr size_t kMainLimit = 11;  // further repositories beside a main one
constexpr size_t kAloneLimit = 12;
constexpr int kMaxFiles = 1000;

}  // namespace

std::string Service::scopeOfLocked(const std::string& id) {
  auto it = diffScope_.find(id);
  return it == diffScope_.end() ? std::string(kScopeSession) : it->second;
}

std::string Service::scopeOf(const std::string& id) {
  std::lock_guard lock(diffMu_);
  return scopeOfLocked(id);
}

std::string Service::sessionFolder(const Context& ctx, const store::Session& row) {
  return row.Cwd.empty() ? projectPath(ctx, row.ProjectID) : row.Cwd;
}

Result<contract::SessionDiff> Service::computeDiff(const Context& ctx, const std::string& id, bool emit) {
  Result<store::Session> row = st_->Sessions.Get(ctx, id);
  if (!row) return Fail(Errorf("sessions: %s: %w", id, row.error()));
  const std::string scope = scopeOf(id);
  contract::SessionDiff d;
  d.sessionId = id;
  d.scope = scope;
  d.computedAt = formatTime(now());
  const std::string folder = sessionFolder(ctx, *row);
  if (diff_) {
    if (Error err = sessionRepoDiffs(ctx, folder, *row, d)) {
      noteDiffFailure(ctx, id, folder, scope, err);
      return Fail(err);
    }
  }
  if (d.repos.empty()) {
    d.available = false;
    d.reason = std::string(diff::kNotGit);
  }
  {
    std::lock_guard lock(diffMu_);
    // The user switched scope meanwhile: the caller gets its answer, but it
    // is neither kept nor sent.
    if (scopeOfLocked(id) != scope) return d;
    lastDiff_.insert_or_assign(id, d);
    diffFailed_.erase(id);
  }
  rememberEndedDiff(ctx, *row, d);
  if (emit && em_) em_->Emit(kEventDiff, d);
  return d;
}

Error Service::sessionRepoDiffs(const Context& ctx, const std::string& folder, const store::Session& row,
                                contract::SessionDiff& d) {
  const bool locates = dynamic_cast<diff::repoLocator*>(diff_.get()) != nullptr;
  std::string main_root;
  if (!folder.empty()) main_root = locates ? rootOf(ctx, folder).first : folder;

  bool known = false;
  sortedTouches touches;
  std::vector<selectedRepo> members;
  if (locates) {
    auto [list, ok] = sessionTouches(ctx, folder, row);
    known = ok;
    touches = touchedRepos(ctx, list, main_root);
    members = selectRepos(ctx, row.ID, touches.others, main_root.empty() ? kAloneLimit : kMainLimit);
  }
  const std::string& scope = d.scope;

  std::vector<contract::RepoDiff> repos;
  if (!main_root.empty()) {
    auto [kind, at_text] = diffBaseOf(row);
    Result<repoResult> r = repoDiff(ctx, row.ID,
                                    repoInputs{.scope = scope,
                                               .start = row.StartedAt,
                                               .known = known,
                                               .folder = folder,
                                               .root = main_root,
                                               .kind = kind,
                                               .atText = at_text,
                                               .baseAt = row.DiffBaseAt,
                                               .baseTree = row.DiffBaseTree,
                                               .files = touches.mainFiles,
                                               .commits = touches.commits[main_root]});
    if (!r) return r.error();
    if (r->repo.reason != diff::kNotGit) {
      r->repo.primary = true;
      if (!r->baseTree.empty()) d.baseTree = r->baseTree;
      repos.push_back(std::move(r->repo));
    }
  }

  std::optional<std::set<std::string>> agent_roots;  // made when the first repository needs it
  for (const selectedRepo& m : members) {
    const bool has_tree = !m.base.Tree.empty();
    const std::string kind(has_tree ? kBaseFirstSeen : kBaseHead);
    std::optional<std::string> at_text;
    if (has_tree && !m.base.At.IsZero()) at_text = formatTime(m.base.At);
    contract::RepoDiff rd;
    Result<repoResult> r = repoDiff(ctx, row.ID,
                                    repoInputs{.scope = scope,
                                               .start = row.StartedAt,
                                               .known = known,
                                               .folder = m.root,
                                               .root = m.root,
                                               .kind = kind,
                                               .atText = at_text,
                                               .baseAt = m.base.At,
                                               .baseTree = m.base.Tree,
                                               .files = m.files,
                                               .commits = touches.commits[m.root]});
    if (!r) {
      logf("sessions: diff %s (another repository): %v", logToken(row.ID), r.error());
      rd.root = m.root;
      rd.reason = std::string(diff::kTooLarge);
      rd.base = kind;
      rd.baseAt = at_text;
      rd.available = false;
      rd.computedAt = d.computedAt;
    } else {
      rd = std::move(r->repo);
    }
    if (rd.reason == diff::kNotGit) continue;
    if (scope == kScopeSession && known && !rd.reason && rd.files.empty() && rd.commits.empty()) continue;
    if (!m.at.IsZero()) rd.lastTouchedAt = formatTime(m.at);
    bool agent = false;
    if (worktrees::KindOf(rd.root, "") == "subagent" && worktrees::MainRepoGuess(rd.root) == main_root) {
      agent = true;
    } else {
      if (!agent_roots) agent_roots = agentWorktreeRoots(ctx, folder, row);
      agent = agent_roots->contains(rd.root);
    }
    rd.agentWorktree = agent;
    repos.push_back(std::move(rd));
  }

  std::vector<std::string> roots;
  roots.reserve(repos.size());
  for (const contract::RepoDiff& r : repos) roots.push_back(r.root);
  std::vector<std::string> labels = homeRepoLabels(roots);
  for (size_t i = 0; i < repos.size(); i++) repos[i].label = labels[i];

  // One file budget over all repositories, the main one counted first.
  int limit = repos_.maxFiles;
  if (limit <= 0) limit = kMaxFiles;
  size_t count = 0;
  for (contract::RepoDiff& r : repos) {
    const size_t left = count >= static_cast<size_t>(limit) ? 0 : static_cast<size_t>(limit) - count;
    if (r.files.size() > left) {
      r.files.mutable_items().resize(left);
      r.truncated = true;
    }
    count += r.files.size();
  }

  d.available = false;
  d.truncated = false;
  for (const contract::RepoDiff& r : repos) {
    d.available = d.available || r.available;
    d.truncated = d.truncated || r.truncated;
    if (r.primary) {
      d.base = r.base;
      d.baseAt = r.baseAt;
      d.git = r.git;
      d.files = r.files;
      d.reason = r.reason;
    }
  }
  if (d.available) {
    d.reason.reset();
  } else if (!d.reason && !repos.empty()) {
    d.reason = repos.front().reason;
  }
  d.repos = json::List<contract::RepoDiff>(std::move(repos));
  d.outsideFiles = json::List<std::string>(std::move(touches.outside));
  return {};
}

Result<Service::repoResult> Service::repoDiff(const Context& ctx, const std::string& id, const repoInputs& in) {
  std::lock_guard repo_lock(repos_.lock(in.root));
  auto* hist = dynamic_cast<diff::historian*>(diff_.get());
  const bool history = hist != nullptr && !in.start.IsZero();
  std::string start_commit;
  bool younger = false;
  if (history) {
    Result<std::string> sc = hist->StartCommit(ctx, in.folder, in.start);
    if (!sc) {
      if (!Is(sc.error(), diff::ErrNotGit)) logf("sessions: diff %s: start commit: %v", logToken(id), sc.error());
    } else {
      start_commit = *sc;
      if (start_commit.empty() && in.scope == kScopeSession && in.known) {
        Result<bool> born = hist->BornAfter(ctx, in.folder, in.start);
        if (!born) {
          if (!Is(born.error(), diff::ErrNotGit)) {
            logf("sessions: diff %s: repository age: %v", logToken(id), born.error());
          }
        } else {
          younger = *born;
        }
      }
    }
  }
  std::optional<MergeBase> merge;
  if (in.scope == kScopeBranch && opts_.BranchBase) merge = opts_.BranchBase(ctx, in.folder);

  Result<diff::SessionDiff> ed;
  std::string base;
  std::optional<std::string> base_at;
  std::optional<std::string> fallback;
  std::string base_commit = start_commit;
  auto baseline = [&] {
    if (in.kind == kBaseHead) {
      ed = diff_->ComputeHead(ctx, in.folder, id);
      base = kBaseHead;
    } else {
      ed = diff_->Compute(ctx, in.folder, id, in.baseTree);
      base = in.kind;
      base_at = in.atText;
    }
  };
  if (in.scope == kScopeBranch && merge) {
    ed = diff_->Compute(ctx, in.folder, id, merge->Tree);
    base = kBaseMergeBase;
    base_commit = merge->Commit;
  } else if (in.scope == kScopeBranch || in.scope == kScopeUncommitted) {
    ed = diff_->ComputeHead(ctx, in.folder, id);
    base = kBaseHead;
  } else if (in.scope == kScopeSession && (!start_commit.empty() || younger) && in.known) {
    std::vector<std::string> paths = in.files;
    Result<std::vector<std::string>> own =
        hist->CommitPaths(ctx, in.folder, start_commit, madeBy(in.commits), in.start);
    if (!own) {
      logf("sessions: diff %s: commit files: %v", logToken(id), own.error());
    } else {
      paths.insert(paths.end(), own->begin(), own->end());
    }
    ed = hist->ComputeSince(ctx, in.folder, id, start_commit, paths);
    base = kBaseStartCommit;
    base_at = formatTime(in.start);
  } else if (in.scope == kScopeSession) {
    baseline();
    fallback = std::string(start_commit.empty() ? "no_start_commit" : "unknown_files");
  } else {
    baseline();
  }
  if (!ed) return Fail(ed.error());

  contract::SessionDiff v = toDiffView(*ed);
  repoResult out;
  out.baseTree = ed->BaseTree;
  contract::RepoDiff& rd = out.repo;
  rd.root = in.root;
  rd.available = v.available;
  rd.reason = v.reason;
  rd.files = std::move(v.files);
  rd.truncated = v.truncated;
  rd.base = base;
  rd.baseAt = base_at;
  rd.fallback = fallback;
  if (!base_commit.empty()) rd.baseCommit = base_commit;
  rd.computedAt = ed->ComputedAt;
  if (rd.reason == diff::kNotGit) return out;

  if (history) {
    Time since = in.start;
    std::string from = base_commit;
    if (in.scope == kScopeBaseline && !in.baseAt.IsZero() && !in.baseTree.empty()) {
      Result<std::string> bc = hist->StartCommit(ctx, in.folder, in.baseAt);
      if (!bc) {
        if (!Is(bc.error(), diff::ErrNotGit)) {
          logf("sessions: diff %s: baseline commit: %v", logToken(id), bc.error());
        }
      } else {
        since = in.baseAt;
        from = *bc;
      }
    }
    Result<std::pair<std::vector<diff::Commit>, bool>> commits = hist->Commits(ctx, in.folder, from, since);
    if (!commits) {
      logf("sessions: diff %s: commits: %v", logToken(id), commits.error());
    } else {
      const bool filter = in.known && in.scope != kScopeBaseline;
      const std::function<bool(Time)> own = madeBy(in.commits);
      for (const diff::Commit& c : commits->first) {
        if (filter && !own(c.At)) continue;
        rd.commits.push_back(toCommitView(c));
      }
      rd.commitsTruncated = commits->second;
    }
  }
  if (auto* info = dynamic_cast<diff::gitInformer*>(diff_.get())) {
    if (std::optional<diff::GitInfo> g = info->Info(ctx, in.folder)) {
      rd.git = contract::GitInfo{.branch = g->Branch,
                                 .upstream = g->Upstream,
                                 .head = g->Head,
                                 .headSubject = g->HeadSubject,
                                 .detached = g->Detached};
      if (g->Ahead) rd.git->ahead = *g->Ahead;
      if (g->Behind) rd.git->behind = *g->Behind;
    }
  }
  return out;
}

std::set<std::string> Service::agentWorktreeRoots(const Context& ctx, const std::string& folder,
                                                  const store::Session& row) {
  std::set<std::string> out;
  auto src = agents::AsCap<agents::SubagentSource>(adapterFor(row.Agent));
  if (!src || IsProvisional(row.ID) || row.NativeID.empty() || row.NativeID.starts_with("proc-")) return out;
  const agents::KnownSession k{.Agent = row.Agent,
                               .NativeID = row.NativeID,
                               .Cwd = folder,
                               .TranscriptPath = row.TranscriptPath,
                               .AgentPID = static_cast<int>(row.AgentPID),
                               .AgentPIDStartedAt = row.AgentPIDStartedAt};
  for (const agents::Subagent& s : src->Subagents(k, Time(), 0)) {
    if (s.WorktreePath.empty()) continue;
    auto [root, resolved] = rootOf(ctx, s.WorktreePath);
    out.insert(root.empty() ? resolved : root);
  }
  return out;
}

void Service::noteDiffFailure(const Context& ctx, const std::string& id, const std::string& folder,
                              const std::string& scope, const Error& err) {
  if (ctx.IsDone() || ctx_.IsDone() || Is(err, ErrCanceled) || Is(err, store::ErrNotFound)) return;
  std::lock_guard lock(diffMu_);
  diffFailed_.insert_or_assign(id, diffFailure{.err = err, .cwd = folder, .scope = scope, .at = now()});
}

}  // namespace keplo::sessions
