#include "core/projects/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agents/capabilities.h"
#include "agents/fake_adapter.h"
#include "agents/models.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "core/pageerr/errors.h"
#include "core/hubtest.h"
#include "json/codec.h"
#include "store/errors.h"
#include "worktrees/gitfixture.h"

namespace keplo::core {
namespace {

using ::testing::ElementsAre;

// An adapter with launch controls.
class ModelsAdapter : public agents::testing::FakeAdapter, public agents::Controller {
 public:
  ModelsAdapter(std::string id, agents::ControlFacts facts)
      : FakeAdapter(std::move(id)), facts_(std::move(facts)) {}
  agents::ControlFacts Controls() const override { return facts_; }
  // Offers "opus" only.
  Result<agents::ModelList> Models(const Context&, const agents::EnvList&) const override {
    agents::ModelList l{.agent = std::string(ID()), .source = "cli", .fetchedAt = Time::FromUnix(1700000000)};
    l.models.push_back(agents::ModelOption{.id = "opus", .label = "Opus"});
    return l;
  }

 private:
  agents::ControlFacts facts_;
};

class ProjectsTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    Options o = Base();
    o.Registry["claude"] = std::make_shared<ModelsAdapter>(
        "claude", agents::ControlFacts{.Efforts = {"low", "high", "max"}, .Ultracode = true, .Modes = {"default", "plan"}});
    o.Registry["codex"] = std::make_shared<ModelsAdapter>(
        "codex", agents::ControlFacts{.Efforts = {"low", "medium"}, .Modes = {"default"}});
    o.Registry["plain"] = std::make_shared<agents::testing::FakeAdapter>("plain");
    Start(std::move(o));
  }
  std::string AddProject(const std::string& path, const std::string& source = "discovered") {
    Result<store::Project> p = st().Projects.Upsert(ctx(), {.Path = path, .Source = source});
    EXPECT_OK(p);
    return p ? p->ID : "";
  }
  void AddSession(const std::string& native, const std::string& project, const std::string& status, Time at) {
    EXPECT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = "claude:" + native,
                                                                 .Agent = "claude",
                                                                 .NativeID = native,
                                                                 .ProjectID = project,
                                                                 .Origin = "managed",
                                                                 .Status = status,
                                                                 .LastActivityAt = at}));
  }
  contract::ProjectView View(const std::string& id) {
    Result<contract::ProjectView> v = core_->projectService().projectViewByID(ctx(), id);
    EXPECT_OK(v);
    return v ? *v : contract::ProjectView{};
  }
  // The view with facts over every project, without the noise folders (the
  // test's folders lie in the temporary folder, which is noise).
  contract::ProjectView QuietView(const std::string& id) {
    Result<std::vector<store::Project>> list = st().Projects.ListEvery(ctx());
    EXPECT_OK(list);
    if (!list) return {};
    projects::projectFacts f = core_->projectService().loadProjectFacts(ctx(), *list);
    f.noise = {};
    for (const store::Project& p : *list) {
      if (p.ID == id) return f.view(p);
    }
    ADD_FAILURE() << "no project " << id;
    return {};
  }
  std::string Err(const Error& err) { return err ? err.message() : ""; }
  const agents::Adapter& Adapter(const std::string& id) { return *core_->reg().at(id); }
};

TEST_F(ProjectsTest, CheckProjectDefaults) {
  Result<store::Fenrow> archived = st().Fenrows.Create(ctx(), "Old", "neutral");
  ASSERT_OK(archived);
  ASSERT_OK(st().Fenrows.Archive(ctx(), archived->ID, {}));
  using D = contract::ProjectDefaults;
  struct Case {
    D in;
    std::string err;
  } cases[] = {
      {D{}, ""},
      {D{.agent = "nobody"}, R"(invalid_argument: unknown agent "nobody")"},
      // The missing agent is reported before the model text is looked at.
      {D{.model = "not a model"}, "invalid_argument: a default model needs a default agent"},
      {D{.agent = "claude", .model = ""}, R"(invalid_argument: model "")"},
      {D{.agent = "claude", .model = "opus[1m]"}, ""},
      {D{.effort = "max"}, ""},
      {D{.effort = "huge"}, R"(invalid_argument: effort "huge")"},
      {D{.agent = "codex", .effort = "max"}, R"(invalid_argument: effort "max")"},
      {D{.agent = "plain", .effort = "low"}, R"(invalid_argument: effort "low")"},
      {D{.effort = "", .permissionMode = ""}, ""},
      {D{.permissionMode = "dontAsk"}, ""},
      {D{.agent = "codex", .permissionMode = "plan"}, R"(invalid_argument: permission mode "plan")"},
      {D{.agent = "codex", .ultracode = true}, "invalid_argument: codex has no ultracode"},
      {D{.agent = "codex", .ultracode = false}, ""},
      {D{.agent = "claude", .ultracode = true}, ""},
      {D{.fenrowId = archived->ID}, ""},
      {D{.fenrowId = "gone"}, R"(not_found: fenrow "gone")"},
      {D{.isolation = "fenrow"}, R"(invalid_argument: isolation "fenrow")"},
      {D{.baseBranch = "a..b"}, R"(invalid_argument: base branch "a..b")"},
      {D{.worktreeCopy = json::List<std::string>{"/etc/passwd"}},
       R"(invalid_argument: copy entry "/etc/passwd" must be relative to the project)"},
      {D{.setupCommand = std::string(4097, 'x')}, "invalid_argument: setup command longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    Result<store::ProjectDefaults> got = core_->projectService().checkProjectDefaults(ctx(), c.in);
    EXPECT_EQ(got ? "" : got.error().message(), c.err) << json::ToJson(c.in);
  }
  // The stored form: trimmed texts, the cleaned copy list, false kept.
  Result<store::ProjectDefaults> got = core_->projectService().checkProjectDefaults(
      ctx(), D{.agent = "claude", .ultracode = false, .isolation = "", .baseBranch = " main ",
               .worktreeCopy = json::List<std::string>::Empty(), .setupCommand = " make setup "});
  ASSERT_OK(got);
  EXPECT_EQ(got->Agent, "claude");
  EXPECT_EQ(got->Ultracode, std::optional<bool>(false));
  EXPECT_EQ(got->BaseBranch, "main");
  EXPECT_EQ(got->SetupCommand, "make setup");
  EXPECT_EQ(got->WorktreeCopy, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

TEST_F(ProjectsTest, UpdateProject) {
  // A PHP language server runs at the project's folder (the stand-in server
  // as the user's own program).
  ASSERT_OK(MkdirAll(dir_.Join("app"), 0700));
  std::string id = AddProject(dir_.Join("app"));
  langservers::Service& lsps = core_->langServerService();
  ASSERT_OK(MkdirAll(lsps.installer().Dir(), 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(lsps.installer().Dir(), "state.json"),
                            R"({"servers":{"phpantom":{"custom":")" KEPLO_FAKE_LSP R"("}}})", 0600));
  char* real = ::realpath(dir_.Join("app").c_str(), nullptr);
  std::string appDir = real;
  std::free(real);
  ASSERT_TRUE(lsps.manager().OpenWith(appDir, "phpantom", lsp::Config{.Trusted = true}).has_value());
  auto phpRunning = [&] {
    for (const auto& r : lsps.manager().Running()) {
      if (r.Server == "phpantom" && r.Root == appDir) return true;
    }
    return false;
  };
  // A name alone leaves the defaults.
  ASSERT_OK(st().ProjectSettings.Put(ctx(), id, {.Agent = "claude", .RuntimeVersions = {{"php", "8.2"}}}));
  Result<contract::ProjectView> v = core_->UpdateProject(id, {.name = "  My app  "});
  ASSERT_OK(v);
  EXPECT_EQ(v->displayName, "My app");
  EXPECT_EQ(v->defaults.agent, std::optional<std::string>("claude"));
  EXPECT_EQ(v->runtimeVersions.at("php"), "8.2");
  // Defaults replace all ten fields and keep the pins.
  v = core_->UpdateProject(id, {.defaults = contract::ProjectDefaults{.effort = "high"}});
  ASSERT_OK(v);
  EXPECT_EQ(v->defaults.agent, std::nullopt);
  EXPECT_EQ(v->defaults.effort, std::optional<std::string>("high"));
  EXPECT_EQ(v->runtimeVersions.at("php"), "8.2");
  EXPECT_TRUE(phpRunning());
  // An empty php version removes the pin and restarts the PHP servers.
  v = core_->UpdateProject(id, {.runtimeVersions = json::Map<std::string, std::string>{{"php", ""}, {"node", "22"}}});
  ASSERT_OK(v);
  EXPECT_FALSE(v->runtimeVersions.contains("php"));
  EXPECT_EQ(v->runtimeVersions.at("node"), "22");
  EXPECT_EQ(v->defaults.effort, std::optional<std::string>("high"));
  EXPECT_FALSE(phpRunning());
  // Hidden by the user.
  v = core_->UpdateProject(id, {.hidden = true});
  ASSERT_OK(v);
  EXPECT_TRUE(v->hidden);
  EXPECT_TRUE(v->hiddenByUser);
  // Refusals.
  struct Case {
    std::string project;
    contract::ProjectUpdate update;
    std::string err;
  } cases[] = {
      {"", {}, R"(not_found: project "")"},
      {"nope", {.name = "x"}, R"(not_found: project "nope")"},
      {id, {.runtimeVersions = json::Map<std::string, std::string>{{"ruby", "3.3"}}}, R"(invalid_argument: unknown runtime "ruby")"},
      {id, {.runtimeVersions = json::Map<std::string, std::string>{{"node", "19"}}}, R"(invalid_argument: node version "19")"},
      {id, {.name = std::string(121, 'n')}, "invalid_argument: project name longer than 120 characters"},
      {id, {.defaults = contract::ProjectDefaults{.model = "m"}}, "invalid_argument: a default model needs a default agent"},
  };
  for (const Case& c : cases) {
    Result<contract::ProjectView> r = core_->UpdateProject(c.project, c.update);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
  // Through the page's call table, with an update that names nothing.
  EXPECT_THAT(Call("UpdateProject", Sprintf(R"([%q, {}])", id)), ::testing::HasSubstr(R"("runtimeVersions":{"node":"22"})"));
}

TEST_F(ProjectsTest, LaunchDefaults) {
  Result<store::Fenrow> kept = st().Fenrows.Create(ctx(), "Kept", "neutral");
  ASSERT_OK(kept);
  ASSERT_OK(st().Fenrows.Archive(ctx(), kept->ID, {}));
  Result<store::Fenrow> gone = st().Fenrows.Create(ctx(), "Gone", "neutral");
  ASSERT_OK(gone);
  ASSERT_OK(st().Fenrows.Delete(ctx(), gone->ID));

  // The fenrow: the request wins; an archived default is still chosen, a
  // deleted one is not.
  EXPECT_EQ(core_->projectService().defaultFenrow(ctx(), "asked", {.FenrowID = kept->ID}), "asked");
  EXPECT_EQ(core_->projectService().defaultFenrow(ctx(), "", {.FenrowID = kept->ID}), kept->ID);
  EXPECT_EQ(core_->projectService().defaultFenrow(ctx(), "", {.FenrowID = gone->ID}), "");
  EXPECT_EQ(core_->projectService().defaultFenrow(ctx(), "", {}), "");
  // In the view, only a live fenrow shows.
  EXPECT_EQ(projects::defaultsView({}, {.FenrowID = kept->ID}).fenrowId, std::nullopt);

  // The model: the request wins; a stored model only for its own agent and
  // while it is offered.
  store::ProjectDefaults d{.Agent = "claude", .Model = "opus"};
  EXPECT_EQ(core_->projectService().defaultModel(ctx(), Adapter("claude"), std::string("sonnet"), d), "sonnet");
  EXPECT_EQ(core_->projectService().defaultModel(ctx(), Adapter("claude"), std::nullopt, d), "opus");
  EXPECT_EQ(core_->projectService().defaultModel(ctx(), Adapter("codex"), std::nullopt, d), std::nullopt);
  ClearLines();
  d.Model = "haiku";
  EXPECT_EQ(core_->projectService().defaultModel(ctx(), Adapter("claude"), std::nullopt, d), std::nullopt);
  EXPECT_TRUE(Logged("core: project default model of claude is not offered any more"));

  // The controls.
  struct Case {
    std::string agent;
    projects::launchControls asked;
    store::ProjectDefaults stored;
    projects::launchControls want;
  } cases[] = {
      // No stored agent: the defaults apply to any agent that offers them.
      {"claude", {}, {.Effort = "high", .PermissionMode = "plan", .Ultracode = true},
       {.effort = "high", .permissionMode = "plan", .ultracode = true}},
      {"codex", {}, {.Effort = "high", .PermissionMode = "plan", .Ultracode = true}, {}},
      {"codex", {}, {.Effort = "low", .Ultracode = false}, {.effort = "low", .ultracode = false}},
      // Asked values stand.
      {"claude", {.effort = "low", .ultracode = false}, {.Effort = "high", .Ultracode = true},
       {.effort = "low", .ultracode = false}},
      // A stored agent other than the one started: nothing applies.
      {"codex", {}, {.Agent = "claude", .Effort = "low"}, {}},
      {"claude", {}, {.Agent = "claude", .Effort = "low"}, {.effort = "low"}},
      // An agent without launch controls takes none.
      {"plain", {}, {.Effort = "low", .PermissionMode = "default"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(projects::withProjectDefaults(Adapter(c.agent), c.asked, c.stored), c.want) << c.agent;
  }
}

TEST_F(ProjectsTest, ViewsOverFamilies) {
  // A real repository with a linked worktree.
  std::string repo = dir_.Join("repo");
  std::string linked = dir_.Join("repo-feature");
  std::vector<std::string> env = worktrees::testing::HermeticEnv(dir_.Join("githome"));
  ASSERT_OK(MkdirAll(repo, 0700));
  worktrees::testing::Sh(repo,
                         "git init -q -b main . && git commit -q --allow-empty -m init && "
                         "git worktree add -q -b feature " + linked,
                         env);
  std::string main_id = AddProject(repo);
  std::string wt_id = AddProject(linked);
  std::string manual_id = AddProject(path::Join(linked, "sub"), "manual");
  // A project whose stored worktree-of id names the main project.
  std::string stored_id = AddProject(dir_.Join("elsewhere"));
  ASSERT_OK(st().w().Exec(ctx(), "UPDATE projects SET worktree_of = ? WHERE id = ?", main_id, stored_id));
  // An app-made worktree of a repository no project sits at.
  std::string iso_id = AddProject(path::Join(core_->isolatedBase(), "x", "y"));
  // A project in a folder the isolation layer knows.
  std::string known_id = AddProject(dir_.Join("known"));
  fakes_.launch->onisoByPath = [this](std::string_view folder) -> std::optional<store::Isolated> {
    if (folder == dir_.Join("known")) return store::Isolated{.MainRepo = dir_.Join("repo")};
    return std::nullopt;
  };
  AddSession("a", main_id, "working", Time::FromUnix(1000));
  AddSession("b", wt_id, "closed", Time::FromUnix(2000));
  AddSession("c", wt_id, "working", Time::FromUnix(1500));

  Result<std::vector<store::Project>> list = st().Projects.ListEvery(ctx());
  ASSERT_OK(list);
  projects::worktreeProjects rel = core_->projectService().loadWorktreeProjects(*list);
  EXPECT_EQ(rel.mainOf[wt_id], main_id);
  EXPECT_EQ(rel.mainOf[stored_id], main_id);
  EXPECT_EQ(rel.mainOf[known_id], main_id);
  EXPECT_TRUE(rel.worktrees.contains(manual_id));
  EXPECT_EQ(rel.mainOf.count(manual_id), 1u);
  EXPECT_FALSE(rel.mainOf.contains(iso_id));
  EXPECT_FALSE(rel.worktrees.contains(main_id));

  contract::ProjectView main = QuietView(main_id);
  EXPECT_FALSE(main.hidden);
  EXPECT_EQ(main.branch, std::optional<std::string>("main"));
  EXPECT_EQ(main.worktreeCount, 1);
  EXPECT_EQ(main.sessionCount, 3);
  EXPECT_EQ(main.liveSessionCount, 2);
  EXPECT_EQ(main.lastActivityAt, std::optional<std::string>("1970-01-01T00:33:20.000Z"));
  EXPECT_TRUE(main.fenrowIds.filled());
  EXPECT_TRUE(main.runtimeVersions.filled());

  contract::ProjectView wt = QuietView(wt_id);
  EXPECT_TRUE(wt.hidden);
  EXPECT_FALSE(wt.hiddenByUser);
  EXPECT_EQ(wt.branch, std::optional<std::string>("feature"));
  EXPECT_EQ(wt.worktreeCount, 0);
  EXPECT_FALSE(QuietView(manual_id).hidden);
  EXPECT_TRUE(QuietView(stored_id).hidden);
  EXPECT_TRUE(QuietView(iso_id).hidden);
  EXPECT_EQ(QuietView(iso_id).branch, std::nullopt);

  // Through the hub's own read, the temporary folder is noise.
  EXPECT_TRUE(View(main_id).hidden);
  EXPECT_FALSE(View(manual_id).hidden);
  // The family in the order of the project list.
  std::vector<std::string> want{main_id};
  for (const store::Project& p : *list) {
    if (p.ID == wt_id || p.ID == manual_id || p.ID == stored_id || p.ID == known_id) want.push_back(p.ID);
  }
  EXPECT_EQ(core_->projectService().projectFamily(ctx(), main_id), want);
  EXPECT_THAT(core_->projectService().projectFamily(ctx(), wt_id), ElementsAre(wt_id));
  Result<contract::ProjectView> none = core_->projectService().projectViewByID(ctx(), "nope");
  EXPECT_EQ(none ? "" : none.error().message(), R"(not_found: project "nope")");
}

// Removing a project through the page: refused while its shell runs in a
// real terminal, done once the terminal ended, and the page hears of the
// project's sessions going.
TEST_F(ProjectsTest, RemoveProjectsWaitsForTheProjectsTerminal) {
  const std::string folder = dir_.Join("shop");
  ASSERT_OK(MkdirAll(folder, 0700));
  const std::string id = AddProject(folder, "manual");
  AddSession("s1", id, "closed", Time::Date(2026, 1, 2, 3, 4, 5));
  Result<contract::TerminalView> term = core_->OpenTerminal({.projectId = id});
  ASSERT_OK(term);
  const std::string params = R"([[")" + id + R"("]])";
  EXPECT_EQ(Call("RemoveProjects", params), R"({"removed":[],"skipped":[{"projectId":")" + id + R"(","reason":"running"}]})");
  EXPECT_OK(st().Projects.Get(ctx(), id));

  ASSERT_OK(core_->CloseTile(term->id));
  const SteadyTime until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    Result<std::shared_ptr<tile>> t = core_->tileByID(term->id);
    if (!t || !(*t)->alive.load() || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  em_->Clear();
  EXPECT_EQ(Call("RemoveProjects", params), R"({"removed":[")" + id + R"("],"skipped":[]})");
  EXPECT_FALSE(st().Projects.Get(ctx(), id));
  EXPECT_FALSE(st().Sessions.Get(ctx(), "claude:s1"));
  EXPECT_TRUE(*st().RemovedProjects.Has(ctx(), folder));
  EXPECT_FALSE(core_->tileByID(term->id));
  std::vector<std::string> names = em_->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "session:remove"), names.end());
  EXPECT_TRUE(Logged("projects: removed=1 skipped=0"));
}

// The worktrees of a session through the page's call: a rule match, and the
// assistant answering that it is off.
TEST_F(ProjectsTest, ListSessionWorktreesThroughTheHub) {
  const std::vector<std::string> env = worktrees::testing::HermeticEnv(dir_.path());
  worktrees::testing::Sh(dir_.path(),
                         "git init -q -b main shop && cd shop && git commit -q --allow-empty -m one && "
                         "git worktree add -q -b refund-flow-v2 ../shop-refund && git worktree add -q -b zz ../shop-zz",
                         env);
  const std::string id = AddProject(dir_.Join("shop"), "manual");
  ASSERT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = "claude:w1", .Agent = "claude", .NativeID = "w1",
                                                             .ProjectID = id, .Origin = "managed",
                                                             .Status = "closed", .Title = "Refund flow"}));
  const std::string r = Call("ListSessionWorktrees", R"(["claude:w1", true])");
  EXPECT_THAT(r, ::testing::HasSubstr(R"("reason":"name","match":"refund flow","matchIn":"branch")")) << r;
  EXPECT_THAT(r, ::testing::HasSubstr(R"("unmatched":1,"assistantOffer":false,"assistantAsked":false)")) << r;

  ASSERT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = "claude:w2", .Agent = "claude", .NativeID = "w2",
                                                             .ProjectID = id, .Origin = "managed",
                                                             .Status = "closed", .Title = "Something else"}));
  EXPECT_EQ(Call("ListSessionWorktrees", R"(["claude:w2", true])"),
            "error: unavailable: the AI assistant is off");
  EXPECT_THAT(Call("ListSessionWorktrees", R"(["claude:w2", false])"), ::testing::HasSubstr(R"("unmatched":2)"));
  EXPECT_THAT(Call("ListSessionWorktrees", R"(["claude:nope", false])"), ::testing::StartsWith("error: not_found"));
}

}  // namespace
}  // namespace keplo::core
