// Working-tree snapshots: a tree of tracked, modified and untracked files
// (not ignored ones), staged in a private copy of the index so that the
// user's index is only ever read.

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <unordered_map>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/text.h"
#include "diff/service.h"

namespace keplo::diff {

namespace {

constexpr size_t kLabelMax = 64;
constexpr size_t kExceptMax = 200;

// The memo a batch of diffs shares: one snapshot per work-tree root. Its
// mutex is held for the whole of a snapshot, so snapshots under one memo run
// one after the other.
struct snapshotMemo {
  std::mutex mu;
  std::unordered_map<std::string, std::string> trees;  // root → tree; guarded by mu
};
const char snapshotMemoKey = 0;

std::string stripCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

// Removes a file; absence is no failure.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

// add -A (or add -f of forced specs) reports files it could not read with
// exit status 1 and skips them: the snapshot goes on without them.
bool skippedSome(const Error& err) {
  const GitError* ge = AsGitError(err);
  return ge != nullptr && ge->ExitCode == 1;
}

}  // namespace

bool isObjectID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool notAWorkTree(std::string_view stderr_text) {
  return stderr_text.find("not a git repository") != std::string_view::npos ||
         stderr_text.find("must be run in a work tree") != std::string_view::npos;
}

std::string safeName(std::string_view label) {
  std::string out;
  size_t chars = 0;
  while (!label.empty() && chars < kLabelMax) {
    DecodedRune r = DecodeRune(label);
    label.remove_prefix(r.width);
    char c = r.width == 1 ? static_cast<char>(r.rune) : 0;
    bool keep = r.width == 1 &&
                ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    out.push_back(keep ? c : '_');
    ++chars;
  }
  return out.empty() ? "session" : out;
}

std::vector<std::string> cleanRelPaths(const std::vector<std::string>& paths, size_t limit) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    if (kept.size() >= limit) break;
    std::string c = path::Clean(p);
    if (c == "." || c == ".." || c.starts_with("../") || c.starts_with("/") || c.find('\0') != std::string::npos ||
        seen.contains(c)) {
      continue;
    }
    seen.insert(c);
    kept.push_back(std::move(c));
  }
  return kept;
}

std::vector<std::string> forcedPathspecs(const std::string& root, const std::string& folder,
                                         const std::vector<std::string>& force,
                                         const std::vector<std::string>& exclude) {
  auto real = [](const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
  };
  std::string rroot = real(root);
  std::string rfolder = real(folder);
  std::vector<std::string> prefixes = {""};
  if (auto rel = path::Rel(rroot, rfolder); rel && *rel != "." && *rel != ".." && !rel->starts_with("../")) {
    prefixes.push_back(*rel + "/");
  }
  auto exists = [&](const std::string& rel) { return static_cast<bool>(Lstat(path::Join(rroot, rel))); };
  std::vector<std::string> forced, excluded;
  for (const std::string& prefix : prefixes) {
    for (const std::string& p : force) {
      if (exists(prefix + p)) forced.push_back(":(literal)" + prefix + p);
    }
    for (const std::string& p : exclude) {
      if (exists(prefix + p)) excluded.push_back(":(exclude,literal)" + prefix + p);
    }
  }
  if (forced.empty()) return {};
  forced.insert(forced.end(), excluded.begin(), excluded.end());
  return forced;
}

bool hasSnapshotMemo(const Context& ctx) { return ctx.Value(&snapshotMemoKey) != nullptr; }

Context WithSnapshotMemo(const Context& ctx) {
  return WithValue(ctx, &snapshotMemoKey, std::make_shared<snapshotMemo>());
}

Result<Service::located> Service::locate(const Context& ctx, std::string_view folder) const {
  GitOutput o = run(ctx, folder, gitEnv(),
                    {"rev-parse", "--show-toplevel", "--git-path", "index", "--git-path", "info/exclude", "--git-path",
                     "config", "--git-path", "config.worktree"});
  if (o.err) {
    if (const GitError* ge = AsGitError(o.err); ge && notAWorkTree(ge->Stderr)) {
      return Fail(Errorf("%w: %s", ErrNotGit, TrimSpace(ge->Stderr)));
    }
    if (IsPathError(o.err) || Is(o.err, ErrExecNotFound)) return Fail(Errorf("%w: %w", ErrNotGit, o.err));
    return Fail(o.err);
  }
  std::vector<std::string> lines;
  std::string_view text = o.out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return Fail(Errorf("diff: unexpected rev-parse output %q", o.out));
    lines.push_back(stripCR(text.substr(0, nl)));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 5) return Fail(Errorf("diff: unexpected rev-parse output %q", o.out));
  for (const std::string& l : lines) {
    if (l.empty()) return Fail(Errorf("diff: unexpected rev-parse output %q", o.out));
  }
  auto inFolder = [&](const std::string& p) { return path::IsAbs(p) ? path::Clean(p) : path::Join(folder, p); };
  located loc;
  loc.root = path::Clean(lines[0]);
  loc.index = inFolder(lines[1]);
  loc.exclude = inFolder(lines[2]);
  loc.config = inFolder(lines[3]);
  loc.wtconfig = inFolder(lines[4]);
  return loc;
}

namespace {

// Identity, size and times of a file (links followed); a folder by its
// identity only (its times move with every file made in it); "-" if absent.
std::string statMark(const std::string& p) {
  struct stat st;
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return p + " -\n";
  auto n = [](auto v) { return static_cast<int64_t>(v); };
  if (S_ISDIR(st.st_mode)) return Sprintf("%s d %d %d\n", p, n(st.st_dev), n(st.st_ino));
  return Sprintf("%s %d %d %d %d %d.%d %d.%d\n", p, n(st.st_mode), n(st.st_dev), n(st.st_ino), n(st.st_size),
                 n(st.st_mtim.tv_sec), n(st.st_mtim.tv_nsec), n(st.st_ctim.tv_sec), n(st.st_ctim.tv_nsec));
}

constexpr size_t kLocatedMax = 256;

}  // namespace

std::string Service::locateMarks(std::string_view folder, const located& loc) const {
  char buf[PATH_MAX];
  if (::realpath(std::string(folder).c_str(), buf) == nullptr) return {};
  std::string dir = buf;
  if (dir != loc.root && !dir.starts_with(loc.root + "/")) return {};
  std::string marks = dir + "\n";
  for (;;) {
    marks += statMark(path::Join(dir, ".git"));
    if (dir == loc.root) break;
    dir = path::Dir(dir);
  }
  return marks + statMark(loc.config) + statMark(loc.wtconfig);
}

Result<Service::located> Service::locateKept(const Context& ctx, std::string_view folder) {
  std::string key(folder);
  {
    std::lock_guard lk(keptMu_);
    if (auto it = located_.find(key); it != located_.end()) {
      if (locateMarks(folder, it->second.first) == it->second.second) return it->second.first;
      located_.erase(it);
    }
  }
  auto loc = locate(ctx, folder);
  if (!loc) return loc;
  // Taken after: a change made meanwhile shows at the next call.
  std::string marks = locateMarks(folder, *loc);
  if (!marks.empty()) {
    std::lock_guard lk(keptMu_);
    if (located_.size() >= kLocatedMax) located_.clear();
    located_[key] = {*loc, std::move(marks)};
  }
  return loc;
}

Result<std::string> Service::copyIndex(const std::string& index, std::string_view label) const {
  if (auto made = MkdirAll(tmpDir_, 0700); !made) return Fail(made.error());
  std::string prefix = path::Join(tmpDir_, "diff-" + safeName(label) + "-");
  std::string priv;
  UniqueFd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    auto bytes = RandomBytes(6);
    if (!bytes) return Fail(bytes.error());
    priv = prefix + HexEncode(*bytes) + ".index";
    out.reset(::open(priv.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return Fail(PathError("open", priv, errno));
  }
  if (!out) return Fail(PathError("open", priv, EEXIST));

  auto discard = [&](Error err) -> Result<std::string> {
    out.reset();
    (void)removeFile(priv);
    return Fail(std::move(err));
  };
  UniqueFd in(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) {
    if (errno == ENOENT) {
      // No index yet: git starts from an empty one and adds every file.
      out.reset();
      if (Error e = removeFile(priv)) return Fail(e);
      return priv;
    }
    return discard(PathError("open", index, errno));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(PathError("read", index, errno));
    }
    if (n == 0) break;
    if (Error e = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)))) return discard(e);
  }
  if (::close(out.release()) != 0) return discard(PathError("close", priv, errno));
  // The copy keeps the index's modification time (to the nanosecond), so
  // git's check for racily clean entries judges the copy as the original.
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return discard(PathError("stat", index, errno));
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::utimensat(AT_FDCWD, priv.c_str(), times, 0) != 0) return discard(PathError("chtimes", priv, errno));
  return priv;
}

bool Service::hasCommit(const Context& ctx, const std::string& root) const {
  return !run(ctx, root, gitEnv(), {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}).err;
}

bool Service::hasTree(const Context& ctx, const std::string& root, std::string_view tree) const {
  return !run(ctx, root, gitEnv(), {"cat-file", "-e", std::string(tree) + "^{tree}"}).err;
}

Result<std::string> Service::snapshotWith(const Context& ctx, const std::string& root, const std::string& index,
                                          std::string_view label, const Prepare& prepare) {
  snapshots_.fetch_add(1);
  auto priv = copyIndex(index, label);
  if (!priv) return priv;
  Result<std::string> result = [&]() -> Result<std::string> {
    std::vector<std::string> env = gitEnv({"GIT_INDEX_FILE=" + *priv});
    GitOutput add = run(ctx, root, env,
                        {"-c", "core.safecrlf=false", "-c", "core.splitIndex=false", "-c", "core.preloadIndex=false",
                         "add", "-A", "--ignore-errors"});
    if (add.err && !skippedSome(add.err)) return Fail(add.err);
    if (prepare) {
      if (Error e = prepare(env)) return Fail(e);
    }
    GitOutput tree = run(ctx, root, env, {"-c", "core.splitIndex=false", "write-tree"});
    if (tree.err) return Fail(tree.err);
    std::string id(TrimSpace(tree.out));
    if (!isObjectID(id)) return Fail(Errorf("diff: unexpected write-tree output %q", tree.out));
    return id;
  }();
  // The private index and git's lock for it go on every way out; a copy
  // that stays behind fails the snapshot.
  Error removed = removeFile(*priv);
  if (Error e = removeFile(*priv + ".lock"); !removed) removed = e;
  if (result && removed) return Fail(removed);
  return result;
}

Result<std::string> Service::snapshot(const Context& ctx, const std::string& root, const std::string& index,
                                      std::string_view label) {
  auto memo = std::static_pointer_cast<snapshotMemo>(ctx.Value(&snapshotMemoKey));
  if (!memo) return snapshotWith(ctx, root, index, label, nullptr);
  std::lock_guard<std::mutex> lk(memo->mu);
  if (auto it = memo->trees.find(root); it != memo->trees.end()) return it->second;
  auto tree = snapshotWith(ctx, root, index, label, nullptr);
  if (tree) memo->trees[root] = *tree;
  return tree;
}

Error Service::resetToHead(const Context& ctx, const std::string& root, const std::vector<std::string>& env,
                           const std::vector<std::string>& paths) const {
  if (paths.empty()) return {};
  std::string input;
  for (const std::string& p : paths) {
    input += p;
    input.push_back('\0');
  }
  GitOutput removed = runInput(ctx, root, env, input,
                               {"-c", "core.splitIndex=false", "update-index", "-z", "--force-remove", "--stdin"});
  if (removed.err) return removed.err;
  std::vector<std::string> args = {"ls-tree", "-r", "-z", "--full-tree", "HEAD", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  std::vector<std::string> literal = env;
  literal.push_back("GIT_LITERAL_PATHSPECS=1");
  GitOutput listed = run(ctx, root, literal, args);
  if (listed.err) {
    const GitError* ge = AsGitError(listed.err);
    if (ge && ge->ExitCode == 128 && !hasCommit(ctx, root)) return {};  // no HEAD: the paths stay out
    return listed.err;
  }
  if (listed.out.empty()) return {};
  return runInput(ctx, root, env, listed.out, {"-c", "core.splitIndex=false", "update-index", "-z", "--index-info"})
      .err;
}

Result<std::string> Service::Baseline(const Context& ctx, std::string_view folder, std::string_view label) {
  auto [bctx, cancel] = budget(ctx);
  auto loc = locate(bctx, folder);
  if (!loc) return Fail(loc.error());
  return snapshot(bctx, loc->root, loc->index, label);
}

Result<std::string> Service::BaselineForcing(const Context& ctx, std::string_view folder, std::string_view label,
                                             const std::vector<std::string>& force,
                                             const std::vector<std::string>& exclude) {
  auto [bctx, cancel] = budget(ctx);
  auto loc = locate(bctx, folder);
  if (!loc) return Fail(loc.error());
  std::vector<std::string> specs = forcedPathspecs(loc->root, std::string(folder), force, exclude);
  if (specs.empty()) return snapshotWith(bctx, loc->root, loc->index, label, nullptr);
  const std::string root = loc->root;
  return snapshotWith(bctx, root, loc->index, label, [&, bctx = bctx](const std::vector<std::string>& env) -> Error {
    std::vector<std::string> args = {
        "-c", "core.safecrlf=false", "-c", "core.splitIndex=false", "-c", "core.preloadIndex=false", "add",
        "-f", "--ignore-errors",     "--"};
    args.insert(args.end(), specs.begin(), specs.end());
    Error err = run(bctx, root, env, args).err;
    return skippedSome(err) ? Error() : err;
  });
}

Result<std::string> Service::BaselineExcept(const Context& ctx, std::string_view folder, std::string_view label,
                                            const std::vector<std::string>& paths) {
  auto [bctx, cancel] = budget(ctx);
  auto loc = locate(bctx, folder);
  if (!loc) return Fail(loc.error());
  std::vector<std::string> clean = cleanRelPaths(paths, kExceptMax);
  const std::string root = loc->root;
  return snapshotWith(bctx, root, loc->index, label, [&, bctx = bctx](const std::vector<std::string>& env) {
    return resetToHead(bctx, root, env, clean);
  });
}

Service::~Service() {
  std::lock_guard lk(keptMu_);
  for (auto& [root, k] : kept_) {
    std::lock_guard klk(k->mu);
    dropKept(*k);
  }
}

std::string Service::keptMarks(const located& loc, const std::string& excludes) const {
  auto env = [&](std::string_view name) -> std::string {
    for (const std::string& e : env_) {
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
    }
    return {};
  };
  std::string home = env("HOME");
  std::string xdg = env("XDG_CONFIG_HOME");
  if (xdg.empty() && !home.empty()) xdg = path::Join(home, ".config");
  std::vector<std::string> files = {loc.index, loc.exclude, loc.config, loc.wtconfig, excludes};
  if (std::string global = env("GIT_CONFIG_GLOBAL"); !global.empty()) {
    files.push_back(global);
  } else if (!home.empty()) {
    files.push_back(path::Join(home, ".gitconfig"));
  }
  if (!xdg.empty()) {
    files.push_back(path::Join(xdg, "git/config"));
    files.push_back(path::Join(xdg, "git/ignore"));  // the excludes file when none is set
  }
  std::string system = env("GIT_CONFIG_SYSTEM");
  files.push_back(system.empty() ? "/etc/gitconfig" : system);
  std::string marks;
  for (const std::string& f : files) marks += statMark(f);
  return marks;
}

void Service::dropKept(keptIndex& k) const {
  if (k.path.empty()) return;
  (void)removeFile(k.path);
  (void)removeFile(k.path + ".lock");
  k.path.clear();
  k.marks.clear();
}

Error Service::refreshKept(const Context& ctx, const located& loc, keptIndex& k) {
  const std::vector<std::string> add_opts = {"-c", "core.safecrlf=false", "-c", "core.splitIndex=false",
                                             "-c", "core.preloadIndex=false"};
  if (!k.path.empty() && keptMarks(loc, k.excludes) == k.marks) {
    std::vector<std::string> args = add_opts;
    args.insert(args.end(), {"add", "-A", "--verbose", "--ignore-errors"});
    GitOutput add = run(ctx, loc.root, gitEnv({"GIT_INDEX_FILE=" + k.path}), args);
    // The kept index follows the work tree exactly unless a file could not
    // be read (a fresh snapshot keeps the user's version of it) or an
    // ignore file came, went or changed (files it now ignores would stay).
    if (!add.err && add.out.find(".gitignore") == std::string::npos) return {};
    if (add.err && !skippedSome(add.err)) return add.err;
  }
  dropKept(k);
  GitOutput ex = run(ctx, loc.root, gitEnv(), {"config", "--path", "--get", "core.excludesFile"});
  if (ex.err) {
    const GitError* ge = AsGitError(ex.err);
    if (ge == nullptr || ge->ExitCode != 1) return ex.err;  // 1: not set
  }
  std::string excludes(TrimSpace(ex.out));
  if (!excludes.empty() && !path::IsAbs(excludes)) excludes = path::Join(loc.root, excludes);
  // Taken before the copy: a change made meanwhile shows at the next diff.
  std::string marks = keptMarks(loc, excludes);
  auto priv = copyIndex(loc.index, "kept");
  if (!priv) return priv.error();
  k.path = *priv;
  std::vector<std::string> args = add_opts;
  args.insert(args.end(), {"add", "-A", "--ignore-errors"});
  GitOutput add = run(ctx, loc.root, gitEnv({"GIT_INDEX_FILE=" + k.path}), args);
  if (add.err && !skippedSome(add.err)) {
    dropKept(k);
    return add.err;
  }
  k.excludes = std::move(excludes);
  k.marks = std::move(marks);
  return {};
}

Error Service::withKeptIndex(const Context& ctx, const located& loc, const KeptUse& use) {
  std::shared_ptr<keptIndex> k;
  {
    std::lock_guard lk(keptMu_);
    std::shared_ptr<keptIndex>& slot = kept_[loc.root];
    if (!slot) slot = std::make_shared<keptIndex>();
    k = slot;
  }
  std::lock_guard lk(k->mu);
  snapshots_.fetch_add(1);
  // A refresh that fails drops the kept index: the next diff starts from
  // the user's index again. use only reads it.
  if (Error err = refreshKept(ctx, loc, *k)) return err;
  return use(gitEnv({"GIT_INDEX_FILE=" + k->path}));
}

Result<std::string> Service::Toplevel(const Context& ctx, std::string_view folder) {
  auto [bctx, cancel] = budget(ctx);
  auto loc = locate(bctx, folder);
  if (!loc) return Fail(loc.error());
  return loc->root;
}

Error Service::CheckGit(const Context& ctx) {
  if (gitPath_.empty()) return ErrGitUnavailable;
  auto [bctx, cancel] = budget(ctx);
  GitOutput o = run(bctx, "", gitEnv(), {"--version"});
  if (o.err) {
    if (bctx.IsDone()) return o.err;
    return Errorf("%w: %w", ErrGitUnavailable, o.err);
  }
  if (o.out.size() >= 11 && o.out.starts_with("git version")) return {};
  std::string_view first = std::string_view(o.out).substr(0, o.out.find('\n'));
  return Errorf("%w: unexpected --version output %q", ErrGitUnavailable, TrimSpace(first));
}

}  // namespace keplo::diff
