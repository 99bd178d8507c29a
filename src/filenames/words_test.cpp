#include "filenames/words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"

namespace keplo::filenames {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CountWords, Tokens) {
  auto got = CountWords("get_user $el 3px naïve ab 0x1F get_user");
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got["get_user"], 2u);
  EXPECT_EQ(got["$el"], 1u);
  EXPECT_EQ(got["naïve"], 1u);
  EXPECT_EQ(CountWords(std::string(64, 'a')).size(), 1u);
  EXPECT_EQ(CountWords(std::string(65, 'a')).size(), 0u);
  // A token starting with a non-letter non-ASCII character skips only it.
  auto arrow = CountWords("→abc ×");
  EXPECT_EQ(arrow.size(), 1u);
  EXPECT_EQ(arrow["abc"], 1u);
  EXPECT_EQ(CountWords("\xff" "abc").count("abc"), 1u);
}

class WordIndexTest : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& text) {
    const std::string p = tmp_.path() + "/" + rel;
    ASSERT_TRUE(MkdirAll(p.substr(0, p.rfind('/')), 0755));
    ASSERT_FALSE(WriteFileAtomic(p, text, 0644));
  }
  std::unique_ptr<WordIndex> index(WordOptions o = {}) {
    auto w = std::make_unique<WordIndex>(Lister{}, &clock_, tmp_.path(), o);
    w->Start(Context());
    w->Done()->Wait();
    return w;
  }
  ScopedTempDir tmp_;
  FakeClock clock_;
};

TEST_F(WordIndexTest, QueryByPrefix) {
  file("a.txt", "getUser getUser getUser GetUser GetUser ge Get");
  auto w = index();
  auto [words, stats] = w->Query("ge", 10);
  EXPECT_THAT(words, ElementsAre("getUser", "GetUser", "Get"));
  EXPECT_EQ(stats.State, "ready");
  EXPECT_EQ(stats.Files, 1);
  EXPECT_THAT(w->Query("Get", 10).first, ElementsAre("getUser", "GetUser"));
  EXPECT_THAT(w->Query("ge", 1).first, ElementsAre("getUser"));
}

TEST_F(WordIndexTest, Caps) {
  file("a.txt", "alpha");
  file("b.txt", "bravo");
  file("c.txt", "charlie delta");
  {
    auto w = index({.MaxFiles = 2});
    auto [words, stats] = w->Query("", 10);
    EXPECT_THAT(words, ElementsAre("alpha", "bravo"));
    EXPECT_TRUE(stats.Truncated);
  }
  {
    auto w = index({.MaxBytes = 1});
    EXPECT_TRUE(w->Query("", 10).second.Truncated);
  }
  {
    auto w = index({.MaxDistinct = 3});
    auto [words, stats] = w->Query("", 10);
    EXPECT_EQ(words.size(), 3u);
    EXPECT_TRUE(stats.Truncated);
  }
  {
    auto w = index();
    EXPECT_FALSE(w->Query("", 10).second.Truncated);
    EXPECT_EQ(w->Query("", 10).first.size(), 4u);
  }
}

TEST_F(WordIndexTest, ChangesAreRecounted) {
  file("big.txt", "bigword");
  file("bin.txt", "binword");
  file("gone/x.txt", "goneword");
  file("dir/y.txt", "oldword");
  file("keep.txt", "keepword");
  auto w = index({.MaxFileSize = 64});
  EXPECT_EQ(w->Query("", 10).first.size(), 5u);

  file("big.txt", std::string(65, 'b'));
  file("bin.txt", std::string("binword\0", 8));
  ASSERT_FALSE(RemoveAll(tmp_.path() + "/gone"));
  ASSERT_FALSE(RemoveAll(tmp_.path() + "/dir"));
  file("dir/z.txt", "newword");
  for (const char* p : {"big.txt", "bin.txt", "gone", "dir/z.txt", "dir"}) w->Changed(p);
  clock_.Advance(std::chrono::milliseconds(500));
  EXPECT_THAT(w->Query("", 10).first, ElementsAre("keepword", "newword"));

  // "" rebuilds; the old snapshot answers until the rebuild publishes.
  file("more.txt", "moreword");
  w->Changed("");
  clock_.Advance(std::chrono::milliseconds(500));
  w->Done()->Wait();
  EXPECT_THAT(w->Query("", 10).first, ElementsAre("keepword", "moreword", "newword"));

  w->Stop();
  file("late.txt", "lateword");
  w->Changed("late.txt");
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT(w->Query("late", 10).first, IsEmpty());
  EXPECT_EQ(w->Query("", 10).first.size(), 3u);
}

TEST_F(WordIndexTest, QueriesDuringBuildsAndRefreshes) {
  for (int i = 0; i < 200; ++i) file("f" + std::to_string(i) + ".txt", "word" + std::to_string(i) + " common");
  WordIndex w(Lister{}, &clock_, tmp_.path(), {});
  std::atomic<bool> stop{false};
  std::thread q([&] {
    while (!stop) (void)w.Query("wo", 5);
  });
  w.Start(Context());
  w.Done()->Wait();
  w.Changed("f1.txt");
  clock_.Advance(std::chrono::milliseconds(500));
  stop = true;
  q.join();
  EXPECT_EQ(w.Query("common", 5).first.size(), 0u);
  EXPECT_EQ(w.Query("comm", 5).first.size(), 1u);
}

TEST(WordIndexStop, WithoutStart) {
  FakeClock clock;
  WordIndex w(Lister{}, &clock, "/nonexistent", {});
  w.Stop();
  EXPECT_EQ(w.Query("", 1).second.State, "building");
}

}  // namespace
}  // namespace keplo::filenames
