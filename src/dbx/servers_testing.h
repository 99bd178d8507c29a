// The database servers of the integration tests (tests/servers/up.sh:
// PostgreSQL, MariaDB with and without TLS, the SSH chain), started in a
// temporary folder when a test program that includes this header starts (or
// the ones KP_DBTEST_ENV describes), stopped when it ends. Without the server
// binaries the server tests skip, or fail when CI is set.
//
// The program first isolates itself from the machine: HOME points at an
// empty folder (no ~/.pgpass, ~/.postgresql, ~/.my.cnf), every PG* variable
// is removed; SIGPIPE is ignored, as in keplo.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/testing.h"

extern char** environ;

namespace keplo::dbx::testing {

struct ServerInfo {
  std::map<std::string, std::string> env;  // the keys of ROOT/env
  std::string root;                        // the folder up.sh started it in (ours to remove)
  std::string home;                        // the empty HOME of the test program
  std::string why;                         // why there is no server
  bool started = false;
  std::string Get(const std::string& k) const {
    auto it = env.find(k);
    return it == env.end() ? "" : it->second;
  }
  int Port() const { return std::atoi(Get("KP_PG_PORT").c_str()); }
  int IntOf(const std::string& k) const { return std::atoi(Get(k).c_str()); }
};

inline ServerInfo& ServerState() {
  static ServerInfo* info = new ServerInfo();
  return *info;
}

class ServersEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    ServerInfo& s = ServerState();
    // As keplo itself does: a peer that went away is an error, not a signal
    // (fake servers in the tests write to clients that gave up on them).
    std::signal(SIGPIPE, SIG_IGN);
    char home[] = "/tmp/kp-dbtest-home.XXXXXX";
    if (::mkdtemp(home)) s.home = home;
    ::setenv("HOME", s.home.c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    std::vector<std::string> pg;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("PG")) pg.push_back(kv.substr(0, kv.find('=')));
    }
    for (const std::string& k : pg) ::unsetenv(k.c_str());

    std::string envfile;
    if (const char* given = std::getenv("KP_DBTEST_ENV"); given && *given) {
      envfile = given;
    } else {
      char root[] = "/tmp/kp-dbtest.XXXXXX";
      if (!::mkdtemp(root)) {
        s.why = "cannot make a temporary folder";
        return;
      }
      s.root = root;
      // The watcher of up.sh stops the server should this program die.
      std::string cmd = "KP_DBTEST_OWNER=" + std::to_string(::getpid()) + " bash '" +
                        ::keplo::testing::SourceDir() + "/tests/servers/up.sh' '" + s.root + "' >'" + s.root +
                        "/up.log' 2>&1";
      int rc = std::system(cmd.c_str());
      if (rc != 0) {
        std::ifstream log(s.root + "/up.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        s.why = "tests/servers/up.sh failed: " + text;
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
    s.started = !s.env.empty();
    if (!s.started) s.why = "no server settings in " + envfile;
  }

  void TearDown() override {
    ServerInfo& s = ServerState();
    if (!s.root.empty()) {
      std::string cmd = "bash '" + ::keplo::testing::SourceDir() + "/tests/servers/down.sh' '" + s.root +
                        "' >/dev/null 2>&1; rm -rf '" + s.root + "'";
      (void)std::system(cmd.c_str());
    }
    if (!s.home.empty()) (void)std::system(("rm -rf '" + s.home + "'").c_str());
  }
};

inline ::testing::Environment* const kServersEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServersEnvironment());

// Skips (or fails on CI) a test that needs the servers' key (KP_MY_TLS_PORT,
// KP_SSH_DIR, ...).
#define KP_REQUIRE_SERVER(key)                                                        \
  do {                                                                                \
    const auto& srv_state = ::keplo::dbx::testing::ServerState();                     \
    if (!srv_state.started || srv_state.Get(key).empty()) {                           \
      std::string why = srv_state.started ? std::string("up.sh gave no ") + key : srv_state.why; \
      if (std::getenv("CI")) FAIL() << "no test server: " << why;                    \
      GTEST_SKIP() << "no test server: " << why;                                      \
    }                                                                                 \
  } while (0)

}  // namespace keplo::dbx::testing
