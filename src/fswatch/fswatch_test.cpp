#include "fswatch/fswatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::fswatch {
namespace {

// Collects a watcher's reports and waits for the one a test expects.
class fswatchRecorder {
 public:
  Handlers handlers() {
    return Handlers{
        .OnEvent =
            [this](const Event& ev) {
              std::lock_guard lock(mu_);
              events_.push_back(ev);
              cv_.notify_all();
            },
        .OnError = {},
        .OnClosed =
            [this] {
              std::lock_guard lock(mu_);
              closed_ = true;
              cv_.notify_all();
            },
    };
  }
  // Waits for an event of that path with that operation; false after a
  // long bound (a broken test, not a timing decision).
  bool waitFor(const std::string& path, Op op) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const Event& e : events_) {
        if (e.Path == path && e.Has(op)) return true;
      }
      return false;
    });
  }
  bool seen(const std::string& path, Op op) {
    std::lock_guard lock(mu_);
    for (const Event& e : events_) {
      if (e.Path == path && e.Has(op)) return true;
    }
    return false;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool closed_ = false;
};

void fswatchAppend(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

TEST(FswatchTest, ReportsTheOperationsOfFilesAndFolderEntries) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  const std::string transcript = dir.Join("t.jsonl");
  fswatchAppend(transcript, "{}\n");
  const std::string sub = dir.Join("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);

  fswatchRecorder rec;
  Result<std::unique_ptr<Watcher>> w = NewInotify(rec.handlers());
  ASSERT_OK(w);
  ASSERT_OK((*w)->Add(transcript));
  ASSERT_OK((*w)->Add(sub));
  ASSERT_OK((*w)->Add(sub));  // again: no error

  fswatchAppend(transcript, "{\"a\":1}\n");
  EXPECT_TRUE(rec.waitFor(transcript, kWrite));
  fswatchAppend(sub + "/agent-1.jsonl", "{}\n");
  EXPECT_TRUE(rec.waitFor(sub + "/agent-1.jsonl", kCreate));
  ASSERT_EQ(::chmod(transcript.c_str(), 0600), 0);
  EXPECT_TRUE(rec.waitFor(transcript, kAttribute));
  ASSERT_EQ(::unlink((sub + "/agent-1.jsonl").c_str()), 0);
  EXPECT_TRUE(rec.waitFor(sub + "/agent-1.jsonl", kRemove));

  // A transcript replaced by a rename: the old inode's watch ends, the name
  // must be added again, and then the new file's writes are seen.
  const std::string fresh = dir.Join("t.jsonl.tmp");
  fswatchAppend(fresh, "{}\n");
  ASSERT_EQ(::rename(fresh.c_str(), transcript.c_str()), 0);
  EXPECT_TRUE(rec.waitFor(transcript, kRemove));  // the old inode lost its last link
  ASSERT_OK((*w)->Add(transcript));
  fswatchAppend(transcript, "{\"b\":2}\n");
  EXPECT_TRUE(rec.waitFor(transcript, kWrite));

  EXPECT_FALSE((*w)->Remove(dir.Join("never")).ok());
  ASSERT_OK((*w)->Remove(sub));
  (*w)->Close();
  EXPECT_TRUE(rec.closed());
  (*w)->Close();  // again: nothing
}

TEST(FswatchTest, AWatchedFileRenamedAwayIsNoLongerWatched) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  const std::string path = dir.Join("a.jsonl");
  fswatchAppend(path, "{}\n");
  fswatchRecorder rec;
  Result<std::unique_ptr<Watcher>> w = NewInotify(rec.handlers());
  ASSERT_OK(w);
  ASSERT_OK((*w)->Add(path));
  ASSERT_EQ(::rename(path.c_str(), dir.Join("b.jsonl").c_str()), 0);
  EXPECT_TRUE(rec.waitFor(path, kRename));
  // The rename dropped the watch: removing it now is an error, adding the
  // name again (once it exists) works.
  EXPECT_FALSE((*w)->Remove(path).ok());
  EXPECT_FALSE((*w)->Add(path).ok());
  fswatchAppend(path, "{}\n");
  ASSERT_OK((*w)->Add(path));
}

}  // namespace
}  // namespace keplo::fswatch
