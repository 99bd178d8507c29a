// The TLS helper against an in-process server with chosen certificate
// chains: the verification matrix, SNI, the client certificate, the
// deadline, and the certificate probes with their addresses.
#include "dbx/tlsx/tlsx.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "base/testing.h"
#include "dbx/tlsx/tlsx_testing.h"

namespace keplo::dbx::tlsx {
namespace {

using testing::MakeCert;
using testing::TestCert;
using testing::TlsTestServer;

// One set of certificates for the whole program, written into a temporary
// folder: root CA -> intermediate -> leaves.
struct Certs {
  std::string dir;
  TestCert root, inter, localhost, ipLeaf, cnOnly, expired, other, client;
  std::string rootFile, expiredFile, otherFile, localhostFile;
  Certs() {
    std::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/kp-tlsx.XXXXXX";
    dir = ::mkdtemp(tmpl);
    root = MakeCert("Keplo test root", "", nullptr, true);
    inter = MakeCert("Keplo test intermediate", "", &root, true);
    localhost = MakeCert("localhost", "DNS:localhost", &inter, false);
    ipLeaf = MakeCert("ip", "IP:127.0.0.1", &inter, false);
    cnOnly = MakeCert("localhost", "", &inter, false);
    expired = MakeCert("localhost", "DNS:localhost", nullptr, false, -3 * 86400, -86400);
    other = MakeCert("localhost", "DNS:localhost", nullptr, false);
    client = MakeCert("kp_client", "", &inter, false);
    rootFile = dir + "/root.crt";
    testing::WritePEM(rootFile, {root.cert});
    expiredFile = dir + "/expired.crt";
    testing::WritePEM(expiredFile, {expired.cert});
    otherFile = dir + "/other.crt";
    testing::WritePEM(otherFile, {other.cert});
    localhostFile = dir + "/localhost.crt";
    testing::WritePEM(localhostFile, {localhost.cert});
    testing::WritePEM(dir + "/client.crt", {client.cert, inter.cert});
    testing::WriteKey(dir + "/client.key", client.key);
  }
  ~Certs() {
    std::filesystem::remove_all(dir);
    for (TestCert* t : {&root, &inter, &localhost, &ipLeaf, &cnOnly, &expired, &other, &client}) {
      X509_free(t->cert);
      EVP_PKEY_free(t->key);
    }
  }
};

Certs*& certsSlot() {
  static Certs* c = nullptr;
  return c;
}

Certs& C() {
  if (!certsSlot()) certsSlot() = new Certs();
  return *certsSlot();
}

// The certificates' folder goes when the program ends.
class CertsCleanup final : public ::testing::Environment {
 public:
  void TearDown() override {
    delete certsSlot();
    certsSlot() = nullptr;
  }
};
::testing::Environment* const kCertsCleanup = ::testing::AddGlobalTestEnvironment(new CertsCleanup());

Result<std::unique_ptr<Conn>> handshake(int port, ClientConfig cfg, Duration limit = std::chrono::seconds(5)) {
  auto [ctx, cancel] = WithTimeout(Context(), limit);
  Result<std::shared_ptr<NetConn>> raw = DialTCP(ctx, HostPort("127.0.0.1", port));
  if (!raw) return Fail(raw.error());
  auto out = Client(ctx, *raw, cfg);
  cancel();
  return out;
}

const VerifyError* verr(const Result<std::unique_ptr<Conn>>& r) { return r ? nullptr : As<VerifyError>(r.error()); }

TEST(TlsClient, VerificationMatrix) {
  Certs& c = C();
  TlsTestServer chained(c.localhost.cert, c.localhost.key, {c.inter.cert});
  TlsTestServer unchained(c.localhost.cert, c.localhost.key);
  TlsTestServer ip(c.ipLeaf.cert, c.ipLeaf.key, {c.inter.cert});
  TlsTestServer cnOnly(c.cnOnly.cert, c.cnOnly.key, {c.inter.cert});
  TlsTestServer expired(c.expired.cert, c.expired.key);
  std::string expiredPin = testing::CliFingerprint(c.expiredFile);
  ASSERT_EQ(expiredPin.size(), 64u);

  using K = VerifyError::Kind;
  struct Case {
    const char* name;
    TlsTestServer* server;
    Verify verify;
    std::string serverName;
    std::string ca;
    std::string pin;
    std::optional<K> fails;  // none: accepted
    bool verified = false;
  } cases[] = {
      {"full via localhost", &chained, Verify::kFull, "localhost", c.rootFile, "", std::nullopt, true},
      {"full via 127.0.0.1 is a host mismatch", &chained, Verify::kFull, "127.0.0.1", c.rootFile, "", K::kHostMismatch},
      {"full with a CN but no SAN", &cnOnly, Verify::kFull, "localhost", c.rootFile, "", K::kHostMismatch},
      {"full: IP SAN for an IP host", &ip, Verify::kFull, "127.0.0.1", c.rootFile, "", std::nullopt, true},
      {"full without the CA file", &chained, Verify::kFull, "localhost", "", "", K::kUnknownAuthority},
      {"ca with a wrong name, intermediate from the server", &chained, Verify::kCA, "wrong.example", c.rootFile, "",
       std::nullopt, false},
      {"ca when the server omits the intermediate", &unchained, Verify::kCA, "localhost", c.rootFile, "",
       K::kUnknownAuthority},
      {"expired self-signed under a pin", &expired, Verify::kPin, "localhost", "", expiredPin, std::nullopt, true},
      {"any other certificate under that pin", &chained, Verify::kPin, "localhost", "", expiredPin, K::kPinMismatch},
      {"expired under verify-full", &expired, Verify::kFull, "localhost", c.expiredFile, "", K::kInvalid},
      {"expired under verify-ca", &expired, Verify::kCA, "localhost", c.expiredFile, "", K::kInvalid},
      {"none accepts anything", &expired, Verify::kNone, "x", "", "", std::nullopt, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClientConfig cfg;
    cfg.verify = k.verify;
    cfg.serverName = k.serverName;
    cfg.caFile = k.ca;
    cfg.pin = k.pin;
    auto r = handshake(k.server->port(), cfg);
    if (!k.fails) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)->Verified(), k.verified);
      EXPECT_TRUE((*r)->Protocol() == "TLS 1.3" || (*r)->Protocol() == "TLS 1.2") << (*r)->Protocol();
      continue;
    }
    ASSERT_FALSE(r);
    const VerifyError* v = verr(r);
    ASSERT_NE(v, nullptr) << r.error().message();
    EXPECT_EQ(v->kind, *k.fails) << r.error().message();
    if (*k.fails == K::kPinMismatch) {
      EXPECT_NE(r.error().message().find("trusted fingerprint"), std::string::npos);
    }
  }
}

TEST(TlsClient, RefusedCertificateSendsNothing) {
  Certs& c = C();
  TlsTestServer s(c.other.cert, c.other.key);
  ClientConfig cfg;
  cfg.verify = Verify::kFull;
  cfg.serverName = "localhost";
  cfg.caFile = c.rootFile;
  auto r = handshake(s.port(), cfg);
  ASSERT_FALSE(r);
  for (int i = 0; i < 50 && s.handshakes.load() && s.after().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.after(), "");
}

TEST(TlsClient, SNIOnlyForNames) {
  Certs& c = C();
  TlsTestServer s(c.localhost.cert, c.localhost.key, {c.inter.cert});
  ClientConfig cfg;
  cfg.serverName = "localhost";
  ASSERT_TRUE(handshake(s.port(), cfg));
  EXPECT_EQ(s.sni(), "localhost");
  cfg.serverName = "127.0.0.1";
  ASSERT_TRUE(handshake(s.port(), cfg));
  EXPECT_EQ(s.sni(), "");
}

TEST(TlsClient, ClientCertificateAndPlaintextStream) {
  Certs& c = C();
  TlsTestServer s(c.localhost.cert, c.localhost.key, {c.inter.cert}, nullptr, c.root.cert);
  ClientConfig cfg;
  cfg.verify = Verify::kFull;
  cfg.serverName = "localhost";
  cfg.caFile = c.rootFile;
  cfg.certFile = c.dir + "/client.crt";
  cfg.keyFile = c.dir + "/client.key";
  auto r = handshake(s.port(), cfg);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)->Write(std::span<const char>("hello", 5)));
  (void)(*r)->Close();
  r->reset();
  for (int i = 0; i < 200 && s.after().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.after(), "hello");
  EXPECT_TRUE(s.clientCert.load());

  cfg.certFile = c.dir + "/missing.crt";
  auto bad = handshake(s.port(), cfg);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("client certificate"), std::string::npos);
}

TEST(TlsClient, SilentServerEndsAtTheDeadline) {
  TlsTestServer silent(nullptr, nullptr, {}, [](int fd) {
    // Reads what comes and never answers, until the client gives up.
    char b;
    while (testing::ReadExact(fd, &b, 1, 3000)) {
    }
    return false;
  });
  auto start = std::chrono::steady_clock::now();
  auto r = handshake(silent.port(), ClientConfig{}, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  ASSERT_NE(As<NetError>(r.error()), nullptr);
  EXPECT_EQ(As<NetError>(r.error())->kind, NetError::Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(TlsDial, TypedFailures) {
  // A closed port: bind, read the port, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int closed = ntohs(a.sin_port);
  ::close(fd);
  auto refused = DialTCP(Context(), HostPort("127.0.0.1", closed));
  ASSERT_FALSE(refused);
  ASSERT_NE(As<NetError>(refused.error()), nullptr);
  EXPECT_EQ(As<NetError>(refused.error())->kind, NetError::Kind::kRefused);
  auto dns = DialTCP(Context(), "no-such-host.invalid:5432");
  ASSERT_FALSE(dns);
  ASSERT_NE(As<NetError>(dns.error()), nullptr);
  EXPECT_EQ(As<NetError>(dns.error())->kind, NetError::Kind::kDNS);
  EXPECT_EQ(HostPort("[::1]", 3306), "[::1]:3306");
  EXPECT_EQ(HostPort("::1", 3306), "[::1]:3306");
  EXPECT_EQ(HostPort("db.example", 5432), "db.example:5432");
}

TEST(TlsProbe, PostgresFingerprintMatchesTheCommandLine) {
  Certs& c = C();
  std::atomic<bool> sawRequest{false};
  TlsTestServer s(c.localhost.cert, c.localhost.key, {c.inter.cert}, [&](int fd) {
    char req[8];
    if (!testing::ReadExact(fd, req, 8)) return false;
    static const char want[8] = {0, 0, 0, 8, 0x04, char(0xD2), 0x16, 0x2F};
    sawRequest = std::memcmp(req, want, 8) == 0;
    return ::write(fd, "S", 1) == 1;
  });
  auto fp = ProbePostgres(Context(), "localhost", s.port(), nullptr);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, testing::CliFingerprint(c.localhostFile));
  EXPECT_TRUE(sawRequest.load());
  // Whatever the host name: nothing is verified.
  auto fp2 = ProbePostgres(Context(), "127.0.0.1", s.port(), nullptr);
  ASSERT_TRUE(fp2);
  EXPECT_EQ(*fp2, *fp);
}

TEST(TlsProbe, AddressesAndDialFunction) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(const DialFunc&)> probe;
    std::string want;
  } cases[] = {
      {"clickhouse default", [](const DialFunc& d) { return ProbeClickHouse(Context(), "ch.example", 0, d); },
       "ch.example:9440"},
      {"oracle default", [](const DialFunc& d) { return ProbeOracle(Context(), "ora.example", 0, d); },
       "ora.example:2484"},
      {"mongo first host", [](const DialFunc& d) { return ProbeMongo(Context(), "m1.example, m2.example", 0, d); },
       "m1.example:27017"},
      {"search ipv6 brackets", [](const DialFunc& d) { return ProbeSearch(Context(), "[::1]", 0, d); }, "[::1]:9200"},
      {"search own port", [](const DialFunc& d) { return ProbeSearch(Context(), "::1", 9201, d); }, "[::1]:9201"},
      {"postgres default", [](const DialFunc& d) { return ProbePostgres(Context(), "pg.example", 0, d); },
       "pg.example:5432"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int calls = 0;
    std::string network, address;
    DialFunc dial = [&](const Context&, std::string_view n, std::string_view a) -> Result<std::shared_ptr<NetConn>> {
      ++calls;
      network = n;
      address = a;
      return Fail(Error::New("counted"));
    };
    auto r = k.probe(dial);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "counted");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, k.want);
  }
}

TEST(TlsPin, Normalize) {
  std::string hex(64, 'a');
  EXPECT_EQ(NormalizePin("AA:" + std::string(62, 'A')), hex);
  EXPECT_EQ(NormalizePin(hex.substr(1)), "");
  EXPECT_EQ(NormalizePin(std::string(64, 'g')), "");
}

}  // namespace
}  // namespace keplo::dbx::tlsx
