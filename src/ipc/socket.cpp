#include "ipc/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/paths.h"
#include "base/syserr.h"

namespace keplo::ipc {

KEPLO_SENTINEL(ErrEmptyLine, "ipc: empty line");
KEPLO_SENTINEL(ErrLineTooLong, "ipc: line too long");
KEPLO_SENTINEL(ErrNoAck, "ipc: no acknowledgement");
KEPLO_SENTINEL(ErrForeignPeer, "ipc: the socket is served by another user's process");
KEPLO_SENTINEL(ErrAnotherInstance, "ipc: another Keplo instance is listening");

namespace {

constexpr size_t kLineBuffer = 4096;
constexpr Duration kStaleProbe = 200 * kMillisecond;

Result<sockaddr_un> UnixAddress(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return Fail(SyscallError("connect", EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<UniqueFd> NewSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SyscallError("socket", errno));
  return UniqueFd(fd);
}

// Connects a new socket to path, waiting no longer than ctx allows. A full
// listen queue (EAGAIN) is retried until ctx ends.
Result<Conn> Connect(const Context& ctx, std::string_view path) {
  auto dial_err = [&](const Error& cause) { return Fail(Errorf("dial unix %s: %w", path, cause)); };
  auto addr = UnixAddress(path);
  if (!addr) return dial_err(addr.error());
  for (;;) {
    if (Error err = ctx.Err()) return dial_err(err);
    auto fd = NewSocket();
    if (!fd) return dial_err(fd.error());
    int rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    if (rc == 0) return Conn(fd->release());
    int e = errno;
    if (e == EAGAIN) {
      // The server's backlog is full: try again shortly.
      ::poll(nullptr, 0, ctx.PollTimeout(1));
      continue;
    }
    if (e != EINPROGRESS && e != EINTR) return dial_err(SyscallError("connect", e));
    pollfd p{fd->get(), POLLOUT, 0};
    for (;;) {
      int timeout = ctx.PollTimeout();
      if (timeout == 0) return dial_err(ctx.Err() ? ctx.Err() : ErrDeadlineExceeded);
      int n = ::poll(&p, 1, timeout);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return dial_err(SyscallError("poll", errno));
    }
    int so_err = 0;
    socklen_t len = sizeof(so_err);
    ::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &so_err, &len);
    if (so_err != 0) return dial_err(SyscallError("connect", so_err));
    return Conn(fd->release());
  }
}

}  // namespace

Error ensureSocketDir(const std::string& dir) {
  if (auto made = MkdirAll(dir, 0700); !made) return Errorf("ipc: create %s: %w", dir, made.error());
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Errorf("ipc: %w", PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Errorf("ipc: %s is not a directory owned by the current user", dir);
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Errorf("ipc: restrict %s: %w", dir, PathError("chmod", dir, errno));
  }
  return {};
}

Error checkFallbackDir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return PathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700) {
    return Errorf("%w: %s is not a 0700 directory owned by the current user", ErrForeignPeer, dir);
  }
  return {};
}

namespace {

// Binds and listens on path; the errno of a failed bind stays reachable.
Result<UniqueFd> ListenOn(const std::string& path) {
  auto addr = UnixAddress(path);
  if (!addr) return Fail(addr.error());
  auto fd = NewSocket();
  if (!fd) return Fail(fd.error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return Fail(SyscallError("bind", errno));
  }
  if (::listen(fd->get(), SOMAXCONN) != 0) return Fail(SyscallError("listen", errno));
  return std::move(*fd);
}

class ConnSource final : public LineSource {
 public:
  explicit ConnSource(Conn& c) : c_(c) {}
  Result<size_t> Read(std::span<char> buf) override { return c_.Read(buf); }

 private:
  Conn& c_;
};

}  // namespace

std::string fallbackDir() { return "/tmp/keplo-" + std::to_string(::getuid()); }

namespace {

// A folder of the real user, not a link, with mode exactly 0700.
bool OwnPrivateFolder(const std::string& dir) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 07777) == 0700;
}

std::string_view XdgRuntimeDir(std::optional<std::string_view> xdg) {
  if (xdg) return *xdg;
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  return env != nullptr ? std::string_view(env) : std::string_view();
}

}  // namespace

std::string longPathDir(std::string_view runtime_base, std::optional<std::string_view> xdg) {
  std::string_view from_env = XdgRuntimeDir(xdg);
  if (!from_env.empty() && path::IsAbs(from_env)) {
    std::string dir = path::Clean(from_env);
    if (OwnPrivateFolder(dir)) return path::Join(dir, "keplo");
  }
  std::string runtime = path::Join(runtime_base, std::to_string(::getuid()));
  if (OwnPrivateFolder(runtime)) return path::Join(runtime, "keplo");
  return fallbackDir();
}

std::string socketPathWith(std::string_view root, std::string_view runtime_base, std::optional<std::string_view> xdg) {
  std::string primary = path::Join(root, "run", "keplo.sock");
  if (primary.size() < kMaxSocketPath) return primary;
  Sha256Digest sum = Sha256(path::Clean(root));
  std::string name = HexEncode(std::span<const uint8_t>(sum.data(), 8)) + ".sock";
  return path::Join(longPathDir(runtime_base, xdg), name);
}

std::string SocketPath(std::string_view root) { return socketPathWith(root, "/run/user"); }

Result<std::unique_ptr<Listener>> Bind(std::string_view root) {
  std::string path = SocketPath(root);
  const std::string dir = path::Dir(path);
  if (Error err = ensureSocketDir(dir)) return Fail(err);
  // The socket is made under a name of its own and linked to its real name
  // only once it listens with its final mode: a client that finds the file
  // always reaches a listener (never "connection refused" in between), and
  // the link, which fails when the name exists, leaves one server per folder.
  static std::atomic<int> made{0};
  const std::string temp = path::Join(dir, Sprintf(".%d-%d.new", static_cast<int64_t>(::getpid()), made.fetch_add(1)));
  ::unlink(temp.c_str());  // one left by a process that had this pid
  auto fd = ListenOn(temp);
  if (!fd) return Fail(Errorf("ipc: listen %s: %w", path, fd.error()));
  struct UnlinkTemp {
    const std::string& temp;
    ~UnlinkTemp() { ::unlink(temp.c_str()); }
  } unlink_temp{temp};
  if (::chmod(temp.c_str(), 0600) != 0) return Fail(Errorf("ipc: restrict socket: %w", PathError("chmod", temp, errno)));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Errorf("ipc: listen %s: %w", path, SyscallError("eventfd", errno)));
  UniqueFd wake_fd(wake);
  for (int attempt = 0;; attempt++) {
    if (::link(temp.c_str(), path.c_str()) == 0) break;
    if (errno != EEXIST || attempt > 0) return Fail(Errorf("ipc: listen %s: %w", path, LinkError("link", temp, path, errno)));
    // The name is taken: by a live server, or by the socket of one that is gone.
    auto [probe_ctx, cancel] = WithTimeout(Background(), kStaleProbe);
    auto live = Connect(probe_ctx, path);
    cancel();
    if (live) return Fail(ErrAnotherInstance);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Errorf("ipc: remove stale socket: %w", PathError("remove", path, errno)));
    }
  }
  return std::make_unique<Listener>(std::move(*fd), std::move(wake_fd), std::move(path));
}

Result<Conn> Dial(const Context& ctx, std::string_view root) { return DialAddress(ctx, SocketPath(root)); }

Result<Conn> DialAddress(const Context& ctx, std::string_view path) {
  std::string dir = path::Dir(path);
  // Every socket outside a data folder's run/ lies in a private folder, which
  // another user could have made first: it must be the user's own 0700
  // folder (the runtime folder itself was checked when the path was chosen).
  if (path::Base(path) != "keplo.sock") {
    if (Error err = checkFallbackDir(dir)) return Fail(err);
  }
  auto conn = Connect(ctx, path);
  if (!conn) return conn;
  auto uid = peerUID(*conn);
  if (!uid) return Fail(Errorf("%w: peer credentials: %w", ErrForeignPeer, uid.error()));
  if (*uid != ::getuid()) return Fail(Errorf("%w: uid %d", ErrForeignPeer, *uid));
  return conn;
}

Result<pid_t> PeerPID(const Conn& conn) {
  auto cred = conn.PeerCredentials();
  if (!cred) return Fail(cred.error());
  if (cred->pid <= 0) return Fail(Error::New("no peer pid"));
  return cred->pid;
}

Result<uid_t> peerUID(const Conn& conn) {
  auto cred = conn.PeerCredentials();
  if (!cred) return Fail(cred.error());
  return cred->uid;
}

Result<std::string> readLineMax(LineSource& src, size_t max) {
  std::string line;
  size_t budget = max + 2;  // the source reports its end after this many bytes
  char buf[kLineBuffer];
  bool ended = false;
  while (!ended && budget > 0) {
    auto n = src.Read(std::span<char>(buf, std::min(sizeof(buf), budget)));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    budget -= *n;
    std::string_view chunk(buf, *n);
    if (size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
      chunk = chunk.substr(0, lf + 1);
      ended = true;
    }
    line.append(chunk);
    if (!ended && line.size() > max + 1) return Fail(ErrLineTooLong);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return Fail(ErrEmptyLine);
  if (line.size() > max) return Fail(ErrLineTooLong);
  return line;
}

Result<std::string> readLineMax(Conn& conn, size_t max) {
  ConnSource src(conn);
  return readLineMax(src, max);
}

Error readAck(Conn& conn) {
  char got[3];
  size_t have = 0;
  while (have < sizeof(got)) {
    auto n = conn.Read(std::span<char>(got + have, sizeof(got) - have));
    if (!n || *n == 0) return ErrNoAck;
    have += *n;
  }
  if (std::string_view(got, sizeof(got)) != kAck) return ErrNoAck;
  return {};
}

Error Send(const Context& ctx, std::string_view root, std::string_view line, Duration dial_timeout,
           Duration exchange_timeout) {
  Result<Conn> conn = [&] {
    auto [dial_ctx, cancel] = WithTimeout(ctx, dial_timeout);
    auto c = Dial(dial_ctx, root);
    cancel();
    return c;
  }();
  if (!conn) return conn.error();
  SteadyTime deadline = std::chrono::steady_clock::now() + exchange_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  conn->SetDeadline(deadline);
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  if (Error err = conn->Write(out)) return Errorf("ipc: write: %w", err);
  return readAck(*conn);
}

}  // namespace keplo::ipc
