#include "dbx/sshdial/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/env.h"
#include "base/files.h"
#include "base/syserr.h"
#include "base/text.h"

namespace keplo::dbx::sshdial {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kDefaultHostKeys = "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
                                     "rsa-sha2-512,rsa-sha2-256";

std::string jumpLabel(int hop, int hops) {
  if (hop <= 0) return "The SSH server";
  return "Jump host " + std::to_string(hop) + " of " + std::to_string(hops);
}

keplo::Error sshErr(std::string_view kind, std::string message = "", keplo::Error cause = {}) {
  return MakeError(kind, std::move(message), std::move(cause));
}

// describeHop: hop numbers always; a sentence for jump hosts where none is
// set yet.
keplo::Error describeHop(const keplo::Error& err, int hop, int hops, bool viaPrevious) {
  const Error* e = AsError(err);
  if (!e) return err;
  keplo::Error out = withHop(err, hop, hops);
  if (hops == 0 || !e->message.empty()) return out;
  Error copy = *AsError(out);
  if (copy.kind == kForward && viaPrevious) {
    int failing = hop > 0 ? hop - 1 : hops;
    copy.hop = failing;
    copy.message = jumpLabel(failing, hops) + " could not open a connection to the next SSH server.";
  } else if (copy.kind == kAuth && hop > 0) {
    copy.message = jumpLabel(hop, hops) + " refused your key or ssh-agent.";
  } else if (copy.kind == kUnreachable && hop > 0) {
    copy.message = jumpLabel(hop, hops) + " did not answer.";
  } else {
    return out;
  }
  std::vector<keplo::Error> causes(out.causes().begin(), out.causes().end());
  return keplo::Error::WithPayload(out.message(), std::move(copy), std::move(causes));
}

keplo::Error libsshError(ssh_session s) { return keplo::Error::New(std::string("libssh: ") + ssh_get_error(s)); }

// ---- Keys -----------------------------------------------------------------

struct SshKeys {
  std::vector<ssh_key> keys;
  SshKeys() = default;
  SshKeys(const SshKeys&) = delete;
  SshKeys& operator=(const SshKeys&) = delete;
  SshKeys(SshKeys&& o) noexcept : keys(std::move(o.keys)) { o.keys.clear(); }
  SshKeys& operator=(SshKeys&& o) noexcept {
    std::swap(keys, o.keys);
    return *this;
  }
  ~SshKeys() {
    for (ssh_key k : keys) ssh_key_free(k);
  }
};

std::string keyBlob(ssh_key k) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(k, &b64) != SSH_OK || !b64) return "";
  keplo::Result<std::string> blob = Base64Decode(b64, Base64::kStd);
  ssh_string_free_char(b64);
  return blob ? *blob : "";
}

// Adds k unless a key with the same public half is there; frees it then.
void addKey(SshKeys& into, ssh_key k) {
  std::string blob = keyBlob(k);
  for (ssh_key have : into.keys) {
    if (keyBlob(have) == blob) {
      ssh_key_free(k);
      return;
    }
  }
  into.keys.push_back(k);
}

// Whether a private key file's text needs a passphrase: an openssh-key-v1
// key whose cipher is not "none", or a PEM key marked encrypted.
bool keyNeedsPassphrase(std::string_view text) {
  if (text.find("ENCRYPTED") != std::string_view::npos) return true;
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  size_t b = text.find(kBegin);
  if (b == std::string_view::npos) return false;
  size_t start = b + kBegin.size();
  size_t end = text.find("-----END", start);
  std::string body;
  for (char c : text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)) {
    if (!IsSpace(static_cast<unsigned char>(c))) body += c;
  }
  keplo::Result<std::string> raw = Base64Decode(body, Base64::kStd);
  if (!raw) return false;
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (raw->size() < kMagic.size() + 4 || std::string_view(*raw).substr(0, kMagic.size()) != kMagic) return false;
  std::string_view rest = std::string_view(*raw).substr(kMagic.size());
  uint32_t n = (uint32_t(uint8_t(rest[0])) << 24) | (uint32_t(uint8_t(rest[1])) << 16) |
               (uint32_t(uint8_t(rest[2])) << 8) | uint32_t(uint8_t(rest[3]));
  if (rest.size() - 4 < n) return false;
  return rest.substr(4, n) != "none";
}

ssh_key importKey(const std::string& text, const char* passphrase) {
  ssh_key k = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, nullptr, nullptr, &k) != SSH_OK) return nullptr;
  return k;
}

struct KeyFileText {
  std::string path;
  std::string text;
  ~KeyFileText() {
    if (!text.empty()) sodium_wipe(text);
  }
  static void sodium_wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
  }
};

// The target's key files: unprotected keys first; protected ones only when
// none is usable, with the secret as passphrase.
keplo::Result<SshKeys> keySigners(const Context& ctx, const std::vector<std::string>& files,
                                  dbx::SecretSource* secrets) {
  SshKeys out;
  std::vector<std::string> aside;
  keplo::Error parseErr;
  for (const std::string& f : files) {
    keplo::Result<std::string> text = ReadFile(f);
    if (!text) {
      if (access(f.c_str(), F_OK) != 0 && errno == ENOENT) continue;
      return Fail(sshErr(kConfig, "The SSH key file cannot be read.", text.error()));
    }
    KeyFileText holder{f, std::move(*text)};
    if (keyNeedsPassphrase(holder.text)) {
      aside.push_back(holder.text);
      continue;
    }
    if (ssh_key k = importKey(holder.text, nullptr)) {
      addKey(out, k);
    } else if (!parseErr) {
      parseErr = sshErr(kConfig, "The SSH key file is not a private key Keplo can read.",
                        keplo::Error::New("sshdial: " + f + ": not a private key"));
    }
  }
  auto wipeAside = [&] {
    for (std::string& a : aside) KeyFileText::sodium_wipe(a);
  };
  if (!out.keys.empty()) {
    wipeAside();
    return out;
  }
  if (!aside.empty()) {
    std::string pass;
    if (secrets) {
      keplo::Result<std::string> s = secrets->Secret(ctx, "ssh");
      if (!s) {
        wipeAside();
        return Fail(s.error());
      }
      pass = std::move(*s);
    }
    if (pass.empty()) {
      wipeAside();
      return Fail(sshErr(kSecretRequired, "The SSH key is protected: enter its passphrase."));
    }
    for (const std::string& a : aside) {
      if (ssh_key k = importKey(a, pass.c_str())) addKey(out, k);
    }
    KeyFileText::sodium_wipe(pass);
    wipeAside();
    if (!out.keys.empty()) return out;
    return Fail(sshErr(kAuth, "The passphrase of the SSH key is wrong.",
                       keplo::Error::New("sshdial: incorrect passphrase")));
  }
  if (parseErr) return Fail(parseErr);
  return Fail(sshErr(kConfig, "No SSH key file was found. Choose one, or use the ssh-agent."));
}

// Jump hosts: every key file that loads without a passphrase.
SshKeys lenientSigners(const std::vector<std::string>& files) {
  SshKeys out;
  for (const std::string& f : files) {
    keplo::Result<std::string> text = ReadFile(f);
    if (!text) continue;
    KeyFileText holder{f, std::move(*text)};
    if (keyNeedsPassphrase(holder.text)) continue;
    if (ssh_key k = importKey(holder.text, nullptr)) addKey(out, k);
  }
  return out;
}

// The agent's socket path, checked to answer a connection.
keplo::Result<std::string> agentSocket(const Context& ctx, const SSHConfig& cfg) {
  std::string path = cfg.AgentSocket.empty() ? Getenv("SSH_AUTH_SOCK") : cfg.AgentSocket;
  if (path.empty()) return Fail(sshErr(kConfig, "No ssh-agent is running: SSH_AUTH_SOCK is not set."));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) {
    if (fd >= 0) ::close(fd);
    return Fail(sshErr(kConfig, "The ssh-agent does not answer.", keplo::Error::New("sshdial: bad agent socket")));
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  if (ctx.IsDone()) {
    ::close(fd);
    return Fail(ctx.Err());
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Fail(sshErr(kConfig, "The ssh-agent does not answer.", SyscallError("connect", e)));
  return path;
}

// How one host authenticates.
struct AuthPlan {
  SshKeys keys;
  std::string agent;     // the agent's socket, or empty
  std::string password;  // target in password mode
  bool passwordMode = false;
  AuthPlan() = default;
  AuthPlan(AuthPlan&&) = default;
  ~AuthPlan() { KeyFileText::sodium_wipe(password); }
};

keplo::Result<AuthPlan> targetAuth(const Context& ctx, const SSHConfig& cfg, const Target& t,
                                   dbx::SecretSource* secrets) {
  AuthPlan plan;
  if (cfg.auth.empty() || cfg.auth == "key") {
    keplo::Result<SshKeys> k = keySigners(ctx, t.KeyFiles, secrets);
    if (!k) return Fail(k.error());
    plan.keys = std::move(*k);
  } else if (cfg.auth == "agent") {
    keplo::Result<std::string> a = agentSocket(ctx, cfg);
    if (!a) return Fail(a.error());
    plan.agent = *a;
  } else if (cfg.auth == "password") {
    plan.passwordMode = true;
    if (secrets) {
      keplo::Result<std::string> s = secrets->Secret(ctx, "ssh");
      if (!s) return Fail(s.error());
      plan.password = std::move(*s);
    }
    if (plan.password.empty()) return Fail(sshErr(kSecretRequired, "Enter the SSH password."));
  } else {
    return Fail(sshErr(kConfig, "Unknown SSH authentication method."));
  }
  return plan;
}

keplo::Result<AuthPlan> jumpAuth(const Context& ctx, const SSHConfig& cfg, const Target& t, int hop, int hops) {
  AuthPlan plan;
  keplo::Result<std::string> a = agentSocket(ctx, cfg);
  if (a) {
    plan.agent = *a;
  } else if (cfg.auth == "agent") {
    return Fail(a.error());
  }
  plan.keys = lenientSigners(t.KeyFiles);
  if (plan.keys.keys.empty() && plan.agent.empty()) {
    Error e;
    e.kind = std::string(kAuth);
    e.message = jumpLabel(hop, hops) + " needs a key or ssh-agent; passwords work only on the last host.";
    e.hop = hop;
    e.hops = hops;
    return Fail(MakeError(std::move(e)));
  }
  return plan;
}

// ---- Transport ----------------------------------------------------------------

// A TCP connection to host:port within ctx.
keplo::Result<int> tcpDial(const Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0) return Fail(keplo::Error::New(std::string("dial tcp: ") + gai_strerror(gai)));
  keplo::Error last = keplo::Error::New("dial tcp: no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = SyscallError("dial tcp", errno);
      ::close(fd);
      continue;
    }
    bool ok = rc == 0;
    while (!ok) {
      if (ctx.IsDone()) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, ctx.PollTimeout(50));
      if (n > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = SyscallError("dial tcp", soerr);
          break;
        }
        ok = true;
      }
    }
    if (ok) {
      ::freeaddrinfo(res);
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    if (ctx.IsDone()) {
      ::freeaddrinfo(res);
      return Fail(ctx.Err());
    }
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

}  // namespace

// ---- One SSH session and its owner thread -------------------------------------

// Ends a session whose transport was handed to libssh as a copy of
// `transport` (SSH_OPTIONS_FD). libssh 0.10 leaves a descriptor given that
// way open, so the copy is closed here after the session is freed, unless
// libssh closed it itself (then its number is free or names another file,
// which the inode check tells apart).
static void freeSession(ssh_session s, int transport) {
  int fd = ssh_get_fd(s);
  struct stat want {};
  bool copy = fd >= 0 && transport >= 0 && fd != transport && ::fstat(transport, &want) == 0;
  if (ssh_is_connected(s)) ssh_disconnect(s);
  ssh_free(s);
  struct stat now {};
  if (copy && ::fstat(fd, &now) == 0 && now.st_ino == want.st_ino && now.st_dev == want.st_dev) ::close(fd);
}

struct SshForward {
  ssh_channel ch = nullptr;
  ssh_connector in = nullptr;   // channel -> local
  ssh_connector out = nullptr;  // local -> channel
  int local = -1;
  bool halfClosed = false;  // the server's EOF passed on to the local side
};

struct SshHop {
  ssh_session s = nullptr;
  int transport = -1;  // our copy of the session's descriptor (for shutdown)
  std::string hostPort;
  bool isTarget = false;
  Duration keepAlive{};
  Duration replyWait{};
  std::atomic<bool>* chainDead = nullptr;

  // Commands, posted by other threads.
  struct Cmd {
    std::string host;
    int port = 0;
    bool done = false;
    int fd = -1;
    keplo::Error err;
    bool refused = false;  // the server refused to open the channel
    bool abandoned = false;  // the caller gave up: the owner closes fd
  };
  std::mutex mu;  // guards cmds, stopping and every Cmd's result fields
  std::condition_variable cv;
  std::deque<std::shared_ptr<Cmd>> cmds;
  bool stopping = false;
  int wake = -1;
  std::thread th;
  std::vector<SshForward> fwds;  // owner thread only

  ~SshHop() {
    if (th.joinable()) {
      stop();
      th.join();
    }
    if (wake >= 0) ::close(wake);
    if (transport >= 0) ::close(transport);
  }

  void start() {
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    th = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Posts an open and waits for it with ctx.
  keplo::Result<int> open(const Context& ctx, const std::string& host, int port, bool& refused) {
    auto c = std::make_shared<Cmd>();
    c->host = host;
    c->port = port;
    {
      std::lock_guard lock(mu);
      if (stopping) return Fail(dbx::ErrClosed);
      cmds.push_back(c);
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    std::unique_lock lock(mu);
    if (!WaitCondition(ctx, cv, lock, [&] { return c->done; })) {
      c->abandoned = true;  // the owner closes what it opens for it
      return Fail(ctx.Err());
    }
    refused = c->refused;
    if (c->err) return Fail(c->err);
    return c->fd;
  }

  static int onWake(socket_t fd, int, void*) {
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
    return 0;
  }

  void openForward(Cmd& c) {
    ssh_channel ch = ssh_channel_new(s);
    if (!ch) {
      c.err = libsshError(s);
      return;
    }
    int rc = ssh_channel_open_forward(ch, c.host.c_str(), c.port, "127.0.0.1", 0);
    if (rc != SSH_OK) {
      c.err = libsshError(s);
      c.refused = ssh_is_connected(s) != 0;
      ssh_channel_free(ch);
      return;
    }
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      c.err = SyscallError("socketpair", errno);
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      return;
    }
    SshForward f;
    f.ch = ch;
    f.local = sp[0];
    f.in = ssh_connector_new(s);
    f.out = ssh_connector_new(s);
    ssh_connector_set_in_channel(f.in, ch, SSH_CONNECTOR_STDOUT);
    ssh_connector_set_out_fd(f.in, sp[0]);
    ssh_connector_set_in_fd(f.out, sp[0]);
    ssh_connector_set_out_channel(f.out, ch, SSH_CONNECTOR_STDOUT);
    fwds.push_back(f);
    c.fd = sp[1];
  }

  void addForward(ssh_event ev, const SshForward& f) {
    ssh_event_add_connector(ev, f.in);
    ssh_event_add_connector(ev, f.out);
  }

  void freeForward(ssh_event ev, SshForward& f) {
    ssh_event_remove_connector(ev, f.in);
    ssh_event_remove_connector(ev, f.out);
    ssh_connector_free(f.in);
    ssh_connector_free(f.out);
    // Removing a channel's connector takes the session out of the event
    // too: put it back, or its packets would no longer be read.
    ssh_event_remove_session(ev, s);
    ssh_event_add_session(ev, s);
    if (!ssh_channel_is_closed(f.ch)) ssh_channel_close(f.ch);
    ssh_channel_free(f.ch);
    ::close(f.local);
  }

  void run() {
    ssh_event ev = ssh_event_new();
    ssh_event_add_session(ev, s);
    ssh_event_add_fd(ev, wake, POLLIN, &SshHop::onWake, this);
    ssh_counter_struct rx{};
    ssh_set_counters(s, nullptr, &rx);
    Clock::time_point nextTick = Clock::now() + keepAlive;
    bool pending = false;
    Clock::time_point pendingSince{};
    uint64_t rxBefore = 0;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (stopping) break;
        while (!cmds.empty()) {
          std::shared_ptr<Cmd> c = cmds.front();
          cmds.pop_front();
          lock.unlock();
          openForward(*c);
          if (c->fd >= 0) addForward(ev, fwds.back());
          lock.lock();
          if (c->abandoned && c->fd >= 0) {
            ::close(c->fd);
            c->fd = -1;
          }
          c->done = true;
          cv.notify_all();
        }
      }
      int rc = ssh_event_dopoll(ev, 100);
      bool lost = rc == SSH_ERROR && !ssh_is_connected(s);
      if (lost || !ssh_is_connected(s)) {
        chainDead->store(true);
        break;
      }
      // Forwards the server or the local side has ended.
      for (size_t i = 0; i < fwds.size();) {
        if (ssh_channel_is_closed(fwds[i].ch)) {
          freeForward(ev, fwds[i]);
          fwds.erase(fwds.begin() + static_cast<long>(i));
          continue;
        }
        if (!fwds[i].halfClosed && ssh_channel_is_eof(fwds[i].ch)) {
          ::shutdown(fwds[i].local, SHUT_WR);
          fwds[i].halfClosed = true;
        }
        ++i;
      }
      if (isTarget) {
        Clock::time_point now = Clock::now();
        if (pending) {
          if (rx.in_packets > rxBefore) {
            pending = false;
          } else if (now - pendingSince >= replyWait) {
            chainDead->store(true);
            break;
          }
        } else if (now >= nextTick) {
          rxBefore = rx.in_packets;
          long usec = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(replyWait).count());
          ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
          if (ssh_send_keepalive(s) != SSH_OK && !ssh_is_connected(s)) {
            chainDead->store(true);
            break;
          }
          pending = true;
          pendingSince = now;
          nextTick = now + keepAlive;
        }
      }
    }
    // Fail the commands still waiting.
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (auto& c : cmds) {
        c->err = keplo::Error::New("sshdial: the SSH connection ended");
        c->done = true;
      }
      cmds.clear();
      cv.notify_all();
    }
    for (SshForward& f : fwds) freeForward(ev, f);
    fwds.clear();
    ssh_event_remove_fd(ev, wake);
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
    ssh_set_counters(s, nullptr, nullptr);
    freeSession(s, transport);
    s = nullptr;
  }
};

struct SshChain {
  std::atomic<bool> dead{false};  // before hops: the owners write it until they are joined
  std::vector<std::shared_ptr<SshHop>> hops;  // first jump first, target last
  std::string fingerprint;
};

namespace {

// forceful: the TCP link from this machine first, so every later hop fails
// at once; then every session from the last to the first.
void closeChain(SshChain& c, bool forceful) {
  if (forceful && !c.hops.empty() && c.hops.front()->transport >= 0) {
    ::shutdown(c.hops.front()->transport, SHUT_RDWR);
  }
  for (auto it = c.hops.rbegin(); it != c.hops.rend(); ++it) {
    (*it)->stop();
    if ((*it)->th.joinable()) (*it)->th.join();
  }
  c.hops.clear();
}

// The handshake and authentication of one host over a connected transport
// (ours; a duplicate goes to libssh). On success the session is returned
// unowned by any thread.
struct Handshake {
  ssh_session s = nullptr;
  std::string fingerprint;
};

keplo::Result<Handshake> handshake(const Context& ctx, int transport, const Target& t, TrustStore* trust,
                                   AuthPlan* plan, int hop, int hops, bool viaPrevious, PublicKey* probed) {
  std::string addr = t.HostPort();
  keplo::Result<HostKeysResult> hk = trust->HostKeys(addr);
  HostKeysResult keys;
  if (!hk) {
    if (!probed) return Fail(hk.error());
  } else {
    keys = std::move(*hk);
  }
  std::string algos;
  for (const std::string& a : keys.algorithms) algos += (algos.empty() ? "" : ",") + a;
  if (algos.empty()) algos = kDefaultHostKeys;

  ssh_session s = ssh_new();
  if (!s) return Fail(sshErr(kUnreachable, "", keplo::Error::New("sshdial: no SSH session")));
  int dupfd = ::fcntl(transport, F_DUPFD_CLOEXEC, 0);
  int off = 0;
  unsigned int port = static_cast<unsigned int>(t.Port);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_FD, &dupfd);
  ssh_options_set(s, SSH_OPTIONS_HOST, t.Host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, t.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algos.c_str());
  if (plan && !plan->agent.empty()) ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, plan->agent.c_str());
  long secs = 15;
  if (std::optional<Duration> left = ctx.Remaining()) {
    secs = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(*left).count()));
  }
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  auto fail = [&](keplo::Error err) {
    freeSession(s, transport);
    return Fail(std::move(err));
  };
  // The end of ctx breaks the transport, which ends a blocked libssh call.
  CancelRegistration reg = ctx.OnCancel([transport] { ::shutdown(transport, SHUT_RDWR); });

  if (ssh_connect(s) != SSH_OK) {
    keplo::Error cause = ctx.IsDone() ? ctx.Err() : libsshError(s);
    return fail(describeHop(sshErr(kUnreachable, "", cause), hop, hops, viaPrevious));
  }
  ssh_key server = nullptr;
  if (ssh_get_server_publickey(s, &server) != SSH_OK || !server) {
    return fail(describeHop(sshErr(kUnreachable, "", libsshError(s)), hop, hops, viaPrevious));
  }
  keplo::Result<PublicKey> offered = ParseKeyBlob(keyBlob(server));
  ssh_key_free(server);
  if (!offered) return fail(describeHop(sshErr(kUnreachable, "", offered.error()), hop, hops, viaPrevious));
  std::string fp = sshdial::Fingerprint(*offered);
  if (probed) {
    *probed = *offered;
    freeSession(s, transport);
    return Handshake{};
  }
  if (keplo::Error refused = keys.check(addr, *offered)) {
    const KeyError* ke = As<KeyError>(refused);
    Error e;
    e.kind = std::string((ke && ke->want.empty() && !ke->revoked) ? kHostUnknown : kHostChanged);
    e.hostPort = addr;
    e.fingerprint = fp;
    e.key = *offered;
    e.hop = hop;
    e.hops = hops;
    return fail(MakeError(std::move(e), refused));
  }

  // Authentication.
  int rc = SSH_AUTH_DENIED;
  for (ssh_key k : plan->keys.keys) {
    rc = ssh_userauth_publickey(s, nullptr, k);
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) break;
  }
  if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR && !plan->agent.empty()) {
    rc = ssh_userauth_agent(s, nullptr);
  }
  if (rc != SSH_AUTH_SUCCESS && rc != SSH_AUTH_ERROR && plan->passwordMode) {
    rc = ssh_userauth_password(s, nullptr, plan->password.c_str());
    if (rc == SSH_AUTH_DENIED) {
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      while (rc == SSH_AUTH_INFO) {
        int n = ssh_userauth_kbdint_getnprompts(s);
        char echo = 0;
        if (n == 0) {
          rc = ssh_userauth_kbdint(s, nullptr, nullptr);  // an empty round: answer it
          continue;
        }
        (void)ssh_userauth_kbdint_getprompt(s, 0, &echo);
        if (n != 1 || echo) {
          return fail(describeHop(sshErr(kAuth, "The SSH server asks for more than a password (a code, or several "
                                                "questions), which Keplo cannot answer."),
                                  hop, hops, viaPrevious));
        }
        ssh_userauth_kbdint_setanswer(s, 0, plan->password.c_str());
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      }
    }
  }
  if (rc != SSH_AUTH_SUCCESS) {
    if (rc == SSH_AUTH_ERROR && (ctx.IsDone() || !ssh_is_connected(s))) {
      keplo::Error cause = ctx.IsDone() ? ctx.Err() : libsshError(s);
      return fail(describeHop(sshErr(kUnreachable, "", cause), hop, hops, viaPrevious));
    }
    return fail(describeHop(sshErr(kAuth, "", libsshError(s)), hop, hops, viaPrevious));
  }
  reg.Remove();
  // Session-level waits from here on: the keepalive sets its own.
  long idle = 0;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &idle);
  return Handshake{s, fp};
}

// A transport to host number i of the chain: TCP for the first, else a
// socketpair whose other end the previous hop pumps into a channel.
keplo::Result<int> transportTo(const Context& ctx, SshChain& chain, const Target& t, int hop, int hops) {
  if (chain.hops.empty()) {
    keplo::Result<int> fd = tcpDial(ctx, t.Host, t.Port);
    if (!fd) return Fail(describeHop(sshErr(kUnreachable, "", fd.error()), hop, hops, false));
    return fd;
  }
  bool refused = false;
  std::shared_ptr<SshHop> prev = chain.hops.back();
  keplo::Result<int> fd = prev->open(ctx, t.Host, t.Port, refused);
  if (!fd) {
    keplo::Error err = ctx.IsDone() ? ctx.Err() : fd.error();
    return Fail(describeHop(sshErr(refused ? kForward : kUnreachable, "", err), hop, hops, true));
  }
  return fd;
}

std::shared_ptr<SshHop> ownHop(Handshake h, int transport, const Target& t, bool isTarget, Duration keepAlive,
                               Duration replyWait, SshChain& chain) {
  auto hp = std::make_shared<SshHop>();
  hp->s = h.s;
  hp->transport = transport;
  hp->hostPort = t.HostPort();
  hp->isTarget = isTarget;
  hp->keepAlive = keepAlive;
  hp->replyWait = replyWait;
  hp->chainDead = &chain.dead;
  hp->start();
  return hp;
}

keplo::Result<std::shared_ptr<SshChain>> dialChain(const Context& ctx, const SSHConfig& cfg, const Target& route,
                                                   dbx::SecretSource* secrets, TrustStore* trust,
                                                   const TunnelTimings& timings) {
  auto chain = std::make_shared<SshChain>();
  int hops = static_cast<int>(route.Jumps.size());
  std::vector<const Target*> order;
  for (const Target& j : route.Jumps) order.push_back(&j);
  order.push_back(&route);
  for (size_t i = 0; i < order.size(); ++i) {
    const Target& t = *order[i];
    bool isTarget = i + 1 == order.size();
    int hop = isTarget ? 0 : static_cast<int>(i) + 1;
    if (!trust) {
      closeChain(*chain, true);
      return Fail(withHop(sshErr(kConfig, "no known_hosts store"), hop, hops));
    }
    keplo::Result<AuthPlan> plan =
        isTarget ? targetAuth(ctx, cfg, t, secrets) : jumpAuth(ctx, cfg, t, hop, hops);
    if (!plan) {
      closeChain(*chain, true);
      return Fail(withHop(plan.error(), hop, hops));
    }
    keplo::Result<int> fd = transportTo(ctx, *chain, t, hop, hops);
    if (!fd) {
      closeChain(*chain, true);
      return Fail(fd.error());
    }
    keplo::Result<Handshake> h = handshake(ctx, *fd, t, trust, &*plan, hop, hops, !chain->hops.empty(), nullptr);
    if (!h) {
      ::close(*fd);
      closeChain(*chain, true);
      return Fail(h.error());
    }
    if (isTarget) chain->fingerprint = h->fingerprint;
    chain->hops.push_back(ownHop(*h, *fd, t, isTarget, cfg.KeepAlive, timings.replyWait, *chain));
  }
  return chain;
}

bool checkAddr(std::string_view addr, std::string& host, int& port) {
  if (addr.empty()) return false;
  std::string_view h, p;
  if (addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    h = addr.substr(1, close - 1);
    p = addr.substr(close + 2);
  } else {
    size_t c = addr.rfind(':');
    if (c == std::string_view::npos || addr.find(':') != c) return false;
    h = addr.substr(0, c);
    p = addr.substr(c + 1);
  }
  if (h.empty() || p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v < 1 || v > 65535) return false;
  host = std::string(h);
  port = v;
  return true;
}

}  // namespace

// ---- Tunnel ---------------------------------------------------------------------

Tunnel::Tunnel(SSHConfig cfg, dbx::SecretSource* secrets, TrustStore* trust, TunnelTimings timings)
    : cfg_(std::move(cfg)), secrets_(secrets), trust_(trust), timings_(timings) {
  if (cfg_.ConnectTimeout <= Duration::zero()) cfg_.ConnectTimeout = std::chrono::seconds(15);
  if (cfg_.KeepAlive <= Duration::zero()) cfg_.KeepAlive = std::chrono::seconds(30);
  auto [ctx, cancel] = WithCancel(Context());
  life_ = ctx;
  cancel_ = cancel;
}

Tunnel::~Tunnel() { (void)Close(); }

keplo::Result<std::shared_ptr<SshChain>> Tunnel::ensure(const Context& ctx) {
  std::shared_ptr<SshChain> stale;
  keplo::Result<std::shared_ptr<SshChain>> out = [&]() -> keplo::Result<std::shared_ptr<SshChain>> {
    std::lock_guard lock(mu_);
    if (closed_ || life_.IsDone()) return Fail(dbx::ErrClosed);
    if (chain_ && !chain_->dead.load()) return chain_;
    stale = std::move(chain_);
    keplo::Result<Target> route = Resolve(cfg_);
    if (!route) return Fail(route.error());
    auto [cctx, ccancel] = WithTimeout(ctx, cfg_.ConnectTimeout);
    CancelRegistration onClose = life_.OnCancel([ccancel] { ccancel(); });
    keplo::Result<std::shared_ptr<SshChain>> chain = dialChain(cctx, cfg_, *route, secrets_, trust_, timings_);
    onClose.Remove();
    ccancel();
    if (!chain) {
      if (life_.IsDone()) return Fail(dbx::ErrClosed);
      return Fail(chain.error());
    }
    chain_ = *chain;
    target_ = *route;
    target_.Jumps.clear();
    fp_ = (*chain)->fingerprint;
    return chain_;
  }();
  if (stale) closeChain(*stale, true);
  return out;
}

void Tunnel::drop(const std::shared_ptr<SshChain>& chain) {
  {
    std::lock_guard lock(mu_);
    if (chain_ != chain) return;
    chain_.reset();
  }
  closeChain(*chain, false);
}

keplo::Error Tunnel::Connect(const Context& ctx) {
  keplo::Result<std::shared_ptr<SshChain>> c = ensure(ctx);
  return c ? keplo::Error() : c.error();
}

keplo::Result<std::shared_ptr<dbx::NetConn>> Tunnel::DialContext(const Context& ctx, std::string_view network,
                                                                 std::string_view address) {
  std::string host;
  int port = 0;
  if (!checkAddr(address, host, port)) {
    return Fail(sshErr(kForward, "The database host and port are not a valid address.",
                       keplo::Error::New("sshdial: address is not host:port")));
  }
  (void)network;  // "", "tcp", "tcp4", "tcp6": all forwarded as TCP
  for (int attempt = 0; attempt < 2; ++attempt) {
    keplo::Result<std::shared_ptr<SshChain>> chain = ensure(ctx);
    if (!chain) return Fail(chain.error());
    bool refused = false;
    std::shared_ptr<SshHop> target = (*chain)->hops.back();
    keplo::Result<int> fd = target->open(ctx, host, port, refused);
    if (fd) return dbx::NewFdConn(*fd);
    if (ctx.IsDone()) return Fail(ctx.Err());
    if (refused) return Fail(sshErr(kForward, "", fd.error()));
    drop(*chain);
    if (attempt == 1) return Fail(sshErr(kUnreachable, "", fd.error()));
  }
  return Fail(dbx::ErrClosed);  // not reached
}

std::string Tunnel::HostPort() {
  std::lock_guard lock(mu_);
  return target_.Host.empty() ? "" : target_.HostPort();
}

bool Tunnel::connected() {
  std::lock_guard lock(mu_);
  return chain_ && !chain_->dead.load();
}

std::string Tunnel::Fingerprint() {
  std::lock_guard lock(mu_);
  return fp_;
}

keplo::Error Tunnel::Close() {
  cancel_();
  std::shared_ptr<SshChain> chain;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    chain = std::move(chain_);
  }
  if (chain) closeChain(*chain, false);
  return {};
}

// ---- Probe --------------------------------------------------------------------

keplo::Result<ProbeResult> ProbeHostKey(const Context& parent, SSHConfig cfg, int hop, TrustStore* trust) {
  if (cfg.ConnectTimeout <= Duration::zero()) cfg.ConnectTimeout = std::chrono::seconds(15);
  auto [ctx, cancel] = WithTimeout(parent, cfg.ConnectTimeout);
  keplo::Result<Target> route = Resolve(cfg);
  if (!route) return Fail(route.error());
  int hops = static_cast<int>(route->Jumps.size());
  if (hop < 0 || hop > hops) return Fail(sshErr(kConfig, "This connection has no such jump host."));
  if (!trust) return Fail(sshErr(kConfig, "no known_hosts store"));
  int place = hop > 0 ? hop - 1 : hops;
  SshChain chain;
  for (int i = 0; i < place; ++i) {
    const Target& t = route->Jumps[static_cast<size_t>(i)];
    keplo::Result<AuthPlan> plan = jumpAuth(ctx, cfg, t, i + 1, hops);
    if (!plan) {
      closeChain(chain, true);
      return Fail(plan.error());
    }
    keplo::Result<int> fd = transportTo(ctx, chain, t, i + 1, hops);
    if (!fd) {
      closeChain(chain, true);
      return Fail(fd.error());
    }
    keplo::Result<Handshake> h = handshake(ctx, *fd, t, trust, &*plan, i + 1, hops, !chain.hops.empty(), nullptr);
    if (!h) {
      ::close(*fd);
      closeChain(chain, true);
      return Fail(h.error());
    }
    chain.hops.push_back(ownHop(*h, *fd, t, false, std::chrono::hours(24), std::chrono::seconds(15), chain));
  }
  const Target& probed = hop > 0 ? route->Jumps[static_cast<size_t>(hop - 1)] : *route;
  ProbeResult out;
  out.hostPort = probed.HostPort();
  keplo::Result<int> fd = transportTo(ctx, chain, probed, hop, hops);
  if (!fd) {
    closeChain(chain, true);
    return Fail(fd.error());
  }
  keplo::Result<Handshake> h = handshake(ctx, *fd, probed, trust, nullptr, hop, hops, !chain.hops.empty(), &out.key);
  ::close(*fd);
  closeChain(chain, true);
  if (!h) return Fail(h.error());
  if (out.key.empty()) {
    return Fail(describeHop(sshErr(kUnreachable), hop, hops, place > 0));
  }
  return out;
}

}  // namespace keplo::dbx::sshdial
