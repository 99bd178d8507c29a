// Copies of a session into another account root and into another working
// folder's project, on real folder trees (hard links, symbolic links).
#include "agents/claude/accountmove.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agents/agents.h"
#include "agents/claude/adapter.h"
#include "agents/claude/files_testing.h"
#include "base/files.h"
#include "base/testing.h"

namespace keplo::agents::claude {
namespace {

using testing::writeFile;

std::string read(const std::string& p) {
  Result<std::string> s = ReadFile(p);
  return s ? *s : "<missing>";
}

class CopyToAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    old_ = path::Join(tmp_.path(), "old");
    new_ = path::Join(tmp_.path(), "new");
    cwd_ = path::Join(tmp_.path(), "w", "my.app");
    ASSERT_OK(MkdirAll(cwd_, 0700));
    slug_ = projectSlug(cwd_);
    src_ = path::Join(old_, "projects", "-elsewhere", "s1.jsonl");
    writeFile(src_, "line1\nline2\n");
    writeFile(path::Join(old_, "projects", "-elsewhere", "s1", "subagents", "agent-a.jsonl"), "sub\n");
    writeFile(path::Join(old_, "tasks", "s1", "t.json"), "task");
    writeFile(path::Join(old_, "file-history", "s1", "f@v1"), "v1");
  }
  std::string target() { return path::Join(new_, "projects", slug_, "s1.jsonl"); }
  Error copy(std::string_view transcript) {
    Adapter a;
    return a.CopyToAccount("s1", transcript, cwd_, old_, new_);
  }
  void expectTrees() {
    EXPECT_EQ(read(path::Join(new_, "projects", slug_, "s1", "subagents", "agent-a.jsonl")), "sub\n");
    EXPECT_EQ(read(path::Join(new_, "tasks", "s1", "t.json")), "task");
    EXPECT_EQ(read(path::Join(new_, "file-history", "s1", "f@v1")), "v1");
  }
  ScopedTempDir tmp_;
  std::string old_, new_, cwd_, slug_, src_;
};

TEST_F(CopyToAccountTest, CopiesTranscriptAndTrees) {
  ASSERT_OK(copy(src_));
  EXPECT_EQ(read(target()), "line1\nline2\n");
  expectTrees();
  Result<FileInfo> fi = Stat(target());
  ASSERT_OK(fi);
  EXPECT_EQ(fi->perm, 0600u);
  EXPECT_EQ(read(src_), "line1\nline2\n");  // nothing leaves the old root
  // Again: everything is there already, nothing fails.
  ASSERT_OK(copy(src_));
}

TEST_F(CopyToAccountTest, ExistingTargets) {
  writeFile(target(), "line1\nline2\n");  // identical: fine, and the trees still come
  ASSERT_OK(copy(src_));
  expectTrees();
}

TEST_F(CopyToAccountTest, PrefixIsCompleted) {
  writeFile(target(), "line1\n");
  ASSERT_OK(copy(src_));
  EXPECT_EQ(read(target()), "line1\nline2\n");
}

TEST_F(CopyToAccountTest, DifferentTargetFails) {
  writeFile(target(), "other\n");
  Error err = copy(src_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrAccountCopyDiffers));
  EXPECT_EQ(err.message(), "claude: account: agents: the other account already has a different copy: s1.jsonl");
  EXPECT_EQ(read(target()), "other\n");
  EXPECT_FALSE(Stat(path::Join(new_, "tasks", "s1")));  // no tree copied
}

TEST_F(CopyToAccountTest, FindsTheTranscriptUnderTheOldRoot) {
  // A stored path outside the old root is ignored; the transcript is found
  // under the old root's projects folder.
  const std::string outside = path::Join(tmp_.path(), "stray", "s1.jsonl");
  writeFile(outside, "stray\n");
  ASSERT_OK(copy(outside));
  EXPECT_EQ(read(target()), "line1\nline2\n");

  Adapter a;
  Error err = a.CopyToAccount("s2", "", cwd_, old_, new_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "claude: account: the transcript of s2 is not in " + old_);
}

TEST_F(CopyToAccountTest, OnlyTheTranscriptWhenNothingElse) {
  ASSERT_OK(RemoveAll(path::Join(old_, "tasks")));
  ASSERT_OK(RemoveAll(path::Join(old_, "file-history")));
  ASSERT_OK(RemoveAll(path::Join(old_, "projects", "-elsewhere", "s1")));
  ASSERT_OK(copy(""));
  EXPECT_EQ(read(target()), "line1\nline2\n");
  EXPECT_FALSE(Stat(path::Join(new_, "tasks")));
}

TEST_F(CopyToAccountTest, Refusals) {
  Adapter a;
  for (const std::string& id : std::vector<std::string>{"a/b", std::string(129, 'x'), ""}) {
    Error err = a.CopyToAccount(id, src_, cwd_, old_, new_);
    ASSERT_TRUE(err) << id;
    EXPECT_TRUE(Is(err, ErrInvalidSessionID)) << id;
    EXPECT_TRUE(err.message().starts_with("claude: account: agents: invalid session id")) << err.message();
    Result<std::string> fork = a.ForkInto(id, src_, cwd_);
    ASSERT_FALSE(fork.has_value());
    EXPECT_TRUE(fork.error().message().starts_with("claude: fork: agents: invalid session id"));
  }
  EXPECT_EQ(a.CopyToAccount("s1", src_, cwd_, "", new_).message(), "claude: account: no root");
  EXPECT_EQ(a.CopyToAccount("s1", src_, cwd_, old_, "").message(), "claude: account: no root");
}

class ForkIntoTest : public CopyToAccountTest {
 protected:
  Adapter adapter() {
    Adapter a;
    a.Root = old_;
    return a;
  }
};

TEST_F(ForkIntoTest, CopiesIntoTheFolderProject) {
  Result<std::string> got = adapter().ForkInto("s1", src_, cwd_);
  ASSERT_OK(got);
  const std::string want = path::Join(old_, "projects", slug_, "s1.jsonl");
  EXPECT_EQ(*got, want);
  EXPECT_EQ(read(want), "line1\nline2\n");
  // Already there: nothing to copy.
  got = adapter().ForkInto("s1", src_, cwd_);
  ASSERT_OK(got);
  EXPECT_EQ(*got, "");
}

TEST_F(ForkIntoTest, SymlinkedFolderUsesTheResolvedPath) {
  const std::string link = path::Join(tmp_.path(), "link");
  ASSERT_EQ(::symlink(cwd_.c_str(), link.c_str()), 0);
  Result<std::string> got = adapter().ForkInto("s1", "", link);  // found under the root
  ASSERT_OK(got);
  EXPECT_EQ(*got, path::Join(old_, "projects", slug_, "s1.jsonl"));
  EXPECT_EQ(projectFolderName(path::Join(tmp_.path(), "missing", "x.y")),
            projectSlug(path::Join(tmp_.path(), "missing", "x.y")));
}

TEST_F(ForkIntoTest, MissingTranscript) {
  Result<std::string> got = adapter().ForkInto("s9", "", cwd_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "claude: fork: the transcript of s9 is gone");
  got = adapter().ForkInto("s9", path::Join(tmp_.path(), "gone.jsonl"), cwd_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "claude: fork: the transcript gone.jsonl is gone");
}

TEST(CopyFile, RefusesAnExistingTargetAndRemovesAPartialOne) {
  ScopedTempDir tmp;
  ASSERT_OK(tmp);
  const std::string src = path::Join(tmp.path(), "src.jsonl");
  writeFile(src, std::string(100000, 'x'));
  const std::string dst = path::Join(tmp.path(), "a", "b", "dst.jsonl");
  writeFile(dst, "there");
  EXPECT_TRUE(IsExist(copyFile(src, dst)));
  EXPECT_EQ(read(dst), "there");

  // A write that fails part-way (the file size limit) leaves no target.
  const std::string partial = path::Join(tmp.path(), "c", "partial.jsonl");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Error err = copyFile(src, partial);
    ::_exit(err && !Lstat(partial) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Result<FileInfo> dir = Stat(path::Join(tmp.path(), "c"));
  ASSERT_OK(dir);
  EXPECT_EQ(dir->perm, 0700u);
}

TEST(UnderRoot, Paths) {
  EXPECT_TRUE(underRoot("/r/projects/p/s.jsonl", "/r"));
  EXPECT_TRUE(underRoot("/r/", "/r"));
  EXPECT_TRUE(underRoot("/r/a/../b", "/r/"));
  EXPECT_FALSE(underRoot("/rr/x", "/r"));
  EXPECT_FALSE(underRoot("/r/../x", "/r"));
  EXPECT_TRUE(underRoot("/x", "/"));
}

}  // namespace
}  // namespace keplo::agents::claude
