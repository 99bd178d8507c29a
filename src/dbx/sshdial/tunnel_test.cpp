// The tunnel against real OpenSSH servers on loopback (two jump hosts and a
// bastion in front of a real PostgreSQL), started by tests/servers/up.sh
// when the program starts (or the ones KP_DBTEST_ENV describes). Without
// sshd the tests skip, or fail when CI is set.
#include "dbx/sshdial/tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/testing.h"

namespace keplo::dbx::sshdial {
namespace {

using namespace std::chrono_literals;

struct TunnelServers {
  std::map<std::string, std::string> env;
  std::string root, home, why;
  bool started = false;
  std::string Get(const std::string& k) const {
    auto it = env.find(k);
    return it == env.end() ? "" : it->second;
  }
  int Port(const std::string& k) const { return std::atoi(Get(k).c_str()); }
};

TunnelServers& tunnelServers() {
  static TunnelServers* s = new TunnelServers();
  return *s;
}

class TunnelServerEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    TunnelServers& s = tunnelServers();
    std::signal(SIGPIPE, SIG_IGN);
    char home[] = "/tmp/kp-sshtest-home.XXXXXX";
    if (::mkdtemp(home)) s.home = home;
    ::setenv("HOME", s.home.c_str(), 1);  // no ~/.ssh of the machine
    ::unsetenv("SSH_AUTH_SOCK");
    std::string envfile;
    if (const char* given = std::getenv("KP_DBTEST_ENV"); given && *given) {
      envfile = given;
    } else {
      char root[] = "/tmp/kp-sshtest.XXXXXX";
      if (!::mkdtemp(root)) {
        s.why = "cannot make a temporary folder";
        return;
      }
      s.root = root;
      std::string cmd = "KP_DBTEST_OWNER=" + std::to_string(::getpid()) + " bash '" +
                        ::keplo::testing::SourceDir() + "/tests/servers/up.sh' '" + s.root + "' >'" + s.root +
                        "/up.log' 2>&1";
      if (std::system(cmd.c_str()) != 0) {
        std::ifstream log(s.root + "/up.log");
        s.why = "tests/servers/up.sh failed: " +
                std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return;
      }
      envfile = s.root + "/env";
    }
    std::ifstream in(envfile);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) s.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    s.started = !s.Get("KP_SSH_DIR").empty();
    if (!s.started) s.why = "no SSH servers in " + envfile + " (is openssh-server installed?)";
  }
  void TearDown() override {
    TunnelServers& s = tunnelServers();
    if (!s.root.empty()) {
      std::string cmd = "bash '" + ::keplo::testing::SourceDir() + "/tests/servers/down.sh' '" + s.root +
                        "' >/dev/null 2>&1; rm -rf '" + s.root + "'";
      (void)std::system(cmd.c_str());
    }
    if (!s.home.empty()) (void)std::system(("rm -rf '" + s.home + "'").c_str());
  }
};

::testing::Environment* const kTunnelServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new TunnelServerEnvironment());

class TunnelCountingSecret final : public dbx::SecretSource {
 public:
  explicit TunnelCountingSecret(std::string s) : s_(std::move(s)) {}
  Result<std::string> Secret(const Context&, const dbx::SecretKind& kind) override {
    ++asked;
    return kind == "ssh" ? s_ : std::string();
  }
  std::atomic<int> asked{0};

 private:
  std::string s_;
};

std::string tunnelKind(const keplo::Error& err) {
  const Error* e = AsError(err);
  return e ? e->kind : "other: " + err.message();
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TunnelServers& s = tunnelServers();
    if (!s.started) {
      if (std::getenv("CI")) FAIL() << "no SSH servers: " << s.why;
      GTEST_SKIP() << "no SSH servers: " << s.why;
    }
    dir_ = s.Get("KP_SSH_DIR");
    user_ = s.Get("KP_SSH_USER");
    p1_ = s.Port("KP_SSH_J1_PORT");
    p2_ = s.Port("KP_SSH_J2_PORT");
    pb_ = s.Port("KP_SSH_BASTION_PORT");
    pg_ = s.Port("KP_PG_PORT");
    known_ = tmp_.Join("known_hosts");
  }
  std::string hostLine(const std::string& host, int port) {
    std::ifstream in(dir_ + "/" + host + "/hostkey.pub");
    std::string type, b64;
    in >> type >> b64;
    return "[127.0.0.1]:" + std::to_string(port) + " " + type + " " + b64 + "\n";
  }
  // A known_hosts file with the named servers.
  void trust(std::initializer_list<std::string> hosts) {
    std::ofstream out(known_);
    for (const std::string& h : hosts) out << hostLine(h, h == "j1" ? p1_ : h == "j2" ? p2_ : pb_);
  }
  SSHConfig chainConfig(int jumps) {
    SSHConfig c;
    c.Host = "127.0.0.1";
    c.Port = pb_;
    c.User = user_;
    c.KeyFile = dir_ + "/id_plain";
    c.ConfigFile = "none";
    if (jumps >= 1) c.ProxyJump = user_ + "@127.0.0.1:" + std::to_string(p1_);
    if (jumps >= 2) c.ProxyJump += "," + user_ + "@127.0.0.1:" + std::to_string(p2_);
    c.ConnectTimeout = 20s;
    return c;
  }
  // Asks the PostgreSQL server behind the stream for TLS; it answers 'S'.
  static char pgAnswer(dbx::NetConn& conn) {
    const unsigned char req[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
    if (!conn.Write(std::span<const char>(reinterpret_cast<const char*>(req), 8))) return '?';
    char c = 0;
    Result<size_t> n = conn.Read(std::span<char>(&c, 1));
    return n && *n == 1 ? c : '?';
  }
  ScopedTempDir tmp_;
  std::string dir_, user_, known_;
  int p1_ = 0, p2_ = 0, pb_ = 0, pg_ = 0;
};

TEST_F(TunnelTest, ChainThroughTwoJumpHostsToPostgreSQL) {
  trust({"j1", "j2", "bastion"});
  KnownHosts kh({}, known_);
  Tunnel t(chainConfig(2), nullptr, &kh);
  ASSERT_OK(t.Connect(Context()));
  EXPECT_EQ(t.HostPort(), "127.0.0.1:" + std::to_string(pb_));
  std::ifstream pub(dir_ + "/bastion/hostkey.pub");
  std::string line;
  std::getline(pub, line);
  EXPECT_EQ(t.Fingerprint(), Fingerprint(*ParsePublicKeyLine(line)));

  // Several streams share the chain, each reaching the server.
  std::vector<std::shared_ptr<dbx::NetConn>> conns;
  for (int i = 0; i < 4; ++i) {
    Result<std::shared_ptr<dbx::NetConn>> c = t.DialContext(Context(), i == 3 ? "tcp6" : "tcp",
                                                            "127.0.0.1:" + std::to_string(pg_));
    ASSERT_OK(c);
    EXPECT_EQ(pgAnswer(**c), 'S');
    conns.push_back(*c);
  }
  for (auto& c : conns) (void)c->Close();

  // The bastion may not open other ports: forward, and the chain stays.
  Result<std::shared_ptr<dbx::NetConn>> refused = t.DialContext(Context(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(tunnelKind(refused.error()), "forward");
  EXPECT_EQ(AsError(refused.error())->message, "");
  Result<std::shared_ptr<dbx::NetConn>> again = t.DialContext(Context(), "tcp", "localhost:" + std::to_string(pg_));
  ASSERT_OK(again);
  EXPECT_EQ(pgAnswer(**again), 'S');

  EXPECT_OK(t.Close());
  EXPECT_OK(t.Close());
  Result<std::shared_ptr<dbx::NetConn>> closed = t.DialContext(Context(), "tcp", "127.0.0.1:" + std::to_string(pg_));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), dbx::ErrClosed));
}

TEST_F(TunnelTest, BadDatabaseAddressesConnectNothing) {
  KnownHosts kh({}, known_);  // no file: any connection would fail host-unknown
  Tunnel t(chainConfig(1), nullptr, &kh);
  for (std::string_view addr : {"db", "db:0", "db:70000", ":5432", "db:54x"}) {
    Result<std::shared_ptr<dbx::NetConn>> c = t.DialContext(Context(), "tcp", addr);
    ASSERT_FALSE(c);
    EXPECT_EQ(tunnelKind(c.error()), "forward") << addr;
    EXPECT_EQ(AsError(c.error())->message, "The database host and port are not a valid address.");
  }
  EXPECT_EQ(t.HostPort(), "");
}

TEST_F(TunnelTest, HostKeyRefusalsAndProbes) {
  KnownHosts kh({}, known_);
  trust({"j1", "bastion"});
  Tunnel t(chainConfig(2), nullptr, &kh);
  keplo::Error err = t.Connect(Context());
  ASSERT_EQ(tunnelKind(err), "host-unknown");
  const Error* e = AsError(err);
  EXPECT_EQ(e->hop, 2);
  EXPECT_EQ(e->hops, 2);
  EXPECT_EQ(e->hostPort, "127.0.0.1:" + std::to_string(p2_));
  EXPECT_EQ(e->fingerprint, Fingerprint(e->key));

  // Another key listed for j2: changed.
  {
    std::ofstream out(known_, std::ios::app);
    std::ifstream other(dir_ + "/id_stranger.pub");
    std::string type, b64;
    other >> type >> b64;
    out << "[127.0.0.1]:" << p2_ << " " << type << " " << b64 << "\n";
  }
  EXPECT_EQ(tunnelKind(t.Connect(Context())), "host-changed");

  // Probes: the target's key though unknown; no hop 3; hop 2 before hop 1
  // is approved fails on hop 1.
  trust({"j1", "j2"});
  Result<ProbeResult> p = ProbeHostKey(Context(), chainConfig(2), 0, &kh);
  ASSERT_OK(p);
  EXPECT_EQ(p->hostPort, "127.0.0.1:" + std::to_string(pb_));
  ASSERT_OK(kh.Add(p->hostPort, p->key));
  EXPECT_OK(Tunnel(chainConfig(2), nullptr, &kh).Connect(Context()));

  Result<ProbeResult> none = ProbeHostKey(Context(), chainConfig(2), 3, &kh);
  ASSERT_FALSE(none);
  EXPECT_EQ(AsError(none.error())->message, "This connection has no such jump host.");

  std::ofstream(known_, std::ios::trunc).flush();
  Result<ProbeResult> early = ProbeHostKey(Context(), chainConfig(2), 2, &kh);
  ASSERT_FALSE(early);
  EXPECT_EQ(tunnelKind(early.error()), "host-unknown");
  EXPECT_EQ(AsError(early.error())->hop, 1);
  Result<ProbeResult> first = ProbeHostKey(Context(), chainConfig(2), 1, &kh);
  ASSERT_OK(first);
  EXPECT_EQ(first->hostPort, "127.0.0.1:" + std::to_string(p1_));
}

TEST_F(TunnelTest, AuthenticationOutcomes) {
  trust({"j1", "j2", "bastion"});
  KnownHosts kh({}, known_);
  std::string home = tunnelServers().home;

  // A plain and a protected key: the plain one, no secret asked.
  {
    SSHConfig c = chainConfig(0);
    c.KeyFile = "";
    ::mkdir((home + "/.ssh").c_str(), 0700);
    (void)std::system(("cp '" + dir_ + "/id_protected' '" + home + "/.ssh/id_ed25519'; cp '" + dir_ +
                       "/id_plain' '" + home + "/.ssh/id_rsa'")
                          .c_str());
    TunnelCountingSecret secret("kp pass");
    EXPECT_OK(Tunnel(c, &secret, &kh).Connect(Context()));
    EXPECT_EQ(secret.asked.load(), 0);
    (void)std::system(("rm -rf '" + home + "/.ssh'").c_str());
  }
  struct Case {
    std::string name, keyFile, secret, auth;
    std::string wantKind, wantMessage;
  } cases[] = {
      {"protected, no secret", "id_protected", "", "key", "secret-required",
       "The SSH key is protected: enter its passphrase."},
      {"protected, wrong secret", "id_protected", "nope", "key", "auth", "The passphrase of the SSH key is wrong."},
      {"protected, right secret", "id_protected", "kp pass", "key", "", ""},
      {"no key at all", "absent-key", "", "key", "config",
       "No SSH key file was found. Choose one, or use the ssh-agent."},
      {"key the target rejects", "id_stranger", "", "key", "auth", ""},
      {"password, none given", "id_plain", "", "password", "secret-required", "Enter the SSH password."},
      {"unknown method", "id_plain", "", "telepathy", "config", "Unknown SSH authentication method."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SSHConfig c = chainConfig(0);
    c.KeyFile = dir_ + "/" + tc.keyFile;
    c.auth = tc.auth;
    TunnelCountingSecret secret(tc.secret);
    keplo::Error err = Tunnel(c, &secret, &kh).Connect(Context());
    if (tc.wantKind.empty()) {
      EXPECT_OK(err);
      continue;
    }
    EXPECT_EQ(tunnelKind(err), tc.wantKind);
    if (AsError(err)) {
      EXPECT_EQ(AsError(err)->message, tc.wantMessage);
    }
  }

  // The target rejects the key behind one jump host: auth, hop 0 of 1, no
  // sentence of its own.
  {
    SSHConfig c = chainConfig(1);
    c.KeyFile = dir_ + "/id_stranger";
    c.ProxyJump = user_ + "@127.0.0.1:" + std::to_string(p1_);
    // The jump host takes the plain key from the default files.
    ::mkdir((home + "/.ssh").c_str(), 0700);
    (void)std::system(("cp '" + dir_ + "/id_plain' '" + home + "/.ssh/id_ed25519'").c_str());
    keplo::Error err = Tunnel(c, nullptr, &kh).Connect(Context());
    (void)std::system(("rm -rf '" + home + "/.ssh'").c_str());
    ASSERT_EQ(tunnelKind(err), "auth");
    EXPECT_EQ(AsError(err)->hop, 0);
    EXPECT_EQ(AsError(err)->hops, 1);
    EXPECT_EQ(AsError(err)->message, "");
  }
  // A jump host with neither key nor agent, even in password mode.
  {
    SSHConfig c = chainConfig(1);
    c.KeyFile = "";
    c.auth = "password";
    TunnelCountingSecret secret("pw");
    keplo::Error err = Tunnel(c, &secret, &kh).Connect(Context());
    ASSERT_EQ(tunnelKind(err), "auth");
    EXPECT_EQ(AsError(err)->message,
              "Jump host 1 of 1 needs a key or ssh-agent; passwords work only on the last host.");
    EXPECT_EQ(AsError(err)->hop, 1);
  }
  // The agent, through a real ssh-agent holding the only accepted RSA key.
  {
    SSHConfig c = chainConfig(0);
    c.auth = "agent";
    c.KeyFile = "";
    c.AgentSocket = tunnelServers().Get("KP_SSH_AGENT_SOCK");
    EXPECT_OK(Tunnel(c, nullptr, &kh).Connect(Context()));
    c.AgentSocket = tmp_.Join("no-agent.sock");
    keplo::Error err = Tunnel(c, nullptr, &kh).Connect(Context());
    ASSERT_EQ(tunnelKind(err), "config");
    EXPECT_EQ(AsError(err)->message, "The ssh-agent does not answer.");
    c.AgentSocket = "";
    err = Tunnel(c, nullptr, &kh).Connect(Context());
    EXPECT_EQ(AsError(err)->message, "No ssh-agent is running: SSH_AUTH_SOCK is not set.");
  }
}

TEST_F(TunnelTest, JumpHostThatMayNotReachTheNext) {
  trust({"j1", "j2", "bastion"});
  KnownHosts kh({}, known_);
  SSHConfig c = chainConfig(2);
  c.Host = "127.0.0.2";  // j2's PermitOpen lists only 127.0.0.1 and localhost
  keplo::Error err = Tunnel(c, nullptr, &kh).Connect(Context());
  ASSERT_EQ(tunnelKind(err), "forward");
  EXPECT_EQ(AsError(err)->hop, 2);
  EXPECT_EQ(AsError(err)->hops, 2);
  EXPECT_EQ(AsError(err)->message, "Jump host 2 of 2 could not open a connection to the next SSH server.");
}

// A TCP proxy in front of one server that can stop passing bytes (a
// network gone silent) without closing anything.
class TunnelFreezeProxy {
 public:
  explicit TunnelFreezeProxy(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~TunnelFreezeProxy() {
    stop_ = true;
    th_.join();
    ::close(listen_);
    for (auto [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  void freeze(bool on) { frozen_ = on; }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      if (!frozen_) {
        for (auto [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (c >= 0 && u >= 0 && ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs_.push_back({c, u});
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        auto [a, b] = pairs_[(i - 1) / 2];
        int from = (i % 2) ? a : b, to = (i % 2) ? b : a;
        char buf[16384];
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0) {
          (void)!::write(to, buf, static_cast<size_t>(n));
        } else if (n == 0) {
          ::shutdown(to, SHUT_WR);
        }
      }
    }
  }
  int target_, listen_ = -1, port_ = 0;
  std::thread th_;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::pair<int, int>> pairs_;  // proxy thread only
};

TEST_F(TunnelTest, KeepaliveDropsASilentChain) {
  TunnelFreezeProxy proxy(p1_);
  {
    std::ofstream out(known_);
    out << hostLine("j1", proxy.port()) << hostLine("bastion", pb_);
  }
  KnownHosts kh({}, known_);
  SSHConfig c = chainConfig(0);
  c.ProxyJump = user_ + "@127.0.0.1:" + std::to_string(proxy.port());
  c.KeepAlive = 200ms;
  TunnelTimings timings;
  timings.replyWait = 500ms;
  Tunnel t(c, nullptr, &kh, timings);
  ASSERT_OK(t.Connect(Context()));
  // The server answers every keepalive (with a refusal): the chain stays.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(t.connected());

  proxy.freeze(true);
  for (int i = 0; i < 400 && t.connected(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(t.connected());
  proxy.freeze(false);
  Result<std::shared_ptr<dbx::NetConn>> conn = t.DialContext(Context(), "tcp", "127.0.0.1:" + std::to_string(pg_));
  ASSERT_OK(conn);
  EXPECT_EQ(pgAnswer(**conn), 'S');
  EXPECT_EQ(proxy.accepted(), 2);  // a new chain
}

int tunnelCountFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST_F(TunnelTest, CloseDuringConnectEndsTheAttempt) {
  trust({"j1", "j2", "bastion"});
  KnownHosts kh({}, known_);
  // A listener that accepts and never speaks.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int fds_before = tunnelCountFds();

  SSHConfig c = chainConfig(0);
  c.Port = ntohs(a.sin_port);
  c.ConnectTimeout = 60s;
  {
    Tunnel t(c, nullptr, &kh);
    keplo::Error got;
    std::thread connecting([&] { got = t.Connect(Context()); });
    std::this_thread::sleep_for(300ms);
    EXPECT_OK(t.Close());
    connecting.join();
    EXPECT_TRUE(Is(got, dbx::ErrClosed)) << got.message();
    EXPECT_OK(t.Close());
    EXPECT_TRUE(Is(t.Connect(Context()), dbx::ErrClosed));
  }
  ::close(l);
  EXPECT_EQ(tunnelCountFds(), fds_before - 1);
}

}  // namespace
}  // namespace keplo::dbx::sshdial
