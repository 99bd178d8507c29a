// Project removal and the start-up clean-ups on a real store, with real git
// worktrees for the backfill; the neighbours record what they are asked.
#include "core/projectremoval/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/testing.h"
#include "store/settings_json.h"
#include "store/store.h"

namespace keplo::core::projectremoval {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProjectRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    svc_ = std::make_unique<Service>(Neighbours{
        .store = st_.get(),
        .ctx = ctx_,
        .log = [this](std::string_view line) { logged_.emplace_back(line); },
        .tileAlive = [this](std::string_view id) { return alive_.contains(std::string(id)); },
        .forgetTerminal = [this](std::string_view id) { asked_.push_back("terminal " + std::string(id)); },
        .dropNameIndex = [this](std::string_view id) { asked_.push_back("index " + std::string(id)); },
        .sessionRemoved = [this](std::string_view id) { asked_.push_back("removed " + std::string(id)); },
        .forgetDiscoveredProjects = [this] { asked_.push_back("forget"); },
        .refreshFenrows = [this] { asked_.push_back("fenrows"); },
        .sendDbConnections = [this] { asked_.push_back("connections"); },
    });
  }
  std::string Folder(const std::string& name) {
    std::string f = dir_.Join(name);
    EXPECT_OK(MkdirAll(f, 0700));
    return f;
  }
  store::Project Project(const std::string& name, std::string_view source = store::kSourceManual) {
    Result<store::Project> p =
        st_->Projects.Upsert(ctx_, store::ProjectInput{.Path = Folder(name), .Source = std::string(source)});
    EXPECT_OK(p);
    return *p;
  }
  void Session(const std::string& native, const store::Project& p, const std::string& status) {
    ASSERT_OK(st_->Sessions.Upsert(ctx_, store::SessionRecord{.Agent = "claude",
                                                              .NativeID = native,
                                                              .ProjectID = p.ID,
                                                              .Origin = "managed",
                                                              .Status = status}));
  }
  bool Exists(const std::string& id) { return static_cast<bool>(st_->Projects.Get(ctx_, id)); }
  std::vector<std::string> Asked() { return std::exchange(asked_, {}); }
  std::vector<std::string> Removed(const RemoveProjectsResult& r) { return r.removed.items(); }
  std::vector<std::string> Skips(const RemoveProjectsResult& r) {
    std::vector<std::string> out;
    for (const RemoveProjectSkip& s : r.skipped) out.push_back(s.projectId + " " + s.reason);
    return out;
  }
  // A manual project with a discovered worktree project linked to it.
  std::pair<store::Project, store::Project> RepoWithWorktree(const std::string& name) {
    std::string repo = Folder(name);
    Git(repo, "init -q -b main && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one && "
              "git worktree add -q ../" + name + "-wt -b wt");
    store::Project main = Project(name);
    store::Project wt = Project(name + "-wt", store::kSourceDiscovered);
    EXPECT_EQ(wt.WorktreeOf, main.ID);
    return {main, wt};
  }
  void Git(const std::string& dir, const std::string& script) {
    Command c;
    c.dir = dir;
    c.env = std::vector<std::string>{"PATH=" + Getenv("PATH"), "HOME=" + dir_.path(), "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
    auto r = RunShell(Background(), "set -e; git " + script, c);
    ASSERT_OK(r);
    ASSERT_TRUE(r->Success()) << r->stderr_data;
  }

  Context ctx_;
  ScopedTempDir dir_{"keplo-project-removal-"};
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
  std::set<std::string> alive_;
  std::vector<std::string> asked_, logged_;
};

TEST_F(ProjectRemovalTest, NothingOfARunningFamilyGoes) {
  auto [main, wt] = RepoWithWorktree("repo");
  Result<store::Terminal> term = st_->Terminals.Create(ctx_, {.ProjectID = wt.ID, .Shell = "/bin/sh"});
  ASSERT_OK(term);
  alive_.insert(term->ID);
  auto [r, err] = svc_->RemoveProjects({main.ID});
  ASSERT_OK(err);
  EXPECT_THAT(Removed(r), IsEmpty());
  EXPECT_THAT(Skips(r), ElementsAre(main.ID + " running"));
  EXPECT_TRUE(Exists(main.ID) && Exists(wt.ID));

  // A "complete" session runs too; "closed" ones do not.
  alive_.clear();
  store::Project solo = Project("solo");
  Session("a", solo, "complete");
  Session("b", solo, "closed");
  std::tie(r, err) = svc_->RemoveProjects({solo.ID});
  EXPECT_THAT(Skips(r), ElementsAre(solo.ID + " running"));
  ASSERT_OK(st_->Sessions.Upsert(ctx_, store::SessionRecord{.Agent = "claude", .NativeID = "a", .ProjectID = solo.ID,
                                                            .Origin = "managed", .Status = "closed"}));
  std::tie(r, err) = svc_->RemoveProjects({solo.ID});
  EXPECT_THAT(Removed(r), ElementsAre(solo.ID));
}

TEST_F(ProjectRemovalTest, RemovesTheFamilyAndRemembersOnlyTheRequestedFolder) {
  auto [main, wt] = RepoWithWorktree("repo");
  Session("s1", wt, "closed");
  Result<store::Terminal> term = st_->Terminals.Create(ctx_, {.ProjectID = main.ID, .Shell = "/bin/sh"});
  ASSERT_OK(term);
  ASSERT_OK(st_->UIState.Set(ctx_, "session:claude:s1", "k", "v"));
  ASSERT_OK(st_->UIState.Set(ctx_, "fenrow:f1", "project.picked", "\"" + main.ID + "\""));
  ASSERT_OK(st_->UIState.Set(ctx_, "fenrow:f2", "project.picked", "\"other\""));
  store::DbConnection conn{.ID = "c1", .Name = "db", .Engine = "sqlite", .ConfigJSON = "{}", .PolicyJSON = "{}"};
  ASSERT_OK(st_->Databases.PutConnection(ctx_, conn));
  ASSERT_OK(st_->Databases.LinkProject(ctx_, "c1", wt.ID, true));

  // Requested twice, with its worktree after it, an empty id and an unknown one.
  auto [r, err] = svc_->RemoveProjects({main.ID, "", main.ID, wt.ID, "nope"});
  ASSERT_OK(err);
  EXPECT_THAT(Removed(r), ElementsAre(main.ID));
  EXPECT_THAT(Skips(r), ElementsAre("nope not_found"));
  EXPECT_FALSE(Exists(main.ID) || Exists(wt.ID));
  EXPECT_THAT(Asked(), ElementsAre("removed claude:s1", "index " + wt.ID, "terminal " + term->ID, "index " + main.ID,
                                   "forget", "fenrows", "connections"));
  store::UIStateMap ui = *st_->UIState.List(ctx_);
  EXPECT_FALSE(ui.contains("session:claude:s1"));
  EXPECT_FALSE(ui.contains("fenrow:f1"));
  EXPECT_EQ(ui["fenrow:f2"]["project.picked"], "\"other\"");
  EXPECT_TRUE(*st_->RemovedProjects.Has(ctx_, main.Path));
  EXPECT_FALSE(*st_->RemovedProjects.Has(ctx_, wt.Path));
  EXPECT_FALSE(st_->Sessions.Get(ctx_, "claude:s1").has_value());
}

TEST_F(ProjectRemovalTest, StartUpCleanupsRunOnceAndTellNothing) {
  // A discovered project in a skipped folder goes; one in a skipped folder
  // that is a worktree of an allowed repository stays and is linked.
  // The worktree's project was found before the folder became a worktree,
  // so it is not linked yet.
  store::Project stray = Project("tmp/stray", store::kSourceDiscovered);
  store::Project wt = Project("tmp/wt", store::kSourceDiscovered);
  std::string repo = Folder("repo");
  Git(repo, "init -q -b main && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one && "
            "git worktree add -q " + dir_.Join("tmp/wt") + " -b wt");
  store::Project main = Project("repo");
  EXPECT_TRUE(st_->Projects.Get(ctx_, wt.ID)->WorktreeOf.empty());
  const std::string tmp = dir_.Join("tmp");
  SkippedDir skipped = [&](std::string_view dir) { return dir.starts_with(tmp); };

  svc_->cleanupProjects(ctx_, skipped);
  EXPECT_FALSE(Exists(stray.ID));
  ASSERT_TRUE(Exists(wt.ID));
  EXPECT_EQ(st_->Projects.Get(ctx_, wt.ID)->WorktreeOf, main.ID);
  EXPECT_THAT(logged_, ElementsAre("projects: cleanup removed=1 skipped=0 worktrees=1"));
  EXPECT_THAT(Asked(), ElementsAre("index " + stray.ID, "forget"));
  EXPECT_FALSE(*st_->RemovedProjects.Has(ctx_, stray.Path));

  // The marker holds: a second start changes nothing.
  store::Project later = Project("tmp/later", store::kSourceDiscovered);
  svc_->cleanupProjects(ctx_, skipped);
  EXPECT_TRUE(Exists(later.ID));
}

TEST_F(ProjectRemovalTest, SubfolderProjectsFoldIntoTheirRoot) {
  store::Project root = Project("mono");
  Session("r", root, "closed");
  store::Project sub = Project("mono/pkg", store::kSourceDiscovered);
  Session("s", sub, "closed");
  store::Project orphan = Project("gone/pkg", store::kSourceDiscovered);
  const std::string mono = dir_.Join("mono"), gone = dir_.Join("gone");
  ASSERT_OK(st_->RemovedProjects.Add(ctx_, gone));
  ProjectRule rule = [&](std::string_view folder) -> std::pair<std::string, bool> {
    if (folder.starts_with(mono)) return {mono, true};
    if (folder.starts_with(gone)) return {gone, true};
    return {std::string(folder), true};
  };
  svc_->mergeSubfolderProjects(ctx_, rule);
  EXPECT_FALSE(Exists(sub.ID));
  EXPECT_FALSE(Exists(orphan.ID));
  EXPECT_EQ(st_->Sessions.Get(ctx_, "claude:s")->ProjectID, root.ID);
  EXPECT_THAT(logged_, ElementsAre("projects: roots merged=1 removed=1 skipped=0"));
  bool done = false;
  EXPECT_TRUE(st_->Settings.Get(ctx_, kRootsMarker, done).found && done);
}

}  // namespace
}  // namespace keplo::core::projectremoval
