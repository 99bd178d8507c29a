// The repositories a session touched: its touches from the agent's files,
// resolution of a path to its work tree (cached 60 s per folder holding a
// `.git` entry), the member rows in the store and their first-seen
// baselines, and short labels for repository lists.
#include <algorithm>

#include "agents/capabilities.h"
#include "base/files.h"
#include "base/paths.h"
#include "diff/service.h"
#include "sessions/service.h"
#include "store/errors.h"
#include "store/store.h"

namespace keplo::sessions {

namespace {

constexpr Duration kRootTTL = 60 * kSecond;
constexpr size_t kMaxRoots = 4096;
constexpr int kMaxFolderTouches = 500;
constexpr size_t kMaxOutside = 50;
constexpr int kPreviewEntries = 500;

}  // namespace

std::pair<std::vector<agents::Touch>, bool> Service::sessionTouches(const Context& ctx, const std::string& cwd,
                                                                    const store::Session& row) {
  if (IsProvisional(row.ID) || row.NativeID.empty() || row.NativeID.starts_with("proc-")) return {{}, false};
  const agents::KnownSession k{.Agent = row.Agent,
                               .NativeID = row.NativeID,
                               .Cwd = cwd,
                               .TranscriptPath = row.TranscriptPath,
                               .AgentPID = static_cast<int>(row.AgentPID),
                               .AgentPIDStartedAt = row.AgentPIDStartedAt};
  agents::AdapterPtr a = adapterFor(row.Agent);
  if (!a) return {{}, false};
  // The touch source is preferred over the preview.
  if (auto src = agents::AsCap<agents::TouchSourcer>(a)) {
    agents::TouchSourceRef ref = src->TouchSource(k);
    if (!ref.Reader) return {{}, false};
    return {repos_.touches.Read(ref.Paths, ref.Reader), true};
  }
  if (auto pv = agents::AsCap<agents::Previewer>(a)) {
    Result<std::vector<agents::PreviewEntry>> entries = pv->Preview(ctx, k, kPreviewEntries);
    if (!entries) return {{}, false};
    return {agents::audit::TouchesFromPreview(*entries, cwd), true};
  }
  return {{}, false};
}

std::pair<std::string, std::string> Service::rootOf(const Context& ctx, std::string_view p) {
  auto* loc = dynamic_cast<diff::repoLocator*>(diff_.get());
  if (loc == nullptr || p.empty()) return {};
  const std::string clean = path::Clean(p);
  // The nearest part of the path that exists: a touched file may be gone
  // with its folder.
  std::string anc = clean;
  while (!Stat(anc)) {
    std::string parent = path::Dir(anc);
    if (parent == anc) return {};
    anc = std::move(parent);
  }
  Result<std::string> rest = path::Rel(anc, clean);
  const std::string real = evalSymlinks(anc).value_or(anc);
  std::string resolved = real;
  if (rest && !rest->empty() && *rest != ".") resolved = path::Join(real, *rest);

  std::string dir = real;
  if (Result<FileInfo> fi = Stat(real); fi && !fi->IsDir()) dir = path::Dir(real);
  // The first folder upwards with a .git entry of any kind (a linked
  // worktree has a file there); the entry itself is not followed.
  for (;;) {
    if (Lstat(path::Join(dir, ".git"))) break;
    std::string parent = path::Dir(dir);
    if (parent == dir) return {"", resolved};
    dir = std::move(parent);
  }
  const Time t = now();
  {
    std::lock_guard lock(repos_.mu);
    if (auto it = repos_.roots.find(dir); it != repos_.roots.end() && t.Sub(it->second.at) < kRootTTL) {
      return {it->second.root, resolved};
    }
  }
  std::string root;
  Result<std::string> top = loc->Toplevel(ctx, dir);
  if (!top) {
    // Only a definite "not a work tree" is remembered; other failures may pass.
    if (!Is(top.error(), diff::ErrNotGit)) return {"", resolved};
  } else {
    root = evalSymlinks(*top).value_or(*top);
  }
  {
    std::lock_guard lock(repos_.mu);
    if (repos_.roots.size() >= kMaxRoots) repos_.roots.clear();
    repos_.roots[dir] = rootEntry{.root = root, .at = t};
  }
  return {root, resolved};
}

sortedTouches Service::touchedRepos(const Context& ctx, const std::vector<agents::Touch>& touches,
                                    const std::string& main_root) {
  sortedTouches out;
  std::map<std::string, size_t> index;  // root -> position in out.others
  int folders = 0;
  for (const agents::Touch& t : touches) {
    if (ctx.IsDone()) break;
    if (!t.File && t.Commits.empty()) {
      if (folders >= kMaxFolderTouches) continue;
      folders++;
    }
    auto [root, resolved] = rootOf(ctx, t.Path);
    if (root.empty()) {
      if (t.File && out.outside.size() < kMaxOutside) out.outside.push_back(t.Path);
      continue;
    }
    std::vector<Time>& commits = out.commits[root];
    commits.insert(commits.end(), t.Commits.begin(), t.Commits.end());
    if (root == main_root) {
      if (t.File) {
        if (std::optional<std::string> rel = relInside(root, resolved)) out.mainFiles.push_back(*rel);
      }
      continue;
    }
    auto [it, inserted] = index.emplace(root, out.others.size());
    if (inserted) out.others.push_back(touchedRepo{.root = root, .at = t.At});
    touchedRepo& repo = out.others[it->second];
    if (t.At > repo.at) repo.at = t.At;
    if (t.File) {
      if (std::optional<std::string> rel = relInside(root, resolved)) repo.files.push_back(*rel);
    }
  }
  return out;
}

std::vector<selectedRepo> Service::selectRepos(const Context& ctx, const std::string& id,
                                               const std::vector<touchedRepo>& others, size_t limit) {
  std::vector<selectedRepo> entries;
  std::map<std::string, size_t> index;
  if (Result<std::vector<store::SessionRepo>> rows = st_->SessionRepos.List(ctx, id); !rows) {
    logf("sessions: session repos %s: %v", logToken(id), rows.error());
  } else {
    for (const store::SessionRepo& r : *rows) {
      index.emplace(r.Root, entries.size());
      entries.push_back(selectedRepo{.root = r.Root, .at = r.LastTouchedAt, .base = r.Base});
    }
  }
  for (const touchedRepo& o : others) {
    auto [it, inserted] = index.emplace(o.root, entries.size());
    if (inserted) entries.push_back(selectedRepo{.root = o.root});
    selectedRepo& e = entries[it->second];
    e.touched = true;
    e.files = o.files;
    if (o.at > e.at) e.at = o.at;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const selectedRepo& a, const selectedRepo& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.root < b.root;
  });
  std::vector<selectedRepo> out;
  for (size_t i = 0; i < entries.size(); i++) {
    selectedRepo& e = entries[i];
    if (i >= limit) {
      if (Error err = st_->SessionRepos.Remove(ctx, id, e.root)) {
        logf("sessions: drop session repo %s: %v", logToken(id), err);
      }
      continue;
    }
    if (e.touched) {
      Result<bool> inserted = st_->SessionRepos.Touch(ctx, id, e.root, e.at);
      if (!inserted) {
        logf("sessions: session repo %s: %v", logToken(id), inserted.error());
        continue;
      }
      if (*inserted) e.base = store::DiffBase{};
    }
    if (e.base.Tree.empty()) startRepoBaseline(id, e.root, e.files);
    out.push_back(e);
  }
  return out;
}

void Service::startRepoBaseline(const std::string& id, const std::string& root, const std::vector<std::string>& files) {
  if (!diff_) return;
  {
    std::string key = id;
    key.push_back('\0');
    key += root;
    std::lock_guard lock(repos_.mu);
    if (!repos_.tried.insert(std::move(key)).second) return;
  }
  const Time at = now();  // the base's time: when it was asked for
  (void)bg_.Go([this, id, root, files, at] {
    if (!slots_.Acquire(ctx_, false)) return;
    diff::SlotHold slot(slots_);
    Result<std::string> tree;
    {
      std::lock_guard repo_lock(repos_.lock(root));
      if (auto* ex = dynamic_cast<diff::exceptBaseliner*>(diff_.get())) {
        // The touched files enter the baseline as they are in the last
        // commit, so the agent's earlier edits to them still show.
        tree = ex->BaselineExcept(ctx_, root, id, files);
      } else {
        tree = diff_->Baseline(ctx_, root, id);
      }
    }
    if (!tree) {
      if (!Is(tree.error(), diff::ErrNotGit) && !ctx_.IsDone()) {
        logf("sessions: diff baseline %s (another repository): %v", logToken(id), tree.error());
      }
      return;
    }
    Error err = st_->SessionRepos.SetBase(ctx_, id, root,
                                          store::DiffBase{.Tree = *tree, .Kind = std::string(kBaseFirstSeen), .At = at});
    if (err && !Is(err, store::ErrNotFound)) {
      logf("sessions: store diff baseline %s (another repository): %v", logToken(id), err);
    }
  });
}

std::vector<std::string> Service::homeRepoLabels(const std::vector<std::string>& roots) {
  const std::string home = HomeDir(opts_.Getenv);
  std::string real = home;
  if (!home.empty()) real = evalSymlinks(home).value_or(home);
  return repoLabels(roots, real);
}

}  // namespace keplo::sessions
