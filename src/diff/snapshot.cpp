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

std::string chompNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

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

Context WithSnapshotMemo(const Context& ctx) {
  return WithValue(ctx, &snapshotMemoKey, std::make_shared<snapshotMemo>());
}

Result<Service::located> Service::locate(const Context& ctx, std::string_view folder) const {
  GitOutput o = run(ctx, folder, gitEnv(), {"rev-parse", "--show-toplevel", "--git-path", "index"});
  if (o.err) {
    if (const GitError* ge = AsGitError(o.err); ge && notAWorkTree(ge->Stderr)) {
      return Fail(Errorf("%w: %s", ErrNotGit, TrimSpace(ge->Stderr)));
    }
    if (IsPathError(o.err) || Is(o.err, ErrExecNotFound)) return Fail(Errorf("%w: %w", ErrNotGit, o.err));
    return Fail(o.err);
  }
  std::string text = chompNewlines(o.out);
  size_t nl = text.find('\n');
  if (nl == std::string::npos || text.find('\n', nl + 1) != std::string::npos || nl == 0 || nl + 1 == text.size()) {
    return Fail(Errorf("diff: unexpected rev-parse output %q", o.out));
  }
  located loc;
  loc.root = path::Clean(stripCR(std::string_view(text).substr(0, nl)));
  std::string index = stripCR(std::string_view(text).substr(nl + 1));
  loc.index = path::IsAbs(index) ? path::Clean(index) : path::Join(folder, index);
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
