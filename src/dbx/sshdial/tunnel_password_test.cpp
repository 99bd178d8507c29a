// Password authentication of the tunnel's target against a small in-process
// SSH server made with libssh's server side (an unprivileged OpenSSH server
// can only do public-key authentication): the password method, a
// keyboard-interactive challenge of two questions, and one hidden prompt.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/testing.h"
#include "dbx/sshdial/tunnel.h"

namespace keplo::dbx::sshdial {
namespace {

enum class FakeMode { kPassword, kTwoQuestions, kOneHidden };

// A port nobody listens on right now (libssh takes 0 as its default, 22).
unsigned int fakeFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class FakeSshServer {
 public:
  FakeSshServer(FakeMode mode, const std::string& hostKey) : mode_(mode) {
    bind_ = ssh_bind_new();
    unsigned int port = fakeFreePort();
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, hostKey.c_str());
    ok_ = ssh_bind_listen(bind_) == SSH_OK;
    if (!ok_) {
      why_ = ssh_get_error(bind_);
      return;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(ssh_bind_get_fd(bind_), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  ~FakeSshServer() {
    if (th_.joinable()) th_.join();
    ssh_bind_free(bind_);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  bool authenticated() const { return authed_.load(); }

 private:
  void serve() {
    ssh_session s = ssh_new();
    if (ssh_bind_accept(bind_, s) != SSH_OK || ssh_handle_key_exchange(s) != SSH_OK) {
      ssh_free(s);
      return;
    }
    bool asked = false;
    while (ssh_message m = ssh_message_get(s)) {
      bool done = false;
      if (ssh_message_type(m) == SSH_REQUEST_AUTH) {
        int sub = ssh_message_subtype(m);
        if (sub == SSH_AUTH_METHOD_PASSWORD && mode_ == FakeMode::kPassword) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
          std::string pw = ssh_message_auth_password(m);
#pragma GCC diagnostic pop
          if (pw == "pw") {
            authed_ = true;  // before the reply: the client goes on at once
            ssh_message_auth_reply_success(m, 0);
            done = true;
          }
        } else if (sub == SSH_AUTH_METHOD_INTERACTIVE && mode_ != FakeMode::kPassword) {
          if (!asked) {
            asked = true;
            if (mode_ == FakeMode::kTwoQuestions) {
              const char* prompts[] = {"Password: ", "Code: "};
              char echo[] = {0, 1};
              ssh_message_auth_interactive_request(m, "", "", 2, prompts, echo);
            } else {
              const char* prompts[] = {"Password: "};
              char echo[] = {0};
              ssh_message_auth_interactive_request(m, "", "", 1, prompts, echo);
            }
            ssh_message_free(m);
            continue;
          }
          if (ssh_userauth_kbdint_getnanswers(s) == 1 &&
              std::string(ssh_userauth_kbdint_getanswer(s, 0)) == "pw") {
            authed_ = true;  // before the reply: the client goes on at once
            ssh_message_auth_reply_success(m, 0);
            done = true;
          }
        }
        if (!done) {
          ssh_message_auth_set_methods(
              m, mode_ == FakeMode::kPassword ? SSH_AUTH_METHOD_PASSWORD : SSH_AUTH_METHOD_INTERACTIVE);
          ssh_message_reply_default(m);
        }
      } else {
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    ssh_disconnect(s);
    ssh_free(s);
  }

  FakeMode mode_;
  ssh_bind bind_ = nullptr;
  bool ok_ = false;
  std::string why_;
  int port_ = 0;
  std::thread th_;
  std::atomic<bool> authed_{false};
};

class FakeSecret final : public dbx::SecretSource {
 public:
  Result<std::string> Secret(const Context&, const dbx::SecretKind& kind) override {
    return kind == "ssh" ? std::string("pw") : std::string();
  }
};

TEST(TunnelPasswordTest, PasswordAndKeyboardInteractive) {
  if (!LookPath("ssh-keygen")) GTEST_SKIP() << "ssh-keygen (openssh-client) is not installed";
  ScopedTempDir dir;
  std::string key = dir.Join("hostkey");
  Command gen;
  gen.args = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key};
  ASSERT_TRUE(RunCommand(Context(), gen)->Success());
  std::string type, b64;
  std::ifstream(key + ".pub") >> type >> b64;

  struct Case {
    FakeMode mode;
    std::string want;  // "" success, else the sentence
  } cases[] = {
      {FakeMode::kPassword, ""},
      {FakeMode::kOneHidden, ""},
      {FakeMode::kTwoQuestions,
       "The SSH server asks for more than a password (a code, or several questions), which Keplo cannot answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FakeSshServer server(c.mode, key);
    ASSERT_TRUE(server.ok()) << server.why();
    std::string known = dir.Join("known_hosts");
    std::ofstream(known) << "[127.0.0.1]:" << server.port() << " " << type << " " << b64 << "\n";
    KnownHosts kh({}, known);
    SSHConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = server.port();
    cfg.User = "someone";
    cfg.auth = "password";
    cfg.ConfigFile = "none";
    FakeSecret secret;
    {
      Tunnel t(cfg, &secret, &kh);
      keplo::Error err = t.Connect(Context());
      if (c.want.empty()) {
        EXPECT_OK(err);
        EXPECT_TRUE(server.authenticated());
      } else {
        ASSERT_NE(AsError(err), nullptr) << err.message();
        EXPECT_EQ(AsError(err)->kind, "auth");
        EXPECT_EQ(AsError(err)->message, c.want);
        EXPECT_FALSE(server.authenticated());
      }
    }
  }
}

}  // namespace
}  // namespace keplo::dbx::sshdial
