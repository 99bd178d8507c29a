#include "agents/sqlitecopy/sqlitecopy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"

namespace keplo::agents::sqlitecopy {

KEPLO_SENTINEL(ErrChangedDuringCopy, "sqlitecopy: database changed during every copy attempt");

Result<std::unique_ptr<DB>> openURI(const std::string& uri, bool busy_wait, std::string dir);

namespace {

constexpr int kAttempts = 4;
constexpr int kBusyMillis = 2000;
constexpr size_t kCopyChunk = 256 << 10;

std::mutex& hookMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
CopyHook& hookSlot() {
  static CopyHook* hook = new CopyHook;
  return *hook;
}

void runHook(int attempt) {
  CopyHook hook;
  {
    std::lock_guard lock(hookMu());
    hook = hookSlot();
  }
  if (hook) hook(attempt);
}

// Removes path; a missing file is fine.
Error removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

// Copies source to a new file target (exclusive, 0600).
Error copyFile(const std::string& source, const std::string& target) {
  auto src = OpenRegular(source);
  if (!src) return src.error();
  auto dst = OpenFile(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!dst) return dst.error();
  std::string buf(kCopyChunk, '\0');
  for (int64_t off = 0;;) {
    auto n = ReadAt(src->get(), std::span<char>(buf.data(), buf.size()), off);
    if (!n) return n.error();
    if (*n == 0) break;
    if (Error err = WriteAll(dst->get(), std::string_view(buf.data(), *n))) return PathError("write", target, ErrnoOf(err));
    off += static_cast<int64_t>(*n);
    if (*n < buf.size()) break;
  }
  if (::close(dst->release()) != 0) return PathError("close", target, errno);
  return {};
}

// Copies the store and its "-wal" file (never its "-shm": SQLite rebuilds the
// index of the copy from the copied log).
Error copyPair(const std::string& store, const std::string& copy) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (Error err = removeIfPresent(copy + suffix)) return Errorf("sqlitecopy: clear previous copy: %w", err);
  }
  if (Error err = copyFile(store, copy)) return Errorf("sqlitecopy: copy %s: %w", path::Base(store), err);
  if (Error err = copyFile(store + "-wal", copy + "-wal"); err && !IsNotExist(err)) {
    return Errorf("sqlitecopy: copy wal: %w", err);
  }
  return {};
}

}  // namespace

DB::~DB() { (void)Close(); }

Error DB::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (conn_) (void)conn_->Close();
  if (dir_.empty()) return {};
  return RemoveAll(dir_);
}

Result<std::unique_ptr<DB>> openURI(const std::string& uri, bool busy_wait, std::string dir) {
  auto conn = keplo::sqlite::Conn::Open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX);
  if (!conn) return Fail(Errorf("sqlitecopy: open: %w", conn.error()));
  if (busy_wait) sqlite3_busy_timeout((*conn)->raw(), kBusyMillis);
  if (Error err = (*conn)->Exec("PRAGMA query_only=1")) return Fail(Errorf("sqlitecopy: open: %w", err));
  // The ping reads the schema, so a file that is no database fails here.
  auto ping = (*conn)->Prepare("PRAGMA schema_version");
  if (!ping) return Fail(Errorf("sqlitecopy: open: %w", ping.error()));
  if (auto step = ping->Step(); !step) return Fail(Errorf("sqlitecopy: open: %w", step.error()));
  ping = keplo::sqlite::Stmt();
  return std::unique_ptr<DB>(new DB(std::move(*conn), std::move(dir)));
}

bool walHeader(std::string_view path) {
  auto head = ReadFileBounded(path, 20);
  return head && head->size() >= 20 && (*head)[18] == 2 && (*head)[19] == 2;
}

std::string fileURI(std::string_view path, std::string_view query) {
  std::string abs(path);
  if (auto a = path::Abs(path)) abs = *a;
  std::string out = "file://";
  if (!abs.starts_with('/')) out += '/';
  out += PercentEscape(abs, "$&+,/:;=@");
  out += '?';
  out += query;
  return out;
}

std::string inPlaceURI(std::string_view path) {
  bool immutable = false;
  if (walHeader(path)) {
    auto shm = Lstat(std::string(path) + "-shm");
    immutable = !shm && IsNotExist(shm.error());
  }
  return fileURI(path, immutable ? "mode=ro&immutable=1" : "mode=ro");
}

Result<StoreState> stateOf(std::string_view path) {
  auto db = Stat(path);
  if (!db) return Fail(db.error());
  StoreState st{db->size, db->mtime, 0, Time()};
  auto wal = Stat(std::string(path) + "-wal");
  if (wal) {
    st.wal_size = wal->size;
    st.wal_mod = wal->mtime;
  } else if (!IsNotExist(wal.error())) {
    return Fail(wal.error());
  }
  return st;
}

CopyHook SetCopyHookForTest(CopyHook hook) {
  std::lock_guard lock(hookMu());
  std::swap(hookSlot(), hook);
  return hook;
}

Result<std::unique_ptr<DB>> OpenInPlace(std::string_view path) {
  auto info = Stat(path);
  if (!info || !info->IsRegular()) return Fail(Errorf("sqlitecopy: %s: not a regular file", path::Base(path)));
  std::string uri = inPlaceURI(path);
  const bool immutable = uri.ends_with("immutable=1");
  return openURI(uri, !immutable, "");
}

Result<std::unique_ptr<DB>> OpenIn(std::string_view scratch, std::string_view path) {
  if (scratch.empty()) return Fail(Error::New("sqlitecopy: no scratch directory given"));
  std::string tmpl = path::Join(scratch, "keplo-sqlite-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("sqlitecopy: temp dir: %w", PathError("mkdir", tmpl, errno)));
  const std::string dir = tmpl;
  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    (void)RemoveAll(dir);
    return Fail(std::move(err));
  };
  const std::string store(path);
  const std::string copy = path::Join(dir, path::Base(path));
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto before = stateOf(store);
    if (!before) return fail(Errorf("sqlitecopy: stat %s: %w", path::Base(path), before.error()));
    if (Error err = copyPair(store, copy)) return fail(err);
    runHook(attempt);
    auto after = stateOf(store);
    if (!after) return fail(Errorf("sqlitecopy: stat %s: %w", path::Base(path), after.error()));
    if (*before == *after) {
      auto db = openURI(fileURI(copy, "mode=ro"), false, dir);
      if (!db) return fail(db.error());
      return db;
    }
  }
  return fail(ErrChangedDuringCopy);
}

}  // namespace keplo::agents::sqlitecopy
