// Fixture helpers of the package's tests: a temporary data root with session
// folders and files in it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/files.h"
#include "base/paths.h"
#include "base/time.h"

namespace keplo::agents::grok::testing {

inline void writeFile(const std::string& path, std::string_view text) {
  ASSERT_TRUE(MkdirAll(path::Dir(path), 0700).has_value()) << path;
  Result<UniqueFd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.has_value()) << path;
  ASSERT_FALSE(WriteAll(fd->get(), text));
}

inline void setMTime(const std::string& path, Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.Unix();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// A temporary Grok data root.
class GrokRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> d = MakeTempDir("grok-root");
    ASSERT_TRUE(d.has_value());
    root_ = *d;
  }
  void TearDown() override { (void)RemoveAll(root_); }

  // The folder of session id in the project folder named project (already
  // percent-encoded).
  std::string dir(std::string_view project, std::string_view id) const {
    return path::Join(root_, "sessions", project, id);
  }
  // Writes a file of a session folder and returns its path.
  std::string put(std::string_view project, std::string_view id, std::string_view file, std::string_view text) {
    std::string p = path::Join(dir(project, id), file);
    writeFile(p, text);
    return p;
  }

  std::string root_;
};

}  // namespace keplo::agents::grok::testing
