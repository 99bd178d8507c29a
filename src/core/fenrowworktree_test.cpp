// A fenrow's own worktree and the moves of its work into the main checkout
// and back, on real git repositories in a temporary folder, through a hub
// with its own isolation (the session service faked for live sessions).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <thread>

#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/hubtest.h"
#include "core/isolation.h"
#include "core/sessionsport.h"
#include "ptyx/session.h"
#include "store/store.h"
#include "worktrees/gitfixture.h"

namespace keplo::core {
namespace {

using ::testing::HasSubstr;

bool IsDir(const std::string& p) {
  Result<FileInfo> i = Stat(p);
  return i && i->IsDir();
}
bool Exists(const std::string& p) { return static_cast<bool>(Lstat(p)); }

// ---- Plain rules

TEST(IsolationRules, MovedInDetails) {
  struct Case {
    std::string detail;
    bool movedIn;
    std::string prev;
  };
  const std::vector<Case> cases = {
      {"Moved to the main checkout", true, ""},
      {"Moved to the main checkout (was on main)", true, "main"},
      {"Moved to the main checkout (was on feature/x (old))", true, "feature/x (old)"},
      {"Moved to the main checkout (was on main", false, ""},
      {"Moved to the main checkout.", false, ""},
      {"moved to the main checkout", false, ""},
      {"", false, ""},
      {"Keplo closed while the setup command ran", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(movedInDetail(c.detail), c.movedIn) << c.detail;
    EXPECT_EQ(inMainPrev(c.detail), c.prev) << c.detail;
  }
  EXPECT_EQ(std::string(kMovedIn).size(), 26u);
  EXPECT_EQ(movedInText(""), "Moved to the main checkout");
  EXPECT_EQ(inMainPrev(movedInText("0123456789abcdef0123456789abcdef01234567")),
            "0123456789abcdef0123456789abcdef01234567");
}

TEST(IsolationRules, ErrTextCutsByCharacters) {
  std::string two_hundred(200, 'a');
  EXPECT_EQ(errText(Errorf("%s", two_hundred)), two_hundred);
  EXPECT_EQ(errText(Errorf("%sb", two_hundred)), two_hundred + "…");
  // Characters, not bytes: 250 two-byte characters keep 200 of them.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "é";
  std::string cut = errText(Errorf("%s", wide));
  EXPECT_EQ(RuneCount(cut), 201u);
  EXPECT_TRUE(cut.ends_with("é…"));
}

TEST(IsolationRules, SameRepoPath) {
  ScopedTempDir dir("keplo-same-");
  std::string real = dir.Join("real");
  ASSERT_OK(MkdirAll(real, 0700));
  ASSERT_EQ(::symlink(real.c_str(), dir.Join("link").c_str()), 0);
  EXPECT_TRUE(sameRepoPath(real, dir.Join("link")));
  EXPECT_TRUE(sameRepoPath(real + "/", real));
  EXPECT_TRUE(sameRepoPath(dir.Join("gone") + "/", dir.Join("gone")));
  EXPECT_FALSE(sameRepoPath(real, dir.Join("real2")));
  EXPECT_FALSE(sameRepoPath(dir.Join("gone"), dir.Join("Gone")));
}

TEST(IsolationRules, PreferredRow) {
  store::Isolated outer{.ID = "a", .Path = "/r/_wt/x", .Status = "active", .CreatedAt = Time::FromUnix(10)};
  store::Isolated inner{.ID = "b", .Path = "/r/_wt/x/y", .Status = "discarded", .CreatedAt = Time::FromUnix(1)};
  EXPECT_TRUE(isoPreferred(inner, outer));  // the longer path wins
  EXPECT_FALSE(isoPreferred(outer, inner));
  store::Isolated old_active{.ID = "c", .Path = "/r/_wt/x", .Status = "active", .CreatedAt = Time::FromUnix(1)};
  store::Isolated new_gone{.ID = "d", .Path = "/r/_wt/x", .Status = "discarded", .CreatedAt = Time::FromUnix(9)};
  EXPECT_TRUE(isoPreferred(old_active, new_gone));  // unfinished wins regardless of age
  store::Isolated newer{.ID = "e", .Path = "/r/_wt/x", .Status = "setup", .CreatedAt = Time::FromUnix(5)};
  EXPECT_TRUE(isoPreferred(newer, old_active));
  store::Isolated same_time{.ID = "f", .Path = "/r/_wt/x", .Status = "setup", .CreatedAt = Time::FromUnix(5)};
  EXPECT_TRUE(isoPreferred(same_time, newer));  // the greater id
}

// ---- The hub

// A hub with its own isolation over a repository "repo" (branch main, a
// tracked a.txt and sub/s.txt, an ignored .env) and a fenrow "My Fenrow".
class FenrowWorktreeTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    env_ = worktrees::testing::HermeticEnv(dir_.Join("githome"));
    repo_ = MakeRepo("repo");
    Options o = Base();
    o.services.launch = nullptr;  // the hub's own isolation
    Start(std::move(o));
    fenrow_ = NewFenrow("My Fenrow");
    project_ = ProjectAt(repo_);
  }

  std::string MakeRepo(const std::string& name) {
    std::string repo = dir_.Join(name);
    EXPECT_OK(MkdirAll(repo, 0700));
    Sh(repo,
       "git init -q -b main . && echo a > a.txt && mkdir sub && echo s > "
       "sub/s.txt && echo .env > .gitignore && "
       "git add . && git commit -q -m init && echo SECRET=1 > .env");
    return repo;
  }
  std::string Sh(const std::string& dir, const std::string& script) {
    return worktrees::testing::Sh(dir, script, env_);
  }
  std::string Git(const std::string& dir, const std::string& args) {
    return std::string(TrimSpace(Sh(dir, "git " + args)));
  }
  std::string NewFenrow(const std::string& name) {
    Result<store::Fenrow> f = st().Fenrows.Create(ctx(), name, "group-1");
    EXPECT_OK(f);
    return f ? f->ID : "";
  }
  store::Project ProjectAt(const std::string& path) {
    Result<store::Project> p = st().Projects.Upsert(ctx(), {.Path = path, .Source = "manual"});
    EXPECT_OK(p);
    return p ? *p : store::Project{};
  }
  Result<store::Project> Launch(const std::string& fenrow, const store::Project& p,
                                std::optional<std::string> isolation = std::nullopt) {
    return core_->fenrowWorktree(ctx(), fenrow, agent_, isolation, p);
  }
  // The folder a fenrow session starts in, or the error's text.
  std::string Where(const std::string& fenrow, const store::Project& p,
                    std::optional<std::string> isolation = std::nullopt) {
    Result<store::Project> got = Launch(fenrow, p, std::move(isolation));
    return got ? got->Path : "error: " + got.error().message();
  }
  std::vector<store::Isolated> Rows() {
    Result<std::vector<store::Isolated>> rows = st().Isolated.List(ctx());
    EXPECT_OK(rows);
    return rows ? *rows : std::vector<store::Isolated>{};
  }
  store::Isolated Row(const std::string& path) {
    std::optional<store::Isolated> r = core_->isoByPath(path);
    EXPECT_TRUE(r) << "no row at " << path;
    return r ? *r : store::Isolated{};
  }
  std::string Err(const Result<void>& r) { return r ? "" : r.error().message(); }
  std::string Move(const std::string& fenrow, const std::string& repo, bool into) {
    return Err(core_->SetFenrowCheckout(fenrow, repo, into));
  }
  // The branches under kp/ of the repository, one a line.
  std::string Branches() { return Git(repo_, "for-each-ref --format='%(refname:short)' refs/heads/kp/"); }
  int Count(const std::string& event) {
    int n = 0;
    for (const std::string& name : em_->Names()) n += name == event;
    return n;
  }
  std::string Wt(const std::string& repo, const std::string& slug) { return path::Join(repo, "_wt", slug); }

  std::vector<std::string> env_;
  std::string repo_, fenrow_;
  store::Project project_;
  agents::testing::FakeAdapter agent_{"claude"};
};

TEST_F(FenrowWorktreeTest, FirstSessionMakesTheWorktreeLaterOnesReuseIt) {
  std::string wt = Wt(repo_, "kp-my-fenrow");
  EXPECT_EQ(Where(fenrow_, project_), wt);
  EXPECT_EQ(Git(wt, "rev-parse --abbrev-ref HEAD"), "kp/my-fenrow");
  EXPECT_EQ(Sh(wt, "cat .env"), "SECRET=1\n");
  EXPECT_THAT(Sh(repo_, "cat .git/info/exclude"), HasSubstr("/_wt/"));
  EXPECT_EQ(Git(repo_, "status --porcelain"),
            "");  // the worktree folder is excluded

  std::vector<store::Isolated> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const store::Isolated& r = rows[0];
  EXPECT_EQ(r.Path, wt);
  EXPECT_EQ(r.MainRepo, repo_);
  EXPECT_EQ(r.Branch, "kp/my-fenrow");
  EXPECT_EQ(r.Base, "main");
  EXPECT_EQ(r.BaseCommit, Git(repo_, "rev-parse HEAD"));
  EXPECT_EQ(r.ProjectID, project_.ID);
  EXPECT_EQ(r.FenrowID, fenrow_);
  EXPECT_EQ(r.Agent, "claude");
  EXPECT_EQ(r.Status, "active");
  EXPECT_EQ(r.Scope, "fenrow");
  EXPECT_EQ(r.CopyJSON, R"({"copied":[".env"],"missing":[".env.local"],"skipped":[]})");
  EXPECT_EQ(r.SessionID, "");
  EXPECT_EQ(Count("isolated:update"), 1);
  EXPECT_TRUE(
      Logged("isolation: fenrow worktree created branch=kp/my-fenrow "
             "copied=1 missing=1"));

  // The page view of the row.
  contract::IsolatedWorktree v = core_->isolatedView(r);
  EXPECT_TRUE(v.fenrow);
  EXPECT_FALSE(v.inMain);
  EXPECT_TRUE(v.exists);
  EXPECT_EQ(v.copied.items(), std::vector<std::string>{".env"});
  EXPECT_EQ(v.worktreeProjectId, std::nullopt);
  EXPECT_EQ(v.hook, std::nullopt);  // the repository has no post-checkout hook

  // The session's project is the worktree's own.
  Result<store::Project> p = Launch(fenrow_, project_);
  ASSERT_OK(p);
  EXPECT_EQ(p->Path, wt);
  EXPECT_NE(p->ID, project_.ID);
  EXPECT_EQ(Rows().size(), 1u);

  // A second fenrow of the same name gets the next branch name.
  std::string second = NewFenrow("My Fenrow");
  EXPECT_EQ(Where(second, project_), Wt(repo_, "kp-my-fenrow-2"));
  EXPECT_EQ(Git(Wt(repo_, "kp-my-fenrow-2"), "rev-parse --abbrev-ref HEAD"), "kp/my-fenrow-2");
}

TEST_F(FenrowWorktreeTest, NoFreeBranchName) {
  Sh(repo_,
     "git branch kp/full && for i in $(seq 2 100); do git branch "
     "kp/full-$i; done");
  EXPECT_EQ(Where(NewFenrow("Full"), project_), "error: invalid_argument: no free branch name for kp/full");
  EXPECT_TRUE(Rows().empty());
  // A folder in the way counts as taken too.
  ASSERT_OK(MkdirAll(Wt(repo_, "kp-taken"), 0700));
  EXPECT_EQ(Where(NewFenrow("Taken"), project_), Wt(repo_, "kp-taken-2"));
}

TEST_F(FenrowWorktreeTest, SubfolderProjectStartsInTheSameSubfolder) {
  store::Project sub = ProjectAt(path::Join(repo_, "sub"));
  EXPECT_EQ(Where(fenrow_, sub), path::Join(Wt(repo_, "kp-my-fenrow"), "sub"));
  // A subfolder the branch does not hold starts in the worktree's top.
  ASSERT_OK(MkdirAll(path::Join(repo_, "local"), 0700));
  store::Project local = ProjectAt(path::Join(repo_, "local"));
  EXPECT_EQ(Where(fenrow_, local), Wt(repo_, "kp-my-fenrow"));
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(FenrowWorktreeTest, RunsInPlace) {
  std::string linked = dir_.Join("repo-linked");
  Sh(repo_, "git worktree add -q -b linked " + linked);
  std::string outside = dir_.Join("plain");
  ASSERT_OK(MkdirAll(outside, 0700));
  std::string empty = dir_.Join("empty");
  ASSERT_OK(MkdirAll(empty, 0700));
  Sh(empty, "git init -q -b main .");
  Result<store::Fenrow> def = st().Fenrows.Default(ctx());
  ASSERT_OK(def);
  std::string off = NewFenrow("Off");
  ASSERT_OK(st().Fenrows.SetOwnWorktree(ctx(), off, false));

  struct Case {
    std::string name;
    std::string fenrow;
    store::Project project;
    std::optional<std::string> isolation;
  };
  const std::vector<Case> cases = {
      {"no fenrow", "", project_, std::nullopt},
      {"the default fenrow", def->ID, project_, std::nullopt},
      {"asked in place", fenrow_, project_, "inPlace"},
      {"the fenrow chose no worktree", off, project_, std::nullopt},
      {"a project in a linked worktree", fenrow_, ProjectAt(linked), std::nullopt},
      {"a project outside git", fenrow_, ProjectAt(outside), std::nullopt},
      {"a repository without commits", fenrow_, ProjectAt(empty), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Where(c.fenrow, c.project, c.isolation), c.project.Path) << c.name;
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(Exists(path::Join(repo_, "_wt")));
}

TEST_F(FenrowWorktreeTest, ProjectDefaultInPlaceStillJoinsAnExistingWorktree) {
  // A fenrow that never chose (new fenrows choose their own worktree).
  ASSERT_OK(st().w().Exec(ctx(), "UPDATE fenrows SET own_worktree = NULL WHERE id = ?", fenrow_));
  store::ProjectDefaults d;
  d.Isolation = "inPlace";
  ASSERT_OK(st().ProjectSettings.Put(ctx(), project_.ID, d));
  EXPECT_EQ(Where(fenrow_, project_), repo_);
  EXPECT_TRUE(Rows().empty());
  // With the worktree made by another project of the repository, the
  // in-place project joins it; only an explicit "inPlace" stays out.
  store::Project sub = ProjectAt(path::Join(repo_, "sub"));
  std::string wt = Wt(repo_, "kp-my-fenrow");
  EXPECT_EQ(Where(fenrow_, sub), path::Join(wt, "sub"));
  EXPECT_EQ(Where(fenrow_, project_), wt);
  EXPECT_EQ(Where(fenrow_, project_, "inPlace"), repo_);
}

TEST_F(FenrowWorktreeTest, ReusesTheLinkedWorktreeARecentSessionWorksIn) {
  // A worktree made by hand, in which a session of the fenrow worked.
  std::string own = dir_.Join("by-hand");
  Sh(repo_, "git worktree add -q -b by-hand " + own);
  store::Project wp = ProjectAt(own);
  ASSERT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = "claude:s1",
                                                             .Agent = "claude",
                                                             .NativeID = "s1",
                                                             .ProjectID = wp.ID,
                                                             .Origin = "external",
                                                             .Status = "closed",
                                                             .LastActivityAt = Time::FromUnix(100)}));
  ASSERT_OK(st().Items.Assign(ctx(), "session", "claude:s1", fenrow_));
  EXPECT_EQ(Where(fenrow_, project_), own);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(FenrowWorktreeTest, TwoStartsAtOnceMakeOneWorktree) {
  std::string a, b;
  std::thread t1([&] { a = Where(fenrow_, project_); });
  std::thread t2([&] { b = Where(fenrow_, project_); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, Wt(repo_, "kp-my-fenrow"));
  EXPECT_EQ(b, a);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Branches(), "kp/my-fenrow");
}

TEST_F(FenrowWorktreeTest, ARowThatCannotBeStoredLeavesNoWorktreeBehind) {
  // A stored row that holds the folder's path (the registry does not know
  // it), so storing the new row fails on the path.
  std::string wt = Wt(repo_, "kp-my-fenrow");
  store::Isolated blocker{.ID = "blocker",
                          .Path = wt,
                          .MainRepo = repo_,
                          .Branch = "gone",
                          .ProjectID = project_.ID,
                          .Agent = "claude",
                          .Status = "discarded"};
  ASSERT_OK(st().Isolated.Put(ctx(), blocker));

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string got = Where(fenrow_, project_);
    EXPECT_TRUE(got.starts_with("error: ")) << got;
    EXPECT_FALSE(Exists(wt));
    EXPECT_FALSE(Exists(Wt(repo_, "kp-my-fenrow-2")));
    EXPECT_EQ(Branches(), "");
    EXPECT_EQ(Git(repo_, "worktree list --porcelain | grep -c '^worktree '"), "1");
  }
  EXPECT_TRUE(Logged("isolation: fenrow worktree branch=kp/my-fenrow not stored ("));
  EXPECT_EQ(Count("isolated:update"), 0);

  // Once the path is free again, the fenrow gets its first branch name.
  ASSERT_OK(st().Isolated.Delete(ctx(), "blocker"));
  EXPECT_EQ(Where(fenrow_, project_), wt);
  EXPECT_EQ(Git(wt, "rev-parse --abbrev-ref HEAD"), "kp/my-fenrow");
}

TEST_F(FenrowWorktreeTest, WorktreeNotes) {
  std::string wt = Wt(repo_, "kp-my-fenrow");
  ASSERT_EQ(Where(fenrow_, project_), wt);
  const std::string tail = ". Commit there; do not switch branches or touch the main checkout.";
  EXPECT_EQ(core_->worktreeNote(wt),
            "You are working in the git worktree " + wt + " on branch kp/my-fenrow (based on main)" + tail);
  EXPECT_EQ(core_->worktreeNote(path::Join(wt, "sub")), core_->worktreeNote(wt));
  EXPECT_EQ(core_->worktreeNote(repo_), "");
  EXPECT_EQ(core_->worktreeNote(dir_.path()), "");

  // A base of HEAD names no base; a detached worktree says so.
  store::Isolated r = Row(wt);
  r.Base = "HEAD";
  ASSERT_OK(core_->isoPut(ctx(), r));
  EXPECT_EQ(core_->worktreeNote(wt), "You are working in the git worktree " + wt + " on branch kp/my-fenrow" + tail);
  std::string detached = dir_.Join("detached");
  Sh(repo_, "git worktree add -q --detach " + detached);
  EXPECT_EQ(core_->worktreeNote(detached),
            "You are working in the git worktree " + detached + " on a detached HEAD" + tail);
}

TEST_F(FenrowWorktreeTest, WorktreeNoteWhileTheHookRuns) {
  // A repository whose post-checkout hook waits until it is released (the
  // hub's stop ends it otherwise).
  std::string repo = MakeRepo("hooked");
  worktrees::testing::WriteScript(
      path::Join(repo, ".git", "hooks", "post-checkout"),
      "#!/bin/sh\ntrue || npm install\nwhile [ ! -e \"" + dir_.Join("release") + "\" ]; do sleep 0.05; done\n");
  std::string wt = Wt(repo, "kp-my-fenrow");
  ASSERT_EQ(Where(fenrow_, ProjectAt(repo)), wt);
  EXPECT_EQ(core_->worktreeNote(wt), "You are working in the git worktree " + wt +
                                         " on branch kp/my-fenrow (based on main). Commit there; do not "
                                         "switch branches or touch the main "
                                         "checkout. This worktree's post-checkout hook (npm install) is "
                                         "still running in the background; "
                                         "dependencies may be missing for a minute.");
  contract::IsolatedWorktree v = core_->isolatedView(Row(wt));
  ASSERT_TRUE(v.hook);
  EXPECT_EQ(v.hook->state, "running");
  EXPECT_EQ(v.hook->label, std::optional<std::string>("npm install"));
  EXPECT_EQ(v.hook->logPath, path::Join(path::Dir(core_->isolatedBase()), "hook-logs", v.id + ".log"));
  ASSERT_OK(WriteFileAtomic(dir_.Join("release"), "", 0600));
}

TEST_F(FenrowWorktreeTest, AWorktreeGitCannotMakeFailsTheLaunch) {
  // The new branch's ref is locked, so git cannot make the worktree.
  ASSERT_OK(MkdirAll(path::Join(repo_, ".git", "refs", "heads", "kp"), 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(repo_, ".git", "refs", "heads", "kp", "my-fenrow.lock"), "", 0600));
  std::string got = Where(fenrow_, project_);
  EXPECT_TRUE(
      got.starts_with("error: invalid_argument: the fenrow's worktree: internal: git: cannot lock ref "
                      "'refs/heads/kp/my-fenrow'"))
      << got;
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Branches(), "");
  EXPECT_EQ(Count("isolated:update"), 0);
}

// ---- Moving a fenrow's work into the main checkout and back

class FenrowCheckoutTest : public FenrowWorktreeTest {
 protected:
  void SetUp() override {
    FenrowWorktreeTest::SetUp();
    wt_ = Wt(repo_, "kp-my-fenrow");
    ASSERT_EQ(Where(fenrow_, project_), wt_);
    // The fenrow's branch has work of its own.
    Sh(wt_, "echo f > f.txt && git add f.txt && git commit -q -m work");
  }
  std::string Branch(const std::string& dir) { return Git(dir, "rev-parse --abbrev-ref HEAD"); }
  std::string wt_;
};

TEST_F(FenrowCheckoutTest, MoveInRefusals) {
  std::string other = NewFenrow("Other");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string fenrow;
    std::string want;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"a fenrow without a worktree", [] {}, other, "not_found: the fenrow has no worktree of " + repo_, [] {}},
      {"another fenrow's work is in the main checkout",
       [&] {
         store::Isolated in{.ID = "other-in",
                            .Path = Wt(repo_, "kp-other"),
                            .MainRepo = repo_,
                            .Branch = "kp/other",
                            .ProjectID = project_.ID,
                            .FenrowID = other,
                            .Agent = "claude",
                            .Status = "kept",
                            .Detail = "Moved to the main checkout (was on main)",
                            .Scope = "fenrow"};
         ASSERT_OK(core_->isoPut(ctx(), in));
       },
       fenrow_,
       "conflict: another fenrow's work is in the main checkout (kp/other); "
       "move it back to its worktree first",
       [&] {
         store::Isolated in = Row(Wt(repo_, "kp-other"));
         in.Detail.clear();
         ASSERT_OK(core_->isoPut(ctx(), in));
       }},
      {"a live session in the worktree",
       [&] {
         fakes_.sessions->onListLiveSessions = [this](const Context&) {
           contract::SessionView v;
           v.id = "claude:live";
           v.tileId = "tile-1";
           v.worktree = contract::WorktreeRef{.path = wt_ + "/", .branch = "kp/my-fenrow"};
           return Result<std::vector<contract::SessionView>>(std::vector{v});
         };
       },
       fenrow_,
       "conflict: a session of the fenrow still runs in its worktree; end it "
       "first",
       [&] { fakes_.sessions->onListLiveSessions = nullptr; }},
      {"a tracked change in the main checkout", [&] { Sh(repo_, "echo changed > a.txt"); }, fenrow_,
       "conflict: the main checkout has 1 uncommitted changes; commit or stash "
       "them first",
       [&] { Sh(repo_, "git checkout -q -- a.txt"); }},
      {"an untracked file the branch would overwrite", [&] { Sh(repo_, "echo mine > f.txt"); }, fenrow_,
       "conflict: the main checkout has untracked files that kp/my-fenrow "
       "would overwrite (f.txt); move or commit "
       "them first",
       [&] { Sh(repo_, "rm f.txt"); }},
      {"an untracked file in the fenrow's worktree", [&] { Sh(wt_, "echo new > new.txt"); }, fenrow_,
       "conflict: the fenrow's worktree has 1 uncommitted changes; commit them "
       "first",
       [&] { Sh(wt_, "rm new.txt"); }},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(Move(c.fenrow, repo_, true), c.want) << c.name;
    c.undo();
    // Nothing changed.
    EXPECT_EQ(Branch(repo_), "main") << c.name;
    EXPECT_TRUE(IsDir(wt_)) << c.name;
    EXPECT_EQ(Row(wt_).Status, "active") << c.name;
  }
  // An untracked file the branch does not hold does not block; an ended
  // session (no tile) does not either.
  fakes_.sessions->onListLiveSessions = [this](const Context&) {
    contract::SessionView v;
    v.id = "claude:ended";
    v.worktree = contract::WorktreeRef{.path = wt_};
    return Result<std::vector<contract::SessionView>>(std::vector{v});
  };
  Sh(repo_, "echo mine > unrelated.txt");
  EXPECT_EQ(Move(fenrow_, repo_, true), "");
  EXPECT_EQ(Branch(repo_), "kp/my-fenrow");
}

TEST_F(FenrowCheckoutTest, WorktreeDeletedByHandIsNotFound) {
  ASSERT_OK(RemoveAll(wt_));
  EXPECT_EQ(Move(fenrow_, repo_, true), "not_found: the fenrow has no worktree of " + repo_);
}

TEST_F(FenrowCheckoutTest, MoveInAndBack) {
  ASSERT_EQ(Move(fenrow_, repo_, true), "");
  EXPECT_EQ(Branch(repo_), "kp/my-fenrow");
  EXPECT_FALSE(Exists(wt_));
  store::Isolated r = Row(wt_);
  EXPECT_EQ(r.Status, "kept");
  EXPECT_EQ(r.Detail, "Moved to the main checkout (was on main)");
  EXPECT_TRUE(core_->isolatedView(r).inMain);
  EXPECT_TRUE(core_->fenrowInMain(fenrow_, repo_ + "/"));
  EXPECT_TRUE(Logged(Sprintf("isolation: fenrow=%s moved to the main checkout branch=kp/my-fenrow", fenrow_)));
  // New sessions of the fenrow run in the project folder meanwhile.
  EXPECT_EQ(Where(fenrow_, project_), repo_);
  EXPECT_EQ(Rows().size(), 1u);

  ASSERT_EQ(Move(fenrow_, repo_, false), "");
  EXPECT_EQ(Branch(repo_), "main");
  EXPECT_EQ(Branch(wt_), "kp/my-fenrow");
  EXPECT_EQ(Sh(wt_, "cat .env f.txt"), "SECRET=1\nf\n");
  r = Row(wt_);
  EXPECT_EQ(r.Status, "active");
  EXPECT_EQ(r.Detail, "");
  EXPECT_FALSE(core_->fenrowInMain(fenrow_, repo_));
  EXPECT_EQ(Where(fenrow_, project_), wt_);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(FenrowCheckoutTest, DetachedMainCheckoutComesBackToItsCommit) {
  std::string head = Git(repo_, "rev-parse HEAD");
  Sh(repo_, "git checkout -q --detach");
  ASSERT_EQ(Move(fenrow_, repo_, true), "");
  EXPECT_EQ(Row(wt_).Detail, "Moved to the main checkout (was on " + head + ")");
  ASSERT_EQ(Move(fenrow_, repo_, false), "");
  EXPECT_EQ(Branch(repo_), "HEAD");
  EXPECT_EQ(Git(repo_, "rev-parse HEAD"), head);
  EXPECT_EQ(Row(wt_).Status, "active");
}

TEST_F(FenrowCheckoutTest, MoveBackLeavesAMainCheckoutTheUserSwitched) {
  ASSERT_EQ(Move(fenrow_, repo_, true), "");
  Sh(repo_, "git checkout -q -b elsewhere");
  ASSERT_EQ(Move(fenrow_, repo_, false), "");
  EXPECT_EQ(Branch(repo_), "elsewhere");
  EXPECT_EQ(Branch(wt_), "kp/my-fenrow");
  EXPECT_EQ(Row(wt_).Status, "active");
}

TEST_F(FenrowCheckoutTest, MoveBackWithoutRowsChangesNothing) {
  em_->Clear();
  EXPECT_EQ(Move(fenrow_, repo_, false), "");
  EXPECT_EQ(Move(NewFenrow("Other"), repo_, false), "");
  EXPECT_EQ(Count("isolated:update"), 0);
  EXPECT_EQ(Branch(repo_), "main");
  EXPECT_EQ(Row(wt_).Status, "active");
}

TEST_F(FenrowWorktreeTest, FailedCheckoutRestoresTheWorktree) {
  // A repository with a long folder name, so the refusal's git text is cut.
  std::string repo = MakeRepo("r" + std::string(180, 'x'));
  std::string wt = Wt(repo, "kp-my-fenrow");
  ASSERT_EQ(Where(fenrow_, ProjectAt(repo)), wt);
  // The main checkout's index is locked: the checkout fails after the
  // worktree has gone.
  ASSERT_OK(WriteFileAtomic(path::Join(repo, ".git", "index.lock"), "", 0600));
  std::string got = Move(fenrow_, repo, true);
  EXPECT_TRUE(
      got.starts_with("conflict: the main checkout could not switch to "
                      "kp/my-fenrow: internal: git: Unable to "
                      "create '"))
      << got;
  std::string cut = got.substr(std::string("conflict: the main checkout could not switch to kp/my-fenrow: ").size());
  EXPECT_EQ(RuneCount(cut), 201u);
  EXPECT_TRUE(cut.ends_with("…"));
  ASSERT_OK(RemoveAll(path::Join(repo, ".git", "index.lock")));
  // The worktree is back on its branch with the copied files; the row is
  // still active.
  EXPECT_EQ(Git(repo, "rev-parse --abbrev-ref HEAD"), "main");
  EXPECT_EQ(Git(wt, "rev-parse --abbrev-ref HEAD"), "kp/my-fenrow");
  EXPECT_EQ(Sh(wt, "cat .env"), "SECRET=1\n");
  store::Isolated r = Row(wt);
  EXPECT_EQ(r.Status, "active");
  EXPECT_EQ(r.Detail, "");
  EXPECT_EQ(Where(fenrow_, ProjectAt(repo)), wt);
}

TEST_F(FenrowWorktreeTest, RegistryLoadsStoredRows) {
  store::Isolated setup{.ID = "s1",
                        .Path = dir_.Join("somewhere"),
                        .MainRepo = repo_,
                        .Branch = "kp/s",
                        .ProjectID = project_.ID,
                        .Agent = "claude",
                        .SetupTerminalID = "term-1",
                        .Status = "setup"};
  ASSERT_OK(st().Isolated.Put(ctx(), setup));
  core_->loadIsolated(ctx());
  std::optional<store::Isolated> got = core_->isoGet("s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "failed");
  EXPECT_EQ(got->Detail, "Keplo closed while the setup command ran");
  EXPECT_EQ(got->SetupTerminalID, "");
  Result<store::Isolated> stored = st().Isolated.Get(ctx(), "s1");
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Status, "failed");
  // A row whose folder is gone: no folder, still found by its path.
  contract::IsolatedWorktree v = core_->isolatedView(*got);
  EXPECT_FALSE(v.exists);
  EXPECT_EQ(v.copied.items(), std::vector<std::string>{});
  EXPECT_TRUE(core_->isoByPath(path::Join(dir_.Join("somewhere"), "deeper")));
}

TEST_F(FenrowWorktreeTest, BranchBaseOfTheFenrowWorktree) {
  const std::string fork = Git(repo_, "rev-parse HEAD");
  Result<store::Project> p = Launch(fenrow_, project_);
  ASSERT_OK(p);
  const std::string wt = p->Path;
  ASSERT_NE(wt, repo_);
  // Work goes on on both sides: the base is still where the branch left main.
  Sh(wt, "echo w > w.txt && git add w.txt && git commit -q -m wt");
  Sh(repo_, "echo m > m.txt && git add m.txt && git commit -q -m main");
  auto base = core_->isoBranchBase(ctx(), wt);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->first, fork);
  EXPECT_EQ(base->second, Git(repo_, "rev-parse " + fork + "^{tree}"));

  // origin's main moved past the fork and the branch took it in: the later
  // fork point is the remote's.
  const std::string remote = Git(repo_, "commit-tree " + fork + "^{tree} -p " + fork + " -m remote");
  Sh(repo_, "git update-ref refs/remotes/origin/main " + remote);
  Sh(wt, "git merge -q --no-edit origin/main");
  base = core_->isoBranchBase(ctx(), wt);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->first, remote);

  // The main checkout and a folder outside git have none.
  EXPECT_FALSE(core_->isoBranchBase(ctx(), repo_).has_value());
  EXPECT_FALSE(core_->isoBranchBase(ctx(), dir_.Join("githome")).has_value());
}

// ---- A launch in a fenrow

// An agent whose program is /bin/cat, which runs until its terminal closes.
class catAdapter final : public agents::testing::FakeAdapter {
 public:
  catAdapter() : FakeAdapter("claude") {}
  Result<std::string> LocateBinary(const agents::EnvList&) const override { return std::string("/bin/cat"); }
  Result<agents::Command> NewSession(const agents::LaunchParams&) const override {
    return agents::Command{.Path = "/bin/cat"};
  }
};

// The working folders of the started tiles, over the real pty spawner.
class folderSpawner final : public ptyx::Spawner {
 public:
  Result<std::unique_ptr<ptyx::Session>> Spawn(const Context& ctx, const ptyx::Spec& spec) override {
    {
      std::lock_guard lock(mu_);
      dirs_.push_back(spec.Dir);
    }
    return real_.Spawn(ctx, spec);
  }
  std::vector<std::string> Dirs() {
    std::lock_guard lock(mu_);
    return dirs_;
  }

 private:
  ptyx::spawner real_;
  std::mutex mu_;  // guards dirs_
  std::vector<std::string> dirs_;
};

class FenrowLaunchTest : public FenrowWorktreeTest {
 protected:
  void SetUp() override {
    env_ = worktrees::testing::HermeticEnv(dir_.Join("githome"));
    repo_ = MakeRepo("repo");
    Options o = Base();
    o.services.launch = nullptr;
    o.services.sessions = RealSessionService();
    o.Registry["claude"] = std::make_shared<catAdapter>();
    o.PathOnlyAgents = true;
    o.Spawner = spawner_;
    Start(std::move(o));
    fenrow_ = NewFenrow("My Fenrow");
    project_ = ProjectAt(repo_);
  }
  std::shared_ptr<folderSpawner> spawner_ = std::make_shared<folderSpawner>();
};

TEST_F(FenrowLaunchTest, ASessionOfTheFenrowRunsInItsWorktree) {
  contract::StartSessionRequest req;
  req.agent = "claude";
  req.projectId = project_.ID;
  req.fenrowId = fenrow_;
  Result<contract::SessionView> v = core_->StartSession(req);
  ASSERT_OK(v);
  std::string wt = Wt(repo_, "kp-my-fenrow");
  EXPECT_EQ(spawner_->Dirs(), std::vector<std::string>{wt});
  EXPECT_EQ(Git(wt, "rev-parse --abbrev-ref HEAD"), "kp/my-fenrow");
  Result<store::Project> wp = st().Projects.Upsert(ctx(), {.Path = wt, .Source = "discovered"});
  ASSERT_OK(wp);
  // Listed under the main repository's project; the worktree keeps its own.
  EXPECT_EQ(v->projectId, std::optional<std::string>(project_.ID));
  ASSERT_TRUE(v->worktree);
  EXPECT_EQ(v->worktree->projectId, std::optional<std::string>(wp->ID));
  EXPECT_EQ(v->worktree->kind, "fenrow");
  EXPECT_EQ(v->worktree->branch, "kp/my-fenrow");
  // The page call by name reaches the move.
  EXPECT_EQ(Call("SetFenrowCheckout", "[\"" + fenrow_ + "\",\"" + repo_ + "\",false]"), "null");
}

TEST_F(FenrowLaunchTest, ARunningAgentKeepsTheWorkInItsWorktree) {
  contract::StartSessionRequest req;
  req.agent = "claude";
  req.projectId = project_.ID;
  req.fenrowId = fenrow_;
  ASSERT_OK(core_->StartSession(req));
  std::string wt = Wt(repo_, "kp-my-fenrow");
  // The agent's tile runs in the worktree: the work stays there.
  EXPECT_EQ(Call("SetFenrowCheckout", "[\"" + fenrow_ + "\",\"" + repo_ + "\",true]"),
            "error: conflict: a session of the fenrow still runs in its worktree; end it first");
  EXPECT_TRUE(std::filesystem::is_directory(wt));
}
}  // namespace
}  // namespace keplo::core
