// The trusted pin is checked before anything is authenticated: a fake
// PostgreSQL server in this process answers the TLS request with a
// certificate of its own, then asks for a clear-text password. A client that
// does not trust that certificate must never send it, and must not retry
// without TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "dbx/pg/pg_testing.h"

namespace keplo::dbx::pg {
namespace {

// Reads exactly n bytes from ssl (or a plain fd when ssl is null) within
// 5 s; false on end of stream or time-out.
bool PinFakeRead(SSL* ssl, int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if ((!ssl || SSL_pending(ssl) == 0) && ::poll(&p, 1, 5000) <= 0) return false;
    int r = ssl ? SSL_read(ssl, buf + got, static_cast<int>(n - got))
                : static_cast<int>(::read(fd, buf + got, n - got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t PinFakeBE(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

class PinFakeServer {
 public:
  PinFakeServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PinFakeServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::atomic<int> connections{0};
  std::atomic<bool> password_seen{false};

 private:
  void serve() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections;
      one(fd);
      ::close(fd);
    }
  }
  // One client: the TLS request answered "S", a handshake, the start-up
  // packet, then a request for a clear-text password.
  void one(int fd) {
    char head[8];
    if (!PinFakeRead(nullptr, fd, head, 8)) return;
    if (PinFakeBE(head + 4) != 80877103) return;  // not a TLS request: a plaintext retry
    if (::write(fd, "S", 1) != 1) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char len[4];
      if (PinFakeRead(ssl, fd, len, 4)) {
        std::string rest(PinFakeBE(len) - 4, '\0');
        if (PinFakeRead(ssl, fd, rest.data(), rest.size())) {
          const char ask[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
          SSL_write(ssl, ask, sizeof ask);
          char type = 0;
          if (PinFakeRead(ssl, fd, &type, 1) && type == 'p') password_seen = true;
        }
      }
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PgPin, CheckedBeforeThePasswordIsSent) {
  KP_REQUIRE_PG();
  const auto& s = testing::PgServerState();
  PinFakeServer fake(s.Get("KP_TLS_OTHER_CRT"), s.Get("KP_TLS_OTHER_KEY"));
  struct Case {
    std::string name, mode, pin;
    bool password_sent;
  };
  const Case cases[] = {
      // The control: the server's own certificate pinned, so the client goes
      // on and answers the password request.
      {"trusted", "verify-full", s.Get("KP_TLS_OTHER_SHA256"), true},
      {"another certificate", "verify-full", s.Get("KP_TLS_PG_SHA256"), false},
      {"another certificate under prefer", "prefer", s.Get("KP_TLS_PG_SHA256"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.connections = 0;
    fake.password_seen = false;
    ConnConfig cfg;
    cfg.Kind = "postgres";
    cfg.Host = "127.0.0.1";
    cfg.Port = fake.port();
    cfg.User = "u";
    cfg.Database = "d";
    cfg.ConnectTimeout = std::chrono::seconds(5);
    cfg.TLS.Mode = c.mode;
    cfg.TLS.PinnedSHA256 = c.pin;
    testing::FixedSecret secret("hunter2");
    Result<std::unique_ptr<Conn>> conn = NewEngine()->Open(Context(), cfg, secret, {});
    EXPECT_FALSE(conn.has_value());
    for (int i = 0; i < 100 && fake.connections.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the fake finish with the client
    EXPECT_EQ(fake.password_seen.load(), c.password_sent);
    if (!c.password_sent) {
      EXPECT_EQ(conn.error().message(), "pg: server certificate does not match the trusted fingerprint");
      EXPECT_EQ(fake.connections.load(), 1);  // no second attempt without TLS
    }
  }
}

}  // namespace
}  // namespace keplo::dbx::pg
