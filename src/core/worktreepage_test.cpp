#include "core/worktreepage/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "core/hubtest.h"
#include "worktrees/gitfixture.h"

namespace keplo::core {
namespace {

using ::testing::ElementsAre;

// A hub over a real repository "repo" with a commit, a linked worktree
// "repo-feature" beside it and one nested inside it ("repo/_wt/nested").
class WorktreePageTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    repo_ = dir_.Join("repo");
    feature_ = dir_.Join("repo-feature");
    nested_ = path::Join(repo_, "_wt", "nested");
    env_ = worktrees::testing::HermeticEnv(dir_.Join("githome"));
    ASSERT_OK(MkdirAll(repo_, 0700));
    Sh(repo_,
       "git init -q -b main . && echo '_wt/' > .git/info/exclude && echo a > a.txt && git add a.txt && "
       "git commit -q -m init && git worktree add -q -b feature " +
           feature_ + " && git worktree add -q -b nested " + nested_);
    Start();
  }
  void Sh(const std::string& dir, const std::string& script) { worktrees::testing::Sh(dir, script, env_); }
  std::vector<contract::WorktreeView> List(const std::string& repo) {
    Result<contract::WorktreeViews> v = core_->ListWorktrees(repo);
    EXPECT_OK(v);
    return v ? v->items() : std::vector<contract::WorktreeView>{};
  }
  const contract::WorktreeView* Find(const std::vector<contract::WorktreeView>& views, const std::string& path) {
    for (const contract::WorktreeView& v : views) {
      if (v.path == path) return &v;
    }
    ADD_FAILURE() << "no view of " << path;
    return nullptr;
  }
  std::string ProjectAt(const std::string& path) {
    Result<store::Project> p = st().Projects.Upsert(ctx(), {.Path = path, .Source = "manual"});
    EXPECT_OK(p);
    return p ? p->ID : "";
  }
  void AddSession(const std::string& native, const std::string& project, const std::string& status, int64_t at,
                  const std::string& title = "") {
    EXPECT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = "claude:" + native,
                                                                 .Agent = "claude",
                                                                 .NativeID = native,
                                                                 .ProjectID = project,
                                                                 .Origin = "external",
                                                                 .Status = status,
                                                                 .Title = title,
                                                                 .LastActivityAt = Time::FromUnix(at)}));
  }
  std::string Err(const Result<void>& r) { return r ? "" : r.error().message(); }

  std::string repo_, feature_, nested_;
  std::vector<std::string> env_;
};

TEST_F(WorktreePageTest, ListsTheWholeRepository) {
  std::vector<contract::WorktreeView> views = List(feature_);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].path, repo_);
  EXPECT_TRUE(views[0].main);
  EXPECT_EQ(views[0].kind, "main");
  EXPECT_EQ(views[0].branch, "main");
  EXPECT_EQ(views[0].changes, std::optional<int64_t>(0));
  EXPECT_TRUE(views[0].lastCommitAt.has_value());
  EXPECT_TRUE(views[0].projectId.has_value());
  EXPECT_EQ(views[1].branch, "feature");
  EXPECT_FALSE(views[1].main);
  EXPECT_EQ(views[0].upstream, "");
  EXPECT_EQ(views[0].ahead, std::nullopt);
  // The listing registered every folder as a project.
  Result<std::vector<store::Project>> projects = st().Projects.ListEvery(ctx());
  ASSERT_OK(projects);
  EXPECT_EQ(projects->size(), 3u);

  // Outside any repository: nothing; a relative folder: refused.
  EXPECT_TRUE(List(dir_.path()).empty());
  Result<contract::WorktreeViews> rel = core_->ListWorktrees("repo");
  EXPECT_EQ(rel ? "" : rel.error().message(), "invalid_argument: path must be absolute");

  // One worktree: only its status is read.
  Sh(feature_, "echo x > b.txt && echo y > a.txt");
  Result<contract::OptWorktreeView> one = core_->GetWorktree(repo_, "  " + feature_ + "  ");
  ASSERT_OK(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->changes, std::optional<int64_t>(2));
  Result<contract::OptWorktreeView> none = core_->GetWorktree(repo_, dir_.Join("elsewhere"));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(WorktreePageTest, MissingFoldersArePrunedNotRemoved) {
  ASSERT_OK(RemoveAll(feature_));
  std::vector<contract::WorktreeView> views = List(repo_);
  const contract::WorktreeView* gone = Find(views, feature_);
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->missing);
  EXPECT_EQ(gone->changes, std::nullopt);
  EXPECT_EQ(gone->projectId, std::nullopt);
  EXPECT_EQ(Err(core_->RemoveWorktree(feature_, true)),
            "not_found: no worktree at this path (a missing one goes with Prune)");
  Result<int64_t> pruned = core_->PruneWorktrees(nested_);
  ASSERT_OK(pruned);
  EXPECT_EQ(*pruned, 1);
  EXPECT_TRUE(Logged("worktree: pruned 1"));
  EXPECT_EQ(List(repo_).size(), 2u);
}

TEST_F(WorktreePageTest, SessionsAreAttributed) {
  std::string main_project = ProjectAt(repo_);
  std::string nested_project = ProjectAt(path::Join(nested_, "sub"));
  std::string feature_project = ProjectAt(feature_);
  AddSession("m1", main_project, "closed", 100, "Main work");
  AddSession("n1", nested_project, "working", 50);
  for (int i = 0; i < 6; ++i) AddSession(Sprintf("f%d", i), feature_project, i == 0 ? "working" : "closed", 200 + i);
  // A live session with two subagents in the feature worktree and one in the
  // main checkout.
  fakes_.sessions->onListLiveSessions = [this](const Context&) -> Result<std::vector<contract::SessionView>> {
    contract::SessionView v;
    v.id = "claude:live";
    v.agent = "claude";
    v.title = "Parent";
    v.status = "working";
    v.lastEventAt = "2030-01-01T00:00:00.000Z";
    for (const std::string& where : {feature_, path::Join(feature_, "deep"), repo_}) {
      contract::SubagentView sa;
      sa.status = "working";
      sa.worktree = where;
      v.subagents.push_back(sa);
    }
    return std::vector<contract::SessionView>{v};
  };
  std::vector<contract::WorktreeView> views = List(repo_);
  const contract::WorktreeView* main = Find(views, repo_);
  const contract::WorktreeView* nested = Find(views, nested_);
  const contract::WorktreeView* feature = Find(views, feature_);
  ASSERT_TRUE(main && nested && feature);
  ASSERT_EQ(main->sessions.size(), 1u);
  EXPECT_EQ(main->sessions[0].sessionId, "claude:m1");
  EXPECT_EQ(main->sessions[0].title, std::optional<std::string>("Main work"));
  EXPECT_FALSE(main->sessions[0].live);
  ASSERT_EQ(nested->sessions.size(), 1u);
  EXPECT_EQ(nested->sessions[0].sessionId, "claude:n1");
  // Feature: 6 stored sessions and one subagent entry, live first, then the
  // latest; 5 listed.
  EXPECT_EQ(feature->sessionCount, 7);
  std::vector<std::string> order;
  for (const contract::WorktreeSession& s : feature->sessions) {
    order.push_back(s.sessionId + (s.subagent ? "+sub" : ""));
  }
  EXPECT_THAT(order, ElementsAre("claude:live+sub", "claude:f0", "claude:f5", "claude:f4", "claude:f3"));

  // A live session or subagent blocks the removal, even forced.
  EXPECT_EQ(Err(core_->RemoveWorktree(feature_, true)), R"(conflict: a subagent of "Parent" is still running in it)");
  fakes_.sessions->onListLiveSessions = nullptr;
  EXPECT_EQ(Err(core_->RemoveWorktree(nested_, true)), R"(conflict: "claude:n1" is still running in it)");
}

TEST_F(WorktreePageTest, RemoveGuards) {
  EXPECT_EQ(Err(core_->RemoveWorktree(repo_, false)),
            "conflict: this is the main worktree of its repository or not a worktree");
  EXPECT_EQ(Err(core_->RemoveWorktree(dir_.Join("nowhere"), false)),
            "not_found: no worktree at this path (a missing one goes with Prune)");
  ASSERT_OK(MkdirAll(path::Join(feature_, "sub"), 0700));
  EXPECT_EQ(Err(core_->RemoveWorktree(path::Join(feature_, "sub"), false)),
            "invalid_argument: path is inside a worktree, not its top folder");
  EXPECT_EQ(Err(core_->RemoveWorktree("rel", false)), "invalid_argument: path must be absolute");

  // Three changes need force.
  Sh(feature_, "echo 1 > x1 && echo 2 > x2 && echo 3 > a.txt");
  EXPECT_EQ(Err(core_->RemoveWorktree(feature_, false)),
            "conflict: it has 3 uncommitted changes; remove it anyway to lose them");
  fakes_.log->Clear();
  EXPECT_OK(core_->RemoveWorktree(feature_, true));
  EXPECT_FALSE(Stat(feature_).has_value());
  EXPECT_TRUE(Logged("worktree: removed kind=other changes=3 forced=true"));
  EXPECT_EQ(fakes_.log->Count("sessions.ForgetResolved"), 1);

  // A clean, locked worktree needs force too.
  Sh(repo_, "git worktree lock --reason busy " + nested_);
  EXPECT_EQ(Err(core_->RemoveWorktree(nested_, false)),
            "conflict: it is locked; remove it anyway to unlock and remove it");
  EXPECT_OK(core_->RemoveWorktree(nested_, true));
  EXPECT_EQ(List(repo_).size(), 1u);
}

}  // namespace
}  // namespace keplo::core
