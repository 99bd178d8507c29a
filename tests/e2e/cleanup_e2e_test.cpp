// The start-up clean-up of `keplo devserver` as it runs on a machine where
// another instance works on another data folder: of the orphaned processes
// tagged by Keplo, only those of its own data folder are ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/testing.h"

namespace keplo {
namespace {

constexpr auto kPatience = std::chrono::seconds(60);  // only an upper bound for a broken run

// A `sleep` whose parent has gone (so it is an orphan) with exactly env;
// returns its pid.
pid_t Orphan(const std::vector<std::string>& env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      std::vector<char*> envp;
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
      ::execve("/bin/sleep", argv, envp.data());
      ::_exit(127);
    }
    (void)!::write(p[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(p[1]);
  pid_t pid = -1;
  if (::read(p[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);
  return pid;
}

// Whether pid runs (a process that ended and waits to be collected does not).
bool Alive(pid_t pid) {
  Result<std::string> stat = ReadFile(Sprintf("/proc/%d/stat", pid));
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The line of the log that starts with prefix, once it is there.
std::string WaitForLine(const std::string& log, std::string_view prefix) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Result<std::string> text = ReadFile(log)) {
      for (size_t at = text->find(prefix); at != std::string::npos; at = text->find(prefix, at + 1)) {
        // Log lines carry a time stamp in front of the message.
        size_t start = text->rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = text->find('\n', at);
        if (end != std::string::npos) return text->substr(start, end - start);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

TEST(StartCleanup, EndsOnlyTheOrphansOfItsOwnDataFolder) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  const std::string data = dir.Join("data");
  const std::string other = dir.Join("other");
  const std::string home = "HOME=" + dir.path();
  // A terminal of an earlier run on this data folder, and a terminal and an
  // agent's helper of an instance on another data folder; every tile is gone.
  const pid_t mine = Orphan({"KEPLO_HOME=" + data, home, "KEPLO_TILE_ID=5f0c9a2e-0000-4000-8000-000000000001"});
  const pid_t theirs = Orphan({"KEPLO_HOME=" + other, home, "KEPLO_TILE_ID=5f0c9a2e-0000-4000-8000-000000000002"});
  const pid_t defaults = Orphan({home, "KEPLO_RUN_ID=18f00000000-0123456789abcdef01234567"});
  ASSERT_GT(mine, 0);
  ASSERT_GT(theirs, 0);
  ASSERT_GT(defaults, 0);
  ASSERT_TRUE(Alive(mine) && Alive(theirs) && Alive(defaults));

  const std::string dist = dir.Join("dist");
  ASSERT_OK(MkdirAll(dist, 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(dist, "index.html"), "<!doctype html>", 0600));
  Command cmd;
  cmd.args = {KEPLO_EXE, "devserver", "--addr", "127.0.0.1:0", "--static", dist};
  cmd.env = std::vector<std::string>{"KEPLO_HOME=" + data, home, "PATH=/usr/bin:/bin"};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  cmd.stdout_fd = devnull;
  cmd.stderr_fd = devnull;
  Result<int> server = StartCommand(cmd);
  ::close(devnull);
  ASSERT_OK(server);

  const std::string line = WaitForLine(path::Join(data, "logs/keplo.log"), "reap: start ");
  EXPECT_TRUE(line.ends_with("reap: start found=1 terminated=1 killed=0")) << line;
  EXPECT_FALSE(Alive(mine));
  EXPECT_TRUE(Alive(theirs));
  EXPECT_TRUE(Alive(defaults));

  ::kill(*server, SIGINT);
  int status = 0;
  ::waitpid(*server, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (pid_t pid : {mine, theirs, defaults}) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace keplo
