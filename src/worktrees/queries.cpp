// Read-only questions of Git asked before a worktree is moved, finished,
// merged or cleaned up: uncommitted changes, untracked files a branch would
// overwrite, unpushed commits, remotes, and the upstream state of branches.

#include <algorithm>
#include <charconv>
#include <set>

#include "base/text.h"
#include "worktrees/git.h"

namespace keplo::worktrees {

namespace {

// FetchPrune's limit, whatever the Git's own Timeout.
constexpr Duration kFetchTimeout = std::chrono::seconds(30);

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view dropCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// git's trimmed output read as a count (Go's strconv.Atoi and its error).
Result<int> readCount(std::string_view out) {
  std::string_view s = TrimSpace(out);
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", s));
  }
  return s[0] == '-' ? -v : v;
}

// The part before the first tab and the part after it.
std::pair<std::string_view, std::string_view> cutTab(std::string_view line) {
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return {line, {}};
  return {line.substr(0, tab), line.substr(tab + 1)};
}

}  // namespace

Result<std::pair<std::vector<Change>, int>> Git::Changes(const Context& ctx, std::string_view dir, bool tracked_only,
                                                         int limit) const {
  GitOutput o = run(
      ctx, dir, {"status", "--porcelain=v1", "-z", tracked_only ? "--untracked-files=no" : "--untracked-files=normal"});
  if (o.err) return Fail(o.err);
  std::vector<Change> list;
  int total = 0;
  std::vector<std::string_view> entries = splitOn(o.out, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view e = entries[i];
    if (e.size() <= 3) continue;
    if (e[0] == 'R' || e[0] == 'C') ++i;  // the old path follows
    ++total;
    if (limit == 0 || static_cast<int>(list.size()) < limit)
      list.push_back({std::string(e.substr(3)), std::string(e.substr(0, 2))});
  }
  return std::pair(std::move(list), total);
}

Result<std::vector<std::string>> Git::UntrackedClash(const Context& ctx, std::string_view dir,
                                                     std::string_view branch) const {
  if (Error e = CheckBranch(ctx, dir, branch)) return Fail(e);
  GitOutput untracked = run(ctx, dir, {"ls-files", "--others", "--exclude-standard", "-z"});
  if (untracked.err) return Fail(untracked.err);
  std::vector<std::string_view> files;
  for (std::string_view f : splitOn(untracked.out, '\0')) {
    if (!f.empty()) files.push_back(f);
  }
  if (files.empty()) return std::vector<std::string>();
  GitOutput tree = run(ctx, dir, {"ls-tree", "-r", "--name-only", "-z", "refs/heads/" + std::string(branch)});
  if (tree.err) return Fail(tree.err);
  std::set<std::string_view> tracked;
  for (std::string_view f : splitOn(tree.out, '\0')) tracked.insert(f);
  std::vector<std::string> clash;
  for (std::string_view f : files) {
    if (tracked.contains(f)) clash.emplace_back(f);
  }
  return clash;
}

Result<std::pair<std::vector<LogEntry>, int>> Git::Unpushed(const Context& ctx, std::string_view dir,
                                                            std::string_view branch, std::string_view further,
                                                            int limit) const {
  auto id = Commit(ctx, dir, "refs/heads/" + std::string(branch));
  if (!id) return Fail(id.error());
  std::vector<std::string> args = {"log", "--format=%H%x00%s", *id, "--not", "--remotes"};
  if (!further.empty()) {
    if (auto more = Commit(ctx, dir, further)) args.push_back(*more);
  }
  GitOutput o = run(ctx, dir, args);
  if (o.err) return Fail(o.err);
  std::vector<LogEntry> list;
  int total = 0;
  for (std::string_view line : splitOn(o.out, '\n')) {
    size_t nul = line.find('\0');
    if (nul == std::string_view::npos) continue;
    ++total;
    if (limit == 0 || static_cast<int>(list.size()) < limit) {
      list.push_back({std::string(line.substr(0, nul)), std::string(line.substr(nul + 1))});
    }
  }
  return std::pair(std::move(list), total);
}

Result<int> Git::Ahead(const Context& ctx, std::string_view dir, std::string_view base, std::string_view branch) const {
  GitOutput o =
      run(ctx, dir,
          {"rev-list", "--count", "refs/heads/" + std::string(branch), "--not", "--end-of-options", std::string(base)});
  if (o.err) return Fail(o.err);
  return readCount(o.out);
}

Result<std::vector<Remote>> Git::Remotes(const Context& ctx, std::string_view dir) const {
  GitOutput o = run(ctx, dir, {"remote", "-v"});
  if (o.err) return Fail(o.err);
  std::vector<Remote> remotes;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : splitOn(o.out, '\n')) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 3 || f[2] != "(fetch)" || seen.contains(f[0])) continue;
    seen.emplace(f[0]);
    remotes.push_back({std::string(f[0]), std::string(f[1])});
  }
  std::stable_partition(remotes.begin(), remotes.end(), [](const Remote& r) { return r.Name == "origin"; });
  return remotes;
}

Error Git::FetchPrune(const Context& ctx, std::string_view dir, std::string_view remote) const {
  // A name starting with "-" would be read as an option (--upload-pack runs
  // a command).
  if (remote.empty() || remote[0] == '-') return Errorf("remote %q", remote);
  return runWithin(ctx, dir, {"fetch", "--prune", "--no-tags", "--quiet", std::string(remote)}, kFetchTimeout).err;
}

Result<std::set<std::string>> Git::GoneBranches(const Context& ctx, std::string_view dir) const {
  GitOutput o = run(ctx, dir, {"for-each-ref", "--format=%(refname:short)%09%(upstream:track)", "refs/heads"});
  if (o.err) return Fail(o.err);
  std::set<std::string> gone;
  for (std::string_view line : splitOn(o.out, '\n')) {
    auto [branch, track] = cutTab(dropCR(line));
    if (TrimSpace(track) == "[gone]") gone.emplace(branch);
  }
  return gone;
}

Result<std::map<std::string, std::string>> Git::UpstreamTips(const Context& ctx, std::string_view dir) const {
  GitOutput remote = run(ctx, dir, {"for-each-ref", "--format=%(refname)%09%(objectname)", "refs/remotes"});
  if (remote.err) return Fail(remote.err);
  std::map<std::string, std::string, std::less<>> tips;
  for (std::string_view line : splitOn(remote.out, '\n')) {
    auto [ref, id] = cutTab(dropCR(line));
    if (!ref.empty()) tips.insert_or_assign(std::string(ref), std::string(id));
  }
  GitOutput local = run(ctx, dir, {"for-each-ref", "--format=%(refname:short)%09%(upstream)", "refs/heads"});
  if (local.err) return Fail(local.err);
  std::map<std::string, std::string> out;
  for (std::string_view line : splitOn(local.out, '\n')) {
    auto [branch, upstream] = cutTab(dropCR(line));
    if (upstream.empty()) continue;
    if (auto it = tips.find(upstream); it != tips.end() && !it->second.empty()) out[std::string(branch)] = it->second;
  }
  return out;
}

Result<int> Git::UnpushedCommits(const Context& ctx, std::string_view dir, std::string_view branch,
                                 const std::vector<std::string>& exclude) const {
  std::vector<std::string> args = {"rev-list", "--count", "refs/heads/" + std::string(branch), "--not"};
  for (const std::string& rev : exclude) {
    // Each is a revision; one starting with "-" would be read as an option.
    if (rev.empty() || rev[0] == '-') return Fail(Errorf("revision %q", rev));
    args.push_back(rev);
  }
  args.push_back("--remotes");
  GitOutput o = run(ctx, dir, args);
  if (o.err) return Fail(o.err);
  return readCount(o.out);
}

}  // namespace keplo::worktrees
