#include "windowapp/display.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::windowapp {
namespace {

// A Unix socket that listens at path while it lives.
class Listening {
 public:
  explicit Listening(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listening() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(DisplayProblem, Table) {
  ScopedTempDir dir("keplo-display-");
  Listening wayland(dir.Join("wayland-7"));
  const std::string browser = "; run `keplo devserver` to use Keplo in a browser instead";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, "no display: neither DISPLAY nor WAYLAND_DISPLAY is set" + browser},
      {{{"DISPLAY", ":9871"}}, "no display: nothing answers at DISPLAY=:9871" + browser},
      {{{"DISPLAY", "unix:9871.0"}}, "no display: nothing answers at DISPLAY=unix:9871.0" + browser},
      {{{"DISPLAY", "nonsense"}}, "no display: nothing answers at DISPLAY=nonsense" + browser},
      {{{"WAYLAND_DISPLAY", "wayland-8"}, {"XDG_RUNTIME_DIR", dir.path()}, {"DISPLAY", ":9871"}},
       "no display: nothing answers at WAYLAND_DISPLAY=wayland-8, DISPLAY=:9871" + browser},
      // A compositor that answers, by name in the runtime folder or by path.
      {{{"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_RUNTIME_DIR", dir.path()}}, ""},
      {{{"WAYLAND_DISPLAY", dir.Join("wayland-7")}}, ""},
      // A display on another host is left to the window toolkit.
      {{{"DISPLAY", "localhost:10.0"}}, ""},
  };
  for (const Case& c : cases) {
    GetenvFunc getenv = [&c](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    std::string name;
    for (const auto& [k, v] : c.env) name += k + "=" + v + " ";
    EXPECT_EQ(displayProblem(getenv), c.want) << name;
  }
}

}  // namespace
}  // namespace keplo::windowapp
