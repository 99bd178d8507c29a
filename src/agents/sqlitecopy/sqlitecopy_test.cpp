#include "agents/sqlitecopy/sqlitecopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/testing.h"

namespace keplo::agents::sqlitecopy {
namespace {

using keplo::sqlite::Conn;

// An agent's store: a writable connection of its own, as the agent has.
std::unique_ptr<Conn> Agent(const std::string& path) {
  auto c = Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_OK(c);
  return c ? std::move(*c) : nullptr;
}

int64_t Count(DB& db) {
  return db.With([](Conn& c) -> int64_t {
    auto st = c.Prepare("SELECT count(*) FROM t");
    if (!st) return -1;
    auto row = st->Step();
    if (!row || !*row) return -1;
    return st->row().Int(0);
  });
}

std::string Bytes(const std::string& path) {
  auto b = ReadFile(path);
  return b ? *b : std::string("<missing>");
}

class SqliteCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_.error());
    scratch_ = tmp_.path() + "/scratch";
    ASSERT_OK(MkdirAll(scratch_, 0700));
    store_ = tmp_.path() + "/agent store.db";
  }
  // A closed store holding two rows; in write-ahead-log mode when asked.
  void MakeStore(bool wal) {
    auto c = Agent(store_);
    ASSERT_TRUE(c);
    ASSERT_OK(c->ExecScript("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
    if (wal) {
      ASSERT_OK(c->Exec("PRAGMA journal_mode=WAL"));
    }
    ASSERT_OK(c->Close());
  }
  size_t ScratchEntries() {
    auto e = ReadDir(scratch_);
    return e ? e->size() : 99;
  }
  ScopedTempDir tmp_{"sqlitecopy-"};
  std::string scratch_, store_;
};

TEST_F(SqliteCopyTest, InPlaceIsReadOnlyAndLeavesFilesAlone) {
  MakeStore(false);
  std::string before = Bytes(store_);
  auto db = OpenInPlace(store_);
  ASSERT_OK(db);
  EXPECT_EQ(Count(**db), 2);
  Error write = (*db)->With([](Conn& c) { return c.Exec("INSERT INTO t VALUES (3)"); });
  EXPECT_TRUE(write);
  EXPECT_OK((*db)->Close());
  EXPECT_EQ(Bytes(store_), before);
  EXPECT_FALSE(Stat(store_ + "-wal").has_value());

  EXPECT_EQ(OpenInPlace(tmp_.path()).error().message(), "sqlitecopy: " + path::Base(tmp_.path()) + ": not a regular file");
  EXPECT_EQ(OpenInPlace(tmp_.path() + "/none.db").error().message(), "sqlitecopy: none.db: not a regular file");
  ASSERT_OK(WriteFileAtomic(tmp_.path() + "/junk.db", std::string(4096, 'j'), 0600));
  Error junk = OpenInPlace(tmp_.path() + "/junk.db").error();
  EXPECT_TRUE(junk.message().starts_with("sqlitecopy: open: ")) << junk.message();
}

TEST_F(SqliteCopyTest, WalStoreWithAndWithoutSharedMemory) {
  MakeStore(true);
  EXPECT_TRUE(walHeader(store_));
  EXPECT_FALSE(Stat(store_ + "-shm").has_value());
  EXPECT_TRUE(inPlaceURI(store_).ends_with("?mode=ro&immutable=1"));
  std::string before = Bytes(store_);
  {
    auto db = OpenInPlace(store_);
    ASSERT_OK(db);
    EXPECT_EQ(Count(**db), 2);
  }
  EXPECT_EQ(Bytes(store_), before);
  EXPECT_FALSE(Stat(store_ + "-shm").has_value());  // an immutable open makes no shared memory

  // The agent runs: its connection keeps "-wal" and "-shm" in place.
  auto agent = Agent(store_);
  ASSERT_TRUE(agent);
  ASSERT_OK(agent->Exec("INSERT INTO t VALUES (3)"));
  ASSERT_TRUE(Stat(store_ + "-shm").has_value());
  EXPECT_TRUE(inPlaceURI(store_).ends_with("?mode=ro"));
  auto db = OpenInPlace(store_);
  ASSERT_OK(db);
  EXPECT_EQ(Count(**db), 3);  // the normal open reads the log too

  // The copy sees the rows still in the log.
  std::string db_bytes = Bytes(store_), wal_bytes = Bytes(store_ + "-wal");
  auto copy = OpenIn(scratch_, store_);
  ASSERT_OK(copy);
  EXPECT_EQ(Count(**copy), 3);
  EXPECT_EQ(Bytes(store_), db_bytes);
  EXPECT_EQ(Bytes(store_ + "-wal"), wal_bytes);
  std::string dir = (*copy)->dir();
  EXPECT_TRUE(Stat(dir + "/agent store.db").has_value());
  EXPECT_EQ(Stat(dir)->perm, 0700u);
  EXPECT_OK((*copy)->Close());
  EXPECT_FALSE(Stat(dir).has_value());
}

TEST_F(SqliteCopyTest, CopyWithoutLog) {
  MakeStore(false);
  auto copy = OpenIn(scratch_, store_);
  ASSERT_OK(copy);
  EXPECT_EQ(Count(**copy), 2);
  EXPECT_EQ(ScratchEntries(), 1u);
  copy->reset();  // the destructor closes and removes too
  EXPECT_EQ(ScratchEntries(), 0u);
}

TEST_F(SqliteCopyTest, StoreChangingOnEveryAttempt) {
  MakeStore(false);
  int copies = 0;
  SetCopyHookForTest([&](int attempt) {
    copies = attempt;
    auto fd = OpenFile(store_, O_WRONLY | O_APPEND);
    ASSERT_OK(fd);
    ASSERT_OK(WriteAll(fd->get(), std::string(512, '\0')));  // the store grows between the two looks
  });
  auto copy = OpenIn(scratch_, store_);
  SetCopyHookForTest(nullptr);
  ASSERT_FALSE(copy.has_value());
  EXPECT_TRUE(Is(copy.error(), ErrChangedDuringCopy));
  EXPECT_EQ(copies, 4);
  EXPECT_EQ(ScratchEntries(), 0u);
}

TEST_F(SqliteCopyTest, FailuresLeaveNothing) {
  EXPECT_EQ(OpenIn("", store_).error().message(), "sqlitecopy: no scratch directory given");
  Error missing = OpenIn(scratch_, tmp_.path() + "/none.db").error();
  EXPECT_TRUE(missing.message().starts_with("sqlitecopy: stat none.db: ")) << missing.message();
  EXPECT_TRUE(IsNotExist(missing));
  ASSERT_OK(WriteFileAtomic(tmp_.path() + "/junk.db", std::string(4096, 'j'), 0600));
  Error junk = OpenIn(scratch_, tmp_.path() + "/junk.db").error();
  EXPECT_TRUE(junk.message().starts_with("sqlitecopy: open: ")) << junk.message();
  Error bad_scratch = OpenIn(tmp_.path() + "/no/such", store_).error();
  EXPECT_TRUE(bad_scratch.message().starts_with("sqlitecopy: temp dir: ")) << bad_scratch.message();
  EXPECT_EQ(ScratchEntries(), 0u);
}

TEST(FileURI, Escapes) {
  EXPECT_EQ(fileURI("/a b/c?d#e%f.db", "mode=ro"), "file:///a%20b/c%3Fd%23e%25f.db?mode=ro");
  EXPECT_EQ(fileURI("/x/é.db", "mode=ro&immutable=1"), "file:///x/%C3%A9.db?mode=ro&immutable=1");
  std::string rel = fileURI("rel.db", "mode=ro");
  EXPECT_TRUE(rel.starts_with("file:///")) << rel;
  EXPECT_TRUE(rel.ends_with("/rel.db?mode=ro")) << rel;
}

}  // namespace
}  // namespace keplo::agents::sqlitecopy
