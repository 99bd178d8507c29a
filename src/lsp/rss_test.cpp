#include "lsp/rss.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testing.h"

extern char** environ;

namespace keplo::lsp {
namespace {

int RssSpawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

std::vector<int> RssChildren(int pid) {
  std::vector<int> out;
  auto text = ReadFileBounded("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children", 4096);
  if (!text) return out;
  std::string_view s = *text;
  while (!s.empty()) {
    int k = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), k);
    if (ec != std::errc()) break;
    out.push_back(k);
    s.remove_prefix(end - s.data());
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  }
  return out;
}

uint64_t RssPages(int pid) {
  auto text = ReadFileBounded("/proc/" + std::to_string(pid) + "/statm", 4096);
  EXPECT_OK(text);
  if (!text) return 0;
  std::string_view s = *text;
  s.remove_prefix(s.find(' ') + 1);
  uint64_t pages = 0;
  std::from_chars(s.data(), s.data() + s.size(), pages);
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(RssTest, SumsAProcessWithItsChildAndGrandchild) {
  int top = RssSpawn({"/bin/sh", "-c", "/bin/sh -c '/bin/sleep 60 & wait' & wait"});
  ASSERT_GT(top, 0);
  // Wait (without a deadline deciding anything) until the tree has formed.
  int child = 0, grandchild = 0;
  for (int i = 0; i < 2000 && grandchild == 0; i++) {
    auto kids = RssChildren(top);
    if (kids.size() == 1) {
      child = kids[0];
      auto grand = RssChildren(child);
      if (grand.size() == 1) {
        // The grandchild has exec'd sleep once its own memory differs from the shell's fork.
        auto comm = ReadFileBounded("/proc/" + std::to_string(grand[0]) + "/comm", 64);
        if (comm && comm->starts_with("sleep")) grandchild = grand[0];
      }
    }
    if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(grandchild, 0) << "the process tree did not form";

  uint64_t top_rss = RssPages(top), sum = top_rss + RssPages(child) + RssPages(grandchild);
  auto tree = treeRSS(top);
  ASSERT_OK(tree);
  EXPECT_GE(*tree, sum);
  EXPECT_GT(*tree, top_rss);
  auto leaf = treeRSS(grandchild);
  ASSERT_OK(leaf);
  EXPECT_GT(*leaf, 0u);

  ::kill(-top, SIGKILL);
  int status = 0;
  ::waitpid(top, &status, 0);
}

TEST(RssTest, AnEndedProcessIsAnError) {
  int pid = RssSpawn({"/bin/true"});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(treeRSS(pid));
  EXPECT_FALSE(treeRSS(-1));
  auto self = treeRSS(::getpid());
  ASSERT_OK(self);
  EXPECT_GT(*self, 0u);
}

}  // namespace
}  // namespace keplo::lsp
