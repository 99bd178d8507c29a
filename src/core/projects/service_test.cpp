// The project service on its own: a real store in a temporary folder and
// neighbours that record what the service asks of them. The page calls
// through the whole hub are tested with the hub (core/projects_test.cpp).
#include "core/projects/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"
#include "core/contract/errors.h"
#include "store/store.h"

namespace keplo::core::projects {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProjectServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> st = store::Open(ctx_, dir_.Join("keplo.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    svc_ = std::make_unique<Service>(Neighbours{
        .store = st_.get(),
        .ctx = ctx_,
        .log = [this](std::string_view line) { asked_.push_back("log " + std::string(line)); },
        .getenv = [](std::string_view) { return std::string(); },
        .userHome = [] { return std::string("/nonexistent-home"); },
        .isolatedBase = [this] { return dir_.Join("worktrees"); },
        .mainRepoOf = [this](std::string_view folder) -> std::optional<std::string> {
          if (auto it = mains_.find(std::string(folder)); it != mains_.end()) return it->second;
          return std::nullopt;
        },
        .adapter = [](std::string_view agent) -> Result<agents::AdapterPtr> {
          return Fail(contract::Coded(contract::code::kInvalidArgument, "unknown agent \"" + std::string(agent) + "\""));
        },
        .offersModel = [](const Context&, const agents::AdapterPtr&, std::string_view) { return false; },
        .fenrowExists = [this](const Context&, std::string_view id) -> Error {
          asked_.push_back("fenrow " + std::string(id));
          return contract::Coded(contract::code::kNotFound, "fenrow \"" + std::string(id) + "\"");
        },
        .restartPHPServers = [this](std::string_view id) { asked_.push_back("php " + std::string(id)); },
        .forgetDiscoveredProjects = [this] { asked_.push_back("forget"); },
    });
  }
  std::string Folder(const std::string& name) {
    std::string f = dir_.Join(name);
    EXPECT_OK(MkdirAll(f, 0700));
    return f;
  }
  // What the service asked of its neighbours since the last call.
  std::vector<std::string> Asked() { return std::exchange(asked_, {}); }

  ScopedTempDir dir_{"keplo-project-service-"};
  Context ctx_ = Background();
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
  std::vector<std::string> asked_;
  std::map<std::string, std::string> mains_;  // worktree folder -> main repository
};

TEST_F(ProjectServiceTest, AddProjectChecksTheFolderAndForgetsSkippedOnes) {
  struct Case {
    std::string path, code;
  } refused[] = {
      {"relative/app", "invalid_argument: path must be absolute"},
      {dir_.Join("missing"), "invalid_argument: " + dir_.Join("missing") + " is not a directory"},
  };
  for (const Case& c : refused) {
    Result<contract::ProjectView> v = svc_->AddProject(c.path);
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error().message(), c.code);
  }
  EXPECT_THAT(Asked(), IsEmpty());

  std::string app = Folder("app");
  Result<contract::ProjectView> v = svc_->AddProject("  " + app + "  ");
  ASSERT_OK(v);
  EXPECT_EQ(v->path, app);
  EXPECT_EQ(v->source, "manual");
  EXPECT_FALSE(v->hidden);
  EXPECT_THAT(Asked(), ElementsAre("forget"));
  Result<contract::ProjectViews> list = svc_->ListProjects("");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, v->id);
}

TEST_F(ProjectServiceTest, UpdateProjectRestartsPHPServersOnlyWhenThePHPPinChanges) {
  Result<contract::ProjectView> p = svc_->AddProject(Folder("site"));
  ASSERT_OK(p);
  Asked();
  ASSERT_OK(svc_->UpdateProject(p->id, {.runtimeVersions = json::Map<std::string, std::string>{{"node", "22"}}}));
  EXPECT_THAT(Asked(), IsEmpty());
  ASSERT_OK(svc_->UpdateProject(p->id, {.runtimeVersions = json::Map<std::string, std::string>{{"php", "8.3"}}}));
  EXPECT_THAT(Asked(), ElementsAre("php " + p->id));
  // Defaults without pins keep the stored pins: PHP stays as it was.
  Result<contract::ProjectView> v =
      svc_->UpdateProject(p->id, {.defaults = contract::ProjectDefaults{.effort = "high"}});
  ASSERT_OK(v);
  EXPECT_THAT(Asked(), IsEmpty());
  EXPECT_EQ(v->runtimeVersions["php"], "8.3");
  EXPECT_EQ(v->defaults.effort, "high");
}

TEST_F(ProjectServiceTest, RefusedDefaultsChangeNothing) {
  Result<contract::ProjectView> p = svc_->AddProject(Folder("api"));
  ASSERT_OK(p);
  Asked();
  // The neighbours' errors reach the page unchanged, and the name given in
  // the same update is not stored either.
  Result<contract::ProjectView> v = svc_->UpdateProject(
      p->id, {.name = "Renamed", .defaults = contract::ProjectDefaults{.fenrowId = "gone"}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), R"(not_found: fenrow "gone")");
  v = svc_->UpdateProject(p->id, {.name = "Renamed", .defaults = contract::ProjectDefaults{.agent = "nobody"}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), R"(invalid_argument: unknown agent "nobody")");
  EXPECT_THAT(Asked(), ElementsAre("fenrow gone"));
  Result<store::Project> stored = svc_->project(ctx_, p->id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->DisplayName, "api");
  Result<store::Project> none = svc_->project(ctx_, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(not_found: project "")");
}

TEST_F(ProjectServiceTest, WorktreeFoldersJoinTheirMainProjectsFamily) {
  std::string main_dir = Folder("main");
  std::string wt_dir = Folder("main-feature");
  mains_[wt_dir] = main_dir;
  ASSERT_OK(st_->Projects.Upsert(ctx_, {.Path = main_dir, .Source = "manual"}));
  Result<store::Project> wt = st_->Projects.Upsert(ctx_, {.Path = wt_dir, .Source = "discovered"});
  ASSERT_OK(wt);
  Result<std::vector<store::Project>> every = st_->Projects.ListEvery(ctx_);
  ASSERT_OK(every);
  std::string main_id;
  for (const store::Project& p : *every) {
    if (p.Path == main_dir) main_id = p.ID;
  }
  EXPECT_THAT(svc_->projectFamily(ctx_, main_id), ElementsAre(main_id, wt->ID));
  EXPECT_THAT(svc_->projectFamily(ctx_, wt->ID), ElementsAre(wt->ID));
  // A discovered worktree project is hidden from the list; its main (added
  // by hand) is not.
  Result<contract::ProjectView> wt_view = svc_->projectViewByID(ctx_, wt->ID);
  ASSERT_OK(wt_view);
  EXPECT_TRUE(wt_view->hidden);
  Result<contract::ProjectView> main_view = svc_->projectViewByID(ctx_, main_id);
  ASSERT_OK(main_view);
  EXPECT_FALSE(main_view->hidden);
}

}  // namespace
}  // namespace keplo::core::projects
