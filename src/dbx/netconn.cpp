#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/syserr.h"
#include "dbx/dbx.h"

namespace keplo::dbx {

namespace {

// A socket descriptor as a NetConn. Close shuts the socket down (waking a
// read blocked in another thread); the descriptor is closed only by the
// destructor, when no thread can be inside Read or Write any more, so a
// reused descriptor number is never read by mistake.
class NetFdConn final : public NetConn {
 public:
  explicit NetFdConn(int fd) : fd_(fd) {}
  ~NetFdConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_.load()) return Fail(ErrClosed);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      int e = errno;
      if (closed_.load()) return Fail(ErrClosed);
      return Fail(SyscallError("read", e));
    }
  }

  Result<size_t> Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_.load()) return Fail(ErrClosed);
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SyscallError("write", errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  keplo::Error Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<NetConn> NewFdConn(int fd) { return std::make_shared<NetFdConn>(fd); }

}  // namespace keplo::dbx
