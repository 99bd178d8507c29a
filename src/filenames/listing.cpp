// The project file-name listing: git ls-files as a stream, else a walk; the
// expansion of links to outside folders in ignored mode.
#include "filenames/listing.h"

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/syserr.h"

namespace keplo::filenames {

KEPLO_SENTINEL(ErrNotDir, "files: not a directory");

namespace {

constexpr int kListProgressStep = 2048;
constexpr size_t kListMaxEntry = 1 << 20;

// The parts of p split at "/".
template <class F>
void listEachPart(std::string_view p, F&& f) {
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    bool last = slash == std::string_view::npos;
    f(p.substr(start, last ? std::string_view::npos : slash - start), last);
    if (last) return;
    start = slash + 1;
  }
}

// git ls-files, streamed; false in the second field when git failed.
struct GitListing {
  Listing l;
  bool ok = false;
};

GitListing gitListNames(const Context& ctx, const Lister& lister, const std::string& root, bool ignored, size_t cap,
                        const ProgressFunc& progress) {
  GitListing out;
  if (lister.git.Path.empty()) return out;
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  Command cmd;
  cmd.args = {lister.git.Path, "-c", "core.quotepath=false", "-c", "core.fsmonitor=false", "-c", "gc.auto=0",
              "-c", "maintenance.auto=false", "ls-files", "-z"};
  if (ignored) {
    cmd.args.insert(cmd.args.end(), {"--others", "--ignored", "--exclude-standard"});
  } else {
    cmd.args.insert(cmd.args.end(), {"--cached", "--others", "--exclude-standard", "--deduplicate"});
  }
  cmd.dir = root;
  cmd.env = lister.git.env();
  cmd.stderr_cap = 4096;
  cmd.grace = std::chrono::nanoseconds(0);
  cmd.wait_delay = std::chrono::seconds(1);
  cmd.kill_wait = std::chrono::seconds(1);
  cmd.new_session = true;
  std::string pending;
  bool cut = false, tooLong = false;
  auto take = [&](std::string_view entry) -> bool {
    if (entry.empty() || !cleanRel(entry) || inGitDir(entry)) return true;
    if (out.l.paths.size() >= cap) {
      cut = true;
      return false;
    }
    out.l.paths.emplace_back(entry);
    if (progress && out.l.paths.size() % kListProgressStep == 0) progress(static_cast<int>(out.l.paths.size()));
    return true;
  };
  cmd.stdout_reader = [&](std::string_view chunk) -> bool {
    while (!chunk.empty()) {
      size_t nul = chunk.find('\0');
      if (nul == std::string_view::npos) {
        pending.append(chunk);
        if (pending.size() > kListMaxEntry) {
          tooLong = true;
          return false;
        }
        return true;
      }
      bool more;
      if (pending.empty()) {
        more = take(chunk.substr(0, nul));
      } else {
        pending.append(chunk.substr(0, nul));
        more = take(pending);
        pending.clear();
      }
      if (!more) return false;
      chunk.remove_prefix(nul + 1);
    }
    return true;
  };
  Result<RunResult> r = RunCommand(limited, cmd);
  cancel();
  if (!r || ctx.Err() || tooLong) return out;
  if (!cut && !pending.empty()) {
    take(pending);  // a last entry without its NUL
  }
  if (!cut && !r->Success()) return out;
  out.l.truncated = cut;
  out.l.git = true;
  out.ok = true;
  if (progress) progress(static_cast<int>(out.l.paths.size()));
  return out;
}

struct WalkState {
  const Context& ctx;
  std::string root;
  bool ignored;
  size_t cap;
  const ProgressFunc* progress;
  Listing* out;
  int files = 0;
  bool stop = false;
  Error err;
};

// Lists one entry; false when the cap ends the walk.
bool walkAdd(WalkState& w, std::string rel) {
  if (w.out->paths.size() >= w.cap) {
    w.out->truncated = true;
    w.stop = true;
    return false;
  }
  w.out->paths.push_back(std::move(rel));
  return true;
}

void walkDir(WalkState& w, const std::string& rel) {
  if (w.stop) return;
  if (Error e = w.ctx.Err()) {
    w.err = e;
    w.stop = true;
    return;
  }
  std::string abs = rel.empty() ? w.root : w.root + "/" + rel;
  Result<std::vector<DirEntry>> entries = ReadDir(abs);
  if (!entries) return;  // single-entry errors are passed over
  for (const DirEntry& e : *entries) {
    if (w.stop) return;
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    FileType t = e.type;
    if (t == FileType::kUnknown) {
      Result<FileInfo> fi = Lstat(w.root + "/" + child);
      if (!fi) continue;
      t = fi->type;
    }
    if (t == FileType::kDir) {
      if (e.name == ".git") continue;
      if (!w.ignored && (e.name == "node_modules" || e.name == "vendor" || e.name.starts_with("."))) continue;
      walkDir(w, child);
      if (w.err) return;
      continue;
    }
    if (t == FileType::kRegular) {
      if (w.ignored && !skippedWalkPath(child)) continue;
      if (!walkAdd(w, std::move(child))) return;
      ++w.files;
      if (*w.progress && w.files % kListProgressStep == 0) (*w.progress)(w.files);
      continue;
    }
    if (t == FileType::kSymlink && w.ignored) {
      bool linkToDir = false;
      if (Result<FileInfo> fi = Stat(w.root + "/" + child); fi && fi->IsDir()) linkToDir = true;
      if (skippedWalkPath(child) || linkToDir) {
        if (!walkAdd(w, std::move(child))) return;
      }
    }
  }
}

Result<Listing> walkNames(const Context& ctx, const std::string& root, bool ignored, size_t cap,
                          const ProgressFunc& progress) {
  Listing out;
  Result<std::vector<DirEntry>> top = ReadDir(root);
  if (!top) return Fail(top.error());
  WalkState w{ctx, root, ignored, cap, &progress, &out};
  walkDir(w, "");
  if (w.err) return Fail(w.err);
  if (progress) progress(w.files);
  return out;
}

// Appends the regular files below target (real path) as link + "/" + rel.
Error appendLinked(const Context& ctx, const std::string& target, const std::string& link, const std::string& rel,
                   size_t cap, Listing& out, bool& full) {
  if (Error e = ctx.Err()) return e;
  std::string abs = rel.empty() ? target : target + "/" + rel;
  Result<std::vector<DirEntry>> entries = ReadDir(abs);
  if (!entries) return {};
  for (const DirEntry& e : *entries) {
    if (full) return {};
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    FileType t = e.type;
    if (t == FileType::kUnknown) {
      Result<FileInfo> fi = Lstat(target + "/" + child);
      if (!fi) continue;
      t = fi->type;
    }
    if (t == FileType::kDir) {
      if (e.name == ".git") continue;
      if (Error err = appendLinked(ctx, target, link, child, cap, out, full)) return err;
    } else if (t == FileType::kRegular) {
      if (out.paths.size() >= cap) {
        out.truncated = true;
        full = true;
        return {};
      }
      out.paths.push_back(link + "/" + child);
    }
  }
  return {};
}

Result<Listing> expandLinks(const Context& ctx, const std::string& root, Listing in, size_t cap) {
  Listing out;
  out.truncated = in.truncated;
  out.git = in.git;
  bool full = false;
  for (size_t i = 0; i < in.paths.size(); ++i) {
    if ((i + 1) % 8192 == 0) {
      if (Error e = ctx.Err()) return Fail(e);
    }
    std::string& p = in.paths[i];
    std::string abs = root + "/" + p;
    Result<FileInfo> li = Lstat(abs);
    if (!li || li->type != FileType::kSymlink) {
      out.paths.push_back(std::move(p));
      continue;
    }
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(abs, ec);
    Result<FileInfo> ti = ec ? Result<FileInfo>(Fail(Error::New("unresolved"))) : Stat(real.string());
    if (ec || !ti || !ti->IsDir()) {
      out.paths.push_back(std::move(p));
      continue;
    }
    std::string target = real.string();
    if (pathWithin(target, root) || pathWithin(root, target)) continue;  // inside the project or above it
    if (!full) {
      if (Error e = appendLinked(ctx, target, p, "", cap, out, full)) return Fail(e);
    }
  }
  if (out.paths.size() > cap) {
    out.paths.resize(cap);
    out.truncated = true;
  }
  return out;
}

}  // namespace

bool cleanRel(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  bool ok = true;
  listEachPart(p, [&](std::string_view part, bool) { ok = ok && !part.empty() && part != "." && part != ".."; });
  return ok;
}

bool inGitDir(std::string_view p) {
  bool in = false;
  listEachPart(p, [&](std::string_view part, bool) { in = in || part == ".git"; });
  return in;
}

bool skippedWalkPath(std::string_view p) {
  bool skip = false;
  listEachPart(p, [&](std::string_view part, bool last) {
    if (!last) skip = skip || part == "node_modules" || part == "vendor" || part.starts_with(".");
  });
  return skip;
}

bool pathWithin(std::string_view p, std::string_view base) {
  Result<std::string> rel = path::Rel(base, p);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

std::string realRootOf(std::string_view root) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(std::string(root), ec);
  if (!ec) return real.string();
  if (Result<std::string> abs = path::Abs(root)) return *abs;
  return std::string(root);
}

Result<Listing> listNames(const Context& ctx, const Lister& l, std::string_view rootIn, bool ignored, int cap,
                          const ProgressFunc& progress) {
  std::string root = realRootOf(rootIn);
  Result<FileInfo> fi = Stat(root);
  if (!fi) return Fail(fi.error());
  if (!fi->IsDir()) return Fail(ErrNotDir);
  size_t ucap = cap < 0 ? 0 : static_cast<size_t>(cap);
  GitListing g = gitListNames(ctx, l, root, ignored, ucap, progress);
  if (g.ok) {
    if (!ignored) return std::move(g.l);
    return expandLinks(ctx, root, std::move(g.l), ucap);
  }
  if (Error e = ctx.Err()) return Fail(e);
  Result<Listing> w = walkNames(ctx, root, ignored, ucap, progress);
  if (!w || !ignored) return w;
  return expandLinks(ctx, root, std::move(*w), ucap);
}

Result<Listing> listIgnoredNames(const Context& ctx, const Lister& l, std::string_view root, int cap) {
  return listNames(ctx, l, root, true, cap < 0 ? 0 : cap, {});
}

}  // namespace keplo::filenames
