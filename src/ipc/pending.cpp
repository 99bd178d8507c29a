#include "ipc/pending.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"

namespace keplo::ipc {

KEPLO_SENTINEL(ErrNotRegularQueue, "ipc: not a regular file");
KEPLO_SENTINEL(ErrForeignOwner, "ipc: owned by another user");

namespace {

constexpr Duration kLockRetry = 2 * kMillisecond;
constexpr size_t kQueueBuffer = 65'536;
constexpr size_t kCollectLimit = kMaxQueueLine + 2;

struct QueuePaths {
  std::string dir;
  std::string queue;
  std::string lock;
  std::string next;  // what commitPending renames over the queue
};

QueuePaths PathsOf(std::string_view root) {
  std::string dir = path::Join(root, "events");
  return {dir, path::Join(dir, "pending.jsonl"), path::Join(dir, "pending.lock"), path::Join(dir, "pending.jsonl.new")};
}

Error MakeEventsDir(const std::string& dir) {
  if (auto made = MkdirAll(dir, 0700); !made) return Errorf("ipc: create %s: %w", dir, made.error());
  return {};
}

// Opens one of the queue's own files: never through a last symbolic link,
// never blocking, and only when it is a regular file (checked on the open
// descriptor, so nothing can swap it in between). With own, it must also
// belong to the process's effective user.
Result<UniqueFd> OpenQueueFile(const std::string& path, int flags, bool own, struct stat* st_out = nullptr) {
  Result<UniqueFd> fd = OpenFile(path, flags | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) {
    // A symbolic link in the file's place.
    if (ErrnoOf(fd.error()) == ELOOP) return Fail(Errorf("%w: %s", ErrNotRegularQueue, path));
    return fd;
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%w: %s", ErrNotRegularQueue, path));
  if (own && st.st_uid != ::geteuid()) {
    return Fail(Errorf("%w: %s belongs to uid %d", ErrForeignOwner, path, static_cast<int64_t>(st.st_uid)));
  }
  if (st_out != nullptr) *st_out = st;
  return fd;
}

// Renames path to the first free name of base, base.1, base.2, ...
Error SetAside(const std::string& path, const std::string& base, std::string& aside) {
  for (int i = 0; i < 100; i++) {
    aside = i == 0 ? base : Sprintf("%s.%d", base, i);
    if (::access(aside.c_str(), F_OK) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) return {};
    return LinkError("rename", path, aside, errno);
  }
  return LinkError("rename", path, base, EEXIST);
}

// A lock file that can never be used: not a regular file, another user's, or
// not openable by this user.
bool BrokenLock(const Error& open_err) {
  int e = ErrnoOf(open_err);
  return Is(open_err, ErrNotRegularQueue) || Is(open_err, ErrForeignOwner) || e == EACCES || e == EPERM;
}

// Takes the queue lock, trying again every 2 ms while another process holds
// it, until ctx ends. The lock file is one of the queue's own files. With
// repaired, a broken lock file (a FIFO, another user's file) is set aside as
// "pending.lock.unreadable" and a fresh one made; *repaired then tells what
// was set aside. Only the one server repairs, so two processes never each
// make a lock file of their own.
Result<FileLock> LockQueue(const Context& ctx, const std::string& lock_path, Error* repaired = nullptr) {
  Result<UniqueFd> fd = OpenQueueFile(lock_path, O_RDWR | O_CREAT, /*own=*/true);
  if (!fd && repaired != nullptr && BrokenLock(fd.error())) {
    // One repair at a time in this process, and only of a lock that is still
    // broken: another thread may have just made the fresh one.
    static std::mutex repair_mu;
    std::lock_guard repairing(repair_mu);
    fd = OpenQueueFile(lock_path, O_RDWR | O_CREAT, /*own=*/true);
    if (!fd && BrokenLock(fd.error())) {
      std::string aside;
      if (Error err = SetAside(lock_path, lock_path + ".unreadable", aside)) {
        return Fail(Errorf("ipc: lock pending queue: %w", Join({fd.error(), err})));
      }
      *repaired = Errorf("ipc: pending lock set aside as %s: %w", path::Base(aside), fd.error());
      fd = OpenQueueFile(lock_path, O_RDWR | O_CREAT, /*own=*/true);
    }
  }
  if (!fd) return Fail(Errorf("ipc: lock pending queue: %w", fd.error()));
  for (;;) {
    int rc;
    do {
      rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return FileLock(std::move(*fd));
    if (errno != EWOULDBLOCK) return Fail(Errorf("ipc: lock pending queue: %w", PathError("flock", lock_path, errno)));
    if (Error err = ctx.Err()) {
      // The lock was still held by another process when the wait ended.
      return Fail(
          Errorf("ipc: lock pending queue: %w", Join({PathError("flock", lock_path, EWOULDBLOCK), err})));
    }
    ctx.Done().WaitFor(kLockRetry);
  }
}

// Makes a new name in dir durable.
Error SyncDir(const std::string& dir) {
  Result<UniqueFd> fd = OpenFile(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return fd.error();
  if (::fsync(fd->get()) != 0) return PathError("fsync", dir, errno);
  return {};
}

// Writes data at the end of fd, which held `size` bytes. A failed or short
// write leaves the file as it was.
Error AppendAt(int fd, const std::string& path, int64_t size, std::string_view data) {
  Error err = WriteAll(fd, data);
  if (!err) return {};
  if (::ftruncate(fd, size) != 0) return Join({err, PathError("truncate", path, errno)});
  return err;
}

// Reads a queue file line by line through one buffer, counting the bytes
// taken (read from the file and handed out as lines).
class QueueReader {
 public:
  explicit QueueReader(int fd) : fd_(fd), buf_(kQueueBuffer) {}

  struct Line {
    std::string text;
    bool skipped = false;  // longer than a queue line may be
    bool eof = false;      // the file ended (after this line, if any)
    Error err;             // a read error other than the end of the file
  };

  // The next line, leading and trailing white space removed.
  Line Next() {
    Line out;
    bool skipping = false;
    size_t collected = 0;  // bytes of the line so far, its LF included
    for (;;) {
      if (pos_ == end_) {
        ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), file_pos_);
        if (n < 0) {
          if (errno == EINTR) continue;
          out.err = SyscallError("read", errno);
          return out;
        }
        if (n == 0) {
          out.eof = true;
          break;
        }
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        file_pos_ += n;
      }
      const char* begin = buf_.data() + pos_;
      const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
      size_t piece = lf ? static_cast<size_t>(lf - begin) + 1 : end_ - pos_;
      pos_ += piece;
      taken_ += static_cast<int64_t>(piece);
      collected += piece;
      if (!skipping) {
        if (collected > kCollectLimit) {
          skipping = true;
          out.text.clear();
          out.text.shrink_to_fit();
        } else {
          out.text.append(begin, lf ? piece - 1 : piece);
        }
      }
      if (lf) break;
    }
    if (skipping) {
      out.skipped = true;
      out.text.clear();
      return out;
    }
    std::string_view trimmed = TrimSpace(out.text);
    if (trimmed.size() > kMaxQueueLine) {
      out.skipped = true;
      out.text.clear();
    } else if (trimmed.size() != out.text.size()) {
      out.text = std::string(trimmed);
    }
    return out;
  }

  // Bytes of the file handed out so far.
  int64_t taken() const { return taken_; }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t file_pos_ = 0;
  int64_t taken_ = 0;
};

// The lock of a drain: at most lock_wait, and no longer than ctx.
Result<FileLock> DrainLock(const Context& ctx, const QueuePaths& p, Duration lock_wait, Error* repaired = nullptr) {
  auto [lock_ctx, cancel] = WithTimeout(ctx, lock_wait);
  auto l = LockQueue(lock_ctx, p.lock, repaired);
  cancel();
  return l;
}

}  // namespace

Error checkOwnFolder(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return PathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("%w: %s is not a folder", ErrNotRegularQueue, dir);
  if (st.st_uid != ::geteuid()) {
    return Errorf("%w: %s belongs to uid %d", ErrForeignOwner, dir, static_cast<int64_t>(st.st_uid));
  }
  return {};
}

Error AppendPending(const Context& ctx, std::string_view root, std::string_view line) {
  return AppendPendingLines(ctx, root, std::span<const std::string_view>(&line, 1), PendingAppend{});
}

Error AppendPendingLines(const Context& ctx, std::string_view root, std::span<const std::string_view> lines,
                         const PendingAppend& how) {
  if (lines.empty()) return {};
  QueuePaths p = PathsOf(root);
  // Only into folders of this process's user: anything it creates there
  // belongs to it, and so to the folder's owner.
  if (Error err = checkOwnFolder(std::string(root))) return Errorf("ipc: pending queue: %w", err);
  if (Error err = MakeEventsDir(p.dir)) return err;
  if (Error err = checkOwnFolder(p.dir)) return Errorf("ipc: pending queue: %w", err);
  Result<FileLock> lock = LockQueue(ctx, p.lock, how.repaired);
  if (!lock) return lock.error();
  int64_t adding = 0;
  for (std::string_view line : lines) adding += static_cast<int64_t>(line.size()) + 1;
  if (Result<FileInfo> st = Lstat(p.queue); st && st->IsRegular() && st->size + adding > kMaxPendingBytes) {
    if (Error err = trimPending(p.queue, st->size)) return Errorf("ipc: trim pending queue: %w", err);
  }
  struct stat st{};
  Result<UniqueFd> fd = OpenQueueFile(p.queue, O_RDWR | O_APPEND | O_CREAT, /*own=*/true, &st);
  if (!fd) return Errorf("ipc: open pending queue: %w", fd.error());
  // A line torn by a writer that died (or ran out of space) is closed first,
  // so the new line stays whole.
  std::string out;
  out.reserve(static_cast<size_t>(adding) + 1);
  if (st.st_size > 0) {
    char last = '\n';
    if (Result<size_t> n = ReadAt(fd->get(), std::span<char>(&last, 1), st.st_size - 1); !n) {
      return Errorf("ipc: append pending queue: %w", n.error());
    }
    if (last != '\n') out.push_back('\n');
  }
  for (std::string_view line : lines) out.append(line).push_back('\n');
  Error write_err = AppendAt(fd->get(), p.queue, st.st_size, out);
  // Synced lines survive the machine's end too; the file's name is already
  // on disk unless this append created it, and then the folder is synced.
  // The lines are in the file for every other process once written, so the
  // lock goes first: hooks appending meanwhile do not wait for the disk. (A
  // failed sync leaves the lines where they are: others may follow them.)
  if (!write_err && how.sync) {
    lock->Unlock();
    if (::fsync(fd->get()) != 0) {
      write_err = PathError("fsync", p.queue, errno);
    } else if (st.st_size == 0) {
      if (Error err = SyncDir(p.dir)) write_err = err;
    }
  }
  Error close_err;
  if (::close(fd->release()) != 0) close_err = PathError("close", p.queue, errno);
  if (write_err || close_err) return Errorf("ipc: append pending queue: %w", Join({write_err, close_err}));
  return {};
}

PendingBatch takePending(const Context& ctx, std::string_view root, Duration lock_wait, Error* repaired) {
  PendingBatch b;
  QueuePaths p = PathsOf(root);
  if (Error err = MakeEventsDir(p.dir)) {
    b.err = err;
    return b;
  }
  // An events folder of another user (left by a hook run as root, say) can
  // be neither locked nor cleared: it is set aside and a new one begins.
  if (Error own = checkOwnFolder(p.dir); Is(own, ErrForeignOwner)) {
    std::string aside;
    if (Error err = SetAside(p.dir, p.dir + ".foreign", aside)) {
      b.err = Errorf("ipc: pending queue: %w", Join({own, err}));
    } else {
      b.err = Errorf("ipc: events folder set aside as %s: %w", path::Base(aside), own);
    }
    return b;
  }
  Result<FileLock> lock = DrainLock(ctx, p, lock_wait, repaired);
  if (!lock) {
    b.err = lock.error();
    return b;
  }
  struct stat st{};
  Result<UniqueFd> fd = OpenQueueFile(p.queue, O_RDONLY, /*own=*/false, &st);
  if (!fd) {
    const Error& open_err = fd.error();
    int e = ErrnoOf(open_err);
    if (e == ENOENT) return b;
    if (e == EACCES || e == EPERM || Is(open_err, ErrNotRegularQueue)) {
      std::string aside;
      if (Error err = SetAside(p.queue, p.queue + ".unreadable", aside)) {
        b.err = Errorf("ipc: open pending queue: %w", Join({open_err, err}));
      } else {
        b.err = Errorf("ipc: pending queue set aside as %s: %w", path::Base(aside), open_err);
      }
      return b;
    }
    b.err = Errorf("ipc: open pending queue: %w", open_err);
    return b;
  }
  b.dev = st.st_dev;
  b.ino = st.st_ino;

  QueueReader r(fd->get());
  for (;;) {
    QueueReader::Line line = r.Next();
    if (line.err) {
      b.lines.clear();
      b.err = Errorf("ipc: read pending queue: %w", line.err);
      return b;
    }
    if (line.skipped) {
      b.skipped++;
    } else if (!line.text.empty()) {
      b.lines.push_back(std::move(line.text));
    }
    if (line.eof) break;
    if (r.taken() >= kDrainBatchBytes) {
      b.more = true;
      break;
    }
  }
  b.end = r.taken();
  return b;
}

Error commitPending(const Context& ctx, std::string_view root, const PendingBatch& batch, Duration lock_wait) {
  if (batch.end == 0) return {};
  QueuePaths p = PathsOf(root);
  Result<FileLock> lock = DrainLock(ctx, p, lock_wait);
  if (!lock) return lock.error();
  struct stat st{};
  Result<UniqueFd> fd = OpenQueueFile(p.queue, O_RDONLY, /*own=*/false, &st);
  if (!fd) {
    if (ErrnoOf(fd.error()) == ENOENT) return {};
    return Errorf("ipc: shorten pending queue: %w", fd.error());
  }
  // A trim rewrote the queue meanwhile (keeping only lines after the batch),
  // or it was replaced: the batch is no longer in it.
  if (st.st_dev != batch.dev || st.st_ino != batch.ino || st.st_size < batch.end) return {};

  // What follows the batch goes to a new file, which then replaces the queue.
  Result<UniqueFd> next = OpenFile(p.next, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!next) return Errorf("ipc: shorten pending queue: %w", next.error());
  auto fail = [&](const Error& err) {
    ::unlink(p.next.c_str());
    return Errorf("ipc: shorten pending queue: %w", err);
  };
  std::vector<char> buf(kQueueBuffer);
  for (int64_t at = batch.end;;) {
    Result<size_t> n = ReadAt(fd->get(), std::span<char>(buf), at);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (Error err = WriteAll(next->get(), std::string_view(buf.data(), *n))) return fail(err);
    at += static_cast<int64_t>(*n);
  }
  if (::fsync(next->get()) != 0) return fail(PathError("fsync", p.next, errno));
  if (::close(next->release()) != 0) return fail(PathError("close", p.next, errno));
  if (::rename(p.next.c_str(), p.queue.c_str()) != 0) return fail(LinkError("rename", p.next, p.queue, errno));
  return {};
}

Error trimPending(const std::string& path, int64_t size) {
  Result<UniqueFd> fd = OpenQueueFile(path, O_RDONLY, /*own=*/false);
  if (!fd) return fd.error();
  int64_t keep = std::min(size, kPendingTrimKeep);
  std::string kept(static_cast<size_t>(keep), '\0');
  Result<size_t> n = ReadAt(fd->get(), std::span<char>(kept.data(), kept.size()), size - keep);
  if (!n) return n.error();
  kept.resize(*n);
  std::string_view tail = kept;
  if (size > keep) {
    // The start was cut: begin at the first whole line.
    size_t lf = tail.find('\n');
    tail = lf == std::string_view::npos ? std::string_view() : tail.substr(lf + 1);
  }
  std::string data;
  data.reserve(kOverflowMarker.size() + 1 + tail.size() + 1);
  data.append(kOverflowMarker).push_back('\n');
  data.append(tail);
  if (!data.ends_with('\n')) data.push_back('\n');  // a torn last line stays its own line
  return WriteFileAtomic(path, data, 0600);
}

}  // namespace keplo::ipc
