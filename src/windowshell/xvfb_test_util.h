// A private X server for tests of the window: Xvfb on a display number it
// picks itself (-displayfd), ended with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/error.h"
#include "base/format.h"

namespace keplo::windowshell::testing {

class Xvfb {
 public:
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  // Starts the server and waits (at most 30 s) until it reports its display.
  Error Start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) return Error::New("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      int n = ::poll(&p, 1, 30000);
      if (n <= 0) break;
      char buf[32];
      ssize_t r = ::read(fds[0], buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    ::close(fds[0]);
    size_t nl = got.find('\n');
    if (nl == std::string::npos || nl == 0) return Error::New("Xvfb did not start (is the xvfb package installed?)");
    display_ = ":" + got.substr(0, nl);
    return {};
  }

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace keplo::windowshell::testing
