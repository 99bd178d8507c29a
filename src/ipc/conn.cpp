#include "ipc/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "base/syserr.h"

namespace keplo::ipc {

KEPLO_SENTINEL(ErrTimeout, "i/o timeout");
KEPLO_SENTINEL(ErrListenerClosed, "use of closed network connection");

namespace {

int64_t SteadyNanos(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Milliseconds poll() may wait before the deadline (rounded up); -1 without
// one; 0 once it has passed.
int PollMillis(int64_t deadline_ns) {
  if (deadline_ns == 0) return -1;
  int64_t left = deadline_ns - SteadyNanos(std::chrono::steady_clock::now());
  if (left <= 0) return 0;
  int64_t ms = (left + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool Passed(int64_t deadline_ns) {
  return deadline_ns != 0 && SteadyNanos(std::chrono::steady_clock::now()) >= deadline_ns;
}

// Waits until fd is ready for `events` or the deadline passes.
Error WaitReady(int fd, short events, const std::atomic<int64_t>& deadline, std::string_view op) {
  for (;;) {
    int64_t d = deadline.load(std::memory_order_relaxed);
    if (Passed(d)) return Errorf("%s: %w", op, ErrTimeout);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, PollMillis(d));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return SyscallError(op, errno);
  }
}

}  // namespace

Conn::Conn(int fd) : fd_(fd) {
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

Conn::Conn(Conn&& other) noexcept
    : fd_(std::move(other.fd_)), deadline_ns_(other.deadline_ns_.load(std::memory_order_relaxed)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    deadline_ns_.store(other.deadline_ns_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

void Conn::SetDeadline(std::optional<SteadyTime> deadline) {
  deadline_ns_.store(deadline ? std::max<int64_t>(1, SteadyNanos(*deadline)) : 0, std::memory_order_relaxed);
}

Result<size_t> Conn::Read(std::span<char> buf) {
  if (!fd_.valid()) return Fail(SyscallError("read", EBADF));
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (Passed(deadline_ns_.load(std::memory_order_relaxed))) return Fail(Errorf("read: %w", ErrTimeout));
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SyscallError("read", errno));
    if (Error err = WaitReady(fd_.get(), POLLIN, deadline_ns_, "read")) return Fail(err);
  }
}

Error Conn::Write(std::string_view data) {
  if (!fd_.valid()) return SyscallError("write", EBADF);
  while (!data.empty()) {
    if (Passed(deadline_ns_.load(std::memory_order_relaxed))) return Errorf("write: %w", ErrTimeout);
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SyscallError("write", errno);
    if (Error err = WaitReady(fd_.get(), POLLOUT, deadline_ns_, "write")) return err;
  }
  return {};
}

void Conn::Shutdown() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void Conn::Close() { fd_.reset(); }

Result<PeerCred> Conn::PeerCredentials() const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(SyscallError("getsockopt", errno));
  }
  return PeerCred{cred.pid, cred.uid};
}

Listener::Listener(UniqueFd fd, UniqueFd wake_fd, std::string path)
    : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)), path_(std::move(path)) {}

Listener::~Listener() { Close(); }

Result<Conn> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return Fail(ErrListenerClosed);
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return Conn(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SyscallError("accept", errno));
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(SyscallError("accept", errno));
  }
}

Result<std::optional<Conn>> Listener::TryAccept() {
  for (;;) {
    if (closed_.load()) return Fail(ErrListenerClosed);
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return std::optional<Conn>(Conn(c));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Conn>();
    return Fail(SyscallError("accept", errno));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // Closing removes the file first, so that no new client finds a socket
  // that nobody will accept on.
  ::unlink(path_.c_str());
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof(one));
}

}  // namespace keplo::ipc
