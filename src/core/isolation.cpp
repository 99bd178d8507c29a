// The isolated-worktree registry of the hub: loading, storing and looking up
// rows, their page view, the folders worktrees go to, the removal of a
// worktree, the planning of a new one, and the launch features the hub's own
// isolation answers.
#include "core/isolation.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "core/worktreepage/service.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "store/store.h"
#include "worktrees/names.h"
#include "worktrees/paths.h"
#include "worktrees/resolve.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

// The longest error text errText keeps, in characters.
constexpr size_t kErrTextRunes = 200;


bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether an entry ".git" (file or folder) is in the folder.
bool isGitCheckout(const std::string& folder) {
  struct stat st {};
  return ::lstat(path::Join(folder, ".git").c_str(), &st) == 0;
}

std::optional<std::string> optText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string resolvedPath(std::string_view p) { return worktrees::ResolvedPath(p); }

KEPLO_RECORD_CODEC(isoCopy)

// ---- Plain rules

std::string encodeCopy(const worktrees::CopyReport& r) {
  return json::ToJson(isoCopy{.copied = json::List<std::string>(r.copied),
                              .missing = json::List<std::string>(r.missing),
                              .skipped = json::List<std::string>(r.skipped)});
}

isoCopy decodeCopy(std::string_view text) {
  Result<isoCopy> c = json::FromJson<isoCopy>(text);
  return c ? std::move(*c) : isoCopy{};
}

bool finishedStatus(std::string_view status) {
  return status == store::kIsolatedMerged || status == store::kIsolatedKept || status == store::kIsolatedDiscarded;
}

namespace {
constexpr std::string_view kWasOn = " (was on ";
}

bool movedInDetail(std::string_view detail) {
  if (detail == kMovedIn) return true;
  if (!detail.starts_with(kMovedIn)) return false;
  std::string_view rest = detail.substr(kMovedIn.size());
  return rest.size() >= kWasOn.size() + 1 && rest.starts_with(kWasOn) && rest.ends_with(')');
}

std::string inMainPrev(std::string_view detail) {
  if (detail == kMovedIn || !movedInDetail(detail)) return {};
  std::string_view rest = detail.substr(kMovedIn.size() + kWasOn.size());
  rest.remove_suffix(1);
  return std::string(rest);
}

std::string movedInText(std::string_view prev) {
  std::string d(kMovedIn);
  if (!prev.empty()) d += std::string(kWasOn) + std::string(prev) + ")";
  return d;
}

bool sameRepoPath(std::string_view a, std::string_view b) { return worktrees::SameRepoPath(a, b); }

bool isoPreferred(const store::Isolated& candidate, const store::Isolated& best) {
  if (candidate.Path.size() != best.Path.size()) return candidate.Path.size() > best.Path.size();
  bool cf = finishedStatus(candidate.Status), bf = finishedStatus(best.Status);
  if (cf != bf) return !cf;
  if (candidate.CreatedAt != best.CreatedAt) return best.CreatedAt < candidate.CreatedAt;
  return candidate.ID > best.ID;
}

std::string errText(const Error& err) {
  std::string s = err.message();
  if (RuneCount(s) <= kErrTextRunes) return s;
  size_t at = 0;
  for (size_t n = 0; n < kErrTextRunes; ++n) at += DecodeRune(std::string_view(s).substr(at)).width;
  s.resize(at);
  return s + "…";
}

contract::HookRun hookRunView(const worktrees::HookRun& r) {
  contract::HookRun v;
  v.state = r.State;
  v.label = r.Label;
  if (r.ExitCode) v.exitCode = *r.ExitCode;
  v.durationMs = r.DurationMs;
  v.logPath = r.LogPath;
  v.tail = r.Tail;
  return v;
}

// ---- The registry

std::pair<std::string, bool> Core::isolatedRootFor(std::string_view main_repo) {
  struct stat st {};
  if (::lstat(path::Join(main_repo, ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {path::Join(main_repo, "_wt"), true};
  }
  return {worktrees::IsolatedRoot(path::Dir(isolatedBase()), main_repo), false};
}

void Core::excludeIsolatedRoot(const Context& ctx, std::string_view main_repo) {
  if (Error err = git_.EnsureExcluded(ctx, main_repo)) logf("isolation: exclude %s: %v", "/_wt/", worktreepage::gitErr(err));
}

void Core::loadIsolated(const Context& ctx) {
  std::map<std::string, store::Isolated, std::less<>> rows;
  Result<std::vector<store::Isolated>> list = st_->Isolated.List(ctx);
  if (!list) {
    logf("isolation: load: %v", list.error());
  } else {
    for (store::Isolated& r : *list) {
      if (r.Status == store::kIsolatedSetup) {
        r.Status = std::string(store::kIsolatedFailed);
        r.Detail = "Keplo closed while the setup command ran";
        r.SetupTerminalID.clear();
        if (Error err = st_->Isolated.Put(ctx, r)) logf("isolation: %s: %v", logToken(r.ID), err);
      }
      std::string id = r.ID;
      rows.insert_or_assign(std::move(id), std::move(r));
    }
  }
  std::unique_lock lock(iso_.mu);
  iso_.rows = std::move(rows);
}

Error Core::isoPut(const Context& ctx, store::Isolated row) {
  if (row.CreatedAt.IsZero()) row.CreatedAt = clock_->Now();
  if (Error err = st_->Isolated.Put(ctx, row)) return mapErr(err);
  {
    std::unique_lock lock(iso_.mu);
    iso_.rows.insert_or_assign(row.ID, row);
  }
  emit("isolated:update", isolatedView(row));
  tasks_->taskIsoChanged(row);
  return {};
}

std::optional<store::Isolated> Core::isoGet(std::string_view id) {
  std::shared_lock lock(iso_.mu);
  auto it = iso_.rows.find(id);
  if (it == iso_.rows.end()) return std::nullopt;
  return it->second;
}

std::optional<store::Isolated> Core::isoByPath(std::string_view path) {
  std::shared_lock lock(iso_.mu);
  const store::Isolated* best = nullptr;
  for (const auto& [id, row] : iso_.rows) {
    if (!worktrees::UnderPath(path, row.Path)) continue;
    if (best == nullptr || isoPreferred(row, *best)) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<store::Isolated> Core::isoRows() {
  std::shared_lock lock(iso_.mu);
  std::vector<store::Isolated> out;
  out.reserve(iso_.rows.size());
  for (const auto& [id, row] : iso_.rows) out.push_back(row);
  return out;
}

bool Core::rowOwnsFolder(const store::Isolated& row) {
  if (!finishedStatus(row.Status) || worktrees::UnderPath(row.Path, isolatedBase())) return true;
  std::optional<worktrees::Link> link = resolver_.Resolve(row.Path);
  return link && worktrees::SamePath(link->Root, row.Path) && sameRepoPath(link->MainRepo, row.MainRepo) &&
         link->Branch == row.Branch;
}

Result<contract::StartSessionRequest> Core::isoRequest(const store::Isolated& row) {
  Result<contract::StartSessionRequest> r =
      json::FromJson<contract::StartSessionRequest>(row.RequestJSON.empty() ? "{}" : row.RequestJSON);
  if (!r) return Fail(apiError(code::kInternal, Sprintf("the stored start of %s: %v", row.Branch, r.error())));
  return r;
}

contract::IsolatedWorktree Core::isolatedView(const store::Isolated& row) {
  contract::IsolatedWorktree v;
  v.id = row.ID;
  v.path = row.Path;
  v.branch = row.Branch;
  v.base = row.Base;
  v.mainRepo = row.MainRepo;
  v.projectId = row.ProjectID;
  v.fenrowId = row.FenrowID;
  v.agent = row.Agent;
  v.sessionId = optText(row.SessionID);
  v.setupCommand = optText(row.SetupCommand);
  v.setupTerminalId = optText(row.SetupTerminalID);
  v.status = row.Status;
  v.detail = optText(row.Detail);
  v.fenrow = row.Scope == store::kScopeFenrow;
  v.inMain = v.fenrow && row.Status == store::kIsolatedKept && movedInDetail(row.Detail);
  if (!row.CopyJSON.empty()) {
    isoCopy c = decodeCopy(row.CopyJSON);
    v.copied = json::List<std::string>(c.copied.items());
    v.missing = json::List<std::string>(c.missing.items());
    v.skipped = json::List<std::string>(c.skipped.items());
  }
  v.exists = isDir(row.Path) && rowOwnsFolder(row);
  if (v.exists) {
    if (Result<contract::StartSessionRequest> req = isoRequest(row); req && !req->projectId.empty()) {
      v.worktreeProjectId = req->projectId;
    }
  }
  if (iso_.hooks) {
    if (std::optional<worktrees::HookRun> run = iso_.hooks->of(row.Path, row.ID)) v.hook = hookRunView(*run);
  }
  v.createdAt = contract::PageTime(row.CreatedAt);
  return v;
}

void Core::hookChanged(const std::string& id) {
  if (std::optional<store::Isolated> row = isoGet(id)) emit("isolated:update", isolatedView(*row));
}

void Core::forgetResolved() {
  sessions_->ForgetResolved();
  resolver_.Forget();
}

Result<bool> Core::isoRemove(const Context& ctx, bool force, const store::Isolated& row) {
  const std::string& folder = row.Path;
  // 1-3. Only a folder the row owns is removed.
  if (isDir(folder) && rowOwnsFolder(row)) {
    if (!force && isGitCheckout(folder)) {
      Result<worktrees::Status> st = git_.Status(ctx, folder);
      if (!st) {
        return Fail(apiError(code::kConflict, Sprintf("could not check it for uncommitted changes (%v); "
                                                      "clean it up anyway to remove it",
                                                      worktreepage::gitErr(st.error()))));
      }
      if (st->Changes > 0) {
        return Fail(apiError(code::kConflict, Sprintf("it has %d uncommitted changes; "
                                                      "clean it up anyway to lose them",
                                                      st->Changes)));
      }
    }
    std::string dir = row.MainRepo.empty() ? folder : row.MainRepo;
    if (Error err = git_.Remove(ctx, dir, folder, true, true)) {
      if (!ownWorktree(folder)) return Fail(worktreepage::gitErr(err));
      if (Error rm = RemoveAll(folder)) return Fail(mapErr(rm));
    }
  }
  // 4. Stale worktree entries.
  if (!row.MainRepo.empty()) {
    if (Error err = git_.Prune(ctx, row.MainRepo)) logf("isolation: prune: %v", worktreepage::gitErr(err));
  }
  // 5. The emptied parent (a repository's folder under the base goes with
  // its last worktree); a parent that is not empty stays.
  if (!folder.empty()) (void)::rmdir(path::Dir(folder).c_str());
  // 6.
  forgetResolved();
  // 7. The branch itself is never deleted here.
  if (row.MainRepo.empty() || row.Branch.empty()) return true;
  return !git_.BranchExists(ctx, row.MainRepo, row.Branch);
}

std::pair<isoPlan, Error> Core::planIsolation(const Context& ctx, const store::Project& p) {
  isoPlan plan;
  plan.defaults = projectService_->projectDefaults(ctx, p.ID);
  plan.settings = settingService_->settings(ctx);
  if (Error err = checkGit()) return {std::move(plan), err};
  Result<std::string> top = git_.TopLevel(ctx, p.Path);
  if (!top) {
    if (Is(top.error(), worktrees::errNoCommit)) {
      return {std::move(plan),
              apiError(code::kInvalidArgument, Sprintf("%s is not a git repository with a commit", p.Path))};
    }
    return {std::move(plan), worktreepage::gitErr(top.error())};
  }
  plan.top = *top;
  std::optional<worktrees::Link> link = resolver_.Resolve(plan.top);
  plan.mainRepo = link && !link->MainRepo.empty() ? link->MainRepo : plan.top;
  if (Result<std::string> rel = path::Rel(resolvedPath(plan.top), resolvedPath(p.Path));
      rel && *rel != "." && !rel->starts_with("..")) {
    plan.sub = *rel;
  }
  std::string base = plan.defaults.BaseBranch;
  if (base.empty()) {
    if (Result<std::string> cur = git_.CurrentBranch(ctx, p.Path)) base = *cur;
  }
  if (base.empty()) base = "HEAD";
  Result<std::string> commit = git_.Commit(ctx, p.Path, base);
  if (!commit) {
    return {std::move(plan), apiError(code::kInvalidArgument, Sprintf("base branch %s does not exist", base))};
  }
  plan.baseCommit = *commit;
  plan.base = base == "HEAD" ? plan.baseCommit.substr(0, 12) : base;
  return {std::move(plan), Error{}};
}

// ---- The launch features of the hub's own isolation

std::optional<std::pair<std::string, std::string>> Core::isoBranchBase(const Context& ctx, std::string_view folder) {
  std::optional<worktrees::Link> link = resolver_.Resolve(folder);
  if (!link || link->MainRepo.empty()) return std::nullopt;
  std::string base;
  if (std::optional<store::Isolated> row = isoByPath(folder)) {
    base = row->Base;
    if (!base.empty() && !git_.BranchExists(ctx, link->MainRepo, base)) base = row->BaseCommit;
  } else if (Result<std::string> branch = git_.CurrentBranch(ctx, link->MainRepo)) {
    base = *branch;
  }
  if (base.empty()) return std::nullopt;
  Result<std::string> local = git_.MergeBase(ctx, folder, base, "HEAD");
  if (!local) return std::nullopt;
  std::string commit = *local;
  if (Result<std::string> remote = git_.MergeBase(ctx, folder, "origin/" + base, "HEAD"); remote && *remote != commit) {
    // The later fork point wins: the remote's when the local one lies below it.
    if (Result<std::string> both = git_.MergeBase(ctx, folder, commit, *remote); both && *both == commit) {
      commit = *remote;
    }
  }
  Result<std::string> tree = git_.Tree(ctx, folder, commit);
  if (!tree) return std::nullopt;
  return std::make_pair(commit, *tree);
}

namespace {

// The hub's own launch features: isolation (fenrow worktrees, the worktree
// note, the isolated-worktree registry), the model cache's billing, and the
// launch's steps after the start (late controls, ultracode, the first
// prompt's paste and its confirmation). The attachments of database access
// and MCP servers, the orphan scan, the own-worktree project rule and the
// background-work queue are not built and keep the stand-in.
class hubLaunch final : public ports::UnbuiltLaunchFeatures {
 public:
  explicit hubLaunch(Core& c) : UnbuiltLaunchFeatures(c.opts().Debug), c_(c) {}

  void loadIsolated(const Context& ctx) override { c_.loadIsolated(ctx); }
  std::string cachedBilling(std::string_view agent) override { return c_.cachedBilling(agent); }
  std::optional<store::Isolated> isoByPath(std::string_view folder) override { return c_.isoByPath(folder); }

  Result<store::Project> fenrowWorktree(const Context& ctx, std::string_view fenrow_id, const agents::Adapter& a,
                                        const std::optional<std::string>& isolation, store::Project p) override {
    return c_.fenrowWorktree(ctx, fenrow_id, a, isolation, std::move(p));
  }
  std::string worktreeNote(std::string_view folder) override { return c_.worktreeNote(folder); }

  void lateControlsWhenReady(const Context&, const std::shared_ptr<tile>& t, std::string_view session_id,
                             const std::vector<agents::LateControl>& controls) override {
    c_.lateControlsWhenReady(t, session_id, controls);
  }
  void ultracodeWhenReady(const Context&, const std::shared_ptr<tile>& t, std::string_view session_id) override {
    c_.ultracodeWhenReady(t, session_id);
  }
  void pasteWhenReady(const Context&, const std::shared_ptr<tile>& t, std::string_view text) override {
    c_.pasteWhenReady(t, text);
  }
  void confirmFirstPrompt(const Context&, const std::shared_ptr<tile>& t, std::string_view text) override {
    c_.confirmFirstPrompt(t, text);
  }

 private:
  Core& c_;
};

}  // namespace

std::shared_ptr<ports::LaunchFeatures> hubLaunchFeatures(Core& c) { return std::make_shared<hubLaunch>(c); }

}  // namespace keplo::core
