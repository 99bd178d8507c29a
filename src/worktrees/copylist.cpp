#include "worktrees/copylist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"

namespace keplo::worktrees {

namespace {

constexpr size_t kEntryMax = 256;
constexpr size_t kListMax = 50;
constexpr int64_t kBudgetBytes = 64 << 20;
constexpr int64_t kBudgetFiles = 2000;

// Names never copied and never allowed in an entry: dependencies are the
// setup command's job.
constexpr std::string_view kNeverCopied[] = {"node_modules", "vendor", ".git"};

// Raised when the copy budget is used up.
KEPLO_SENTINEL(errCopyLimit, "copy limit");

bool neverCopied(std::string_view name) {
  return std::find(std::begin(kNeverCopied), std::end(kNeverCopied), name) != std::end(kNeverCopied);
}

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    out.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The entry's relative path: trimmed, forward slashes, cleaned.
std::string relPath(std::string_view entry) {
  std::string s(TrimSpace(entry));
  std::replace(s.begin(), s.end(), '\\', '/');
  return path::Clean(s);
}

struct budget {
  int64_t files = kBudgetFiles;
  int64_t bytes = kBudgetBytes;
};

// What an entry's parent walk found.
enum class walk { kFound, kMissing, kSymlink };

// Opens the folder at the components of rel before its last one, starting at
// root and following no symbolic link. kMissing when a component is absent
// or no folder; kSymlink when one is a link. With create set, missing
// components are made (0700) instead.
Result<std::pair<walk, UniqueFd>> openParent(const std::string& root, const std::vector<std::string>& parts,
                                             bool create) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(PathError("open", root, errno));
  std::string at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    at = path::Join(at, name);
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(PathError("lstat", at, errno));
      if (!create) return std::pair(walk::kMissing, UniqueFd());
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", at, errno));
    } else if (S_ISLNK(st.st_mode)) {
      return std::pair(walk::kSymlink, UniqueFd());
    } else if (!S_ISDIR(st.st_mode)) {
      if (!create) return std::pair(walk::kMissing, UniqueFd());
      return Fail(PathError("mkdir", at, ENOTDIR));
    }
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP) return std::pair(walk::kSymlink, UniqueFd());  // swapped for a link meanwhile
      return Fail(PathError("open", at, errno));
    }
    dir = std::move(next);
  }
  return std::pair(walk::kFound, std::move(dir));
}

// The names in an open folder, sorted bytewise.
Result<std::vector<std::string>> listNames(int dirfd, const std::string& where) {
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(PathError("open", where, errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int e = errno;
    ::close(copy);
    return Fail(PathError("open", where, e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(PathError("readdirent", where, e));
  std::sort(names.begin(), names.end());
  return names;
}

// Copies one regular file, charging the budget first.
Error copyFile(int src_dir, int dst_dir, const std::string& name, const struct stat& st, const std::string& src_path,
               const std::string& dst_path, budget& b) {
  b.files -= 1;
  b.bytes -= st.st_size;
  if (b.files < 0 || b.bytes < 0) return errCopyLimit;
  UniqueFd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return PathError("open", src_path, errno);
  struct stat now;
  if (::fstat(in.get(), &now) != 0) return PathError("stat", src_path, errno);
  if (!S_ISREG(now.st_mode)) return PathError("open", src_path, EINVAL);
  UniqueFd out(::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(st.st_mode & 07777)));
  if (!out) return PathError("open", dst_path, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", src_path, errno);
    }
    if (n == 0) break;
    if (Error e = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)))) return e;
  }
  if (::close(out.release()) != 0) return PathError("close", dst_path, errno);
  return {};
}

// Copies the entry name of src_dir (already known by st) into dst_dir.
Error copyNode(int src_dir, int dst_dir, const std::string& name, const struct stat& st, const std::string& src_path,
               const std::string& dst_path, budget& b) {
  if (S_ISREG(st.st_mode)) return copyFile(src_dir, dst_dir, name, st, src_path, dst_path, b);
  if (!S_ISDIR(st.st_mode)) return {};  // devices, sockets, pipes
  if (::mkdirat(dst_dir, name.c_str(), static_cast<mode_t>((st.st_mode & 07777) | 0700)) != 0) {
    return PathError("mkdir", dst_path, errno);
  }
  UniqueFd src(::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return PathError("open", src_path, errno);
  UniqueFd dst(::openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst) return PathError("open", dst_path, errno);
  auto names = listNames(src.get(), src_path);
  if (!names) return names.error();
  for (const std::string& child : *names) {
    if (neverCopied(child)) continue;
    std::string child_src = path::Join(src_path, child);
    struct stat cst;
    if (::fstatat(src.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0)
      return PathError("lstat", child_src, errno);
    if (S_ISLNK(cst.st_mode)) continue;
    if (Error e = copyNode(src.get(), dst.get(), child, cst, child_src, path::Join(dst_path, child), b)) return e;
  }
  return {};
}

}  // namespace

std::vector<std::string> defaultCopyList() { return {".env", ".env.local"}; }

Error CheckCopyEntry(std::string_view entry) {
  std::string_view t = TrimSpace(entry);
  if (t.empty() || t.size() > kEntryMax) return Errorf("copy entry %q", t);
  std::string s(t);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s[0] == '/' || (s.size() > 1 && s[1] == ':')) return Errorf("copy entry %q must be relative to the project", t);
  std::string clean = path::Clean(s);
  for (const std::string& part : splitPath(clean)) {
    if (part == "..") return Errorf("copy entry %q must stay inside the project", t);
    if (neverCopied(part)) return Errorf("copy entry %q: %s is never copied (the setup command installs it)", t, part);
  }
  if (clean == ".") return Errorf("copy entry %q must name a file or folder", t);
  return {};
}

Result<std::vector<std::string>> NormalizeCopyList(const std::optional<std::vector<std::string>>& entries) {
  if (!entries) return defaultCopyList();
  if (entries->size() > kListMax) return Fail(Errorf("at most %d copy entries", kListMax));
  std::vector<std::string> kept;
  for (const std::string& e : *entries) {
    std::string t(TrimSpace(e));
    if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    if (Error err = CheckCopyEntry(t)) return Fail(err);
    kept.push_back(std::move(t));
  }
  return kept;
}

CopyReport CopyInto(std::string_view main, std::string_view wt, const std::vector<std::string>& entries) {
  CopyReport rep;
  budget b;
  const std::string main_root(main), wt_root(wt);
  for (const std::string& entry : entries) {
    if (Error e = CheckCopyEntry(entry)) {
      rep.skipped.push_back(entry + ": " + e.message());
      continue;
    }
    std::string rel = relPath(entry);
    std::vector<std::string> parts = splitPath(rel);
    const std::string& name = parts.back();
    std::string src_path = path::Join(main_root, rel), dst_path = path::Join(wt_root, rel);

    auto src = openParent(main_root, parts, false);
    if (!src) {
      rep.err = src.error();
      return rep;
    }
    if (src->first == walk::kMissing) {
      rep.missing.push_back(entry);
      continue;
    }
    if (src->first == walk::kSymlink) {
      rep.skipped.push_back(entry + ": a symlink");
      continue;
    }
    struct stat st;
    if (::fstatat(src->second.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        rep.missing.push_back(entry);
        continue;
      }
      rep.err = PathError("lstat", src_path, errno);
      return rep;
    }
    if (S_ISLNK(st.st_mode)) {
      rep.skipped.push_back(entry + ": a symlink");
      continue;
    }

    auto dst = openParent(wt_root, parts, false);
    if (!dst) {
      rep.err = dst.error();
      return rep;
    }
    if (dst->first == walk::kSymlink) {
      rep.skipped.push_back(entry + ": a symlink");
      continue;
    }
    struct stat there;
    if (dst->first == walk::kFound && ::fstatat(dst->second.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      rep.skipped.push_back(entry + ": exists in the worktree");
      continue;
    }

    Error err;
    if (S_ISREG(st.st_mode) && (b.files - 1 < 0 || b.bytes - st.st_size < 0)) {
      // A single file over the budget: charge it and make no folder for it.
      b.files -= 1;
      b.bytes -= st.st_size;
      err = errCopyLimit;
    } else {
      auto made = openParent(wt_root, parts, true);
      if (!made) {
        err = made.error();
      } else if (made->first == walk::kSymlink) {
        rep.skipped.push_back(entry + ": a symlink");
        continue;
      } else {
        err = copyNode(src->second.get(), made->second.get(), name, st, src_path, dst_path, b);
      }
    }
    if (err == errCopyLimit) {
      rep.skipped.push_back(entry + ": over the copy limit");
      continue;
    }
    if (err) {
      rep.err = err;
      return rep;
    }
    rep.copied.push_back(entry);
  }
  return rep;
}

}  // namespace keplo::worktrees
