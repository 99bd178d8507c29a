#include "clipfiles/clipfiles.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::clipfiles {
namespace {

TEST(ClipFiles, CleanKeepsExistingAbsolutePathsOnce) {
  ScopedTempDir dir;
  ASSERT_OK(WriteFileAtomic(dir.Join("a.png"), "x", 0600));
  ASSERT_OK(MkdirAll(dir.Join("folder"), 0700));
  const std::string a = dir.Join("a.png");
  const std::vector<std::string> raw = {
      "",
      "relative/a.png",
      a,
      dir.path() + "//folder/../a.png",  // the same file again
      dir.Join("folder") + "/",          // a folder stays like a file
      dir.Join("gone.png"),              // deleted after it was copied
  };
  EXPECT_EQ(Clean(raw), (std::vector<std::string>{a, dir.Join("folder")}));
  EXPECT_TRUE(Clean({}).empty());
}

}  // namespace
}  // namespace keplo::clipfiles
