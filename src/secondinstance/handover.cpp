#include "secondinstance/handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::secondinstance {

KEPLO_RECORD_CODEC(Launch)

namespace {

// A launch message is a few arguments; anything longer is not one.
constexpr size_t kMaxMessage = 1 << 20;
// How long a connected peer has to send its line.
constexpr int kReadTimeoutMs = 2000;

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail(Errorf("secondinstance: socket path too long: %s", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

KEPLO_SENTINEL(kNotTaken, "the running app did not take the launch");

}  // namespace

std::string handoverSocket(std::string_view root) { return path::Join(root, "run", "handover.sock"); }

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view root, std::function<void(Launch)> onLaunch,
                                                   LogFunc log) {
  std::unique_ptr<Listener> l(new Listener());
  l->path_ = handoverSocket(root);
  l->onLaunch_ = std::move(onLaunch);
  l->log_ = std::move(log);
  (void)MkdirAll(path::Dir(l->path_), 0700);
  Result<sockaddr_un> addr = Address(l->path_);
  if (!addr) return Fail(addr.error());
  l->sock_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->sock_) return Fail(Errorf("secondinstance: %w", SyscallError("socket", errno)));
  if (::unlink(l->path_.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("secondinstance: %w", PathError("remove", l->path_, errno)));
  }
  if (::bind(l->sock_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return Fail(Errorf("secondinstance: %w", PathError("bind", l->path_, errno)));
  }
  (void)::chmod(l->path_.c_str(), 0600);
  if (::listen(l->sock_.get(), 8) != 0) return Fail(Errorf("secondinstance: %w", SyscallError("listen", errno)));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Errorf("secondinstance: %w", SyscallError("pipe", errno)));
  l->wake_[0] = UniqueFd(p[0]);
  l->wake_[1] = UniqueFd(p[1]);
  l->thread_ = std::thread([raw = l.get()] { raw->loop(); });
  return l;
}

Listener::~Listener() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!::write(wake_[1].get(), &b, 1);
    thread_.join();
  }
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

void Listener::loop() {
  while (true) {
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd conn(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    serve(conn.get());
  }
}

void Listener::serve(int conn) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    Logf(log_, "window: a launch from another user was refused");
    return;
  }
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos && line.size() < kMaxMessage) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {wake_[0].get(), POLLIN, 0}};
    int n = ::poll(fds, 2, kReadTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return;
    ssize_t got = ::read(conn, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buf, static_cast<size_t>(got));
  }
  size_t end = line.find('\n');
  if (end == std::string::npos) return;  // cut short: not a launch
  Result<Launch> launch = json::FromJson<Launch>(std::string_view(line).substr(0, end));
  if (!launch) return;  // a message that does not decode is dropped
  if (onLaunch_) onLaunch_(std::move(*launch));
}

Result<bool> Notify(std::string_view root, const Launch& launch) {
  std::string path = handoverSocket(root);
  Result<sockaddr_un> addr = Address(path);
  if (!addr) return Fail(addr.error());
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Fail(Errorf("secondinstance: %w", SyscallError("socket", errno)));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // The running instance does not listen yet.
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    return Fail(Errorf("secondinstance: %w", PathError("dial", path, errno)));
  }
  std::string line = json::ToJson(launch) + "\n";
  Error err = WriteAll(s.get(), line);
  if (err) return Fail(Errorf("secondinstance: %w", err));
  return true;
}

Result<Launch> ThisLaunch(std::vector<std::string> args) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) {
    return Fail(Error::New("secondinstance: cannot find executable path"));
  }
  return Launch{json::List<std::string>(std::move(args)), path::Dir(std::string(buf, static_cast<size_t>(n)))};
}

Error handOver(const std::function<Result<bool>()>& notify, Duration limit, Duration interval, const Clock& clock) {
  SteadyTime deadline = clock.Steady() + limit;
  while (true) {
    Result<bool> posted = notify();
    if (!posted) return posted.error();
    if (*posted) return {};
    if (clock.Steady() >= deadline) return Errorf("%w within %v", kNotTaken, limit);
    (void)clock.Sleep(Background(), interval);
  }
}

}  // namespace keplo::secondinstance
