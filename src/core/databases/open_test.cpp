// Opening saved connections: the SSH settings' check, the SSH secret's keep
// rule and states, tunnel errors as test results, the failure classification
// (typed errors, and real failures of the PostgreSQL and MariaDB servers of
// tests/servers/up.sh with their certificate probes), the tunnel that closes
// after its engine connection (through the real SSH chain), and the page
// views of saved connections over a real store.
#include "core/databases/open.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <thread>

#include "base/testing.h"
#include "connectors/secrets.h"
#include "core/databases/service.h"
#include "core/pageerr/errors.h"
#include "dbx/mysql/probe.h"
#include "dbx/pg/pg.h"
#include "dbx/servers_testing.h"
#include "dbx/sshdial/error.h"
#include "dbx/tlsx/tlsx.h"
#include "store/store.h"

namespace keplo::core::databases {
namespace {

using ::keplo::dbx::testing::ServerState;
using ojson = nlohmann::ordered_json;

DbConnectionInput sshInput() {
  DbConnectionInput in;
  in.engine = "postgres";
  in.host = "db.internal";
  in.ssh.enabled = true;
  in.ssh.host = "bastion";
  return in;
}

TEST(NormalizeDbSSH, Table) {
  struct Case {
    const char* name;
    std::function<void(DbConnectionInput&)> edit;
    std::string error;  // empty: accepted
    std::function<void(const DbConnectionInput&)> check;
  } cases[] = {
      {"sqlite clears SSH and the secret",
       [](auto& in) {
         in.engine = "sqlite";
         in.sshSecret = "s";
       },
       "",
       [](const auto& in) {
         EXPECT_EQ(in.ssh, DbSSH{});
         EXPECT_EQ(in.sshSecret, "");
       }},
      {"a socket", [](auto& in) { in.socket = "/run/pg"; }, "an SSH tunnel reaches a host and port, not a socket"},
      {"no host", [](auto& in) { in.ssh.host = "  "; }, "the SSH host"},
      {"user@host", [](auto& in) { in.ssh.host = "admin@bastion"; }, "one SSH host name, address or ~/.ssh/config alias"},
      {"a space in the user", [](auto& in) { in.ssh.user = "ops team"; },
       "the SSH user has a space, a control character or a % in it"},
      {"a percent in the user", [](auto& in) { in.ssh.user = "ops%1"; },
       "the SSH user has a space, a control character or a % in it"},
      {"port -1", [](auto& in) { in.ssh.port = -1; }, "the SSH port is 1–65535"},
      {"port 65536", [](auto& in) { in.ssh.port = 65536; }, "the SSH port is 1–65535"},
      {"port 0", [](auto& in) { in.ssh.port = 0; }, ""},
      {"a control character in the key file", [](auto& in) { in.ssh.keyFile = "/k\x01"; },
       "the SSH key file path is not valid"},
      {"long secret", [](auto& in) { in.sshSecret = std::string(2001, 'x'); },
       "the SSH secret is too long for the keychain"},
      {"4100-byte jump text, before parsing", [](auto& in) { in.ssh.proxyJump = std::string(4100, ','); },
       "the jump hosts have more than 4099 characters"},
      {"five jump hosts", [](auto& in) { in.ssh.proxyJump = "a,b,c,d,e"; },
       "the jump hosts: [user@]host[:port], separated by commas, at most 4"},
      {"unknown auth", [](auto& in) { in.ssh.auth = "kerberos"; }, "unknown SSH authentication \"kerberos\""},
      {"empty auth is key", [](auto&) {}, "", [](const auto& in) { EXPECT_EQ(in.ssh.auth, "key"); }},
      {"agent drops the key file and the secret",
       [](auto& in) {
         in.ssh.auth = "agent";
         in.ssh.keyFile = "/k";
         in.sshSecret = "s";
       },
       "",
       [](const auto& in) {
         EXPECT_EQ(in.ssh.keyFile, "");
         EXPECT_EQ(in.sshSecret, "");
       }},
      {"key file made absolute", [](auto& in) { in.ssh.keyFile = "~/.ssh/id_ed25519"; }, "",
       [](const auto& in) { EXPECT_EQ(in.ssh.keyFile, std::string(std::getenv("HOME")) + "/.ssh/id_ed25519"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DbConnectionInput in = sshInput();
    k.edit(in);
    Error err = normalizeDbSSH(in);
    if (k.error.empty()) {
      ASSERT_FALSE(err) << err.message();
      if (k.check) k.check(in);
    } else {
      EXPECT_EQ(errCode(err), "invalid_argument");
      EXPECT_EQ(err.message(), "invalid_argument: " + k.error);
    }
  }
}

TEST(DbSSHFailure, Sentences) {
  dbx::sshdial::Error e;
  e.kind = "host-unknown";
  e.hop = 2;
  e.hops = 3;
  e.hostPort = "j2:22";
  e.fingerprint = "SHA256:abc";
  auto [r, ok] = dbSSHFailure(Errorf("open: %w", dbx::sshdial::MakeError(e)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.errorCode, "ssh-host-unknown");
  EXPECT_EQ(r.message,
            "Jump host 2 of 3: This SSH server is not known yet. Approve its key only if the fingerprint matches the one "
            "your administrator gave you.");
  EXPECT_EQ(r.sshHop, 2);
  EXPECT_EQ(r.sshHops, 3);
  EXPECT_EQ(r.sshHost, "j2:22");
  EXPECT_EQ(r.sshFingerprint, "SHA256:abc");
  EXPECT_EQ(r.canWrite, "unknown");
  e.message = "own sentence";
  EXPECT_EQ(dbSSHFailure(dbx::sshdial::MakeError(e)).first.message, "own sentence");
  auto [odd, ok2] = dbSSHFailure(dbx::sshdial::MakeError("mystery", ""));
  ASSERT_TRUE(ok2);
  EXPECT_EQ(odd.errorCode, "ssh-config");
  EXPECT_EQ(odd.message, "The SSH tunnel failed.");
  EXPECT_FALSE(dbSSHFailure(Error::New("x")).second);
}

TEST(DbFailure, TypedErrors) {
  auto server = [](std::string code, std::string msg) { return dbx::ServerError(dbx::Error{code, msg, "", 0}); };
  auto verify = [](dbx::tlsx::VerifyError::Kind k) {
    return Error::WithPayload("tls: x", dbx::tlsx::VerifyError{k, ""});
  };
  auto net = [](dbx::tlsx::NetError::Kind k) { return Error::WithPayload("dial tcp", dbx::tlsx::NetError{k}); };
  struct Case {
    const char* engine;
    Error err;
    std::string code, message, serverCode, fingerprint;
  } cases[] = {
      {"mysql", server("1045", "Access denied"), "auth", "Access denied", "1045"},
      {"mariadb", server("1698", "Access denied"), "auth", "Access denied", "1698"},
      {"mysql", server("1049", "Unknown database"), "not-found", "Unknown database", "1049"},
      {"mssql", server("18456", "Login failed"), "auth", "Login failed", "18456"},
      {"oracle", server("ORA-01017", "invalid"), "auth", "invalid", "ORA-01017"},
      {"clickhouse", server("81", "no db"), "not-found", "no db", "81"},
      {"opensearch", server("403", ""), "auth", "The server refused the connection.", "403"},
      {"postgres", server("1045", "x"), "server", "x", "1045"},
      {"sqlite", server("14", "unable to open"), "not-found", "The database file cannot be opened.", "14"},
      {"sqlite", server("1038", "cantopen isdir"), "not-found", "The database file cannot be opened.", "1038"},
      {"postgres", verify(dbx::tlsx::VerifyError::Kind::kUnknownAuthority), "tls-unverified",
       "The server's certificate could not be verified. Trust it only if you recognise its fingerprint.", "", "fp"},
      {"postgres", Error::New("pg: server certificate does not match the trusted fingerprint"), "tls-unverified",
       "The server's certificate could not be verified. Trust it only if you recognise its fingerprint.", "", "fp"},
      {"mysql", verify(dbx::tlsx::VerifyError::Kind::kNoCertificate), "tls",
       "The secure connection failed. Check the TLS mode and the certificate files."},
      {"postgres", Errorf("pg: connect: %w", ErrDeadlineExceeded), "timeout",
       "The server did not answer within the connect timeout."},
      {"mysql", net(dbx::tlsx::NetError::Kind::kDNS), "unreachable", "The host name was not found."},
      {"mysql", net(dbx::tlsx::NetError::Kind::kRefused), "unreachable",
       "No database server answered at that host and port."},
      {"mysql", Error::New("something about dial"), "unreachable", "No database server answered at that host and port."},
      {"mysql", Error::New("odd"), "server", "The connection failed."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.engine) + " " + k.err.message());
    dbx::ConnConfig cfg;
    cfg.Kind = k.engine;
    cfg.Host = "db";
    DbTestResult r = dbFailure(Context(), nullptr, k.err, cfg,
                               [](const Context&, const dbx::DialFunc&, const dbx::ConnConfig&) { return "fp"; });
    EXPECT_EQ(r.errorCode, k.code);
    EXPECT_EQ(r.message, k.message);
    EXPECT_EQ(r.serverCode, k.serverCode);
    EXPECT_EQ(r.certFingerprint, k.fingerprint);
    EXPECT_EQ(r.canWrite, "unknown");
  }
}

// ---- Real servers --------------------------------------------------------

class FixedSecrets final : public dbx::SecretSource {
 public:
  explicit FixedSecrets(std::string pw) : pw_(std::move(pw)) {}
  Result<std::string> Secret(const Context&, const dbx::SecretKind& kind) override {
    return kind == "password" ? pw_ : std::string();
  }

 private:
  std::string pw_;
};

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(DbFailure, RealPostgreSQL) {
  KP_REQUIRE_SERVER("KP_PG_PORT");
  const auto& s = ServerState();
  auto engine = dbx::pg::NewEngine();
  // A listener that accepts and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(silent, 4);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  int silentPort = ntohs(a.sin_port);

  struct Case {
    const char* name;
    std::function<void(dbx::ConnConfig&, std::string&)> edit;
    std::string code, serverCode, message;
    bool fingerprint = false;
  } cases[] = {
      {"wrong password", [](auto&, std::string& pw) { pw = "wrong"; }, "auth", "28P01",
       "password authentication failed for user \"kp_owner\""},
      {"unknown database", [](auto& c, auto&) { c.Database = "kp_missing"; }, "not-found", "3D000",
       "database \"kp_missing\" does not exist"},
      {"unknown host", [](auto& c, auto&) { c.Host = "no-such-host.invalid"; }, "unreachable", "",
       "The host name was not found."},
      {"closed port", [](auto& c, auto&) { c.Port = closedPort(); }, "unreachable", "",
       "No database server answered at that host and port."},
      {"silent listener",
       [silentPort](auto& c, auto&) {
         c.Port = silentPort;
         c.ConnectTimeout = std::chrono::seconds(2);
         c.TLS.Mode = "disable";
       },
       "timeout", "", "The server did not answer within the connect timeout."},
      {"unverified certificate", [](auto& c, auto&) { c.TLS.Mode = "verify-full"; }, "tls-unverified", "",
       "The server's certificate could not be verified. Trust it only if you recognise its fingerprint.", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dbx::ConnConfig cfg;
    cfg.Kind = "postgres";
    cfg.Host = "127.0.0.1";
    cfg.Port = s.IntOf("KP_PG_PORT");
    cfg.Database = s.Get("KP_PG_DB");
    cfg.User = s.Get("KP_PG_OWNER");
    std::string pw = s.Get("KP_PG_OWNERPW");
    k.edit(cfg, pw);
    FixedSecrets secrets(pw);
    auto start = std::chrono::steady_clock::now();
    auto conn = engine->Open(Context(), cfg, secrets, nullptr);
    ASSERT_FALSE(conn);
    DbTestResult r = dbFailure(Context(), nullptr, conn.error(), cfg);
    EXPECT_EQ(r.errorCode, k.code) << conn.error().message();
    EXPECT_EQ(r.serverCode, k.serverCode);
    EXPECT_EQ(r.message, k.message) << conn.error().message();
    EXPECT_EQ(r.certFingerprint, k.fingerprint ? s.Get("KP_TLS_PG_SHA256") : "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  }
  ::close(silent);
}

TEST(DbFailure, MariaDBCertificateProbe) {
  KP_REQUIRE_SERVER("KP_MY_TLS_PORT");
  const auto& s = ServerState();
  dbx::ConnConfig cfg;
  cfg.Kind = "mariadb";
  cfg.Host = "127.0.0.1";
  cfg.Port = s.IntOf("KP_MY_TLS_PORT");
  dbx::tlsx::ClientConfig tls;
  tls.verify = dbx::tlsx::Verify::kFull;
  auto leg = dbx::mysql::ConnectTLS(Context(), cfg.Host, cfg.Port, nullptr, tls);
  ASSERT_FALSE(leg);
  DbTestResult r = dbFailure(Context(), nullptr, leg.error(), cfg);
  EXPECT_EQ(r.errorCode, "tls-unverified");
  EXPECT_EQ(r.certFingerprint, s.Get("KP_TLS_MY_SHA256"));
}

// ---- Tunnels --------------------------------------------------------------

struct CloseLog {
  std::vector<std::string> order;
};

class FakeConn final : public dbx::Conn {
 public:
  FakeConn(CloseLog* log, bool failClose) : log_(log), fail_(failClose) {}
  Error Close() override {
    log_->order.push_back("engine");
    return fail_ ? Error::New("engine close failed") : Error{};
  }
  Result<dbx::MetaNode> Introspect(const Context&, const dbx::IntrospectRequest&) override {
    return Fail(dbx::ErrNotSupported);
  }
  Result<std::unique_ptr<dbx::Session>> NewSession(const Context&, const dbx::SessionOptions&) override {
    return Fail(dbx::ErrNotSupported);
  }
  Result<dbx::ServerInfo> Ping(const Context&) override { return dbx::ServerInfo{}; }
  dbx::Pool& Pool() override { std::abort(); }

 private:
  CloseLog* log_;
  bool fail_;
};

// Opens by probing the MariaDB server through the given dial function, then
// answers a connection or a server refusal.
class ProbingEngine final : public dbx::Engine {
 public:
  dbx::Caps Capabilities() const override { return {}; }
  dbx::EngineKind Kind() const override { return "mariadb"; }
  Result<std::unique_ptr<dbx::Conn>> Open(const Context& ctx, const dbx::ConnConfig& cfg, dbx::SecretSource&,
                                          const dbx::DialFunc& dial) override {
    dialled = static_cast<bool>(dial);
    Result<std::string> fp = dbx::mysql::ProbeCertificate(ctx, cfg.Host, cfg.Port, dial);
    if (!fp) return Fail(fp.error());
    seen = *fp;
    if (refuse) return Fail(dbx::ServerError(dbx::Error{"1045", "Access denied for user", "", 0}));
    return std::make_unique<FakeConn>(&log, true);
  }
  bool refuse = false;
  bool dialled = false;
  std::string seen;
  CloseLog log;
};

TEST(DbOpen, ThroughTheSSHChain) {
  KP_REQUIRE_SERVER("KP_SSH_DIR");
  KP_REQUIRE_SERVER("KP_MY_TLS_PORT");
  const auto& s = ServerState();
  ScopedTempDir dir;
  // The bastion's host key approved in the application's own file.
  std::ifstream pub(s.Get("KP_SSH_DIR") + "/bastion/hostkey.pub");
  std::string key;
  std::getline(pub, key);
  key = key.substr(0, key.rfind(' '));
  std::ofstream(dir.Join("known_hosts")) << "[127.0.0.1]:" << s.Get("KP_SSH_BASTION_PORT") << " " << key << "\n";
  Service svc(Neighbours{.flag = {},
                         .trusted = {},
                         .vault = nullptr,
                         .sshVault = nullptr,
                         .log = {},
                         .env = {},
                         .credCmdLimits = {},
                         .appKnownHosts = dir.Join("known_hosts"),
                         .userKnownHosts = {dir.Join("none")},
                         .sshConfigFile = "none"});
  DbConfig c;
  c.ssh.enabled = true;
  c.ssh.host = "127.0.0.1";
  c.ssh.port = s.IntOf("KP_SSH_BASTION_PORT");
  c.ssh.user = s.Get("KP_SSH_USER");
  c.ssh.auth = "key";
  c.ssh.keyFile = s.Get("KP_SSH_DIR") + "/id_plain";
  c.ssh.proxyJump = "none";
  dbx::ConnConfig cfg;
  cfg.Kind = "mariadb";
  cfg.Host = "127.0.0.1";
  cfg.Port = s.IntOf("KP_MY_TLS_PORT");
  FixedSecrets secrets("");

  ProbingEngine refusing;
  refusing.refuse = true;
  Service::Opened o = svc.dbOpen(Context(), refusing, cfg, c, secrets);
  ASSERT_TRUE(o.err);
  ASSERT_TRUE(refusing.dialled);
  // The pin a user would trust is the database server's, read through the chain.
  EXPECT_EQ(refusing.seen, s.Get("KP_TLS_MY_SHA256"));
  DbTestResult r = o.tunnel.report(dbFailure(Context(), o.tunnel.dial, o.err, cfg));
  EXPECT_EQ(r.errorCode, "auth");
  EXPECT_EQ(r.serverCode, "1045");
  EXPECT_EQ(r.sshHost, "127.0.0.1:" + s.Get("KP_SSH_BASTION_PORT"));
  EXPECT_TRUE(r.sshFingerprint.starts_with("SHA256:")) << r.sshFingerprint;
  ASSERT_OK(o.tunnel.Close());

  ProbingEngine good;
  Service::Opened ok = svc.dbOpen(Context(), good, cfg, c, secrets);
  ASSERT_FALSE(ok.err) << ok.err.message();
  ASSERT_NE(dynamic_cast<TunnelConn*>(ok.conn.get()), nullptr);
  EXPECT_NE(dbUnwrap(ok.conn.get()), ok.conn.get());
  EXPECT_TRUE(ok.tunnel.t->connected());
  // The engine's close fails: the tunnel still closes, the engine's error is answered.
  Error closed = ok.conn->Close();
  EXPECT_EQ(closed.message(), "engine close failed");
  EXPECT_EQ(good.log.order, std::vector<std::string>{"engine"});
  EXPECT_FALSE(ok.tunnel.t->connected());
  EXPECT_FALSE(ok.tunnel.t->DialContext(Context(), "tcp", "127.0.0.1:1"));

  // An unknown SSH server: the tunnel's error, nothing of the engine, and
  // no descriptor left open.
  c.ssh.port = s.IntOf("KP_SSH_J1_PORT");
  ProbingEngine never;
  // Descriptors (with what they point at) that are open now.
  auto fds = [] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      out.insert(e.path().filename().string() + "->" + std::filesystem::read_symlink(e.path(), ec).string());
    }
    return out;
  };
  std::set<std::string> before = fds();
  Service::Opened bad = svc.dbOpen(Context(), never, cfg, c, secrets);
  // The chain's owner threads let their sockets go as they end.
  auto added = [&] {
    std::string out;
    for (const std::string& f : fds()) {
      if (!before.count(f) && f.find("/proc/") == std::string::npos) out += f + " ";
    }
    return out;
  };
  for (int i = 0; i < 100 && !added().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(added(), "");
  ASSERT_TRUE(bad.err);
  EXPECT_FALSE(never.dialled);
  EXPECT_EQ(bad.tunnel.t, nullptr);
  EXPECT_EQ(dbFailure(Context(), nullptr, bad.err, cfg).errorCode, "ssh-host-unknown");
}

// ---- Secrets and views ----------------------------------------------------

class DbViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> st = store::Open(Context(), dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    make(true);
  }
  void make(bool persistent) {
    secrets_ = std::make_shared<connectors::MemorySecrets>();
    vault_ = std::make_shared<connectors::Vault>(persistent ? secrets_ : nullptr);
    sshVault_ = std::make_shared<connectors::Vault>(persistent ? std::make_shared<connectors::MemorySecrets>() : nullptr);
    svc_ = std::make_unique<Service>(Neighbours{
        .flag = {},
        .trusted = [this](const Context& ctx, std::string_view kind, std::string_view host) {
          return st_->Databases.Trusted(ctx, kind, host);
        },
        .vault = vault_,
        .sshVault = sshVault_,
        .log = {},
        .env = {},
        .credCmdLimits = {},
        .appKnownHosts = dir_.Join("known_hosts"),
        .userKnownHosts = {},
        .sshConfigFile = {},
        .sshAgentSocket = {},
        .connections = [this](const Context& ctx) { return st_->Databases.ListConnections(ctx); },
        .connection = [this](const Context& ctx, std::string_view id) { return st_->Databases.GetConnection(ctx, id); },
        .agentGrants = [this](const Context& ctx) {
          ++grantReads_;
          return st_->Databases.AgentGrants(ctx);
        },
        .emit = [this](std::string_view name, std::string j) { events_.emplace_back(std::string(name), j); },
    });
  }
  store::DbConnection put(const std::string& id, const std::string& engine, const DbConfig& c, bool approved = false) {
    store::DbConnection row;
    row.ID = id;
    row.Name = id;
    row.Engine = engine;
    row.ConfigJSON = encodeDbConfig(c);
    row.ApprovedCode = approved;
    Result<store::DbConnection> saved = st_->Databases.PutConnection(Context(), row);
    EXPECT_OK(saved);
    return saved ? *saved : row;
  }
  ojson view(const store::DbConnection& row) { return ojson::parse(svc_->dbViewBase(Context(), row)); }

  ScopedTempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<connectors::MemorySecrets> secrets_;
  std::shared_ptr<connectors::Vault> vault_, sshVault_;
  std::unique_ptr<Service> svc_;
  int grantReads_ = 0;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(DbViewsTest, PasswordStates) {
  struct Case {
    const char* name;
    bool persistent;
    std::function<void(DbConfig&)> edit;
    std::function<void(Service&)> before;
    bool approved;
    std::string engine, secret, text;
  } cases[] = {
      {"command approved", true, [](DbConfig& c) { c.credentialSource = "command"; c.credentialCommand = "pass x"; },
       nullptr, true, "postgres", "command",
       "Read by the credential command on every connect; its output is never stored."},
      {"command not approved", true, [](DbConfig& c) { c.credentialSource = "command"; c.credentialCommand = "pass x"; },
       nullptr, false, "postgres", "missing",
       "This credential command came with an import and runs only after you approve it."},
      {"ask typed", true, [](DbConfig& c) { c.credentialSource = "ask"; },
       [](Service& s) { s.setAskedPassword("c", "pw"); }, false, "postgres", "run",
       "Kept until Keplo quits; it asks again after the next launch."},
      {"ask not typed", true, [](DbConfig& c) { c.credentialSource = "ask"; }, nullptr, false, "postgres", "missing",
       "This connection asks for its password every time."},
      {"stored, persistent", true, [](DbConfig& c) { c.credentialSource = "stored"; },
       [](Service& s) { (void)s.vault()->Set("c", connectors::Secret{"password", "pw", "", {}}); }, false, "postgres",
       "stored", ""},
      {"stored, run-only", false, [](DbConfig& c) { c.credentialSource = "stored"; },
       [](Service& s) { (void)s.vault()->Set("c", connectors::Secret{"password", "pw", "", {}}); }, false, "postgres",
       "run", "This computer has no keychain, so the password is kept only until Keplo quits."},
      {"lost, run-only", false, [](DbConfig& c) { c.hasPassword = true; }, nullptr, false, "postgres", "missing",
       "This computer has no keychain, so the password was kept only until Keplo quit. Enter it again."},
      {"lost, persistent", true, [](DbConfig& c) { c.hasPassword = true; }, nullptr, false, "postgres", "missing",
       "The password is not in the keychain. Enter it again."},
      {"never stored", true, [](DbConfig&) {}, nullptr, false, "postgres", "none", ""},
      {"sqlite", true, [](DbConfig& c) { c.hasPassword = true; }, nullptr, false, "sqlite", "none", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make(k.persistent);
    DbConfig c;
    c.credentialSource = "stored";
    k.edit(c);
    store::DbConnection row = put("c", k.engine, c, k.approved);
    if (k.before) k.before(*svc_);
    ojson v = view(row);
    EXPECT_EQ(v["secret"], k.secret);
    EXPECT_EQ(v["secretText"], k.text);
  }
}

TEST_F(DbViewsTest, DefaultsListsAndTimes) {
  DbConfig c;
  c.host = "db.example";
  store::DbConnection row = put("c1", "postgres", c);
  ojson v = view(row);
  EXPECT_EQ(v["commandApproved"], true);
  EXPECT_EQ(v["startupApproved"], true);
  EXPECT_TRUE(v["startupSql"].is_array());
  EXPECT_TRUE(v["options"].is_object());
  EXPECT_TRUE(v["projects"].is_array());
  EXPECT_EQ(v["local"], false);
  EXPECT_EQ(v["effectiveTls"], "verify-full");
  EXPECT_EQ(v["sshSecret"], "none");
  std::string created = v["createdAt"];
  ASSERT_EQ(created.size(), 20u) << created;  // 2025-03-01T09:30:00Z
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(formatRFC(Time()), "");
  c.startupSql = {"SET x = 1"};
  EXPECT_EQ(view(put("c2", "postgres", c, false))["startupApproved"], false);

  put("c3", "sqlite", DbConfig{});
  grantReads_ = 0;
  Result<std::string> list = svc_->dbList(Context());
  ASSERT_OK(list);
  EXPECT_EQ(grantReads_, 1);
  ojson l = ojson::parse(*list);
  EXPECT_EQ(l["connections"].size(), 3u);
  EXPECT_EQ(l["keychain"], true);
  svc_->emitDbConnections(Context());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "db:connections");
  EXPECT_EQ(events_[0].second, *list);

  Result<store::DbConnection> missing = svc_->getDbConnection(Context(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errCode(missing.error()), "not_found");
  EXPECT_EQ(missing.error().message(), "not_found: database connection \"nope\"");
}

TEST_F(DbViewsTest, SSHSecretKeepForgetAndStates) {
  DbConnectionInput in = sshInput();
  in.ssh.auth = "password";
  in.ssh.user = "ops";
  ASSERT_FALSE(normalizeDbSSH(in));
  in.sshSecret = "s3cret";
  ASSERT_OK(svc_->putDbSSHSecret("c", false, in));
  DbConfig c;
  c.ssh = in.ssh;
  store::DbConnection row = put("c", "postgres", c);
  EXPECT_EQ(svc_->dbSSHSecretState("c", c), "stored");

  // Same server, port, user and authentication, nothing typed: kept.
  in.sshSecret.clear();
  in.ssh.keyFile = "/other/key";
  ASSERT_TRUE(sshSecretKept(&row, in));
  ASSERT_OK(svc_->putDbSSHSecret("c", sshSecretKept(&row, in), in));
  EXPECT_EQ(svc_->dbSSHSecret("c"), "s3cret");
  // A new user: forgotten.
  in.ssh.user = "root";
  EXPECT_FALSE(sshSecretKept(&row, in));
  ASSERT_OK(svc_->putDbSSHSecret("c", sshSecretKept(&row, in), in));
  EXPECT_EQ(svc_->dbSSHSecret("c"), "");
  EXPECT_EQ(svc_->dbSSHSecretState("c", c), "missing");  // password auth without a secret
  // SSH off: forgotten too.
  in.ssh.user = "ops";
  in.sshSecret = "again";
  ASSERT_OK(svc_->putDbSSHSecret("c", false, in));
  DbConnectionInput off = in;
  off.ssh.enabled = false;
  off.sshSecret.clear();
  ASSERT_OK(svc_->putDbSSHSecret("c", true, off));
  EXPECT_EQ(svc_->dbSSHSecret("c"), "");

  DbConfig key;
  key.ssh.enabled = true;
  key.ssh.auth = "key";
  EXPECT_EQ(svc_->dbSSHSecretState("c", key), "none");
  make(false);
  in.sshSecret = "runonly";
  ASSERT_OK(svc_->putDbSSHSecret("c", false, in));
  EXPECT_EQ(svc_->dbSSHSecretState("c", c), "run");
}

}  // namespace
}  // namespace keplo::core::databases
