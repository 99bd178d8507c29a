// The MySQL way into TLS: the probe against fake servers (greeting shapes,
// the exact SSL request bytes, time-out) and against the real MariaDB
// servers of tests/servers/up.sh (with and without TLS); the server leg's
// verification; and the relay carrying the real mariadb client over a
// plaintext local stream to a TLS session with the server.
#include "dbx/mysql/probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "dbx/servers_testing.h"
#include "dbx/tlsx/tlsx_testing.h"

namespace keplo::dbx::mysql {
namespace {

namespace tt = ::keplo::dbx::tlsx::testing;
using ::keplo::dbx::testing::ServerState;

// A protocol-10 greeting; upper: include the upper capability bytes.
std::string greeting(uint32_t caps, bool upper) {
  std::string p;
  p += char(10);
  p += "5.5.5-10.11.0-fake";
  p += '\0';
  p += std::string("\x01\x00\x00\x00", 4);  // connection id
  p += "abcdefgh";                          // auth data, first part
  p += '\0';                                // filler
  p += char(caps & 0xff);
  p += char((caps >> 8) & 0xff);
  if (upper) {
    p += char(45);
    p += std::string("\x02\x00", 2);
    p += char((caps >> 16) & 0xff);
    p += char((caps >> 24) & 0xff);
    p += char(21);
    p += std::string(10, '\0');
    p += "ijklmnopqrst";
    p += '\0';
    p += "mysql_native_password";
    p += '\0';
  }
  return p;
}

struct Fake {
  tt::TestCert cert = tt::MakeCert("localhost", "DNS:localhost", nullptr, false);
  std::string dir;
  std::string certFile;
  Fake() {
    char tmpl[] = "/tmp/kp-mysqltest.XXXXXX";
    dir = ::mkdtemp(tmpl);
    certFile = dir + "/fake.crt";
    tt::WritePEM(certFile, {cert.cert});
  }
  ~Fake() {
    std::filesystem::remove_all(dir);
    X509_free(cert.cert);
    EVP_PKEY_free(cert.key);
  }
};

TEST(MySQLProbe, FakeServers) {
  Fake f;
  std::string captured;
  std::mutex mu;
  // Lower capability bytes only: the SSL flag is among them.
  tt::TlsTestServer good(f.cert.cert, f.cert.key, {}, [&](int fd) {
    std::string pkt = encodePacket(greeting(0x0000AA0F, false), 0);
    if (::write(fd, pkt.data(), pkt.size()) != ssize_t(pkt.size())) return false;
    char req[36];
    if (!tt::ReadExact(fd, req, 36)) return false;
    std::lock_guard l(mu);
    captured.assign(req, 36);
    return true;
  });
  auto fp = ProbeCertificate(Context(), "localhost", good.port(), nullptr);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, tt::CliFingerprint(f.certFile));
  const unsigned char want[36] = {0x20, 0x00, 0x00, 0x01, 0x01, 0x8A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2D};
  {
    std::lock_guard l(mu);
    EXPECT_EQ(captured, std::string(reinterpret_cast<const char*>(want), 36));
  }

  struct Case {
    const char* name;
    std::string first;  // what the server sends first
    std::string error;
  } cases[] = {
      {"an error packet", encodePacket(std::string("\xff\x15\x04#28000denied", 14), 0),
       "mysql: the server did not greet with protocol 10"},
      {"length 0", std::string("\x00\x00\x00\x00", 4), "mysql: unexpected greeting size"},
      {"length 65,537", std::string("\x01\x00\x01\x00", 4), "mysql: unexpected greeting size"},
      {"no TLS offered", encodePacket(greeting(0x0000A207, true), 0), "mysql: the server does not offer TLS"},
      {"too short for the flags", encodePacket(std::string("\x0a" "5.5\0abc", 8), 0), "mysql: short greeting"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string first = k.first;
    tt::TlsTestServer s(f.cert.cert, f.cert.key, {}, [first](int fd) {
      (void)!::write(fd, first.data(), first.size());
      char b;
      while (tt::ReadExact(fd, &b, 1, 2000)) {
      }
      return false;
    });
    auto r = ProbeCertificate(Context(), "127.0.0.1", s.port(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.error);
  }
}

// A server whose certificate fails the check never receives the client's
// handshake response (user name, password hash): only the capability block
// of the SSL request went out in the clear.
TEST(MySQLRelay, RefusedCertificateBeforeTheResponse) {
  Fake f;
  std::atomic<bool> sawRequest{false};
  tt::TlsTestServer s(f.cert.cert, f.cert.key, {}, [&](int fd) {
    std::string pkt = encodePacket(greeting(0x0000AA0F, true), 0);
    if (::write(fd, pkt.data(), pkt.size()) != ssize_t(pkt.size())) return false;
    char req[36];
    if (!tt::ReadExact(fd, req, 36)) return false;
    sawRequest = true;
    return true;
  });
  auto g = Greet(Context(), "127.0.0.1", s.port(), nullptr);
  ASSERT_TRUE(g) << g.error().message();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto client = NewFdConn(sv[0]);
  tlsx::ClientConfig cfg;
  cfg.verify = tlsx::Verify::kPin;
  cfg.pin = std::string(64, 'a');
  Relay relay(client, std::move(*g), "127.0.0.1", cfg);
  // The client side: reads the greeting, answers with a response.
  std::thread fakeClient([fd = sv[1]] {
    char hdr[4];
    if (!tt::ReadExact(fd, hdr, 4)) return;
    size_t len = size_t(uint8_t(hdr[0])) | (size_t(uint8_t(hdr[1])) << 8);
    std::string body(len, '\0');
    if (!tt::ReadExact(fd, body.data(), len)) return;
    std::string resp(32, '\0');
    resp[0] = char(0x05);
    resp[1] = char(0xA2);
    resp += "secret_user";
    resp += '\0';
    std::string pkt = encodePacket(resp, 1);
    (void)!::write(fd, pkt.data(), pkt.size());
  });
  Error err = relay.Start(Context());
  fakeClient.join();
  ::close(sv[1]);
  ASSERT_TRUE(err);
  const tlsx::VerifyError* v = As<tlsx::VerifyError>(err);
  ASSERT_NE(v, nullptr) << err.message();
  EXPECT_EQ(v->kind, tlsx::VerifyError::Kind::kPinMismatch);
  relay.Close();
  for (int i = 0; i < 100 && s.handshakes.load() && !s.after().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sawRequest.load());
  EXPECT_EQ(s.after(), "");
}

TEST(MySQLProbe, SilentServerTimesOut) {
  Fake f;
  tt::TlsTestServer silent(f.cert.cert, f.cert.key, {}, [](int fd) {
    char b;
    while (tt::ReadExact(fd, &b, 1, 3000)) {
    }
    return false;
  });
  tlsx::SetProbeLimitForTesting(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = ProbeCertificate(Context(), "127.0.0.1", silent.port(), nullptr);
  tlsx::SetProbeLimitForTesting(Duration::zero());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(MySQLProbe, AddressThroughDialFunction) {
  std::string address;
  DialFunc dial = [&](const Context&, std::string_view network, std::string_view a) -> Result<std::shared_ptr<NetConn>> {
    EXPECT_EQ(network, "tcp");
    address = a;
    return Fail(Error::New("counted"));
  };
  for (const char* host : {"::1", "[::1]"}) {
    auto r = ProbeCertificate(Context(), host, 0, dial);
    ASSERT_FALSE(r);
    EXPECT_EQ(address, "[::1]:3306");
  }
}

TEST(MySQLProbe, RealMariaDB) {
  KP_REQUIRE_SERVER("KP_MY_TLS_PORT");
  const auto& s = ServerState();
  auto fp = ProbeCertificate(Context(), "127.0.0.1", s.IntOf("KP_MY_TLS_PORT"), nullptr);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, s.Get("KP_TLS_MY_SHA256"));
  auto plain = ProbeCertificate(Context(), "127.0.0.1", s.IntOf("KP_MY_PLAIN_PORT"), nullptr);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "mysql: the server does not offer TLS");
}

TEST(MySQLServerLeg, VerificationAgainstMariaDB) {
  KP_REQUIRE_SERVER("KP_MY_TLS_PORT");
  const auto& s = ServerState();
  int port = s.IntOf("KP_MY_TLS_PORT");
  using K = tlsx::VerifyError::Kind;
  struct Case {
    const char* name;
    std::string host;
    tlsx::Verify verify;
    std::string ca, pin;
    std::optional<K> fails;
  } cases[] = {
      {"full via localhost", "localhost", tlsx::Verify::kFull, s.Get("KP_TLS_CA"), "", std::nullopt},
      {"full via 127.0.0.1", "127.0.0.1", tlsx::Verify::kFull, s.Get("KP_TLS_CA"), "", K::kHostMismatch},
      {"ca via 127.0.0.1", "127.0.0.1", tlsx::Verify::kCA, s.Get("KP_TLS_CA"), "", std::nullopt},
      {"full without the CA", "localhost", tlsx::Verify::kFull, "", "", K::kUnknownAuthority},
      {"pin", "127.0.0.1", tlsx::Verify::kPin, "", s.Get("KP_TLS_MY_SHA256"), std::nullopt},
      {"wrong pin", "127.0.0.1", tlsx::Verify::kPin, "", s.Get("KP_TLS_OTHER_SHA256"), K::kPinMismatch},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tlsx::ClientConfig cfg;
    cfg.verify = k.verify;
    cfg.caFile = k.ca;
    cfg.pin = k.pin;
    auto leg = ConnectTLS(Context(), k.host, port, nullptr, cfg);
    if (!k.fails) {
      ASSERT_TRUE(leg) << leg.error().message();
      EXPECT_NE(leg->caps & kClientSSL, 0u);
      continue;
    }
    ASSERT_FALSE(leg);
    const tlsx::VerifyError* v = As<tlsx::VerifyError>(leg.error());
    ASSERT_NE(v, nullptr) << leg.error().message();
    EXPECT_EQ(v->kind, *k.fails);
  }
}

// Serves one relayed connection on a local port: accepts, opens the
// server leg, runs the relay until the client ends.
class LocalRelay {
 public:
  LocalRelay(int serverPort, tlsx::ClientConfig cfg) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serverPort, cfg] {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto client = NewFdConn(fd);
      auto leg = Greet(Context(), "localhost", serverPort, nullptr);
      if (!leg) {
        error_ = leg.error().message();
        (void)client->Close();
        return;
      }
      relay_ = std::make_unique<Relay>(client, std::move(*leg), "localhost", cfg, [this](size_t n) {
        bytes_ += n;
        return true;
      });
      if (Error e = relay_->Start(Context())) error_ = e.message();
    });
  }
  ~LocalRelay() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    if (relay_) relay_->Close();
    ::close(lfd_);
  }
  int port() const { return port_; }
  std::atomic<size_t> bytes_{0};
  std::string error_;

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<Relay> relay_;
};

std::string runClient(int port, const std::string& user, const std::string& pw, const std::string& sql) {
  std::string cmd = "mariadb --no-defaults --skip-ssl --connect-timeout=10 -h 127.0.0.1 -P " + std::to_string(port) +
                    " -u " + user + " -p" + pw + " -N -B -e \"" + sql + "\" kp_test 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(MySQLRelay, CarriesTheRealClientOverTLS) {
  KP_REQUIRE_SERVER("KP_MY_TLS_PORT");
  const auto& s = ServerState();
  int port = s.IntOf("KP_MY_TLS_PORT");
  tlsx::ClientConfig cfg;
  cfg.verify = tlsx::Verify::kFull;
  cfg.caFile = s.Get("KP_TLS_CA");
  {
    LocalRelay r(port, cfg);
    std::string out = runClient(r.port(), s.Get("KP_MY_USER"), s.Get("KP_MY_PW"),
                                "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
                                "VARIABLE_NAME='SSL_VERSION'");
    EXPECT_NE(out.find("TLSv1."), std::string::npos) << out << r.error_;
    EXPECT_GT(r.bytes_.load(), 0u);
  }
  // The user that must show a certificate: refused without one, let in with
  // the client certificate on the server leg.
  {
    LocalRelay r(port, cfg);
    std::string out = runClient(r.port(), s.Get("KP_MY_CERTUSER"), s.Get("KP_MY_PW"), "SELECT 41+1");
    EXPECT_EQ(out.find("42"), std::string::npos) << out;
    EXPECT_NE(out.find("1045"), std::string::npos) << out;
  }
  {
    cfg.certFile = s.Get("KP_TLS_CLIENT_CRT");
    cfg.keyFile = s.Get("KP_TLS_CLIENT_KEY");
    LocalRelay r(port, cfg);
    std::string out = runClient(r.port(), s.Get("KP_MY_CERTUSER"), s.Get("KP_MY_PW"), "SELECT 41+1");
    EXPECT_EQ(out, "42\n") << r.error_;
  }
}

}  // namespace
}  // namespace keplo::dbx::mysql
