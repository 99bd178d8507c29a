#include "base/embed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/testing.h"
#include "embedded/base_testdata.h"

namespace keplo {
namespace {

namespace fs = std::filesystem;

fs::path TestdataDir() { return keplo::testing::TestData(); }

std::string ReadDiskFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The table holds exactly the files of the folder, with their bytes.
TEST(EmbedTest, MatchesFolder) {
  const fs::path root = TestdataDir() / "embed";
  std::map<std::string, std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) on_disk[fs::relative(entry.path(), root).generic_string()] = ReadDiskFile(entry.path());
  }
  ASSERT_GE(on_disk.size(), 6u);

  EmbeddedFiles files = embedded::base_testdata();
  EXPECT_EQ(files.size(), on_disk.size());
  std::string_view prev;
  bool first = true;
  for (const EmbeddedFile& f : files) {
    if (!first) {
      EXPECT_LT(prev, f.name()) << "table not sorted";
    }
    first = false;
    prev = f.name();
    auto it = on_disk.find(std::string(f.name()));
    ASSERT_NE(it, on_disk.end()) << f.name();
    EXPECT_EQ(f.bytes(), it->second) << f.name();
    EXPECT_EQ(f.bytes().data()[f.size()], '\0') << f.name();  // NUL after the bytes
  }
  for (const auto& [name, bytes] : on_disk) {
    const EmbeddedFile* f = files.Find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->name(), name);
  }
}

TEST(EmbedTest, EdgeCases) {
  EmbeddedFiles files = embedded::base_testdata();

  const EmbeddedFile* empty = files.Find("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_NE(empty->bytes().data(), nullptr);

  const EmbeddedFile* bin = files.Find("bin/bytes.bin");
  ASSERT_NE(bin, nullptr);
  ASSERT_EQ(bin->size(), 256u);
  for (size_t i = 0; i < 256; i++) EXPECT_EQ(static_cast<unsigned char>(bin->bytes()[i]), i);

  const EmbeddedFile* odd = files.Find("odd names/it's #1 @at [x]{y}<z>*?~%&=+,!` ž.txt");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->bytes(), "odd\n");

  EXPECT_EQ(files.Find("hello.txt")->bytes(), "hello, world\n");
  EXPECT_NE(files.Find(".hidden"), nullptr);
  EXPECT_EQ(files.Find(""), nullptr);
  EXPECT_EQ(files.Find("bin"), nullptr);
  EXPECT_EQ(files.Find("hello.tx"), nullptr);
  EXPECT_EQ(files.Find("zzz"), nullptr);

  EmbeddedFiles none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.Find("hello.txt"), nullptr);
}

}  // namespace
}  // namespace keplo
