#include "store/store.h"

#include <errno.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/paths.h"
#include "base/text.h"

namespace keplo::store {

namespace {

constexpr std::string_view kMemory = ":memory:";
constexpr int kReaders = 4;

// Runs a pragma and, when want is not empty, checks its one answer.
Error pragma(sqlite::Conn& c, std::string_view sql, std::string_view want = {}) {
  auto st = c.Prepare(sql);
  if (!st) return st.error();
  auto row = st->Step();
  if (!row) return row.error();
  if (!want.empty()) {
    std::string got = *row ? keplo::ToLowerASCII(st->row().TextView(0)) : std::string();
    if (got != want) return Errorf("%s answered %q, want %q", sql, got, want);
  }
  return st->Run();
}

// Switching a new file to WAL can answer SQLITE_BUSY at once, without the
// busy handler, while another connection (a second process opening the same
// file) is doing the same; retry for the length of the busy time-out.
Error walSetup(sqlite::Conn& c) {
  constexpr auto kBusyFor = std::chrono::milliseconds(5000);
  const auto give_up = std::chrono::steady_clock::now() + kBusyFor;
  for (;;) {
    Error e = pragma(c, "PRAGMA journal_mode = WAL", "wal");
    const sqlite::SqliteError* se = As<sqlite::SqliteError>(e);
    if (!e || !se || se->primary() != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Error writerSetup(sqlite::Conn& c) {
  if (Error e = pragma(c, "PRAGMA busy_timeout = 5000")) return e;
  if (Error e = walSetup(c)) return e;
  if (Error e = pragma(c, "PRAGMA foreign_keys = 1")) return e;
  return pragma(c, "PRAGMA synchronous = NORMAL");
}

Error readerSetup(sqlite::Conn& c) {
  if (Error e = pragma(c, "PRAGMA busy_timeout = 5000")) return e;
  if (Error e = pragma(c, "PRAGMA foreign_keys = 1")) return e;
  return pragma(c, "PRAGMA query_only = 1");
}

Error memorySetup(sqlite::Conn& c) {
  if (Error e = pragma(c, "PRAGMA busy_timeout = 5000")) return e;
  return pragma(c, "PRAGMA foreign_keys = 1");
}

// Creates dir and every missing ancestor with mode 0700; existing folders stay
// as they are.
Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir %s: not a directory", dir);
  }
  std::string parent = path::Dir(dir);
  if (parent != dir) {
    if (Error e = mkdirAll(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("mkdir %s: %s", dir, std::strerror(errno));
  }
  return {};
}

Time systemNow() { return Now().UTC(); }

}  // namespace

std::string fileURIFor(std::string_view path, std::string_view options) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path.size() + options.size() + 1);
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    if (plain && c != '\0') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('?');
  out.append(options);
  return out;
}

Store::Store() : now(&systemNow) {}

Store::~Store() { (void)Close(); }

Error Store::Close() {
  if (closed_) return {};
  closed_ = true;
  Error rerr;
  if (r_owned_) rerr = r_owned_->Close();
  if (!w_) return rerr;
  Error werr = w_->Close();
  return Join({rerr, werr});
}

Result<std::unique_ptr<Store>> openStore(const Context& ctx, std::string_view path, std::span<const Migration> list) {
  auto s = std::unique_ptr<Store>(new Store());
  if (path == kMemory) {
    s->w_ = std::make_unique<Pool>(std::string(kMemory), 1, memorySetup);
    s->r_ = s->w_.get();
    if (Error err = s->w_->Ping(ctx)) {
      (void)s->Close();
      return Fail(Errorf("store: open: %w", err));
    }
  } else {
    auto abs = path::Abs(path);
    if (!abs) return Fail(Errorf("store: open %s: %w", path, abs.error()));
    if (Error err = mkdirAll(path::Dir(*abs))) return Fail(Errorf("store: open %s: %w", path, err));
    s->w_ = std::make_unique<Pool>(fileURIFor(*abs, kWriterOptions), 1, writerSetup);
    // The ping makes the writer's connection, so the file is in WAL mode
    // before any reader connects.
    if (Error err = s->w_->Ping(ctx)) {
      (void)s->Close();
      return Fail(Errorf("store: open %s: %w", path, err));
    }
    s->r_owned_ = std::make_unique<Pool>(fileURIFor(*abs, kReaderOptions), kReaders, readerSetup);
    s->r_ = s->r_owned_.get();
  }
  if (Error err = applyMigrations(ctx, *s->w_, list, s->now)) {
    (void)s->Close();
    return Fail(err);
  }
  return s;
}

Error Store::Batch(const Context& ctx, const std::function<void()>& body) {
  if (Error err = w_->BeginBatch(ctx)) return classify(err);
  cache_.beginBatch();
  struct End {
    Store* s;
    bool done = false;
    // A body that throws leaves nothing half-done behind.
    ~End() {
      if (!done) (void)s->w_->EndBatch(false, [this](bool) { s->cache_.endBatch(false); });
    }
  } end{this};
  body();
  end.done = true;
  // The cache's second steps run after the commit and before the writer is
  // free again, so no other writer comes between.
  Error err = w_->EndBatch(/*commit=*/true, [this](bool committed) { cache_.endBatch(committed); });
  return classify(err);
}

Result<std::unique_ptr<Store>> Open(const Context& ctx, std::string_view path) {
  auto list = loadMigrations(embeddedMigrations());
  if (!list) return Fail(list.error());
  return openStore(ctx, path, *list);
}

}  // namespace keplo::store
