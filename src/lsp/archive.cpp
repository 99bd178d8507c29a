#include "lsp/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "lsp/installer.h"

namespace keplo::lsp {

namespace {

constexpr size_t kArchiveBlock = 64 * 1024;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

Error archiveErr(struct archive* a, std::string_view file) {
  const char* msg = archive_error_string(a);
  return Errorf("lsp: %s: %s", file, msg != nullptr ? msg : "cannot read the archive");
}

// A reader over file with the given formats and the gzip filter; the gzip
// filter must have been taken when gz is set (a plain file is not read as
// if it were compressed).
Result<ArchivePtr> archiveOpen(const std::string& file, bool tar, bool zip, bool raw) {
  ArchivePtr a(archive_read_new());
  if (!a) return Fail(Errorf("lsp: %s: cannot start the archive reader", file));
  if (tar || raw) archive_read_support_filter_gzip(a.get());
  if (tar) archive_read_support_format_tar(a.get());
  // The seekable zip reader walks the central directory, the archive's own
  // list of entries and their modes.
  if (zip) archive_read_support_format_zip_seekable(a.get());
  if (raw) archive_read_support_format_raw(a.get());
  if (::access(file.c_str(), R_OK) != 0) return Fail(PathError("open", file, errno));
  if (archive_read_open_filename(a.get(), file.c_str(), kArchiveBlock) != ARCHIVE_OK) {
    return Fail(archiveErr(a.get(), file));
  }
  return a;
}

// The entry's data as a byte stream.
ByteStream archiveData(struct archive* a, const std::string& file) {
  return [a, file](char* buf, size_t n) -> Result<size_t> {
    const la_ssize_t got = archive_read_data(a, buf, n);
    if (got < 0) return Fail(archiveErr(a, file));
    return static_cast<size_t>(got);
  };
}

// Reads the next header: true with an entry, false at the end.
Result<bool> archiveNext(struct archive* a, struct archive_entry** e, const std::string& file) {
  const int rc = archive_read_next_header(a, e);
  if (rc == ARCHIVE_EOF) return false;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(archiveErr(a, file));
  return true;
}

Error notRegular(std::string_view name) { return Errorf("%w: %s is not a regular file", ErrUnsafeArchive, name); }

// The tar form is read only through the gzip filter.
bool archiveGzipped(struct archive* a) { return archive_filter_count(a) > 1 && archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP; }

Extracted archiveEntries(struct archive* a, const std::string& file, const std::string& target, int64_t cap,
                         bool links, bool gz) {
  Extracted out;
  for (bool first = true;; first = false) {
    struct archive_entry* e = nullptr;
    Result<bool> more = archiveNext(a, &e, file);
    if (!more) return {out.bytes, more.error()};
    if (first && gz && !archiveGzipped(a)) return {out.bytes, Errorf("lsp: %s: not a gzip file", file)};
    if (!*more) return out;
    const char* rawName = archive_entry_pathname(e);
    if (rawName == nullptr || *rawName == '\0') {
      return {out.bytes, Errorf("%w: an entry has no name", ErrUnsafeArchive)};
    }
    const std::string name(rawName);
    // Tar hard links come as regular entries that name their target.
    const bool hardlink = archive_entry_hardlink(e) != nullptr;
    const mode_t type = archive_entry_filetype(e);
    if (hardlink || type == AE_IFLNK) {
      if (!links) return {out.bytes, notRegular(name)};
      if (Result<std::string> p = safeJoin(target, name); !p) return {out.bytes, p.error()};
      continue;
    }
    if (type == AE_IFDIR) {
      if (Result<std::string> p = safeJoin(target, name); !p) return {out.bytes, p.error()};
      continue;
    }
    if (type != AE_IFREG) return {out.bytes, notRegular(name)};
    Extracted w = writeEntry(target, name, archiveData(a, file), archive_entry_perm(e) & 0777, cap - out.bytes);
    out.bytes += w.bytes;
    if (w.err) return {out.bytes, w.err};
  }
}

// A byte stream over an open descriptor.
ByteStream fdStream(int fd, const std::string& file) {
  return [fd, file](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(PathError("read", file, errno));
    }
  };
}

}  // namespace

Result<std::string> safeJoin(const std::string& target, std::string_view name) {
  std::string_view n = name;
  if (n.starts_with("./")) n.remove_prefix(2);
  if (n.ends_with("/")) n.remove_suffix(1);
  if (n.empty() || n == ".") return target;
  auto refuse = [&] { return Fail(Errorf("%w: entry %q", ErrUnsafeArchive, name)); };
  if (n.starts_with("/") || n.find('\\') != std::string_view::npos || n.find(':') != std::string_view::npos) {
    return refuse();
  }
  const std::string clean = path::Clean(n);
  if (clean != n || clean == ".." || clean.starts_with("../")) return refuse();
  return path::Join(target, clean);
}

Extracted writeEntry(const std::string& target, std::string_view name, const ByteStream& in, mode_t perm,
                     int64_t allowed) {
  Result<std::string> p = safeJoin(target, name);
  if (!p) return {0, p.error()};
  if (*p == target) return {0, Errorf("%w: empty entry name", ErrUnsafeArchive)};
  if (Result<std::vector<std::string>> made = MkdirAll(path::Dir(*p), 0755); !made) return {0, made.error()};
  const mode_t mode = (perm & 0777) | 0600;
  const int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return {0, PathError("open", *p, errno)};
  Extracted out;
  // The process's umask must not take bits from the entry's mode.
  if (::fchmod(fd, mode) != 0) out.err = PathError("chmod", *p, errno);
  const int64_t limit = allowed < 0 ? 1 : allowed + 1;
  std::vector<char> buf(kArchiveBlock);
  while (!out.err && out.bytes < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - out.bytes));
    Result<size_t> got = in(buf.data(), want);
    if (!got) {
      out.err = got.error();
      break;
    }
    if (*got == 0) break;
    size_t done = 0;
    while (done < *got) {
      const ssize_t w = ::write(fd, buf.data() + done, *got - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        out.err = PathError("write", *p, errno);
        break;
      }
      done += static_cast<size_t>(w);
      out.bytes += w;
    }
  }
  if (::close(fd) != 0 && !out.err) out.err = PathError("close", *p, errno);
  if (out.err) return out;
  if (out.bytes > allowed) out.err = Errorf("%w: unpacks to more than expected", ErrUnsafeArchive);
  return out;
}

Extracted extractTarGz(const std::string& file, const std::string& target, int64_t cap, bool links) {
  Result<ArchivePtr> a = archiveOpen(file, true, false, false);
  if (!a) return {0, a.error()};
  return archiveEntries(a->get(), file, target, cap, links, true);
}

Extracted extractZip(const std::string& file, const std::string& target, int64_t cap, bool links) {
  Result<ArchivePtr> a = archiveOpen(file, false, true, false);
  if (!a) return {0, a.error()};
  return archiveEntries(a->get(), file, target, cap, links, false);
}

Extracted extract(const std::string& file, const std::string& target, std::string_view kind,
                  std::string_view binary, int64_t cap, bool links) {
  if (kind == "tar.gz") return extractTarGz(file, target, cap, links);
  if (kind == "zip") return extractZip(file, target, cap, links);
  if (kind == "gz") {
    Result<ArchivePtr> a = archiveOpen(file, false, false, true);
    if (!a) return {0, a.error()};
    struct archive_entry* e = nullptr;
    Result<bool> more = archiveNext(a->get(), &e, file);
    if (!more) return {0, more.error()};
    if (!*more || !archiveGzipped(a->get())) return {0, Errorf("lsp: %s: not a gzip file", file)};
    return writeEntry(target, binary, archiveData(a->get(), file), 0755, cap);
  }
  if (kind == "none") {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, PathError("open", file, errno)};
    Extracted out = writeEntry(target, binary, fdStream(fd, file), 0755, cap);
    ::close(fd);
    return out;
  }
  return {0, Errorf("lsp: unknown archive %q", kind)};
}

}  // namespace keplo::lsp
