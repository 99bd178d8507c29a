// Path confinement: cleaning relative paths, resolving them against the
// project's real root, and the rooted handle (openat2 with RESOLVE_BENEATH)
// through which the disk is touched afterwards.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/paths.h"
#include "base/syserr.h"
#include "projectfiles/files.h"

namespace keplo::projectfiles {

KEPLO_SENTINEL(ErrOutsideRoot, "files: path is outside the project root");
KEPLO_SENTINEL(ErrNotDir, "files: not a directory");
KEPLO_SENTINEL(ErrNotRegular, "files: not a regular file");
KEPLO_SENTINEL(ErrContentTooLarge, "files: content exceeds the size limit");
KEPLO_SENTINEL(ErrChanged, "files: file changed on disk");

namespace {

KEPLO_SENTINEL(errEmptyRoot, "files: empty project root");

Error danglingLink() { return Errorf("%w: dangling symbolic link", ErrOutsideRoot); }

// realpath(3) with the errno kept ("op path: text").
Result<std::string> realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return Fail(PathError("realpath", p, errno));
  std::string out(r);
  std::free(r);
  return out;
}

bool lexists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<std::string> absPath(std::string_view root) {
  if (root.empty()) return Fail(errEmptyRoot);
  return path::Abs(root);
}

}  // namespace

Result<std::string> CleanRel(std::string_view rel) {
  if (rel.empty() || rel == ".") return std::string();
  if (rel.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos || rel.front() == '/') {
    return Fail(ErrOutsideRoot);
  }
  std::string out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail(ErrOutsideRoot);
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::optional<std::string> Within(std::string_view root, std::string_view p) {
  Result<std::string> rel = path::Rel(root, p);
  if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) return std::nullopt;
  if (!p.starts_with(root)) return std::nullopt;
  if (p.size() != root.size() && p[root.size()] != '/' && !root.ends_with("/")) return std::nullopt;
  return *rel;
}

Result<std::string> ProjectRealRoot(std::string_view root) {
  Result<std::string> abs = absPath(root);
  if (!abs) return Fail(abs.error());
  Result<std::string> real = realPath(*abs);
  if (!real) return Fail(Errorf("files: project root: %w", real.error()));
  return real;
}

Result<std::string> EvalExisting(std::string_view abs_in, bool missing_tail) {
  const std::string abs(abs_in);
  Result<std::string> real = realPath(abs);
  if (real) return real;
  if (!IsNotExist(real.error())) return Fail(real.error());
  if (lexists(abs)) return Fail(danglingLink());
  if (!missing_tail) return Fail(real.error());
  std::vector<std::string> tail{path::Base(abs)};
  std::string dir = path::Dir(abs);
  for (;;) {
    Result<std::string> r = realPath(dir);
    if (r) {
      std::string out = *r;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = path::Join(out, *it);
      return out;
    }
    if (!IsNotExist(r.error())) return Fail(r.error());
    if (lexists(dir)) return Fail(danglingLink());
    std::string parent = path::Dir(dir);
    if (parent == dir) return Fail(r.error());
    tail.push_back(path::Base(dir));
    dir = parent;
  }
}

Result<Resolved> Resolve(std::string_view root, std::string_view rel_in, bool missing_tail) {
  Result<std::string> rel = CleanRel(rel_in);
  if (!rel) return Fail(rel.error());
  Result<std::string> abs = absPath(root);
  if (!abs) return Fail(abs.error());
  Result<std::string> real = realPath(*abs);
  if (!real) return Fail(Errorf("files: project root: %w", real.error()));
  Result<FileInfo> info = keplo::Stat(*real);
  if (!info) return Fail(Errorf("files: project root: %w", info.error()));
  if (!info->IsDir()) return Fail(Errorf("files: project root: %w", ErrNotDir));
  Result<std::string> resolved = EvalExisting(rel->empty() ? *real : path::Join(*real, *rel), missing_tail);
  if (!resolved) return Fail(resolved.error());
  std::optional<std::string> inside = Within(*real, *resolved);
  if (!inside) return Fail(ErrOutsideRoot);
  return Resolved{.realRoot = *real, .rel = *rel, .abs = *resolved, .resolvedRel = *inside};
}

Result<Linked> ResolveLinked(std::string_view root, std::string_view rel_in) {
  Result<std::string> rel = CleanRel(rel_in);
  if (!rel) return Fail(rel.error());
  Result<std::string> real = ProjectRealRoot(root);
  if (!real) return Fail(real.error());
  Result<std::string> target = realPath(rel->empty() ? *real : path::Join(*real, *rel));
  if (!target || Within(*real, *target)) return Linked{};
  return Linked{.target = *target, .rel = *rel, .found = true};
}

Error ConfinedErr(const Error& err) {
  if (err && ErrnoOf(err) == EXDEV) return Errorf("%w: %w", ErrOutsideRoot, err);
  return err;
}

// ---- The rooted handle

namespace {

int openBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 && errno == EAGAIN) continue;  // a rename raced the lookup
    return static_cast<int>(fd);
  }
}

}  // namespace

Result<RootedDir> RootedDir::Open(std::string_view dir) {
  const std::string d(dir);
  UniqueFd fd(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", d, errno));
  // Refuse to work without the kernel's confinement rather than fall back to
  // unchecked paths.
  UniqueFd probe(openBeneath(fd.get(), ".", O_PATH | O_DIRECTORY, 0));
  if (!probe && errno == ENOSYS) return Fail(PathError("openat2", d, ENOSYS));
  return RootedDir(std::move(fd));
}

Result<UniqueFd> RootedDir::OpenAt(std::string_view rel, int flags, mode_t mode) const {
  const std::string r = rel.empty() ? std::string(".") : std::string(rel);
  UniqueFd fd(openBeneath(fd_.get(), r, flags, mode));
  if (!fd) return Fail(PathError("openat2", r, errno));
  return fd;
}

Result<FileInfo> RootedDir::Stat(std::string_view rel) const {
  Result<UniqueFd> fd = OpenAt(rel, O_PATH);
  if (!fd) return Fail(fd.error());
  return Fstat(fd->get());
}

Result<std::pair<UniqueFd, std::string>> RootedDir::parentOf(std::string_view rel) const {
  std::string r(rel);
  std::string dir = path::Dir(r);
  std::string base = path::Base(r);
  if (base.empty() || base == "." || base == ".." || base == "/") return Fail(PathError("open", r, EINVAL));
  Result<UniqueFd> parent = OpenAt(dir, O_PATH | O_DIRECTORY);
  if (!parent) return Fail(parent.error());
  return std::pair<UniqueFd, std::string>(std::move(*parent), std::move(base));
}

Error RootedDir::MkdirAll(std::string_view rel, mode_t mode) const {
  std::string built;
  Result<std::string> clean = CleanRel(rel);
  if (!clean) return clean.error();
  if (clean->empty()) return {};
  size_t i = 0;
  while (i <= clean->size()) {
    size_t j = clean->find('/', i);
    if (j == std::string::npos) j = clean->size();
    std::string part = clean->substr(i, j - i);
    i = j + 1;
    built = built.empty() ? part : built + "/" + part;
    Result<std::pair<UniqueFd, std::string>> p = parentOf(built);
    if (!p) return p.error();
    if (::mkdirat(p->first.get(), p->second.c_str(), mode) != 0 && errno != EEXIST) {
      return PathError("mkdir", built, errno);
    }
    Result<FileInfo> fi = Stat(built);
    if (!fi) return fi.error();
    if (!fi->IsDir()) return PathError("mkdir", built, ENOTDIR);
  }
  return {};
}

Error RootedDir::Rename(std::string_view from, std::string_view to) const {
  Result<std::pair<UniqueFd, std::string>> a = parentOf(from);
  if (!a) return a.error();
  Result<std::pair<UniqueFd, std::string>> b = parentOf(to);
  if (!b) return b.error();
  if (::renameat(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str()) != 0) {
    return LinkError("rename", from, to, errno);
  }
  return {};
}

Error RootedDir::Remove(std::string_view rel) const {
  Result<std::pair<UniqueFd, std::string>> p = parentOf(rel);
  if (!p) return p.error();
  if (::unlinkat(p->first.get(), p->second.c_str(), 0) != 0) return PathError("unlink", rel, errno);
  return {};
}

}  // namespace keplo::projectfiles
