#include "core/databases/credcmd.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/core.h>

#include <thread>

#include "base/text.h"
#include "base/syserr.h"
#include "connectors/secrets.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "proctree/proctree.h"

namespace keplo::core::databases {

KEPLO_SENTINEL(ErrCredCmdNotApproved, "credential command is not approved yet");

namespace {

Error credCmdFail(std::string why) {
  std::string text = "credential command " + why;
  return Error::WithPayload(std::move(text), DbCredCmdError{std::move(why)});
}

// Closes a descriptor once, on every way out.
struct CredCmdFd {
  int fd = -1;
  ~CredCmdFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// ---- LimitedBuffer -------------------------------------------------------

LimitedBuffer::LimitedBuffer(size_t max) : max_(max) { data_.reserve(max); }

LimitedBuffer::~LimitedBuffer() { wipe(); }

size_t LimitedBuffer::Write(std::string_view bytes) {
  size_t room = max_ - data_.size();
  if (bytes.size() <= room) {
    data_.append(bytes);
  } else {
    over_ = true;
    data_.append(bytes.substr(0, room));
  }
  return bytes.size();
}

void LimitedBuffer::wipe() {
  // The whole reserved storage, so bytes beyond the current size (written
  // before an earlier clear) go too.
  if (data_.capacity() > 0) {
    data_.resize(data_.capacity());
    sodium_memzero(data_.data(), data_.size());
  }
  data_.clear();
}

// ---- runCredentialCommand ----------------------------------------------------

Result<std::string> runCredentialCommand(const Context& ctx, std::string_view command,
                                         const std::vector<std::string>& env, const CredCmdLimits& limits) {
  auto [cctx, cancel] = WithTimeout(ctx, limits.timeout);
  LimitedBuffer out(limits.maxOutput);
  char chunk[4096];
  struct ChunkWiper {
    char* p;
    size_t n;
    ~ChunkWiper() { sodium_memzero(p, n); }
  } chunk_wiper{chunk, sizeof chunk};

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(credCmdFail("could not start"));
  CredCmdFd rd{pipefd[0]}, wr{pipefd[1]};
  CredCmdFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (done.fd < 0) return Fail(credCmdFail("could not start"));

  Command cmd;
  cmd.args = {"/bin/sh", "-c", std::string(command)};
  cmd.env = env;
  cmd.stdout_fd = wr.fd;  // standard input and error: /dev/null
  Result<proctree::Tree> tree = proctree::Start(cmd);
  wr.reset();
  if (!tree) return Fail(credCmdFail("could not start"));

  // The watcher: the end of cctx (deadline or the caller's cancel) kills the
  // whole group; removed once the command and its output are done.
  proctree::Tree t = *tree;
  CancelRegistration watcher = cctx.OnCancel([t] { (void)t.Kill(); });

  proctree::ExitStatus status;
  std::thread waiter([&status, t, efd = done.fd] {
    status = t.Wait();
    uint64_t one = 1;
    (void)!::write(efd, &one, sizeof one);
  });

  bool exited = false;
  SteadyTime pipe_deadline{};
  while (rd.fd >= 0 || !exited) {
    int timeout_ms = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pipe_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;  // the pipe stayed open past the wait: use what came
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    pollfd fds[2] = {{done.fd, POLLIN, 0}, {rd.fd, POLLIN, 0}};
    int n = ::poll(fds, rd.fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!exited && (fds[0].revents & POLLIN)) {
      exited = true;
      pipe_deadline = std::chrono::steady_clock::now() + limits.pipeWait;
    }
    if (rd.fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(rd.fd, chunk, sizeof chunk);
      if (got > 0) {
        out.Write(std::string_view(chunk, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        rd.reset();
      }
    }
  }
  if (!exited) (void)t.Kill();
  waiter.join();
  watcher.Remove();

  if (cctx.IsDone() && !ctx.IsDone()) {
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count();
    return Fail(credCmdFail(fmt::format("did not finish within {} seconds", secs)));
  }
  if (ctx.IsDone()) return Fail(ctx.Err());
  if (status.err) return Fail(credCmdFail("could not start"));
  if (status.code != 0) return Fail(credCmdFail(fmt::format("exited with status {}", status.code)));
  if (out.over()) return Fail(credCmdFail("printed more than 4 KB; it should print only the password"));
  std::string_view text = out.bytes();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return Fail(credCmdFail("printed nothing"));
  return std::string(text);
}

// ---- Input check -----------------------------------------------------------

Error normalizeCredentialCommand(DbConnectionInput& in) {
  if (in.credentialSource != "command") {
    in.credentialCommand.clear();
    return {};
  }
  in.credentialCommand = std::string(TrimSpace(in.credentialCommand));
  auto invalid = [](std::string detail) { return apiError(contract::code::kInvalidArgument, std::move(detail)); };
  if (in.credentialCommand.empty()) return invalid("enter the command that prints the password");
  if (in.credentialCommand.size() > 4096) return invalid("the credential command is longer than 4 KB");
  if (in.credentialCommand.find('\0') != std::string::npos) {
    return invalid("the credential command holds a NUL character");
  }
  connectors::Wipe(in.password);
  return {};
}

// ---- Test result -----------------------------------------------------------

std::pair<DbTestResult, bool> dbCredCmdFailure(const Error& err) {
  DbTestResult r;
  r.errorCode = "credential-command";
  r.canWrite = "unknown";
  if (Is(err, ErrCredCmdNotApproved)) {
    r.message = "This credential command came with an import. Approve it before Keplo runs it.";
    return {r, true};
  }
  const DbCredCmdError* c = As<DbCredCmdError>(err);
  if (!c) return {DbTestResult{}, false};
  // "The credential " + "command <why>" + "."
  r.message = "The credential command " + c->why + ".";
  return {r, true};
}

// ---- DbSecretSource --------------------------------------------------------

DbSecretSource::DbSecretSource(std::string password, std::string ssh, std::string command, bool approved,
                               std::vector<std::string> env, CredCmdLimits limits)
    : password_(std::move(password)),
      ssh_(std::move(ssh)),
      command_(std::move(command)),
      approved_(approved),
      env_(std::move(env)),
      limits_(limits) {}

DbSecretSource::~DbSecretSource() {
  connectors::Wipe(password_);
  connectors::Wipe(ssh_);
}

Result<std::string> DbSecretSource::Secret(const Context& ctx, const dbx::SecretKind& kind) {
  if (kind == "ssh") return ssh_;
  if (kind != "password") return std::string();
  if (command_.empty()) return password_;
  if (!approved_) return Fail(ErrCredCmdNotApproved);
  return runCredentialCommand(ctx, command_, env_, limits_);
}

}  // namespace keplo::core::databases
