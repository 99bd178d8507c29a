// Test helpers for real git repositories: a hermetic git environment (no
// user or system configuration, a fixed identity and fixed dates), a shell
// runner that builds repositories with it, and the Git value that runs with
// the same environment. Included by tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "worktrees/git.h"

namespace keplo::worktrees::testing {

// The environment of every git the tests run: HOME is a folder of the test,
// git reads no configuration file but the repository's own.
inline std::vector<std::string> HermeticEnv(const std::string& home) {
  return {"HOME=" + home,
          "PATH=" + Getenv("PATH"),
          "GIT_CONFIG_NOSYSTEM=1",
          "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_AUTHOR_NAME=Test",
          "GIT_AUTHOR_EMAIL=test@example.com",
          "GIT_COMMITTER_NAME=Test",
          "GIT_COMMITTER_EMAIL=test@example.com",
          "GIT_AUTHOR_DATE=2024-01-02T03:04:05Z",
          "GIT_COMMITTER_DATE=2024-01-02T03:04:05Z"};
}

// Runs a /bin/sh script in dir with env and returns its standard output;
// a failure fails the test (and returns what there was).
inline std::string Sh(const std::string& dir, const std::string& script, const std::vector<std::string>& env) {
  Command c;
  c.dir = dir;
  c.env = env;
  c.stdout_cap = 64 << 20;
  auto r = RunShell(Background(), "set -e\n" + script, c);
  if (!r) {
    ADD_FAILURE() << "sh: " << r.error().message();
    return {};
  }
  if (!r->Success()) ADD_FAILURE() << "sh failed (" << r->Err().message() << "): " << script << "\n" << r->stderr_data;
  return r->stdout_data;
}

// Writes an executable script, making its folders first.
inline void WriteScript(const std::string& path, const std::string& text) {
  ASSERT_OK(MkdirAll(path.substr(0, path.rfind('/')), 0755));
  ASSERT_OK(WriteFileAtomic(path, text, 0755));
}

// The Git of the tests: the git on PATH with the hermetic environment.
inline worktrees::Git TestGit(const std::string& home) {
  auto path = LookPath("git");
  EXPECT_TRUE(path) << "git is not installed";
  return worktrees::Git{path ? *path : std::string(), HermeticEnv(home), Duration{0}};
}

}  // namespace keplo::worktrees::testing
