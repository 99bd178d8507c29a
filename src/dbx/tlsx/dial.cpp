#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserr.h"
#include "dbx/tlsx/tlsx.h"

namespace keplo::dbx::tlsx {

namespace {

Error netErr(NetError::Kind kind, std::string text, Error cause = {}) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::WithPayload(std::move(text), NetError{kind}, std::move(causes));
}

// Splits "host:port" / "[v6]:port".
bool splitAddress(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = TrimBrackets(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return !port.empty();
}

}  // namespace

std::string TrimBrackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

std::string HostPort(std::string_view host, int port) {
  std::string h = TrimBrackets(host);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::to_string(port);
  return h + ":" + std::to_string(port);
}

Result<std::shared_ptr<NetConn>> DialTCP(const Context& ctx, std::string_view address) {
  std::string host, port;
  if (!splitAddress(address, host, port)) {
    return Fail(netErr(NetError::Kind::kOther, "dial tcp " + std::string(address) + ": missing port in address"));
  }
  if (Error e = ctx.Err()) return Fail(netErr(NetError::Kind::kTimeout, "dial tcp " + std::string(address) + ": " + e.message(), e));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    NetError::Kind kind = (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL || gai == EAI_AGAIN)
                              ? NetError::Kind::kDNS
                              : NetError::Kind::kOther;
    return Fail(netErr(kind, "dial tcp: lookup " + host + ": " + gai_strerror(gai)));
  }
  Error last = netErr(NetError::Kind::kOther, "dial tcp " + std::string(address) + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int soerr = rc == 0 ? 0 : errno;
    if (soerr == EINPROGRESS) {
      soerr = 0;
      bool done = false;
      while (!done) {
        if (ctx.IsDone()) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, ctx.PollTimeout(50));
        if (n > 0) {
          socklen_t len = sizeof soerr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
          done = true;
        }
      }
      if (!done) {
        ::close(fd);
        ::freeaddrinfo(res);
        Error e = ctx.Err();
        return Fail(netErr(NetError::Kind::kTimeout, "dial tcp " + std::string(address) + ": i/o timeout", e));
      }
    }
    if (soerr == 0) {
      ::freeaddrinfo(res);
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return NewFdConn(fd);
    }
    ::close(fd);
    NetError::Kind kind = soerr == ECONNREFUSED ? NetError::Kind::kRefused
                          : soerr == ETIMEDOUT  ? NetError::Kind::kTimeout
                                                : NetError::Kind::kOther;
    last = netErr(kind, "dial tcp " + std::string(address) + ": " + ErrnoText(soerr), SyscallError("connect", soerr));
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

Result<Dialled> Dial(const Context& ctx, const DialFunc& dial, std::string_view address) {
  Result<std::shared_ptr<NetConn>> c = dial ? dial(ctx, "tcp", address) : DialTCP(ctx, address);
  if (!c) return Fail(c.error());
  Dialled out;
  out.conn = std::move(*c);
  std::shared_ptr<NetConn> raw = out.conn;
  out.guard = ctx.OnCancel([raw] { (void)raw->Close(); });
  return out;
}

Error ReadFull(const Context& ctx, NetConn& c, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = c.Read(buf.subspan(got));
    if (ctx.IsDone()) return netErr(NetError::Kind::kTimeout, "read: i/o timeout", ctx.Err());
    if (!n) return n.error();
    if (*n == 0) return Error::New("unexpected EOF");
    got += *n;
  }
  return {};
}

Error WriteAll(const Context& ctx, NetConn& c, std::string_view bytes) {
  Result<size_t> n = c.Write(std::span<const char>(bytes.data(), bytes.size()));
  if (ctx.IsDone()) return netErr(NetError::Kind::kTimeout, "write: i/o timeout", ctx.Err());
  if (!n) return n.error();
  return {};
}

}  // namespace keplo::dbx::tlsx
