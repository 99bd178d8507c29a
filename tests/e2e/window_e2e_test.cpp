// The window application as users start it: `keplo` without a sub-command
// under a private X server opens the window with the embedded page and the
// hub behind it; a second launch with a keplo:// link hands over to it and
// ends with code 0; without a display it says so and starts nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testing.h"
#include "windowshell/xvfb_test_util.h"

namespace keplo {
namespace {

// Starts keplo with args and the given environment additions; its standard
// error goes to err_path.
pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env_add, const std::string& err_path) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const std::string& e : env_add) ::putenv(const_cast<char*>(e.c_str()));
  ::unsetenv("WAYLAND_DISPLAY");
  // No session bus: the window keeps secrets for the run and never reaches
  // the Secret Service of the user who runs the tests.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(fd, 2);
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  std::vector<char*> argv{const_cast<char*>(KEPLO_EXE)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(KEPLO_EXE, argv.data());
  ::_exit(127);
}

// Waits until the file holds text (bounded: a failed start must not hang
// the test); polls the file, the outcome never depends on the time taken.
bool WaitFor(const std::string& path, std::string_view text, pid_t alive = -1) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    Result<std::string> got = ReadFile(path);
    if (got && got->find(text) != std::string::npos) return true;
    if (alive > 0 && ::waitpid(alive, nullptr, WNOHANG) == alive) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Wait(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(WindowApp, StartsAndTakesASecondLaunch) {
  windowshell::testing::Xvfb x;
  ASSERT_OK(x.Start());
  ScopedTempDir dir;
  ASSERT_OK(dir);
  std::vector<std::string> env = {
      "DISPLAY=" + x.display(), "KEPLO_HOME=" + dir.Join("data"), "HOME=" + dir.path(), "GDK_BACKEND=x11",
      "XDG_RUNTIME_DIR=" + dir.path(),
      "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "LIBGL_ALWAYS_SOFTWARE=1",
  };
  std::string err1 = dir.Join("first.err");
  pid_t first = Start({}, env, err1);
  bool ready = WaitFor(err1, "window: page ready, load 1", first);
  Result<std::string> log1 = ReadFile(err1);
  ASSERT_TRUE(ready) << (log1 ? *log1 : "");
  EXPECT_NE(log1->find("start: window up after "), std::string::npos);
  EXPECT_NE(log1->find("webkeep: swizzled=false terminateHandler=true"), std::string::npos);
  EXPECT_NE(log1->find("system: Linux "), std::string::npos);

  // A second launch with a link: handed over, code 0, no window of its own.
  std::string err2 = dir.Join("second.err");
  pid_t second = Start({"keplo://settings"}, env, err2);
  EXPECT_EQ(Wait(second), 0);
  Result<std::string> log2 = ReadFile(err2);
  EXPECT_NE(log2->find("start: another instance runs; bringing it forward"), std::string::npos) << *log2;
  EXPECT_TRUE(WaitFor(err1, "deeplink: settings", first));

  ::kill(first, SIGTERM);
  Wait(first);
  // The handing-over launch did not touch the running instance's crash file.
  Result<std::string> crash = ReadFile(dir.Join("data/logs/crash.log"));
  ASSERT_OK(crash);
  EXPECT_NE(crash->find(std::to_string(first)), std::string::npos) << *crash;
}

// Without a display the application says so in one line and starts nothing
// (no data folder, no log, no back end).
TEST(WindowApp, WithoutADisplaySaysSoInOneLine) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  const std::string data = dir.Join("data");
  const std::string errs[] = {"", ":9871"};
  for (const std::string& display : errs) {
    std::string err = dir.Join("display" + std::to_string(display.size()) + ".err");
    pid_t pid = Start({}, {"DISPLAY=" + display, "KEPLO_HOME=" + data, "HOME=" + dir.path()}, err);
    EXPECT_EQ(Wait(pid), 1) << display;
    Result<std::string> text = ReadFile(err);
    ASSERT_OK(text);
    EXPECT_TRUE(text->starts_with("Error: no display: ")) << *text;
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;
    EXPECT_TRUE(text->ends_with("; run `keplo devserver` to use Keplo in a browser instead\n")) << *text;
    EXPECT_FALSE(Stat(data).has_value()) << display;
  }
}

}  // namespace
}  // namespace keplo
