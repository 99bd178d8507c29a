#include "agenthealth/version.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::agenthealth {
namespace {

TEST(AgentVersionParse, FirstVersionText) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"2.0.14 (Claude Code)\n", "2.0.14"},
      {"tool v1.2.3-beta.4.\n", "1.2.3-beta.4"},
      {"codex-cli 0.166.0", "0.166.0"},
      {"build 7 of the tool", ""},
      {"", ""},
      {"1.2. and 3.4", "1.2"},
      {"release 10.20.30-rc1 and 1.0.0", "10.20.30-rc1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersion(c.out), c.want) << c.out;
}

TEST(AgentVersionCompare, Table) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"1.2", "1.2.0", "tested"},
      {"1.10", "1.9", "newer_untested"},
      {"1.9", "1.10", "older_unsupported"},
      {"1.2.3-beta", "1.2.3", "older_unsupported"},
      {"1.2.3", "1.2.3-beta", "newer_untested"},
      {"1.2.3-rc.2", "1.2.3-rc.1", "newer_untested"},
      {"1.2.3-rc.1", "1.2.3-rc.2", "newer_untested"},
      {"1.2.3-rc.1", "1.2.3-rc.1", "tested"},
      {"1.2.3", "", "unknown"},
      {"", "1.2.3", "unknown"},
      {"1.99999999999999999999", "1.2", "unknown"},
      {"9223372036854775807.1", "9223372036854775806.1", "newer_untested"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(AgentVersionClassify, Table) {
  struct Case {
    std::string v, min, tested, want;
  } cases[] = {
      {"1.0.5", "1.0.0", "1.0.10", "tested"},
      {"0.9.0", "1.0.0", "1.0.10", "older_unsupported"},
      {"1.1.0", "", "1.0.0", "newer_untested"},
      {"1.0.0", "1.0.0", "", "unknown"},
      {"0.1.0", "", "1.0.0", "tested"},
      {"1.0.10", "1.0.0", "1.0.10", "tested"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyVersion(c.v, c.min, c.tested), c.want) << c.v << " min " << c.min << " tested " << c.tested;
  }
}

TEST(AgentVersionBuffer, KeepsFirstBytesReportsAll) {
  LimitedBuffer b;
  std::string big(4000, 'a');
  EXPECT_EQ(b.Write(big), big.size());
  EXPECT_EQ(b.Write(std::string(200, 'b')), 200u);
  EXPECT_EQ(b.Write("c"), 1u);
  std::string s = b.String();
  ASSERT_EQ(s.size(), LimitedBuffer::kCap);
  EXPECT_EQ(s.substr(3990, 10), "aaaaaaaaaa");
  EXPECT_EQ(s.back(), 'b');
}

// An executable shell script in dir.
std::string versionScript(const ScopedTempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Join(name);
  EXPECT_OK(WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
  return path;
}

int versionLogLines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(AgentVersionRun, Outcomes) {
  ScopedTempDir dir("agenthealth-run-");
  ASSERT_OK(dir);
  ::setenv("AGENTHEALTH_LEAK", "8.8.8", 1);
  struct Case {
    std::string name, body;
    std::vector<std::string> env;
    std::string want;
    bool completed;
  } cases[] = {
      // The version counts whatever the exit status.
      {"fails", "echo 'tool 2.3.4'\nexit 1\n", {}, "2.3.4", true},
      // Standard error is read too.
      {"stderr", "echo 'v3.0.1.' >&2\n", {}, "3.0.1", true},
      // Exactly the given environment: nothing of this process leaks in.
      {"env", "echo \"${AGENTHEALTH_LEAK:-none} $MY_VER\"\n", {"MY_VER=5.6.7"}, "5.6.7", true},
      // A version after the first 4,096 bytes is not seen.
      {"long", "i=0\nwhile [ $i -lt 100 ]; do echo 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'; i=$((i+1)); done\necho 9.9.9\n",
       {}, "", true},
      // A hang is cut at the limit and yields nothing.
      {"hang", "exec /bin/sleep 30\n", {}, "", false},
      // A child left behind holding the output does not keep the run going.
      {"orphan", "echo 1.2.3\n/bin/sleep 30 &\nexit 0\n", {}, "", false},
  };
  for (const Case& c : cases) {
    std::string exe = versionScript(dir, c.name, c.body);
    VersionRun r = RunVersion(Context(), exe, c.env, std::chrono::milliseconds(300));
    EXPECT_EQ(r.version, c.want) << c.name;
    EXPECT_EQ(r.completed, c.completed) << c.name;
  }
  ::unsetenv("AGENTHEALTH_LEAK");
}

TEST(AgentVersionRun, CallerCancelledIsNotCompleted) {
  ScopedTempDir dir("agenthealth-cancel-");
  ASSERT_OK(dir);
  std::string exe = versionScript(dir, "ok", "echo 1.2.3\n");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  VersionRun r = RunVersion(ctx, exe, {}, std::chrono::seconds(5));
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(r.version, "");
}

TEST(AgentVersionCache, RunsOncePerFileState) {
  ScopedTempDir dir("agenthealth-cache-");
  ASSERT_OK(dir);
  std::string log = dir.Join("runs.log");
  std::string exe = versionScript(dir, "agent", "echo run >> \"$RUNLOG\"\necho 1.4.0\n");
  std::vector<std::string> env = {"RUNLOG=" + log};
  VersionCache cache;
  Duration limit = std::chrono::seconds(5);
  EXPECT_EQ(cache.get(Context(), exe, env, limit), "1.4.0");
  EXPECT_EQ(cache.get(Context(), exe, env, limit), "1.4.0");
  EXPECT_EQ(versionLogLines(log), 1);

  // A new modification time runs it again.
  struct timespec times[2] = {{.tv_sec = 1000, .tv_nsec = 5}, {.tv_sec = 1000, .tv_nsec = 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_EQ(cache.get(Context(), exe, env, limit), "1.4.0");
  EXPECT_EQ(versionLogLines(log), 2);
  EXPECT_EQ(cache.get(Context(), exe, env, limit), "1.4.0");
  EXPECT_EQ(versionLogLines(log), 2);

  // A replacement of another size with the same time runs again.
  versionScript(dir, "agent", "echo run >> \"$RUNLOG\"\necho 1.5.0 # longer\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_EQ(cache.get(Context(), exe, env, limit), "1.5.0");
  EXPECT_EQ(versionLogLines(log), 3);

  // A missing file answers empty.
  EXPECT_EQ(cache.get(Context(), dir.Join("gone"), env, limit), "");
}

TEST(AgentVersionCache, HangIsNotCached) {
  ScopedTempDir dir("agenthealth-hang-");
  ASSERT_OK(dir);
  std::string log = dir.Join("runs.log");
  std::string exe = versionScript(dir, "agent", "echo run >> \"$RUNLOG\"\nexec /bin/sleep 30\n");
  std::vector<std::string> env = {"RUNLOG=" + log};
  VersionCache cache;
  EXPECT_EQ(cache.get(Context(), exe, env, std::chrono::milliseconds(200)), "");
  EXPECT_EQ(cache.get(Context(), exe, env, std::chrono::milliseconds(200)), "");
  EXPECT_EQ(versionLogLines(log), 2);
}

}  // namespace
}  // namespace keplo::agenthealth
