// The credential command with the real /bin/sh: outcomes and their order,
// limits (time, output, the pipe a background child keeps open), approval,
// the secret source, the input check, and that no secret reaches an error
// text or the log.
#include "core/databases/credcmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/testing.h"
#include "connectors/secrets.h"
#include "connectors/vault.h"
#include "core/databases/service.h"
#include "core/pageerr/errors.h"

namespace keplo::core::databases {
namespace {

using namespace std::chrono_literals;

std::string credCmdWhy(const Result<std::string>& r) {
  if (r) return "ok: " + *r;
  if (const DbCredCmdError* e = As<DbCredCmdError>(r.error())) return e->why;
  return "other: " + r.error().message();
}

std::vector<std::string> credCmdEnv() { return {"PATH=/usr/bin:/bin", "KP_ONLY=given"}; }

TEST(CredCmdTest, Outcomes) {
  struct Case {
    std::string command;
    std::string want;  // "ok: <password>" or the reason
  } cases[] = {
      {"printf 'pw\\r\\n'", "ok: pw"},
      {"printf 'pw  \\n\\n'", "ok: pw  "},
      {"printf 'a\\nb\\n'", "ok: a\nb"},
      {"head -c 5000 /dev/zero | tr '\\0' x", "printed more than 4 KB; it should print only the password"},
      {"head -c 5000 /dev/zero | tr '\\0' x; exit 3", "exited with status 3"},
      {"true", "printed nothing"},
      {"printf '\\r\\n\\n'", "printed nothing"},
      {"echo secret-out >&2; echo pw", "ok: pw"},
      {"kill -9 $$", "exited with status -1"},
      {"printf '%s' \"$KP_ONLY-${HOME:-nohome}\"", "ok: given-nohome"},
      {"read x; echo \"got${x}\"", "ok: got"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(credCmdWhy(runCredentialCommand(Context(), c.command, credCmdEnv())), c.want);
  }
  // Exactly 4096 bytes is still a password.
  Result<std::string> full = runCredentialCommand(Context(), "head -c 4096 /dev/zero | tr '\\0' y", credCmdEnv());
  ASSERT_OK(full);
  EXPECT_EQ(full->size(), 4096u);
}

TEST(CredCmdTest, ErrorTextNamesOnlyTheReason) {
  Result<std::string> r = runCredentialCommand(Context(), "echo hunter2; exit 4", credCmdEnv());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "credential command exited with status 4");
  auto [res, matched] = dbCredCmdFailure(r.error());
  ASSERT_TRUE(matched);
  EXPECT_EQ(res.errorCode, "credential-command");
  EXPECT_EQ(res.canWrite, "unknown");
  EXPECT_EQ(res.message, "The credential command exited with status 4.");
  EXPECT_EQ(res.message.find("hunter2"), std::string::npos);

  auto [na, na_matched] = dbCredCmdFailure(Errorf("databases: open: %w", ErrCredCmdNotApproved));
  ASSERT_TRUE(na_matched);
  EXPECT_EQ(na.message, "This credential command came with an import. Approve it before Keplo runs it.");
  EXPECT_EQ(ErrCredCmdNotApproved.message(), "credential command is not approved yet");

  EXPECT_FALSE(dbCredCmdFailure(Error::New("pg: refused")).second);
}

TEST(CredCmdTest, TimeLimitKillsTheWholeGroup) {
  ScopedTempDir dir;
  std::string pidfile = dir.Join("child.pid");
  CredCmdLimits limits;
  limits.timeout = 300ms;
  Result<std::string> r = runCredentialCommand(
      Context(), "sleep 60 & echo $! > '" + pidfile + "'; sleep 60", credCmdEnv(), limits);
  ASSERT_FALSE(r);
  // Whole seconds of the limit, as the message shows them.
  EXPECT_EQ(credCmdWhy(r), "did not finish within 0 seconds");
  std::ifstream in(pidfile);
  int child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // The background child went with the group (a zombie until reaped by init
  // counts as gone: its state is Z).
  for (int i = 0; i < 200; ++i) {
    std::ifstream st("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(st, line)) break;
    if (line.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
    ASSERT_LT(i, 199) << "background child still running";
  }

  CredCmdLimits secs;
  secs.timeout = 1s;
  EXPECT_EQ(credCmdWhy(runCredentialCommand(Context(), "sleep 60", credCmdEnv(), secs)),
            "did not finish within 1 seconds");
}

TEST(CredCmdTest, CallerCancelIsNotACredentialFailure) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  Result<std::string> r = runCredentialCommand(ctx, "sleep 60", credCmdEnv());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(As<DbCredCmdError>(r.error()), nullptr);
  EXPECT_FALSE(dbCredCmdFailure(r.error()).second);
}

TEST(CredCmdTest, BackgroundChildHoldingTheOutputKeepsTheRealStatus) {
  CredCmdLimits limits;
  limits.pipeWait = 200ms;
  // Exits with 0 while a child keeps standard output open: the password
  // printed so far, after the pipe wait.
  EXPECT_EQ(credCmdWhy(runCredentialCommand(Context(), "echo pw; sleep 30 &", credCmdEnv(), limits)), "ok: pw");
  // The same with a failing status is a failure, not a password.
  EXPECT_EQ(credCmdWhy(runCredentialCommand(Context(), "echo partial; sleep 30 & exit 5", credCmdEnv(), limits)),
            "exited with status 5");
}

TEST(CredCmdTest, LimitedBufferCountsPastTheLimit) {
  LimitedBuffer b(4);
  EXPECT_EQ(b.Write("ab"), 2u);
  EXPECT_FALSE(b.over());
  EXPECT_EQ(b.Write("cdef"), 4u);
  EXPECT_TRUE(b.over());
  EXPECT_EQ(b.bytes(), "abcd");
  b.wipe();
  EXPECT_EQ(b.bytes(), "");
}

TEST(CredCmdTest, SecretSourceKinds) {
  ScopedTempDir dir;
  std::string counter = dir.Join("count");
  std::string cmd = "echo x >> '" + counter + "'; printf 'fromcmd'";
  auto count = [&] {
    std::ifstream in(counter);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  };

  DbSecretSource plain("pw", "", "", false, {});
  EXPECT_EQ(*plain.Secret(Context(), "password"), "pw");
  EXPECT_EQ(*plain.Secret(Context(), "ssh"), "");
  EXPECT_EQ(*plain.Secret(Context(), "token"), "");

  DbSecretSource approved("", "passphrase", cmd, true, credCmdEnv());
  EXPECT_EQ(*approved.Secret(Context(), "password"), "fromcmd");
  EXPECT_EQ(*approved.Secret(Context(), "password"), "fromcmd");
  EXPECT_EQ(count(), 2);  // run anew on every request
  EXPECT_EQ(*approved.Secret(Context(), "ssh"), "passphrase");

  DbSecretSource pending("", "", cmd, false, credCmdEnv());
  Result<std::string> r = pending.Secret(Context(), "password");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCredCmdNotApproved));
  EXPECT_EQ(count(), 2);  // no process started
}

TEST(CredCmdTest, InputCheck) {
  struct Case {
    std::string source;
    std::string command;
    std::string wantErr;
    std::string wantCommand;
    std::string wantPassword;
  } cases[] = {
      {"command", "  pass show db  ", "", "pass show db", ""},
      {"command", std::string(4096, 'e'), "", std::string(4096, 'e'), ""},
      {"command", std::string(4097, 'e'), "the credential command is longer than 4 KB", "", "typed"},
      {"command", std::string("a\0b", 3), "the credential command holds a NUL character", "", "typed"},
      {"command", "   ", "enter the command that prints the password", "", "typed"},
      {"stored", "pass show db", "", "", "typed"},
      {"ask", "pass show db", "", "", "typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.command.size()));
    DbConnectionInput in;
    in.credentialSource = c.source;
    in.credentialCommand = c.command;
    in.password = "typed";
    Error err = normalizeCredentialCommand(in);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(errCode(err), "invalid_argument");
      EXPECT_NE(err.message().find(c.wantErr), std::string::npos) << err.message();
      continue;
    }
    EXPECT_OK(err);
    EXPECT_EQ(in.credentialCommand, c.wantCommand);
    EXPECT_EQ(in.password, c.wantPassword);
  }
}

// A keychain that refuses to delete (a locked keychain, say).
class CredFailingDelete final : public connectors::Secrets {
 public:
  explicit CredFailingDelete(std::shared_ptr<connectors::Secrets> s) : s_(std::move(s)) {}
  Error Delete(std::string_view) override { return Error::New("keyring: locked"); }
  Result<connectors::Secret> Get(std::string_view key) override { return s_->Get(key); }
  Error Set(std::string_view key, const connectors::Secret& secret) override { return s_->Set(key, secret); }

 private:
  std::shared_ptr<connectors::Secrets> s_;
};

// The password's places through the service: the "ask" map, the vault, and
// the rules of a save and a delete; log lines never carry a secret.
class CredSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<connectors::MemorySecrets>();
    vault_ = std::make_shared<connectors::Vault>(connectors::DeriveSecrets(store_, "database:"));
    sshVault_ = std::make_shared<connectors::Vault>(connectors::DeriveSecrets(store_, "database-ssh:"));
    svc_ = std::make_unique<Service>(Neighbours{
        .flag = {},
        .trusted = {},
        .vault = vault_,
        .sshVault = sshVault_,
        .log = [this](std::string_view line) { log_ += std::string(line) + "\n"; },
        .env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "KP_LOGIN=shell"}; },
        .credCmdLimits = {},
    });
  }
  DbConnectionInput input(std::string source, std::string password) {
    DbConnectionInput in;
    in.engine = "postgres";
    in.credentialSource = std::move(source);
    in.password = std::move(password);
    return in;
  }
  DbConfig config(std::string source) {
    DbConfig c;
    c.credentialSource = std::move(source);
    return c;
  }
  std::shared_ptr<connectors::MemorySecrets> store_;
  std::shared_ptr<connectors::Vault> vault_, sshVault_;
  std::unique_ptr<Service> svc_;
  std::string log_;
};

TEST_F(CredSecretsTest, SaveAndDeleteRules) {
  ASSERT_OK(svc_->putDbPassword("c1", input("stored", "s3cret")));
  EXPECT_TRUE(store_->Has("database:c1"));
  EXPECT_EQ(svc_->dbPassword("c1", config("stored")), std::make_pair(std::string("s3cret"), true));

  // Saving "stored" again without typing keeps the keychain entry.
  ASSERT_OK(svc_->putDbPassword("c1", input("stored", "")));
  EXPECT_EQ(svc_->dbPassword("c1", config("stored")).first, "s3cret");

  // Switching to "ask" forgets it and keeps the typed one for the run.
  ASSERT_OK(svc_->putDbPassword("c1", input("ask", "typed")));
  EXPECT_FALSE(store_->Has("database:c1"));
  EXPECT_EQ(svc_->dbPassword("c1", config("ask")), std::make_pair(std::string("typed"), true));
  EXPECT_FALSE(svc_->dbPassword("c1", config("stored")).second);
  EXPECT_FALSE(svc_->dbPassword("other", config("ask")).second);

  // Back to "stored" with a password drops the typed one.
  ASSERT_OK(svc_->putDbPassword("c1", input("stored", "again")));
  EXPECT_FALSE(svc_->dbPassword("c1", config("ask")).second);

  ASSERT_TRUE(sshVault_->Set("c1", connectors::Secret{"ssh", "kp pass", "", {}}));
  EXPECT_EQ(svc_->dbSSHSecret("c1"), "kp pass");
  ASSERT_OK(svc_->forgetDbSecrets("c1"));
  EXPECT_FALSE(store_->Has("database:c1"));
  EXPECT_FALSE(store_->Has("database-ssh:c1"));
  EXPECT_EQ(svc_->dbSSHSecret("c1"), "");

  // A failing keychain refuses the switch and the delete, keeping the entry.
  ASSERT_OK(svc_->putDbPassword("c2", input("stored", "kept")));
  auto failing = std::make_shared<connectors::Vault>(
      std::make_shared<connectors::Prefixed>("database:", std::make_shared<CredFailingDelete>(store_)));
  Service strict(Neighbours{.flag = {}, .trusted = {}, .vault = failing, .sshVault = sshVault_, .log = {}});
  Error err = strict.putDbPassword("c2", input("command", ""));
  EXPECT_EQ(errCode(err), "unavailable");
  EXPECT_NE(err.message().find("the keychain refused to forget the stored password"), std::string::npos);
  err = strict.forgetDbSecrets("c2");
  EXPECT_NE(err.message().find("the keychain refused to delete the password; the connection was kept"),
            std::string::npos);
  EXPECT_TRUE(store_->Has("database:c2"));

  EXPECT_EQ(log_.find("s3cret"), std::string::npos);
  EXPECT_EQ(log_.find("typed"), std::string::npos);
}

TEST_F(CredSecretsTest, SecretSourceFromSettings) {
  DbConfig c = config("command");
  c.credentialCommand = "printf '%s' \"$KP_LOGIN\"";
  std::unique_ptr<DbSecretSource> src = svc_->dbSecrets("ignored", "ssh-pass", true, c);
  EXPECT_EQ(*src->Secret(Context(), "password"), "shell");  // the login-shell environment
  EXPECT_EQ(*src->Secret(Context(), "ssh"), "ssh-pass");

  std::unique_ptr<DbSecretSource> unapproved = svc_->dbSecrets("", "", false, c);
  EXPECT_TRUE(Is(unapproved->Secret(Context(), "password").error(), ErrCredCmdNotApproved));

  std::unique_ptr<DbSecretSource> stored = svc_->dbSecrets("pw", "", true, config("stored"));
  EXPECT_EQ(*stored->Secret(Context(), "password"), "pw");
  EXPECT_EQ(stored->command(), "");
}

}  // namespace
}  // namespace keplo::core::databases
