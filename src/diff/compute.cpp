// Diff computation: a snapshot of the work tree compared with a base tree by
// git, its patch read as a stream file by file, converted into FileDiffs and
// cut at the engine's limits (git is killed as soon as one is hit).

#include <algorithm>

#include "base/text.h"
#include "diff/patch.h"
#include "diff/service.h"

namespace keplo::diff {

namespace {

// The state of one patch read.
class collector {
 public:
  collector(int max_files, int max_lines) : maxFiles_(max_files), maxLines_(max_lines) {}

  // Takes a chunk of git's output (see StreamReader).
  Result<bool> consume(std::string_view chunk, bool eof) {
    if (eof) {
      section_ += partial_;
      partial_.clear();
      if (section_.empty()) return false;
      return add(std::exchange(section_, {}));
    }
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(chunk);  // a line longer than a chunk is kept whole
        return false;
      }
      partial_.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      std::string line = std::exchange(partial_, {});
      if (line.starts_with("diff --git ") && !section_.empty()) {
        Result<bool> r = add(std::exchange(section_, {}));
        if (!r || *r) return r;
      }
      section_ += line;
    }
    return false;
  }

  // The files sorted by path (a stable sort: equal paths keep git's order)
  // and whether a limit cut them.
  std::pair<std::vector<FileDiff>, bool> result() {
    std::stable_sort(files_.begin(), files_.end(),
                     [](const FileDiff& a, const FileDiff& b) { return a.path() < b.path(); });
    return {std::move(files_), truncated_};
  }

 private:
  // Parses one section; true asks to stop.
  Result<bool> add(const std::string& section) {
    if (static_cast<int>(files_.size()) >= maxFiles_) {
      truncated_ = true;
      return true;
    }
    auto parsed = ParsePatch(section);
    if (!parsed) return Fail(Errorf("diff: parse patch: %w", parsed.error()));
    for (const PatchFile& pf : *parsed) {
      FileDiff fd = convertFile(pf);
      int n = fd.lineCount();
      if (lines_ + n > maxLines_ || static_cast<int>(files_.size()) >= maxFiles_) {
        truncated_ = true;
        return true;
      }
      lines_ += n;
      files_.push_back(std::move(fd));
    }
    return false;
  }

  static std::string lineText(std::string t) {
    if (!t.empty() && t.back() == '\n') t.pop_back();
    if (!t.empty() && t.back() == '\r') t.pop_back();
    return t;
  }

  static Hunk convertFragment(const Fragment& frag) {
    Hunk h;
    h.OldStart = frag.oldStart;
    h.OldLines = frag.oldLines;
    h.NewStart = frag.newStart;
    h.NewLines = frag.newLines;
    h.Header = frag.header();
    int old_no = frag.oldStart, new_no = frag.newStart;
    for (const PatchLine& l : frag.lines) {
      DiffLine d;
      d.Text = lineText(l.text);
      if (l.op == '-') {
        d.Kind = std::string(kDel);
        d.OldNo = old_no++;
      } else if (l.op == '+') {
        d.Kind = std::string(kAdd);
        d.NewNo = new_no++;
      } else {
        d.Kind = std::string(kContext);
        d.OldNo = old_no++;
        d.NewNo = new_no++;
      }
      h.Lines.push_back(std::move(d));
    }
    return h;
  }

  static FileDiff convertFile(const PatchFile& pf) {
    FileDiff fd;
    if (pf.isNew) {
      fd.Status = std::string(kAdded);
      fd.NewPath = pf.newName;
    } else if (pf.isDelete) {
      fd.Status = std::string(kDeleted);
      fd.OldPath = pf.oldName;
    } else if (pf.isRename) {
      fd.Status = std::string(kRenamed);
      fd.OldPath = pf.oldName;
      fd.NewPath = pf.newName;
    } else if (pf.isCopy) {
      fd.Status = std::string(kAdded);
      fd.NewPath = pf.newName;
    } else {
      fd.Status = std::string(kModified);
      fd.OldPath = fd.NewPath = pf.newName.empty() ? pf.oldName : pf.newName;
    }
    if (pf.isBinary) {
      fd.Binary = true;
      return fd;
    }
    for (const Fragment& frag : pf.fragments) {
      fd.Added += frag.added;
      fd.Removed += frag.deleted;
      fd.Hunks.push_back(convertFragment(frag));
    }
    return fd;
  }

  int maxFiles_;
  int maxLines_;
  std::vector<FileDiff> files_;
  int lines_ = 0;  // DiffLines of the collected files
  bool truncated_ = false;
  std::string section_;  // the lines gathered for the current file
  std::string partial_;  // a line not yet ended
};

}  // namespace

Result<std::pair<std::vector<FileDiff>, bool>> Service::diffTrees(
    const Context& ctx, const std::string& root, std::string_view from, std::string_view to,
    const std::optional<std::vector<std::string>>& paths, const std::vector<std::string>& index_env) const {
  // Against the kept index, diff-index gives the patch diff-tree would give
  // for the tree of that index.
  std::vector<std::string> args = {"-c",
                                   "core.autocrlf=false",
                                   "-c",
                                   "core.bigFileThreshold=" + std::to_string(maxFileBytes_),
                                   to.empty() ? "diff-index" : "diff-tree",
                                   to.empty() ? "--cached" : "-r",
                                   "-p",
                                   "-M",
                                   "--no-color",
                                   "--no-ext-diff",
                                   "--no-textconv",
                                   "--src-prefix=a/",
                                   "--dst-prefix=b/",
                                   std::string(from)};
  if (!to.empty()) args.push_back(std::string(to));
  std::vector<std::string> env = index_env.empty() ? gitEnv() : index_env;
  if (paths) {
    args.push_back("--");
    args.insert(args.end(), paths->begin(), paths->end());
    env.push_back("GIT_LITERAL_PATHSPECS=1");  // paths, never patterns
  }
  collector c(maxFiles_, maxLines_);
  Error err = stream(
      ctx, root, env, [&](std::string_view chunk, bool eof) { return c.consume(chunk, eof); }, args);
  if (err) return Fail(err);
  return c.result();
}

Result<std::string> Service::headTree(const Context& ctx, const std::string& root) const {
  GitOutput o = run(ctx, root, gitEnv(), {"rev-parse", "--verify", "--quiet", "HEAD^{tree}"});
  if (o.err) {
    const GitError* ge = AsGitError(o.err);
    if (ge == nullptr || ge->ExitCode != 1) return Fail(o.err);
    // No commit yet: the empty tree's id, stored nowhere.
    o = runInput(ctx, root, gitEnv(), "", {"hash-object", "-t", "tree", "--stdin"});
    if (o.err) return Fail(o.err);
  }
  std::string id(TrimSpace(o.out));
  if (!isObjectID(id)) return Fail(Errorf("diff: unexpected HEAD tree %q", o.out));
  return id;
}

Error Service::compute(const Context& ctx, std::string_view folder, std::string_view label, const BaseFunc& base_fn,
                       const std::optional<std::vector<std::string>>& paths, SessionDiff& out) {
  auto loc = locateKept(ctx, folder);
  if (!loc) return loc.error();
  auto base = base_fn(ctx, loc->root, loc->index);
  if (!base) return base.error();
  out.BaseTree = *base;
  if (paths && paths->empty()) return {};
  if (!hasSnapshotMemo(ctx)) {
    // Outside a batch: against the kept index, without writing its tree.
    Result<std::pair<std::vector<FileDiff>, bool>> files = Fail(Error::New("diff: no result"));
    Error err = withKeptIndex(ctx, *loc, [&](const std::vector<std::string>& env) -> Error {
      files = diffTrees(ctx, loc->root, *base, "", paths, env);
      return files ? Error() : files.error();
    });
    if (err) {
      if (AsGitError(err) && !hasTree(ctx, loc->root, *base)) return ErrBaseGone;
      return err;
    }
    out.Files = std::move(files->first);
    out.Truncated = files->second;
    return {};
  }
  auto snap = snapshot(ctx, loc->root, loc->index, label);
  if (!snap) return snap.error();
  if (*snap == *base) return {};
  auto files = diffTrees(ctx, loc->root, *base, *snap, paths);
  if (!files) {
    if (AsGitError(files.error()) && !hasTree(ctx, loc->root, *base)) return ErrBaseGone;
    return files.error();
  }
  out.Files = std::move(files->first);
  out.Truncated = files->second;
  return {};
}

Result<SessionDiff> Service::diffAgainst(const Context& ctx, std::string_view folder, std::string_view label,
                                         std::string_view base, const std::optional<std::vector<std::string>>& paths,
                                         const BaseFunc& base_fn) {
  auto [bctx, cancel] = budget(ctx);
  SessionDiff d;
  d.SessionID = std::string(label);
  d.BaseTree = std::string(base);
  Error err = compute(bctx, folder, label, base_fn, paths, d);
  auto unavailable = [&](std::string_view reason) {
    d.Available = false;
    d.Reason = std::string(reason);
    d.ComputedAt = now();
    d.Files.clear();
    d.Truncated = false;
    return d;
  };
  if (err) {
    if (Is(err, ErrNotGit)) return unavailable(kNotGit);
    if (Is(err, ErrBaseGone)) return unavailable(kNoBaseline);
    // Over budget while the caller still waits: too large to show.
    if (Is(err, ErrDeadlineExceeded) && bctx.Err() == ErrDeadlineExceeded && !ctx.Err()) return unavailable(kTooLarge);
    return Fail(err);
  }
  d.Available = true;
  d.ComputedAt = now();
  return d;
}

Result<SessionDiff> Service::Compute(const Context& ctx, std::string_view folder, std::string_view label,
                                     std::string_view base) {
  if (base.empty()) {
    SessionDiff d;
    d.SessionID = std::string(label);
    d.Reason = std::string(kNoBaseline);
    d.ComputedAt = now();
    return d;
  }
  if (!isObjectID(base)) return Fail(Errorf("diff: invalid base tree %q", base));
  std::string tree(base);
  return diffAgainst(
      ctx, folder, label, base, std::nullopt,
      [tree](const Context&, const std::string&, const std::string&) -> Result<std::string> { return tree; });
}

Result<SessionDiff> Service::ComputeHead(const Context& ctx, std::string_view folder, std::string_view label) {
  return diffAgainst(
      ctx, folder, label, "", std::nullopt,
      [this](const Context& c, const std::string& root, const std::string&) { return headTree(c, root); });
}

}  // namespace keplo::diff
