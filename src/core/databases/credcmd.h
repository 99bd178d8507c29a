// Connection secrets: the credential command that prints a connection's
// password (runCredentialCommand, with its time limit, output limit and
// failure texts), its check at input (normalizeCredentialCommand), the
// secret source an engine adapter or SSH tunnel asks at connect time
// (DbSecretSource), and the test result a credential command failure turns
// into (dbCredCmdFailure).
//
// Secrets never reach a log line or an error text: a failure names only its
// reason, the command's output is held in a buffer of fixed size that is
// zeroed on every way out, and a DbSecretSource zeroes its copies when it
// goes.
//
// Thread-safety: runCredentialCommand may run on any thread, many at once.
// A DbSecretSource is used by one connect at a time (its fields never change
// after construction, so concurrent Secret calls are safe too).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/databases/record.h"
#include "dbx/dbx.h"

namespace keplo::core::databases {

// The refusal of a credential command that came with an import and was not
// approved yet: "credential command is not approved yet". Compared by
// identity.
extern const keplo::Error ErrCredCmdNotApproved;

// The payload of every other credential command failure; the error's text
// is "credential command " followed by why.
struct DbCredCmdError {
  std::string why;
};

// The outcome of a connection test or failed open, as the page shows it.
struct DbTestResult {
  bool ok = false;
  std::string canWrite;
  std::string errorCode;
  std::string serverCode;
  std::string message;
  std::string certFingerprint;
  std::string sshHost;
  std::string sshFingerprint;
  int sshHop = 0;
  int sshHops = 0;
  // What a successful ping reported.
  std::string product;
  std::string version;
  int64_t latencyMs = 0;
  dbx::TLSState tls;
  std::string user;
  friend bool operator==(const DbTestResult&, const DbTestResult&) = default;
};

// A byte buffer that keeps at most max bytes and counts the rest: Write
// always reports the whole length as written, so the writer never meets a
// broken pipe because of the limit. Its storage is reserved once, so no
// reallocation leaves a copy of the bytes behind; wipe zeroes and empties it.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t max);
  ~LimitedBuffer();
  LimitedBuffer(const LimitedBuffer&) = delete;
  LimitedBuffer& operator=(const LimitedBuffer&) = delete;

  size_t Write(std::string_view bytes);
  void wipe();
  bool over() const { return over_; }
  std::string_view bytes() const { return data_; }

 private:
  size_t max_;
  bool over_ = false;
  std::string data_;
};

// The fixed limits of one credential command run; tests shorten the times.
struct CredCmdLimits {
  Duration timeout = std::chrono::seconds(30);  // the whole run
  Duration pipeWait = std::chrono::seconds(2);  // output pipe after the exit
  size_t maxOutput = 4096;
};

// Runs "/bin/sh -c command" with exactly env as its environment, no
// standard input, standard error discarded, standard output captured up to
// maxOutput bytes, in a process group of its own that is killed when ctx
// ends or the time limit passes. Answers the printed text without its
// trailing carriage returns and line feeds. A failure carries a
// DbCredCmdError with the reason; a cancelled ctx answers ctx's error
// unchanged.
Result<std::string> runCredentialCommand(const Context& ctx, std::string_view command,
                                         const std::vector<std::string>& env, const CredCmdLimits& limits = {});

// The check of the credential command at input: for the "command" source the
// command is trimmed and must be non-empty, at most 4096 bytes and free of
// NUL (invalid_argument page errors otherwise); an accepted command empties
// the typed password. Every other source empties the command.
Error normalizeCredentialCommand(DbConnectionInput& in);

// The test result of a credential command failure (matched), or an empty
// result and false for any other error.
std::pair<DbTestResult, bool> dbCredCmdFailure(const Error& err);

// The secrets of one connect or test: the password (empty for the "command"
// source), the SSH secret, and for the "command" source the command, its
// approval and the environment it runs with.
class DbSecretSource final : public dbx::SecretSource {
 public:
  DbSecretSource(std::string password, std::string ssh, std::string command, bool approved,
                 std::vector<std::string> env, CredCmdLimits limits = {});
  ~DbSecretSource() override;
  DbSecretSource(const DbSecretSource&) = delete;
  DbSecretSource& operator=(const DbSecretSource&) = delete;

  // "ssh": the SSH secret, even empty. "password": the password without a
  // command; the command's output, run anew on every request, when it is
  // approved; ErrCredCmdNotApproved (no process) when it is not. Any other
  // kind: empty.
  Result<std::string> Secret(const Context& ctx, const dbx::SecretKind& kind) override;

  const std::string& command() const { return command_; }
  bool approved() const { return approved_; }
  bool hasPassword() const { return !password_.empty(); }

 private:
  std::string password_;
  std::string ssh_;
  std::string command_;
  bool approved_;
  std::vector<std::string> env_;
  CredCmdLimits limits_;
};

}  // namespace keplo::core::databases
