#include "osinfo/osinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::osinfo {
namespace {

TEST(OsInfo, Clean) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {std::string("12\n\0", 4), "12"},
      {std::string("12.4\0\0", 6), "12.4"},
      {"  13 \t", "13"},
      {"1\x01" "2\x7f" "3", "123"},
      {std::string(80, '9'), std::string(64, '9')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.raw), c.want) << c.raw;
}

TEST(OsInfo, VersionFromOsRelease) {
  ScopedTempDir dir;
  std::string withId = dir.Join("a");
  ASSERT_OK(WriteFileAtomic(withId, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian\"\nVERSION_ID=\"12\"\n", 0644));
  EXPECT_EQ(VersionFrom(withId), "12");
  std::string pretty = dir.Join("b");
  ASSERT_OK(WriteFileAtomic(pretty, "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n", 0644));
  EXPECT_EQ(VersionFrom(pretty), "Debian GNU/Linux trixie/sid");
  EXPECT_EQ(VersionFrom(dir.Join("missing")), "");
}

}  // namespace
}  // namespace keplo::osinfo
