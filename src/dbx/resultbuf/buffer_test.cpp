#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "dbx/resultbuf/resultbuf.h"

namespace keplo::dbx::resultbuf {
namespace {

std::vector<Value> BufRow(int64_t i) { return {Value(i), Value("r" + std::to_string(i))}; }

std::vector<int64_t> BufIds(const Columnar& page) {
  std::vector<int64_t> out;
  for (const Value& v : page.Data[0]) out.push_back(std::get<int64_t>(v));
  return out;
}

std::vector<int64_t> BufRange(int64_t a, int64_t b) {
  std::vector<int64_t> out;
  for (int64_t i = a; i < b; ++i) out.push_back(i);
  return out;
}

// Runs fn with the process's file-size limit at limit bytes (writes beyond
// it fail with EFBIG instead of raising SIGXFSZ).
template <class F>
void BufWithFileLimit(rlim_t limit, F fn) {
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old_limit;
  low.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  fn();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
}

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(tmp_); }
  std::string Dir() const { return tmp_.path() + "/db-results"; }
  ScopedTempDir tmp_;
};

TEST_F(BufferTest, RowLimitAndFull) {
  for (int n : {200, 201}) {
    Buffer buf(Dir());
    buf.SetColumns({{"id", "int", false}, {"s", "text", true}});
    for (int i = 0; i < n; ++i) {
      if (buf.Full(200, 0)) {
        buf.SetCapped();
        break;
      }
      ASSERT_OK(buf.Append(BufRow(i)));
    }
    EXPECT_EQ(buf.Rows(), 200);
    EXPECT_EQ(buf.Capped(), n == 201) << n;
  }
  Buffer bytes(Dir());
  ASSERT_OK(bytes.Append({Value(std::string(10, 'x'))}));
  EXPECT_FALSE(bytes.Full(0, 27));
  EXPECT_TRUE(bytes.Full(0, 26));
  EXPECT_FALSE(bytes.Full(-1, -1));
}

TEST_F(BufferTest, MemoryCapWithoutFolder) {
  Buffer buf("");
  for (int64_t i = 0; i < kMemRows; ++i) ASSERT_OK(buf.Append({Value(i)}));
  EXPECT_FALSE(buf.Capped());
  keplo::Error err = buf.Append({Value(int64_t{kMemRows})});
  EXPECT_EQ(err, ErrMemoryCap);
  EXPECT_EQ(err.message(), "resultbuf: memory cap reached and no spill directory");
  EXPECT_TRUE(buf.Capped());
  EXPECT_EQ(buf.Rows(), kMemRows);
  EXPECT_EQ(buf.SpillPath(), "");
  // The byte cap applies the same way.
  Buffer small("", 1000, 40);
  ASSERT_OK(small.Append({Value(std::string(20, 'a'))}));
  EXPECT_EQ(small.Append({Value(std::string(1, 'a'))}), ErrMemoryCap);
}

TEST_F(BufferTest, SpillsAndPagesAcrossTheSeam) {
  Buffer buf(Dir(), 10, kMemBytes);
  buf.SetColumns({{"id", "int", false}, {"s", "text", true}});
  for (int64_t i = 0; i < 25; ++i) ASSERT_OK(buf.Append(BufRow(i)));
  std::string path = buf.SpillPath();
  ASSERT_FALSE(path.empty());
  std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_TRUE(name.starts_with("kp-result-") && name.ends_with(".bin") && name.size() == 10 + 32 + 4) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 10), 42u);
  auto dir_info = Stat(Dir());
  ASSERT_OK(dir_info);
  EXPECT_EQ(dir_info->perm, 0700u);
  auto file_info = Stat(path);
  ASSERT_OK(file_info);
  EXPECT_EQ(file_info->perm, 0600u);
  EXPECT_EQ(buf.MemBytes(), 10 * 34);
  EXPECT_EQ(buf.Bytes(), 10 * 34 + 15 * 35);

  auto page = buf.Page(5, 10, {});
  ASSERT_OK(page);
  EXPECT_EQ(BufIds(*page), BufRange(5, 15));
  EXPECT_EQ(page->Data[1][9], Value(std::string("r14")));
  EXPECT_EQ(page->Total, 25);
  EXPECT_EQ(page->Cols, (std::vector<int>{0, 1}));

  struct PageCase {
    int64_t offset, limit;
    std::vector<int> cols;
    int64_t start;
    std::vector<int64_t> ids;
  };
  for (const PageCase& c : std::vector<PageCase>{{30, 5, {0}, 25, {}},
                                                 {-4, 3, {0}, 0, {0, 1, 2}},
                                                 {3, -1, {0}, 3, {}},
                                                 {20, 100, {0, 1}, 20, BufRange(20, 25)}}) {
    auto p = buf.Page(c.offset, c.limit, c.cols);
    ASSERT_OK(p);
    EXPECT_EQ(p->Offset, c.start);
    EXPECT_EQ(p->Total, 25);
    EXPECT_EQ(BufIds(*p), c.ids) << c.offset;
    EXPECT_TRUE(p->Truncated.empty());
  }
  for (int bad : {-1, 2}) {
    auto p = buf.Page(0, 1, {0, bad});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), Sprintf("resultbuf: column %d out of range", bad));
  }
  auto cell = buf.Cell(24, 1);
  ASSERT_OK(cell);
  EXPECT_EQ(*cell, Value(std::string("r24")));
  for (auto [r, c] : std::vector<std::pair<int64_t, int64_t>>{{25, 0}, {-1, 0}, {0, 2}, {0, -1}}) {
    auto bad = buf.Cell(r, c);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), Sprintf("resultbuf: cell %d,%d out of range", r, c));
  }
  std::vector<int64_t> seen;
  ASSERT_OK(buf.Each(-3, 100, [&](const std::vector<Value>& row) {
    seen.push_back(std::get<int64_t>(row[0]));
    return keplo::Error();
  }));
  EXPECT_EQ(seen, BufRange(0, 25));

  auto wide = buf.Append({Value(int64_t{1})});
  EXPECT_EQ(wide.message(), "resultbuf: row has 1 values, result has 2 columns");
}

TEST_F(BufferTest, ShortRowsReadAsNullWithoutColumns) {
  Buffer buf(Dir(), 1, kMemBytes);
  ASSERT_OK(buf.Append({Value(int64_t{1})}));
  ASSERT_OK(buf.Append({Value(int64_t{2}), Value(false)}));
  auto page = buf.Page(0, 10, {1});
  ASSERT_OK(page);
  EXPECT_EQ(page->Data[0], (std::vector<Value>{Value(), Value(false)}));
  auto cell = buf.Cell(0, 5);
  ASSERT_OK(cell);
  EXPECT_EQ(*cell, Value());
}

TEST_F(BufferTest, LongTextCutOnCharacterBoundary) {
  // "€" is three bytes; one starts at byte 4095, so byte 4096 is inside it.
  std::string text = std::string(4095, 'a') + "\xE2\x82\xAC" + std::string(5000 - 4098, 'b');
  ASSERT_EQ(text.size(), 5000u);
  for (int mem_rows : {10, 0}) {  // in memory, then spilled
    Buffer buf(Dir(), mem_rows, kMemBytes);
    ASSERT_OK(buf.Append({Value(int64_t{0}), Value(std::string(4096, 'c'))}));
    ASSERT_OK(buf.Append({Value(int64_t{1}), Value(text)}));
    auto page = buf.Page(0, 2, {1, 0});
    ASSERT_OK(page);
    EXPECT_EQ(std::get<std::string>(page->Data[0][0]).size(), 4096u);
    EXPECT_EQ(std::get<std::string>(page->Data[0][1]), std::string(4095, 'a'));
    EXPECT_EQ(page->Truncated, (std::vector<std::pair<int, int>>{{0, 1}}));
    auto cell = buf.Cell(1, 1);
    ASSERT_OK(cell);
    EXPECT_EQ(*cell, Value(text));
  }
}

TEST_F(BufferTest, OffloadKeepsOrder) {
  Buffer buf(Dir(), 10, kMemBytes);
  buf.SetColumns({{"id", "int", false}, {"s", "text", true}});
  for (int64_t i = 0; i < 15; ++i) ASSERT_OK(buf.Append(BufRow(i)));
  std::string old_path = buf.SpillPath();
  int64_t mem = buf.MemBytes();
  ASSERT_GT(mem, 0);
  auto freed = buf.Offload();
  ASSERT_OK(freed);
  EXPECT_EQ(*freed, mem);
  EXPECT_EQ(buf.MemBytes(), 0);
  EXPECT_NE(buf.SpillPath(), old_path);
  EXPECT_FALSE(Stat(old_path));
  auto page = buf.Page(0, 100, {0});
  ASSERT_OK(page);
  EXPECT_EQ(BufIds(*page), BufRange(0, 15));
  // New rows go on after the moved ones; a second offload has nothing to move.
  ASSERT_OK(buf.Append(BufRow(15)));
  auto again = buf.Offload();
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0);
  page = buf.Page(0, 100, {0});
  ASSERT_OK(page);
  EXPECT_EQ(BufIds(*page), BufRange(0, 16));
  EXPECT_EQ(*buf.Offload(), 0);
  // Without a folder there is nowhere to move rows to.
  Buffer mem_only("");
  ASSERT_OK(mem_only.Append(BufRow(0)));
  EXPECT_EQ(*mem_only.Offload(), 0);
  EXPECT_GT(mem_only.MemBytes(), 0);
}

TEST_F(BufferTest, OffloadWriteFailureLeavesBufferUnchanged) {
  Buffer buf(Dir(), 10, kMemBytes);
  for (int64_t i = 0; i < 10; ++i) ASSERT_OK(buf.Append({Value(i), Value(std::string(1000, 'm'))}));
  for (int64_t i = 10; i < 15; ++i) ASSERT_OK(buf.Append(BufRow(i)));
  std::string path = buf.SpillPath();
  int64_t mem = buf.MemBytes();

  // A file-size limit makes the new file's writes fail part way (EFBIG).
  keplo::Result<int64_t> freed = 0;
  BufWithFileLimit(4000, [&] { freed = buf.Offload(); });

  ASSERT_FALSE(freed);
  EXPECT_TRUE(freed.error().message().starts_with("resultbuf: offload: write ")) << freed.error().message();
  EXPECT_EQ(buf.SpillPath(), path);
  EXPECT_EQ(buf.MemBytes(), mem);
  auto listing = ReadDir(Dir());
  ASSERT_OK(listing);
  EXPECT_EQ(listing->size(), 1u);  // the half-written file is gone
  auto page = buf.Page(0, 100, {0});
  ASSERT_OK(page);
  EXPECT_EQ(BufIds(*page), BufRange(0, 15));
}

TEST_F(BufferTest, FailedSpillWriteTakesNoneOfTheRow) {
  Buffer buf(Dir(), 0, kMemBytes);
  const std::string text(100 * 1024, 't');
  keplo::Error third;
  BufWithFileLimit(150 * 1024, [&] {
    ASSERT_OK(buf.Append({Value(int64_t{0}), Value(text)}));
    ASSERT_OK(buf.Append({Value(int64_t{1}), Value(text)}));
    third = buf.Append({Value(int64_t{2}), Value(text)});  // flushing the first two fails part way
  });
  EXPECT_TRUE(third.message().starts_with("resultbuf: spill: write ")) << third.message();
  EXPECT_EQ(buf.Rows(), 2);
  // With room again, the rows written before read back whole and in order.
  ASSERT_OK(buf.Append({Value(int64_t{3}), Value(text)}));
  std::vector<int64_t> ids;
  ASSERT_OK(buf.Each(0, 10, [&](const std::vector<Value>& row) {
    ids.push_back(std::get<int64_t>(row[0]));
    return std::get<std::string>(row[1]) == text ? keplo::Error() : keplo::Error::New("bad text");
  }));
  EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 3}));
}

TEST_F(BufferTest, CloseAndAfter) {
  Buffer buf(Dir(), 2, kMemBytes);
  for (int64_t i = 0; i < 5; ++i) ASSERT_OK(buf.Append(BufRow(i)));
  std::string path = buf.SpillPath();
  ASSERT_OK(Stat(path));
  EXPECT_OK(buf.Close());
  EXPECT_OK(buf.Close());
  EXPECT_FALSE(Stat(path));
  EXPECT_EQ(buf.Rows(), 0);
  EXPECT_EQ(buf.MemBytes(), 0);
  EXPECT_EQ(buf.Page(0, 1, {}).error(), dbx::ErrClosed);
  EXPECT_EQ(buf.Cell(0, 0).error(), dbx::ErrClosed);
  EXPECT_EQ(buf.Each(0, 1, [](const std::vector<Value>&) { return keplo::Error(); }), dbx::ErrClosed);
  EXPECT_EQ(buf.Append(BufRow(9)), dbx::ErrClosed);
  EXPECT_EQ(*buf.Offload(), 0);
  // A spill file someone else removed is not an error.
  Buffer gone(Dir(), 0, kMemBytes);
  ASSERT_OK(gone.Append(BufRow(0)));
  ASSERT_EQ(::unlink(gone.SpillPath().c_str()), 0);
  EXPECT_OK(gone.Close());
}

TEST_F(BufferTest, CorruptSpillKeepsMemoryRows) {
  Buffer buf(Dir(), 3, kMemBytes);
  for (int64_t i = 0; i < 6; ++i) ASSERT_OK(buf.Append(BufRow(i)));
  ASSERT_OK(buf.Page(0, 10, {}));  // flushes the writer
  ASSERT_EQ(::truncate(buf.SpillPath().c_str(), 0), 0);
  auto spilled = buf.Page(0, 10, {});
  ASSERT_FALSE(spilled);
  EXPECT_EQ(spilled.error(), ErrCorruptSpill);
  EXPECT_EQ(buf.Cell(4, 0).error(), ErrCorruptSpill);
  auto mem = buf.Page(0, 3, {0});
  ASSERT_OK(mem);
  EXPECT_EQ(BufIds(*mem), BufRange(0, 3));
}

TEST_F(BufferTest, EachStreamsInChunksAndRefusesReentry) {
  // Rows of 1.5 MiB: several per read chunk, read back in order.
  Buffer buf(Dir(), 1, kMemBytes);
  const size_t big = 1536 * 1024;
  for (int64_t i = 0; i < 8; ++i) ASSERT_OK(buf.Append({Value(i), Value(std::string(big, static_cast<char>('a' + i)))}));
  // One row larger than a read range, then small ones after it.
  ASSERT_OK(buf.Append({Value(int64_t{8}), Value(std::string(5 * 1024 * 1024, 'i'))}));
  ASSERT_OK(buf.Append({Value(int64_t{9}), Value(std::string(1, 'j'))}));
  std::vector<int64_t> seen;
  keplo::Error inner;
  ASSERT_OK(buf.Each(0, 10, [&](const std::vector<Value>& row) {
    int64_t id = std::get<int64_t>(row[0]);
    const std::string& s = std::get<std::string>(row[1]);
    size_t want = id < 8 ? big : id == 8 ? 5 * 1024 * 1024 : 1;
    if (s.size() != want || s.front() != 'a' + id || s.back() != 'a' + id) return keplo::Error::New("bad row");
    seen.push_back(id);
    if (id == 0) {
      inner = buf.Page(0, 1, {}).error();
      EXPECT_EQ(buf.Rows(), 10);  // accessors still answer
    }
    return keplo::Error();
  }));
  EXPECT_EQ(seen, BufRange(0, 10));
  EXPECT_EQ(inner, ErrReentered);
  // An error from the function stops the walk.
  keplo::Error stop = keplo::Error::New("stop");
  int calls = 0;
  EXPECT_EQ(buf.Each(0, 8, [&](const std::vector<Value>&) { return ++calls == 3 ? stop : keplo::Error(); }), stop);
  EXPECT_EQ(calls, 3);
  // From another thread, the buffer is usable again.
  std::jthread other([&] { EXPECT_OK(buf.Page(0, 1, {})); });
}

TEST_F(BufferTest, PurgeLeftovers) {
  ASSERT_OK(MkdirAll(Dir(), 0700));
  for (const char* f : {"kp-result-0123.bin", "kp-result-aa.bin", "kp-result-0123.tmp", "other.bin"}) {
    ASSERT_OK(WriteFileAtomic(Dir() + "/" + f, "x", 0600));
  }
  ASSERT_OK(MkdirAll(Dir() + "/kp-result-x.bin", 0700));
  ASSERT_EQ(::symlink((Dir() + "/other.bin").c_str(), (Dir() + "/kp-result-link.bin").c_str()), 0);
  auto [n, err] = PurgeLeftovers(Dir());
  EXPECT_OK(err);
  EXPECT_EQ(n, 2);
  auto left = ReadDir(Dir());
  ASSERT_OK(left);
  std::vector<std::string> names;
  for (const DirEntry& e : *left) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kp-result-0123.tmp", "kp-result-link.bin", "kp-result-x.bin", "other.bin"}));
  auto [none, missing] = PurgeLeftovers(Dir() + "/nowhere");
  EXPECT_EQ(none, 0);
  EXPECT_OK(missing);
}

TEST_F(BufferTest, ResultHandle) {
  auto buf = std::make_shared<Buffer>(Dir(), 2, kMemBytes);
  buf->SetColumns({{"id", "int", false}, {"s", "text", true}});
  for (int64_t i = 0; i < 4; ++i) ASSERT_OK(buf->Append(BufRow(i)));
  std::shared_ptr<dbx::ResultHandle> handle = std::make_shared<Result>(buf);
  auto* res = dynamic_cast<Result*>(handle.get());
  ASSERT_NE(res, nullptr);
  res->AddNotice(dbx::SessionResetNotice());
  EXPECT_EQ(handle->Affected(), -1);
  EXPECT_EQ(handle->Rows(), 4);
  EXPECT_EQ(handle->Columns().size(), 2u);
  EXPECT_EQ(handle->Notices().at(0).Code, "kp-session-reset");
  auto page = handle->Page(1, 2, {1});
  ASSERT_OK(page);
  EXPECT_EQ(page->Data, (std::vector<std::vector<Value>>{{Value(std::string("r1")), Value(std::string("r2"))}}));
  std::string path = res->Buffer().SpillPath();
  EXPECT_OK(handle->Close());
  EXPECT_FALSE(Stat(path));
}

}  // namespace
}  // namespace keplo::dbx::resultbuf
