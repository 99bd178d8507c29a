// Diffs of real work trees against their baselines: conversion, limits and
// the reasons of unavailable diffs.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "diff/service.h"
#include "diff/testrepo.h"

namespace keplo::diff {
namespace {

using testing::RepoTest;
using worktrees::testing::WriteFile;
using worktrees::testing::WriteScript;

class Compute : public RepoTest {
 protected:
  // The diff of repo's work tree against a baseline taken before change ran.
  SessionDiff diffAfter(const std::string& repo, const std::string& change) {
    auto s = service();
    auto base = s->Baseline(bg_, repo, "s");
    EXPECT_OK(base);
    sh(repo, change);
    auto d = s->Compute(bg_, repo, "s", base ? *base : "");
    EXPECT_OK(d);
    if (!d) return {};
    EXPECT_TRUE(d->Available) << d->Reason;
    EXPECT_EQ(d->BaseTree, *base);
    return *d;
  }
  static std::vector<int> news(const Hunk& h) {
    std::vector<int> out;
    for (const DiffLine& l : h.Lines) out.push_back(l.NewNo.value_or(-1));
    return out;
  }
};

TEST_F(Compute, NewFile) {
  std::string repo = this->repo("r");
  SessionDiff d = diffAfter(repo, "printf 'a\\nb\\nc\\n' > new.txt");
  ASSERT_EQ(d.Files.size(), 1u);
  const FileDiff& f = d.Files[0];
  EXPECT_EQ(f.Status, kAdded);
  EXPECT_EQ(f.OldPath, "");
  EXPECT_EQ(f.NewPath, "new.txt");
  EXPECT_EQ(f.Added, 3);
  EXPECT_EQ(f.Removed, 0);
  ASSERT_EQ(f.Hunks.size(), 1u);
  EXPECT_EQ(f.Hunks[0].Header, "@@ -0,0 +1,3 @@");
  EXPECT_EQ(f.Hunks[0].OldStart, 0);
  EXPECT_EQ(news(f.Hunks[0]), (std::vector<int>{1, 2, 3}));
  for (const DiffLine& l : f.Hunks[0].Lines) {
    EXPECT_EQ(l.Kind, kAdd);
    EXPECT_FALSE(l.OldNo);
  }
  EXPECT_EQ(f.Hunks[0].Lines[2].Text, "c");
  EXPECT_FALSE(d.Truncated);
  EXPECT_EQ(d.SessionID, "s");
  EXPECT_EQ(d.ComputedAt.size(), 20u);  // 2024-01-02T03:04:05Z
}

TEST_F(Compute, ConversionCases) {
  std::string repo = this->repo("r");
  sh(repo,
     "printf 'x\\r\\ny\\r\\n' > crlf.txt && printf 'no end' > noeol.txt && echo m > mode.txt && "
     "echo r > rename-me.txt && echo d > zz-deleted.txt && git add . && git commit -qm more");
  SessionDiff d =
      diffAfter(repo,
                "printf 'x\\r\\nY\\r\\n' > crlf.txt && printf 'no end!' > noeol.txt && chmod +x mode.txt && "
                "git mv rename-me.txt renamed.txt && rm zz-deleted.txt && ln -s f.txt link && "
                "printf '1\\n2\\n3\\n4\\n5\\n6\\n7\\n8\\n' > f.txt");
  std::vector<std::string> paths;
  for (const FileDiff& f : d.Files) paths.push_back(f.path());
  // Sorted by path; a deleted file by its old path.
  EXPECT_EQ(paths, (std::vector<std::string>{"crlf.txt", "f.txt", "link", "mode.txt", "noeol.txt", "renamed.txt",
                                             "zz-deleted.txt"}));
  const FileDiff& crlf = d.Files[0];
  EXPECT_EQ(crlf.Status, kModified);
  EXPECT_EQ(crlf.OldPath, "crlf.txt");
  EXPECT_EQ(crlf.Hunks[0].Lines[1].Text, "y");
  EXPECT_EQ(crlf.Hunks[0].Lines[1].Kind, kDel);
  EXPECT_EQ(crlf.Hunks[0].Lines[1].OldNo, 2);
  EXPECT_EQ(crlf.Hunks[0].Lines[2].Text, "Y");
  EXPECT_EQ(crlf.Hunks[0].Lines[0].Kind, kContext);
  EXPECT_EQ(crlf.Hunks[0].Lines[0].OldNo, 1);
  EXPECT_EQ(crlf.Hunks[0].Lines[0].NewNo, 1);

  const FileDiff& link = d.Files[2];
  EXPECT_EQ(link.Status, kAdded);
  EXPECT_EQ(link.Hunks[0].Lines[0].Text, "f.txt");

  const FileDiff& mode = d.Files[3];
  EXPECT_EQ(mode.Status, kModified);
  EXPECT_EQ(mode.OldPath, "mode.txt");
  EXPECT_EQ(mode.NewPath, "mode.txt");
  EXPECT_TRUE(mode.Hunks.empty());

  const FileDiff& noeol = d.Files[4];
  ASSERT_EQ(noeol.Hunks.size(), 1u);
  EXPECT_EQ(noeol.Hunks[0].Lines.size(), 2u);
  EXPECT_EQ(noeol.Hunks[0].Lines[1].Text, "no end!");
  EXPECT_EQ(noeol.Hunks[0].Header, "@@ -1,1 +1,1 @@");

  const FileDiff& renamed = d.Files[5];
  EXPECT_EQ(renamed.Status, kRenamed);
  EXPECT_EQ(renamed.OldPath, "rename-me.txt");
  EXPECT_EQ(renamed.NewPath, "renamed.txt");
  EXPECT_TRUE(renamed.Hunks.empty());

  const FileDiff& deleted = d.Files[6];
  EXPECT_EQ(deleted.Status, kDeleted);
  EXPECT_EQ(deleted.NewPath, "");
  EXPECT_EQ(deleted.Removed, 1);
}

TEST_F(Compute, ByteExactPaths) {
  std::string repo = this->repo("r");
  const std::vector<std::string> names = {"with space",
                                          "tab\there",
                                          "quo\"te",
                                          "back\\slash",
                                          "new\nline",
                                          "\xc3\xbc"
                                          "n\xc3\xaf"
                                          "code",
                                          "sp ace/in folder"};
  std::string script = "mkdir -p 'sp ace'";
  for (const std::string& n : names) script += " && printf x > \"$(printf '%s' '" + n + "')\"";
  SessionDiff d = diffAfter(repo, script);
  std::vector<std::string> got;
  for (const FileDiff& f : d.Files) got.push_back(f.NewPath);
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Binary files name themselves only in the header: names with blanks too.
  std::string bin_repo = this->repo("b");
  SessionDiff bin = diffAfter(bin_repo, "printf 'a\\0b' > 'bin ary' && printf 'c\\0d' > \"$(printf 'bin\\tx')\"");
  ASSERT_EQ(bin.Files.size(), 2u);
  EXPECT_EQ(bin.Files[0].NewPath, "bin\tx");
  EXPECT_EQ(bin.Files[1].NewPath, "bin ary");
  EXPECT_TRUE(bin.Files[1].Binary);
}

TEST_F(Compute, BigTextFilesAreBinary) {
  std::string repo = this->repo("r");
  sh(repo, "yes line | head -c 2097152 > big.txt && git add big.txt && git commit -qm big");
  SessionDiff d = diffAfter(repo, "echo more >> big.txt");
  ASSERT_EQ(d.Files.size(), 1u);
  EXPECT_TRUE(d.Files[0].Binary);
  EXPECT_EQ(d.Files[0].Added, 0);
  EXPECT_EQ(d.Files[0].Removed, 0);
  EXPECT_TRUE(d.Files[0].Hunks.empty());
}

TEST_F(Compute, Sha256Repository) {
  std::string repo = this->repo("r", "--object-format=sha256");
  SessionDiff d = diffAfter(repo, "echo four >> f.txt");
  EXPECT_EQ(d.BaseTree.size(), 64u);
  ASSERT_EQ(d.Files.size(), 1u);
  EXPECT_EQ(d.Files[0].Added, 1);
  auto head = service()->ComputeHead(bg_, repo, "s");
  ASSERT_OK(head);
  EXPECT_EQ(head->BaseTree.size(), 64u);
  EXPECT_EQ(head->Files.size(), 1u);
}

TEST_F(Compute, Limits) {
  std::string repo = this->repo("r");
  SessionDiff many = diffAfter(repo, "mkdir many && for i in $(seq 1 301); do echo $i > many/$i; done");
  EXPECT_EQ(many.Files.size(), 300u);
  EXPECT_TRUE(many.Truncated);

  std::string one = this->repo("one");
  SessionDiff huge = diffAfter(one, "seq 1 25000 > huge.txt");
  EXPECT_TRUE(huge.Files.empty());
  EXPECT_TRUE(huge.Truncated);

  std::string two = this->repo("two");
  SessionDiff both = diffAfter(two, "seq 1 10000 > a.txt && seq 1 10000 > b.txt");
  EXPECT_EQ(both.Files.size(), 2u);
  EXPECT_FALSE(both.Truncated);

  // git is stopped at the limit: a patch that never ends still gives an answer.
  Service endless(keplo::testing::TestData("fake-git/endless"), tmp_.file("data/tmp"),
                  {WithEnv({"PATH=/usr/bin:/bin"})});
  auto cut = endless.diffTrees(bg_, tmp_.path(), std::string(40, 'a'), std::string(40, 'b'), std::nullopt);
  ASSERT_OK(cut);
  EXPECT_EQ(cut->first.size(), 300u);
  EXPECT_TRUE(cut->second);
}

TEST_F(Compute, Reasons) {
  std::string repo = this->repo("r");
  // No baseline: no git at all.
  Service unusable(tmp_.file("no/git"), tmp_.file("data/tmp"));
  auto none = unusable.Compute(bg_, repo, "s", "");
  ASSERT_OK(none);
  EXPECT_FALSE(none->Available);
  EXPECT_EQ(none->Reason, kNoBaseline);
  EXPECT_TRUE(none->Files.empty());
  for (std::string bad : {std::string(39, 'a'), std::string(40, 'A'), std::string("HEAD")}) {
    auto r = unusable.Compute(bg_, repo, "s", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "diff: invalid base tree \"" + bad + "\"");
  }

  auto s = service();
  auto outside = s->ComputeHead(bg_, tmp_.path(), "s");
  ASSERT_OK(outside);
  EXPECT_EQ(outside->Reason, kNotGit);
  EXPECT_EQ(outside->BaseTree, "");
  EXPECT_EQ(s->Compute(bg_, tmp_.file("gone"), "s", std::string(40, 'a'))->Reason, kNotGit);

  // A base tree that git has since removed.
  sh(repo, "echo snap > snap.txt");
  auto base = s->Baseline(bg_, repo, "s");
  ASSERT_OK(base);
  sh(repo, "rm snap.txt && git prune --expire=now && echo later > later.txt");
  auto gone = s->Compute(bg_, repo, "s", *base);
  ASSERT_OK(gone);
  EXPECT_EQ(gone->Reason, kNoBaseline);

  // Unchanged: available, nothing.
  auto fresh = s->Baseline(bg_, repo, "s");
  auto same = s->Compute(bg_, repo, "s", *fresh);
  ASSERT_OK(same);
  EXPECT_TRUE(same->Available);
  EXPECT_TRUE(same->Files.empty());

  // Over the budget while the caller waits: too large; a cancelled caller
  // gets its error.
  auto slow = service({withBudget(std::chrono::nanoseconds(1))});
  auto large = slow->Compute(bg_, repo, "s", *fresh);
  ASSERT_OK(large);
  EXPECT_EQ(large->Reason, kTooLarge);
  auto [cancelled, cancel] = WithCancel(bg_);
  cancel();
  auto err = s->Compute(cancelled, repo, "s", *fresh);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), ErrCanceled);

  // HEAD of a repository without commits is the empty tree.
  sh(tmp_.path(), "git init -q -b main empty && echo a > empty/a");
  auto head = s->ComputeHead(bg_, tmp_.file("empty"), "s");
  ASSERT_OK(head);
  EXPECT_TRUE(head->Available);
  EXPECT_EQ(head->BaseTree, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  ASSERT_EQ(head->Files.size(), 1u);
  EXPECT_EQ(head->Files[0].Status, kAdded);

  // An empty path list: nothing, without a snapshot.
  int64_t before = s->Snapshots();
  auto nothing = s->ComputeSince(bg_, repo, "s", "", {});
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->Available);
  EXPECT_TRUE(nothing->Files.empty());
  EXPECT_EQ(s->Snapshots(), before);
}


// What decides a diff besides the work tree, in one line per file.
std::string keptSummary(const Result<SessionDiff>& d) {
  if (!d) return "error: " + d.error().message();
  std::string out = d->Available ? "" : "unavailable: " + d->Reason;
  for (const FileDiff& f : d->Files) {
    out += f.Status + " " + f.OldPath + " -> " + f.NewPath + " +" + std::to_string(f.Added) + " -" +
           std::to_string(f.Removed) + (f.Binary ? " binary" : "") + "\n";
    for (const Hunk& h : f.Hunks) {
      for (const DiffLine& l : h.Lines) out += "  " + l.Kind + " " + l.Text + "\n";
    }
  }
  return out;
}

// The private index kept between diffs gives, after each change, the diff a
// fresh snapshot gives: files added then ignored (by a new or changed
// .gitignore, info/exclude, the configured or the default excludes file),
// deleted, renamed, forced into or out of the user's index, and HEAD moved.
TEST_F(Compute, KeptIndexGivesWhatAFreshSnapshotGives) {
  std::string repo = this->repo("r");
  sh(repo, "mkdir d && echo a > a.txt && echo b > b.txt && echo c > d/c.txt && git add -A && git commit -qm more");
  auto kept = service();
  auto base = kept->Baseline(bg_, repo, "s");
  ASSERT_OK(base);
  const std::string home = tmp_.path();
  struct Step {
    const char* what;
    std::string script;
  } steps[] = {
      {"nothing changed", "true"},
      {"new files", "echo n > n.log && echo m > d/m.tmp && printf 'one\\ntwo\\n' > f.txt"},
      {"ignored by a new .gitignore", "echo '*.log' > .gitignore"},
      {"ignored by a new .gitignore in a folder", "echo '*.tmp' > d/.gitignore"},
      {"a .gitignore changed", "echo 'x*.txt' >> .gitignore && echo x > x1.txt"},
      {"...and changed back", "echo '*.log' > .gitignore"},
      {"an untracked file", "echo e > e.txt"},
      {"...then excluded", "echo e.txt >> .git/info/exclude"},
      {"an untracked file in the excludes file", "echo y > y.txt && echo u > u.txt"},
      {"...then the excludes file set", "echo y.txt > " + home + "/ex && git config core.excludesFile " + home + "/ex"},
      {"...then the default excludes file",
       "git config --unset core.excludesFile && mkdir -p " + home + "/.config/git && echo u.txt > " + home +
           "/.config/git/ignore"},
      {"a deleted file", "rm a.txt"},
      {"a renamed file", "mv b.txt b2.txt"},
      {"a rename in the index", "git mv d/c.txt d/c2.txt"},
      {"a commit moves HEAD", "git add -A && git commit -qm next"},
      {"HEAD moved back, the index kept", "git reset -q --soft HEAD~1"},
      {"an ignored file forced into the index", "echo l > l.log && git add -f l.log"},
      {"...then changed", "echo more >> l.log"},
      {"...then out of the index again", "git rm -q -f --cached l.log"},
      {"HEAD and the index moved back", "git reset -q --mixed HEAD~1"},
      {"a checkout of another branch", "git checkout -q -b other && git add -A && git commit -qm other && "
                                       "git checkout -q main"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    sh(repo, step.script);
    std::string got = keptSummary(kept->Compute(bg_, repo, "s", *base));
    EXPECT_EQ(got, keptSummary(service()->Compute(bg_, repo, "s", *base)));
    // Twice in a row: the kept index is used as it was left.
    EXPECT_EQ(keptSummary(kept->Compute(bg_, repo, "s", *base)), got);
  }
  // The kept index goes with its service.
  kept.reset();
  EXPECT_TRUE(tmpNames().empty());
}


// The remembered location of a folder follows a repository made inside the
// work tree, removed again, and the work tree's own repository moved away.
TEST_F(Compute, KeptLocationFollowsRepositoriesMadeAndRemoved) {
  std::string repo = this->repo("r");
  sh(repo, "mkdir -p sub/deep && echo s > sub/deep/s.txt");
  auto s = service();
  auto base = s->Baseline(bg_, repo, "s");
  ASSERT_OK(base);
  const std::string folder = repo + "/sub/deep";
  for (const char* step : {"echo t >> sub/deep/s.txt", "git -C sub init -q", "rm -rf sub/.git", "mv .git ../moved.git"}) {
    SCOPED_TRACE(step);
    sh(repo, step);
    std::string got = keptSummary(s->Compute(bg_, folder, "s", *base));
    EXPECT_EQ(got, keptSummary(service()->Compute(bg_, folder, "s", *base)));
    EXPECT_NE(got, "");
  }
}

}  // namespace
}  // namespace keplo::diff
