#include "windowapp/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "base/format.h"
#include "base/paths.h"

namespace keplo::windowapp {

namespace {

// Whether a stream socket at path (abstract when it starts with '\0') takes
// a connection.
bool Connects(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

bool WaylandUsable(const GetenvFunc& getenv) {
  std::string name = GetenvWith(getenv, "WAYLAND_DISPLAY");
  if (name.empty()) return false;
  if (!name.starts_with("/")) {
    std::string runtime = GetenvWith(getenv, "XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    name = path::Join(runtime, name);
  }
  return Connects(name);
}

// DISPLAY is [host]:number[.screen]; a local display ("" or "unix" as the
// host) listens on /tmp/.X11-unix/X<number>, abstract or on the file system.
bool X11Usable(std::string_view display) {
  size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = display.substr(0, colon);
  std::string_view number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (!host.empty() && host != "unix") return true;
  const std::string socket = "/tmp/.X11-unix/X" + std::string(number);
  return Connects(std::string(1, '\0') + socket) || Connects(socket);
}

}  // namespace

std::string displayProblem(const GetenvFunc& getenv) {
  const std::string x = GetenvWith(getenv, "DISPLAY");
  const std::string wayland = GetenvWith(getenv, "WAYLAND_DISPLAY");
  if (WaylandUsable(getenv) || (!x.empty() && X11Usable(x))) return "";
  constexpr std::string_view kBrowser = "run `keplo devserver` to use Keplo in a browser instead";
  if (x.empty() && wayland.empty()) {
    return Sprintf("no display: neither DISPLAY nor WAYLAND_DISPLAY is set; %s", kBrowser);
  }
  std::string named;
  if (!wayland.empty()) named = Sprintf("WAYLAND_DISPLAY=%s", wayland);
  if (!x.empty()) named += Sprintf("%sDISPLAY=%s", named.empty() ? "" : ", ", x);
  return Sprintf("no display: nothing answers at %s; %s", named, kBrowser);
}

}  // namespace keplo::windowapp
