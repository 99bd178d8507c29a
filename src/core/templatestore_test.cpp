// Applying templates through the hub: real repositories, real pseudo-terminals
// (an agent whose program is /bin/cat, shells for terminals), the real store.
#include <gtest/gtest.h>

#include <mutex>

#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/hubtest.h"
#include "core/sessionsport.h"
#include "json/codec.h"
#include "ptyx/session.h"
#include "store/store.h"
#include "worktrees/gitfixture.h"

namespace keplo::core {
namespace {

// An agent whose program is /bin/cat, which runs until its terminal closes.
class applyCatAdapter final : public agents::testing::FakeAdapter {
 public:
  applyCatAdapter() : FakeAdapter("claude") {}
  Result<std::string> LocateBinary(const agents::EnvList&) const override { return std::string("/bin/cat"); }
  Result<agents::Command> NewSession(const agents::LaunchParams&) const override {
    return agents::Command{.Path = "/bin/cat"};
  }
};

// The programs and working folders of the started tiles.
class applySpawner final : public ptyx::Spawner {
 public:
  Result<std::unique_ptr<ptyx::Session>> Spawn(const Context& ctx, const ptyx::Spec& spec) override {
    {
      std::lock_guard lock(mu_);
      specs_.push_back(spec);
    }
    return real_.Spawn(ctx, spec);
  }
  std::vector<ptyx::Spec> Specs() {
    std::lock_guard lock(mu_);
    return specs_;
  }

 private:
  ptyx::spawner real_;
  std::mutex mu_;
  std::vector<ptyx::Spec> specs_;
};

class TemplateApplyHubTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    env_ = worktrees::testing::HermeticEnv(dir_.Join("githome"));
    ASSERT_OK(MkdirAll(dir_.Join("githome"), 0700));
    Options o = Base();
    o.Env = env_;
    o.Env.push_back("SHELL=/bin/sh");
    o.services.launch = nullptr;
    o.services.sessions = RealSessionService();
    o.Registry["claude"] = std::make_shared<applyCatAdapter>();
    o.PathOnlyAgents = true;
    o.Spawner = spawner_;
    Start(std::move(o));
  }
  std::string Sh(const std::string& dir, const std::string& script) {
    return worktrees::testing::Sh(dir, script, env_);
  }
  std::string MakeRepo(const std::string& name) {
    std::string repo = dir_.Join(name);
    EXPECT_OK(MkdirAll(repo, 0700));
    Sh(repo, "git init -q -b main . && mkdir app && echo a > app/a.txt && git add . && git commit -q -m init");
    return repo;
  }
  // A template of two agent sessions (the second offered) and two terminals
  // (the second offered), saved as the user's.
  std::string SaveTemplate(bool worktree) {
    contract::FenrowTemplate t;
    t.name = "Shop";
    t.worktree.create = worktree;
    for (std::string start : {"auto", "offer"}) {
      contract::TemplateSession s;
      s.agent = "claude";
      s.start = start;
      s.prompt = "go " + start;
      t.sessions.push_back(s);
      contract::TemplateTerminal term;
      term.name = "T " + start;
      term.command = "echo " + start;
      term.start = start;
      t.terminals.push_back(term);
    }
    auto saved = core_->SaveTemplate(t);
    EXPECT_OK(saved);
    return saved ? saved->id : "";
  }
  std::vector<std::string> TileDirs() {
    std::vector<std::string> out;
    for (const ptyx::Spec& s : spawner_->Specs()) out.push_back(s.Dir);
    return out;
  }
  size_t Fenrows() { return core_->ListFenrows()->size(); }

  std::vector<std::string> env_;
  std::shared_ptr<applySpawner> spawner_ = std::make_shared<applySpawner>();
};

TEST_F(TemplateApplyHubTest, WorktreeInTheRepositoryWithTheProjectSubFolder) {
  const std::string repo = MakeRepo("repo");
  const std::string id = SaveTemplate(true);
  contract::ApplyParams p;
  p.name = "My Shop";
  p.projectPath = "  " + repo + "/app  ";
  auto applied = core_->ApplyTemplate(id, p);
  ASSERT_OK(applied);
  const std::string wt = repo + "/_wt/my-shop";
  EXPECT_EQ(applied->worktree, std::optional<std::string>(wt + "/app"));
  EXPECT_EQ(applied->branch, std::optional<std::string>("fenrow/my-shop"));
  EXPECT_NE(ReadFile(repo + "/.git/info/exclude")->find("/_wt/"), std::string::npos);
  ASSERT_EQ(applied->sessions.size(), 1u);
  ASSERT_EQ(applied->terminals.size(), 1u);
  ASSERT_EQ(applied->offers.size(), 2u);
  EXPECT_EQ(applied->offers[0].id, "session-1");
  EXPECT_EQ(applied->offers[0].label, "Start Claude Code");
  EXPECT_EQ(applied->offers[1].id, "terminal-1");
  EXPECT_EQ(applied->offers[1].label, "Open terminal: T offer");
  // Every tile (the agent and the shell) runs in the worktree's app folder.
  for (const std::string& d : TileDirs()) EXPECT_EQ(d, wt + "/app");
  EXPECT_EQ(applied->fenrow.name, "My Shop");
  EXPECT_EQ(applied->fenrow.items.size(), 2u);  // read again: the session and the terminal
  // The template is marked used.
  EXPECT_FALSE(st().Templates.Get(ctx(), id)->UsedAt.IsZero());
  EXPECT_TRUE(Logged("core: template " + id + " applied: fenrow " + applied->fenrow.id +
                     ", 1 sessions, 1 terminals, 2 offers, 0 failed, worktree true, questions 0/0, newProject=false"));

  // The terminal offer taken twice opens two terminals; the session offer starts one.
  for (int i = 0; i < 2; ++i) {
    auto started = core_->StartOffer(applied->fenrow.id, applied->offers[1]);
    ASSERT_OK(started);
    EXPECT_TRUE(started->terminal.has_value());
  }
  auto session = core_->StartOffer(applied->fenrow.id, applied->offers[0]);
  ASSERT_OK(session);
  EXPECT_TRUE(session->session.has_value());
  EXPECT_EQ(TileDirs().size(), 5u);

  // The same template again in the same repository: the next free folder.
  auto again = core_->ApplyTemplate(id, [&] {
    contract::ApplyParams q = p;
    q.branch = "other";
    return q;
  }());
  ASSERT_OK(again);
  EXPECT_EQ(again->worktree, std::optional<std::string>(wt + "-2/app"));
  EXPECT_EQ(again->branch, std::optional<std::string>("other"));
}

TEST_F(TemplateApplyHubTest, MainFolderWithoutAGitFolderGetsASibling) {
  // The repository's git folder lives elsewhere: the main folder holds a .git file.
  ASSERT_OK(MkdirAll(dir_.Join("sep"), 0700));
  Sh(dir_.Join("sep"), "git init -q -b main --separate-git-dir ../sep.git . && git commit -q --allow-empty -m i");
  ASSERT_OK(MkdirAll(dir_.Join("sep-my-shop"), 0700));  // taken
  const std::string id = SaveTemplate(true);
  contract::ApplyParams p;
  p.name = "My Shop";
  p.projectPath = dir_.Join("sep");
  auto applied = core_->ApplyTemplate(id, p);
  ASSERT_OK(applied);
  EXPECT_EQ(applied->worktree, std::optional<std::string>(dir_.Join("sep-my-shop-2")));
}

TEST_F(TemplateApplyHubTest, ChecksBeforeAnyChange) {
  const std::string repo = MakeRepo("repo");
  const std::string id = SaveTemplate(false);
  const size_t before = Fenrows();
  struct Case {
    std::function<void(contract::ApplyParams&)> edit;
    std::string want;
  } cases[] = {
      {[](auto& p) { p.color = ""; }, "invalid_argument: color \"\""},
      {[](auto& p) { p.projectPath = "rel/dir"; }, "invalid_argument: project path must be absolute"},
      {[&](auto& p) { p.projectPath = repo + "/nope"; }, "invalid_argument: " + repo + "/nope is not a folder"},
      {[](auto& p) { p.projectPath.reset(); }, "invalid_argument: the template needs a project folder"},
      {[](auto& p) {
         p.instructions = std::string(60000, 'a');
         p.brief = std::string(6000, 'b');
       },
       "invalid_argument: instructions and brief are longer than 65536 bytes"},
      {[](auto& p) {
         std::string s;
         for (int i = 0; i < 2000001; ++i) s += "\xC3\xA9";
         p.prompt = s;
       },
       "invalid_argument: the first prompt is longer than 2000000 characters"},
      {[](auto& p) { p.newProject = contract::NewProject{"/", "-bad", false}; },
       "invalid_argument: the project folder name must be 1-80 letters, digits, spaces, dots, dashes or "
       "underscores, starting with a letter or digit"},
  };
  for (const Case& c : cases) {
    contract::ApplyParams p;
    p.projectPath = repo;
    c.edit(p);
    auto r = core_->ApplyTemplate(id, p);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(Fenrows(), before);
  EXPECT_TRUE(TileDirs().empty());
  // 2,000,000 two-byte characters pass the prompt check: the call goes on
  // to the folder step, which refuses the existing repository.
  contract::ApplyParams ok;
  ok.newProject = contract::NewProject{dir_.path(), "repo", false};
  ok.prompt = "";
  for (int i = 0; i < 2000000; ++i) *ok.prompt += "\xC3\xA9";
  auto r = core_->ApplyTemplate(id, ok);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "conflict: folder exists and is not empty");
}

TEST_F(TemplateApplyHubTest, NewProjectWithoutGitCannotHaveAWorktree) {
  const std::string id = SaveTemplate(true);
  contract::ApplyParams p;
  p.newProject = contract::NewProject{dir_.path(), "fresh", false};
  auto r = core_->ApplyTemplate(id, p);
  ASSERT_FALSE(r.has_value());
  const std::string folder = dir_.Join("fresh");
  EXPECT_EQ(r.error().message(), "invalid_argument: a worktree needs a git repository: " + folder +
                                     " (project folder created at " + folder + ")");
  EXPECT_TRUE(Stat(folder).has_value());
  // With git the new repository takes the worktree.
  p.newProject = contract::NewProject{dir_.path(), "fresh2", true};
  auto made = core_->ApplyTemplate(id, p);
  ASSERT_OK(made);
  EXPECT_EQ(made->worktree, std::optional<std::string>(dir_.Join("fresh2/_wt/shop")));
}

TEST_F(TemplateApplyHubTest, OfferRefusalsByName) {
  auto made = core_->CreateFenrow("F", "neutral");
  ASSERT_OK(made);
  const std::string fenrow = made->id;
  EXPECT_EQ(Call("StartOffer", R"(["", {"kind":"terminal"}])"), "error: invalid_argument: an offer needs its fenrow");
  EXPECT_EQ(Call("StartOffer", R"(["nope", {"kind":"terminal"}])").rfind("error: not_found: ", 0), 0u);
  EXPECT_EQ(Call("StartOffer", "[\"" + fenrow + R"(", {"kind":"session","session":{"agent":"","prompt":"x"}}])"),
            "error: invalid_argument: session offer without an agent");
  EXPECT_EQ(Call("StartOffer", "[\"" + fenrow + R"(", {"kind":"workflow","workflow":{"templateId":"x"}}])"),
            "error: invalid_argument: a workflow offer starts with StartFlowRun");
  EXPECT_EQ(Call("StartOffer", "[\"" + fenrow + R"(", {"kind":"terminal"}])"),
            "error: invalid_argument: terminal offer without a terminal");
  EXPECT_EQ(Call("StartOffer", "[\"" + fenrow + R"(", {"kind":"other"}])"),
            "error: invalid_argument: offer kind \"other\"");
  // The gallery calls answer by name too.
  EXPECT_EQ(Call("GetTemplate", R"(["featured:"])"), "error: not_found: template \"featured:\"");
  EXPECT_EQ(Call("ListTemplateCategories").rfind("[{\"id\":", 0), 0u);
}

}  // namespace
}  // namespace keplo::core
