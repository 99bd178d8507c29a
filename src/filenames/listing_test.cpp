#include "filenames/listing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "base/files.h"
#include "base/testing.h"
#include "worktrees/gitfixture.h"

namespace keplo::filenames {
namespace {

using worktrees::testing::HermeticEnv;
using worktrees::testing::Sh;
using worktrees::testing::TestGit;

std::vector<std::string> listingSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_);
    home_ = tmp_.Join("home");
    proj_ = tmp_.Join("proj");
    ASSERT_OK(MkdirAll(home_, 0755));
    ASSERT_OK(MkdirAll(proj_, 0755));
    lister_.git = TestGit(home_);
  }
  void sh(const std::string& script) { Sh(proj_, script, HermeticEnv(home_)); }
  Listing list(bool ignored, int cap = 1000) {
    Result<Listing> r = listNames(Background(), lister_, proj_, ignored, cap, {});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Listing{};
  }

  ScopedTempDir tmp_;
  std::string home_, proj_;
  Lister lister_;
};

const char* kListingTree =
    "mkdir -p src node_modules/m vendor/v .hidden/h build\n"
    "echo a > src/a.go; echo b > README.md; echo m > node_modules/m/i.js; echo v > vendor/v/v.go\n"
    "echo h > .hidden/h/x; echo o > build/out.o; echo x > .env\n";

TEST_F(ListingTest, WalkWithoutRepository) {
  sh(kListingTree);
  Listing own = list(false);
  EXPECT_FALSE(own.git);
  EXPECT_FALSE(own.truncated);
  EXPECT_EQ(own.paths, (std::vector<std::string>{".env", "README.md", "build/out.o", "src/a.go"}));
  Listing ign = list(true);
  EXPECT_EQ(listingSorted(ign.paths),
            (std::vector<std::string>{".hidden/h/x", "node_modules/m/i.js", "vendor/v/v.go"}));
}

TEST_F(ListingTest, GitListsOwnAndIgnoredApart) {
  sh(kListingTree);
  sh("git init -q .\nprintf 'build/\\nnode_modules/\\n' > .gitignore\ngit add src README.md .gitignore\n"
     "git commit -qm one\necho n > new.txt\n");
  Listing own = list(false);
  EXPECT_TRUE(own.git);
  EXPECT_EQ(listingSorted(own.paths), (std::vector<std::string>{".env", ".gitignore", ".hidden/h/x", "README.md",
                                                                "new.txt", "src/a.go", "vendor/v/v.go"}));
  Listing ign = list(true);
  EXPECT_TRUE(ign.git);
  EXPECT_EQ(listingSorted(ign.paths), (std::vector<std::string>{"build/out.o", "node_modules/m/i.js"}));
  for (const Listing* l : {&own, &ign}) {
    for (const std::string& p : l->paths) EXPECT_FALSE(inGitDir(p)) << p;
  }
}

TEST_F(ListingTest, CapsAndTruncation) {
  // Both sources: the walk (no repository), then git.
  for (bool withGit : {false, true}) {
    ScopedTempDir d("listcap-");
    ASSERT_OK(d);
    Sh(d.path(), std::string(withGit ? "git init -q .\n" : "") + "echo 1 > a; echo 2 > b; echo 3 > c\n",
       HermeticEnv(home_));
    struct Case {
      int cap;
      size_t n;
      bool truncated;
    };
    for (Case c : {Case{0, 0, true}, Case{2, 2, true}, Case{3, 3, false}, Case{10, 3, false}}) {
      int calls = 0, last = -1;
      Result<Listing> r = listNames(Background(), lister_, d.path(), false, c.cap, [&](int n) {
        ++calls;
        last = n;
      });
      ASSERT_TRUE(r);
      EXPECT_EQ(r->git, withGit);
      EXPECT_EQ(r->paths.size(), c.n) << c.cap << " git " << withGit;
      EXPECT_EQ(r->truncated, c.truncated) << c.cap << " git " << withGit;
      EXPECT_GE(calls, 1);
      EXPECT_EQ(last, static_cast<int>(c.n));
    }
  }
  ScopedTempDir empty("listempty-");
  Result<Listing> r = listNames(Background(), lister_, empty.path(), false, 0, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->paths.empty());
  EXPECT_FALSE(r->truncated);
}

TEST_F(ListingTest, RootFailures) {
  Result<Listing> missing = listNames(Background(), lister_, proj_ + "/gone", false, 10, {});
  ASSERT_FALSE(missing);
  sh("echo x > file");
  Result<Listing> file = listNames(Background(), lister_, proj_ + "/file", false, 10, {});
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), ErrNotDir));
}

TEST_F(ListingTest, IgnoredModeExpandsOutsideLinks) {
  ScopedTempDir outside("listout-");
  Sh(outside.path(), "mkdir -p lib/deep; echo 1 > lib/one.h; echo 2 > lib/deep/two.h", HermeticEnv(home_));
  sh("mkdir -p inner/x; echo i > inner/x/f; echo t > target.txt\n"
     "ln -s " + outside.path() + "/lib .deps\n"
     "ln -s inner .inlink\n"
     "ln -s .. .up\n"
     "ln -s target.txt .filelink\n");
  for (bool withGit : {false, true}) {
    if (withGit) sh("git init -q .\nprintf '.deps\\n.inlink\\n.up\\n.filelink\\n' > .gitignore\n");
    // A link to a file stays one entry where the listing names it (git does;
    // the walk lists top-level links only when they lead to a folder).
    std::vector<std::string> want = {".deps/deep/two.h", ".deps/one.h"};
    if (withGit) want.push_back(".filelink");
    Listing ign = list(true);
    EXPECT_EQ(listingSorted(ign.paths), want) << "git " << withGit;
  }
}

// A repository far above the cap answers promptly, truncated, and leaves no
// git behind (the child is reaped by the listing).
TEST_F(ListingTest, CapStopsGit) {
  sh("git init -q .\nmkdir d\ncd d\ni=0; while [ $i -lt 10000 ]; do : > f$i; i=$((i+1)); done\n");
  Result<Listing> r = listNames(Background(), lister_, proj_, false, 100, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->git);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->paths.size(), 100u);
  // No child of this process is left to reap.
  siginfo_t info{};
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ListingPathsTest, Predicates) {
  struct Case {
    std::string p;
    bool clean, git, skipped;
  };
  const Case cases[] = {
      {"a/b.go", true, false, false},
      {"./a", false, false, true},
      {"/a", false, false, false},
      {"a//b", false, false, false},
      {"a/../b", false, false, true},
      {"", false, false, false},
      {".git/config", true, true, true},
      {"sub/.git", true, true, false},
      {"node_modules/x/y.js", true, false, true},
      {"vendor", true, false, false},
      {"src/.cache/f", true, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanRel(c.p), c.clean) << c.p;
    EXPECT_EQ(inGitDir(c.p), c.git) << c.p;
    EXPECT_EQ(skippedWalkPath(c.p), c.skipped) << c.p;
  }
  EXPECT_TRUE(pathWithin("/a/b", "/a"));
  EXPECT_TRUE(pathWithin("/a", "/a"));
  EXPECT_FALSE(pathWithin("/a", "/a/b"));
  EXPECT_FALSE(pathWithin("/ab", "/a"));
}

}  // namespace
}  // namespace keplo::filenames
