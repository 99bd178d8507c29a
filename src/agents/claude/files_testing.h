// Small file helpers for the package's tests: write a file (folders made),
// set a file's modification time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/files.h"
#include "base/paths.h"
#include "base/time.h"

namespace keplo::agents::claude::testing {

// Writes in place (no fsync: fixtures need not survive a crash).
inline void writeFile(const std::string& path, std::string_view text) {
  ASSERT_TRUE(MkdirAll(path::Dir(path), 0700).has_value());
  Result<UniqueFd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.has_value());
  ASSERT_FALSE(WriteAll(fd->get(), text));
}

inline void appendFile(const std::string& path, std::string_view text) {
  Result<UniqueFd> fd = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_TRUE(fd.has_value());
  ASSERT_FALSE(WriteAll(fd->get(), text));
}

inline void setMTime(const std::string& path, Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.Unix();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace keplo::agents::claude::testing
