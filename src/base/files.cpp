#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/paths.h"

namespace keplo {

KEPLO_SENTINEL(ErrNotRegular, "not a regular file");

namespace {

std::string PathString(std::string_view p) { return std::string(p); }

FileType TypeFromMode(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return FileType::kRegular;
    case S_IFDIR: return FileType::kDir;
    case S_IFLNK: return FileType::kSymlink;
    case S_IFIFO: return FileType::kFifo;
    case S_IFSOCK: return FileType::kSocket;
    case S_IFBLK: return FileType::kBlock;
    case S_IFCHR: return FileType::kChar;
    default: return FileType::kUnknown;
  }
}

FileType TypeFromDirent(unsigned char t) {
  switch (t) {
    case DT_REG: return FileType::kRegular;
    case DT_DIR: return FileType::kDir;
    case DT_LNK: return FileType::kSymlink;
    case DT_FIFO: return FileType::kFifo;
    case DT_SOCK: return FileType::kSocket;
    case DT_BLK: return FileType::kBlock;
    case DT_CHR: return FileType::kChar;
    default: return FileType::kUnknown;
  }
}

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo fi;
  fi.size = st.st_size;
  fi.mtime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.perm = st.st_mode & 07777;
  fi.type = TypeFromMode(st.st_mode);
  fi.id = FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return fi;
}

// Writes data to the open file fd, flushes it and closes it; `name` is used in
// errors. The descriptor is closed in every case.
Error WriteSyncClose(UniqueFd fd, std::string_view name, std::string_view data) {
  if (Error err = WriteAll(fd.get(), data)) return PathError("write", name, ErrnoOf(err));
  if (::fsync(fd.get()) != 0) return PathError("sync", name, errno);
  if (::close(fd.release()) != 0) return PathError("close", name, errno);
  return {};
}

}  // namespace

Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode) {
  std::string p = PathString(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return UniqueFd(fd);
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyscallError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode, WriteOptions opts) {
  std::string dir = path::Dir(path);
  std::string tmpl = path::Join(dir, "." + path::Base(path) + ".tmp-XXXXXX");
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return PathError("open", tmpl, errno);
  UniqueFd fd(raw);
  auto fail = [&](Error err) {
    ::unlink(tmpl.c_str());
    return err;
  };
  // mkostemp makes the file 0600; set the requested mode exactly (no umask).
  if (::fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", tmpl, errno));
  if (Error err = WriteSyncClose(std::move(fd), tmpl, data)) return fail(err);
  std::string target = PathString(path);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail(LinkError("rename", tmpl, target, errno));
  if (opts.sync_dir) {
    auto dfd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
    if (!dfd) return dfd.error();
    if (::fsync(dfd->get()) != 0) return PathError("sync", dir, errno);
  }
  return {};
}

Error CreateExclusive(std::string_view path, std::string_view data, mode_t mode) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fd.error();
  std::string p = PathString(path);
  if (::fchmod(fd->get(), mode) != 0) {
    Error err = PathError("chmod", path, errno);
    ::unlink(p.c_str());
    return err;
  }
  if (Error err = WriteSyncClose(std::move(*fd), path, data)) {
    ::unlink(p.c_str());
    return err;
  }
  return {};
}

Result<std::vector<std::string>> MkdirAll(std::string_view path, mode_t mode) {
  std::vector<std::string> created;
  if (path.empty()) return Fail(PathError("mkdir", path, ENOENT));
  // Walk the prefixes ending before each '/' and the whole path.
  std::string p(path);
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    if (p[i - 1] == '/') continue;  // repeated or trailing slash
    std::string prefix = p.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      created.push_back(prefix);
      continue;
    }
    int e = errno;
    struct stat st;
    if (e == EEXIST || e == EACCES || e == EROFS || e == EPERM) {
      // Already there (or not ours to create): fine when it is a folder.
      if (::stat(prefix.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return Fail(PathError("mkdir", prefix, ENOTDIR));
      }
    }
    return Fail(PathError("mkdir", prefix, e));
  }
  return created;
}

Result<UniqueFd> OpenRegular(std::string_view path) {
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open %s: %w", path, ErrNotRegular));
  return fd;
}

Result<std::string> ReadFileBounded(std::string_view path, size_t max_bytes) {
  auto fd = OpenRegular(path);
  if (!fd) return Fail(fd.error());
  std::string out;
  // /proc files report size 0, so read in chunks until the end or the bound;
  // through a buffer on the stack, so that the many small reads of /proc
  // allocate no more than they keep.
  char buf[16 * 1024];
  while (out.size() < max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes - out.size());
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(std::string_view path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st;
  std::string out;
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<size_t> ReadAt(int fd, std::span<char> buf, int64_t offset) {
  if (offset < 0) return Fail(SyscallError("pread", EINVAL));
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SyscallError("pread", errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  auto fd = OpenFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (d == nullptr) return Fail(PathError("open", path, errno));
  fd->release();  // now owned by d
  std::vector<DirEntry> out;
  Error err;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = PathError("readdirent", path, errno);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    FileType type = TypeFromDirent(e->d_type);
    if (type == FileType::kUnknown) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = TypeFromMode(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), type});
  }
  ::closedir(d);
  if (err) return Fail(err);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<FileInfo> Stat(std::string_view path) {
  std::string p = PathString(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return InfoFromStat(st);
}

Result<FileInfo> Lstat(std::string_view path) {
  std::string p = PathString(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return InfoFromStat(st);
}

Result<FileInfo> Fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SyscallError("fstat", errno));
  return InfoFromStat(st);
}

Result<FileLock> TryLockFile(std::string_view path, bool exclusive) {
  auto fd = OpenFile(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return Fail(fd.error());
  int rc;
  do {
    rc = ::flock(fd->get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(PathError("flock", path, errno));
  return FileLock(std::move(*fd));
}

Result<FileLock> LockFile(const Context& ctx, std::string_view path, bool exclusive, Duration retry) {
  for (;;) {
    if (Error err = ctx.Err()) return Fail(err);
    auto lock = TryLockFile(path, exclusive);
    if (lock || ErrnoOf(lock.error()) != EWOULDBLOCK) return lock;
    ctx.Done().WaitFor(retry);
  }
}

Error RemoveAll(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  if (ec && ec.value() != ENOENT) return PathError("unlinkat", path, ec.value());
  return {};
}

Result<std::string> MakeTempDir(std::string_view prefix, std::string_view parent) {
  std::string dir(parent);
  if (dir.empty()) dir = Getenv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathError("mkdirtemp", tmpl, errno));
  return tmpl;
}

ScopedTempDir::ScopedTempDir(std::string_view prefix, std::string_view parent) {
  auto dir = MakeTempDir(prefix, parent);
  if (dir) {
    path_ = std::move(*dir);
  } else {
    err_ = dir.error();
  }
}

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

std::string ScopedTempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace keplo
