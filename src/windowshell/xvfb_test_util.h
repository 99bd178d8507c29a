// Private servers for tests of the window, each ended with its object: an X
// server (Xvfb on a display number it picks itself, -displayfd) and a D-Bus
// session bus (dbus-daemon on an address it picks, --print-address). Both
// report on descriptor 3 once they serve.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace keplo::windowshell::testing {

class Daemon {
 public:
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  // Starts argv (descriptor 3 its report) and waits, at most 30 s, for the
  // report's first line.
  Error Start(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) return Error::New("fork failed");
    if (pid_ == 0) {
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp(argv[0], const_cast<char* const*>(argv.data()));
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
    if (nl == std::string::npos || nl == 0) return Errorf("%s did not start", argv[0]);
    line_ = got.substr(0, nl);
    return {};
  }

  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

class Xvfb {
 public:
  Error Start() {
    return d_.Start({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-noreset"});
  }
  std::string display() const { return ":" + d_.line(); }

 private:
  Daemon d_;
};

class SessionBus {
 public:
  Error Start() { return d_.Start({"dbus-daemon", "--session", "--nofork", "--print-address=3"}); }
  const std::string& address() const { return d_.line(); }

 private:
  Daemon d_;
};

}  // namespace keplo::windowshell::testing
