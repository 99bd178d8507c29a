// The merge precheck: git's in-memory three-way merge where git is new
// enough, else a trial merge in a detached worktree that is always removed.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "worktrees/git.h"

namespace keplo::worktrees {

namespace {

constexpr std::pair<int, int> kMergeTreeMin{2, 38};
constexpr size_t kPrecheckWarningMax = 160;
// The trial merge's committer: a fixed address under the reserved TLD.
constexpr std::string_view kPrecheckEmail = "precheck@keplo.invalid";

// Splits at NUL, keeps non-empty paths once, sorted by bytes.
std::vector<std::string> precheckPaths(std::string_view text, size_t skip_first, bool stop_at_empty) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t index = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (index++ < skip_first) continue;
    if (part.empty()) {
      if (stop_at_empty) break;
      continue;
    }
    out.emplace_back(part);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string precheckFirstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() > kPrecheckWarningMax) line = line.substr(0, kPrecheckWarningMax);
  return std::string(line);
}

Result<Precheck> precheckMergeTree(const Git& git, const Context& ctx, std::string_view dir, std::string_view target,
                                   std::string_view branch) {
  auto base = git.Commit(ctx, dir, target);
  if (!base) return Fail(base.error());
  auto tip = git.Commit(ctx, dir, "refs/heads/" + std::string(branch));
  if (!tip) return Fail(tip.error());
  GitOutput o = git.run(ctx, dir, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", *base, *tip});
  if (!o.err) return Precheck{"mergeTree", {}, ""};
  const GitError* ge = AsGitError(o.err);
  if (!ge || ge->Code != 1) return Fail(o.err);
  // The merged tree's id first, then the conflicting paths up to an empty
  // element; the informational part after it is not read.
  return Precheck{"mergeTree", precheckPaths(o.out, 1, true), ""};
}

Result<Precheck> precheckTrial(const Git& git, const Context& ctx, std::string_view dir, std::string_view target,
                               std::string_view branch, std::string_view scratch) {
  auto base = git.Commit(ctx, dir, target);
  if (!base) return Fail(base.error());
  if (auto made_dirs = MkdirAll(scratch, 0700); !made_dirs) return Fail(made_dirs.error());
  auto made = MakeTempDir("precheck-", scratch);
  if (!made) return Fail(made.error());
  const std::string folder = *made;
  // git creates the folder itself.
  (void)RemoveAll(folder);

  auto result = [&]() -> Result<Precheck> {
    GitOutput add = git.run(ctx, dir, {"worktree", "add", "-q", "--detach", "--", folder, *base});
    if (add.err) return Fail(add.err);
    GitOutput merge = git.run(ctx, folder,
                              {"-c", "user.name=Keplo", "-c", "user.email=" + std::string(kPrecheckEmail), "merge",
                               "--no-commit", "--no-ff", "--no-verify", "refs/heads/" + std::string(branch)});
    if (!merge.err) return Precheck{"trialMerge", {}, ""};
    GitOutput unmerged = git.run(ctx, folder, {"diff", "--name-only", "-z", "--diff-filter=U"});
    if (unmerged.err) return Fail(unmerged.err);
    std::vector<std::string> paths = precheckPaths(unmerged.out, 0, false);
    if (paths.empty()) return Fail(merge.err);
    return Precheck{"trialMerge", std::move(paths), ""};
  }();

  // The clean-up runs whatever happened and however ctx ended; each git call
  // keeps the Git's own limit.
  const Context keep = WithoutCancel(ctx);
  (void)git.run(keep, dir, {"worktree", "remove", "--force", "--force", "--", folder});
  (void)RemoveAll(folder);
  (void)git.run(keep, dir, {"worktree", "prune"});
  return result;
}

}  // namespace

Precheck Git::PrecheckMerge(const Context& ctx, std::string_view dir, std::string_view target,
                            std::string_view branch, std::string_view scratch, bool force_trial) const {
  if (!force_trial) {
    if (auto v = Version(ctx); v && *v >= kMergeTreeMin) {
      if (auto p = precheckMergeTree(*this, ctx, dir, target, branch)) return std::move(*p);
    }
  }
  auto p = precheckTrial(*this, ctx, dir, target, branch, scratch);
  if (p) return std::move(*p);
  return Precheck{"skipped", {},
                  "Could not check for conflicts first (" + precheckFirstLine(p.error().message()) +
                      "); the merge stops if it conflicts."};
}

}  // namespace keplo::worktrees
