#include "core/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/capabilities.h"
#include "agents/claude/adapter.h"
#include "agents/codex/adapter.h"
#include "agents/grok/adapter.h"
#include "agents/fake_adapter.h"
#include "agents/models.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/paths.h"
#include "core/pageerr/errors.h"
#include "core/hubtest.h"
#include "core/sessionsport.h"
#include "core/settings/record.h"
#include "json/codec.h"
#include "store/errors.h"

namespace keplo::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using njson = nlohmann::json;

// ---- Pure rules

TEST(LaunchRules, AgentEnvKeepsOrderAndEndsWithTheTerminal) {
  struct Case {
    std::vector<std::string> base, command;
    std::string home;
    std::vector<std::string> want;
  } cases[] = {
      {{"PATH=/bin", "TERM=dumb", "A=1", "COLORTERM=24bit"},
       {"A=2", "TERM=vt100"},
       "KEPLO_HOME=/data",
       {"PATH=/bin", "A=1", "A=2", "KEPLO_HOME=/data", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      // No data-folder variable; TERMINAL= is another variable.
      {{"TERMINAL=x"}, {}, "", {"TERMINAL=x", "TERM=xterm-256color", "COLORTERM=truecolor"}},
  };
  for (const Case& c : cases) EXPECT_EQ(agentEnv(c.base, c.command, c.home), c.want);
}

TEST(LaunchRules, WithAccountSetsTheVariableOnceAndLast) {
  std::vector<std::string> base{"CLAUDE_CONFIG_DIR=/old", "PATH=/bin", "CLAUDE_CONFIG_DIR=/older", "CODEX_HOME=/c"};
  EXPECT_EQ(withAccount(base, "claude", "/acc/two/"),
            (std::vector<std::string>{"PATH=/bin", "CODEX_HOME=/c", "CLAUDE_CONFIG_DIR=/acc/two"}));
  EXPECT_EQ(
      withAccount(base, "codex", "/x//y"),
      (std::vector<std::string>{"CLAUDE_CONFIG_DIR=/old", "PATH=/bin", "CLAUDE_CONFIG_DIR=/older", "CODEX_HOME=/x/y"}));
  EXPECT_EQ(withAccount(base, "claude", ""), base);
  EXPECT_EQ(withAccount(base, "cursor", "/acc"), base);
}

TEST(LaunchRules, AbsolutePagePaths) {
  for (std::string_view p : {"/w", "\\\\server\\share", "C:/w", "C:\\w"}) EXPECT_TRUE(projects::absolutePagePath(p)) << p;
  for (std::string_view p : {"", "w", "./w", "C:", "C:w", "\\w"}) EXPECT_FALSE(projects::absolutePagePath(p)) << p;
}

TEST(LaunchRules, InstructionsMessage) {
  EXPECT_EQ(instructionsMessage("Be brief.\n\n", "note", "fix it"),
            "Instructions for this fenrow:\n\nBe brief.\n\nnote\n\nfix it");
  EXPECT_EQ(instructionsMessage("", "", "fix it"), "fix it");
  EXPECT_EQ(instructionsMessage("Be brief.", "", ""), "Instructions for this fenrow:\n\nBe brief.");
}

// An adapter with launch controls.
class ControlledAdapter : public agents::testing::FakeAdapter, public agents::Controller {
 public:
  explicit ControlledAdapter(std::string id) : FakeAdapter(std::move(id)) {}
  agents::ControlFacts Controls() const override {
    return {.Efforts = {"low", "high"}, .Ultracode = false, .Modes = {"default", "plan"}};
  }
};

TEST(LaunchRules, CheckLaunchControls) {
  ControlledAdapter a("test");
  struct Case {
    projects::launchControls asked;
    std::string err;
    acceptedControls want;
  } cases[] = {
      {{}, "", {}},
      {{.effort = "", .permissionMode = "", .ultracode = false}, "", {}},
      {{.effort = "high", .permissionMode = "plan"}, "", {.effort = "high", .permissionMode = "plan"}},
      {{.effort = "High"}, R"(invalid_argument: Fake test takes no effort "High")", {}},
      {{.permissionMode = "auto"}, R"(invalid_argument: Fake test has no permission mode "auto")", {}},
      {{.ultracode = true}, "invalid_argument: Fake test has no ultracode", {}},
  };
  for (const Case& c : cases) {
    Result<acceptedControls> got = checkLaunchControls(a, c.asked);
    if (c.err.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(LaunchRules, ModelListViewOfAnEmptyList) {
  agents::testing::FakeAdapter a("test");
  EXPECT_EQ(json::ToJson(modelListView(a, "test", agents::ModelList{})),
            R"({"agent":"test","models":[],"source":"none"})");
  agents::ModelList l{.agent = "test", .source = "cli", .fetchedAt = Time::FromUnix(1700000000, 5000000)};
  l.models.push_back(agents::ModelOption{.id = "m1", .label = "M1", .note = "new"});
  EXPECT_EQ(json::ToJson(modelListView(a, "test", l)),
            R"({"agent":"test","models":[{"id":"m1","label":"M1","isDefault":false,"note":"new","efforts":[],)"
            R"("group":"","resolved":""}],"source":"cli","fetchedAt":"2023-11-14T22:13:20.005Z"})");
}

// ---- The hub

// What the launch asked of its neighbours, in order.
// The rest passes through as the stand-in does.
class recordingLaunch final : public ports::UnbuiltLaunchFeatures {
 public:
  agents::Command dbAgentAttach(const agents::Adapter&, std::string_view tile_id, agents::Command cmd, std::string_view,
                                const agents::EnvList&) override {
    {
      std::lock_guard lock(mu_);
      tile_ = std::string(tile_id);
    }
    add("attach");
    return cmd;
  }
  void dbAgentEndLaunch(std::string_view) override { add("dbAgentEndLaunch"); }
  void dbAgentTileStarted(std::string_view, int64_t pid) override { add(pid > 0 ? "started" : "started without pid"); }
  void lateControlsWhenReady(const Context&, const std::shared_ptr<tile>&, std::string_view,
                             const std::vector<agents::LateControl>& c) override {
    add("late " + c.at(0).Control + "=" + c.at(0).Value);
  }
  void ultracodeWhenReady(const Context&, const std::shared_ptr<tile>&, std::string_view) override { add("ultracode"); }
  void pasteWhenReady(const Context&, const std::shared_ptr<tile>&, std::string_view text) override {
    add("paste " + std::string(text));
  }
  void confirmFirstPrompt(const Context&, const std::shared_ptr<tile>& t, std::string_view text) override {
    add(std::string("confirm ") + (t->firstPrompt && !t->firstPrompt->Closed() ? "open " : "closed ") +
        std::string(text));
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string Tile() {
    std::lock_guard lock(mu_);
    return tile_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    tile_.clear();
  }

 private:
  void add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;  // guards calls_, tile_
  std::vector<std::string> calls_;
  std::string tile_;
};

// How the test adapter behaves; changed between cases.
struct behaviour {
  Result<std::string> locate = std::string("/bin/cat");
  std::string path = "/bin/cat";
  Error build;
  bool preassign = false;
  Error prompt;  // WithPrompt's error
  Error models;  // the model listing's error
  std::vector<agents::LateControl> late;
};

// A test adapter with every launch capability (InitialPrompter, DirAdder,
// LaunchFinisher); its program is /bin/cat, which runs until its terminal
// closes.
class testAdapter : public agents::testing::FakeAdapter,
                    public agents::InitialPrompter,
                    public agents::DirAdder,
                    public agents::LaunchFinisher {
 public:
  testAdapter(std::string id, std::shared_ptr<behaviour> b) : FakeAdapter(std::move(id)), b_(std::move(b)) {}
  agents::Capabilities Capabilities() const override {
    return {.PendingFromHooks = true, .PreassignSessionID = b_->preassign, .ResumeByID = true, .Usage = ""};
  }
  Result<std::string> LocateBinary(const agents::EnvList&) const override { return b_->locate; }
  Result<agents::Command> NewSession(const agents::LaunchParams& p) const override {
    if (b_->build) return Fail(b_->build);
    agents::Command c{.Path = b_->path};
    if (!p.PreassignID.empty()) c.Args = {"--id", p.PreassignID};
    return c;
  }
  Result<agents::Command> Resume(const agents::LaunchParams&, std::string_view native_id) const override {
    return agents::Command{.Path = b_->path, .Args = {"--resume", std::string(native_id)}};
  }
  Result<agents::Command> WithPrompt(const agents::Command& cmd, std::string_view prompt) const override {
    if (b_->prompt) return Fail(b_->prompt);
    agents::Command c = cmd;
    c.Args.emplace_back(prompt);
    return c;
  }
  Result<agents::ModelList> Models(const Context&, const agents::EnvList&) const override {
    if (b_->models) return Fail(b_->models);
    return agents::ModelList{.agent = std::string(ID()), .source = "none"};
  }
  std::vector<std::string> AddDirArgs(std::string_view folder) const override { return {"--dir", std::string(folder)}; }
  std::vector<agents::LateControl> LateControls(const agents::LaunchParams&) const override { return b_->late; }

 private:
  std::shared_ptr<behaviour> b_;
};

// An adapter that hands the fenrow instructions over on its command line.
class flagAdapter : public agents::testing::FakeAdapter, public agents::Instructions {
 public:
  explicit flagAdapter(std::string id) : FakeAdapter(std::move(id)) {}
  agents::Capabilities Capabilities() const override {
    return {.PendingFromHooks = true, .ResumeByID = true, .Usage = ""};
  }
  Result<std::string> LocateBinary(const agents::EnvList&) const override { return std::string("/bin/cat"); }
  Result<agents::Command> NewSession(const agents::LaunchParams&) const override {
    return agents::Command{.Path = "/bin/cat"};
  }
  Result<agents::Command> Resume(const agents::LaunchParams&, std::string_view native_id) const override {
    return agents::Command{.Path = "/bin/cat", .Args = {"--resume", std::string(native_id)}};
  }
  Result<std::vector<std::string>> InstructionArgs(const agents::Command&, std::string_view,
                                                   std::string_view text) const override {
    return std::vector<std::string>{"--instructions", std::string(text)};
  }
};

// A recording spawner over the real pseudo-terminal one.
class recordingSpawner final : public ptyx::Spawner {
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
  std::mutex mu_;  // guards specs_
  std::vector<ptyx::Spec> specs_;
};

class LaunchTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    ASSERT_OK(MkdirAll(dir_.Join("bin"), 0755));
    ASSERT_OK(MkdirAll(dir_.Join("home"), 0755));
    ASSERT_OK(MkdirAll(dir_.Join("work/sub"), 0755));
    ASSERT_OK(MkdirAll(dir_.Join("extra"), 0755));
    ASSERT_OK(MkdirAll(dir_.Join("acc"), 0755));
    Result<std::string> prog = ReadFile(KEPLO_FAKE_CLAUDE);
    ASSERT_OK(prog);
    ASSERT_OK(WriteFileAtomic(dir_.Join("bin/claude"), *prog, 0755));
    ASSERT_OK(WriteFileAtomic(dir_.Join("notexec"), "#!/bin/sh\n", 0644));

    Options o = Base();
    o.Env = {"PATH=" + dir_.Join("bin") + ":/usr/bin:/bin",
             "HOME=/nowhere",
             "HOME=" + dir_.Join("home"),
             "TERM=dumb",
             "COLORTERM=24bit",
             "CLAUDE_CONFIG_DIR=" + dir_.Join("old"),
             "FAKE_CLAUDE_LOG=" + dir_.Join("calls.jsonl")};
    o.PathOnlyAgents = true;
    auto claude = std::make_shared<agents::claude::Adapter>();
    o.Registry["claude"] = claude;
    o.Registry["codex"] = std::make_shared<testAdapter>("codex", b_);
    o.Registry["cursor"] = std::make_shared<flagAdapter>("cursor");
    o.Registry["copilot"] = std::make_shared<agents::testing::FakeAdapter>("copilot");
    o.Spawner = spawner_;
    o.services.sessions = RealSessionService();
    o.services.launch = [this](const ports::HubAccess&) { return rec_; };
    fakes_.accounts->onaccountRoots = [this](const Context&) {
      return std::map<std::string, std::vector<std::string>>{{"claude", {dir_.Join("acc")}}};
    };
    // The cached model list of Claude Code, fresh.
    agents::ModelList models{.agent = "claude", .source = "cli", .fetchedAt = RealClock::Shared()->Now()};
    models.models.push_back(agents::ModelOption{.id = "opus", .label = "Opus"});
    models.models.push_back(
        agents::ModelOption{.id = "sonnet", .label = "Sonnet", .resolved = std::string("claude-sonnet-4-5")});
    ASSERT_OK(MkdirAll(path::Join(o.Home, "cache"), 0700));
    ASSERT_OK(WriteFileAtomic(path::Join(o.Home, "cache/models-claude.json"), json::ToJson(models), 0600));
    ASSERT_OK(WriteFileAtomic(
        path::Join(o.Home, "cache/models-claude-" + Sha256Hex(dir_.Join("acc")).substr(0, 16) + ".json"),
        json::ToJson(models), 0600));
    Start(std::move(o));
    Result<store::Project> p = st().Projects.Upsert(ctx(), {.Path = dir_.Join("work"), .Source = "manual"});
    ASSERT_OK(p);
    project_ = *p;
  }

  // The call log records of the stand-in program, waiting until n are there.
  std::vector<njson> FakeRuns(size_t n) {
    for (;;) {
      std::vector<njson> out;
      if (Result<std::string> text = ReadFile(dir_.Join("calls.jsonl"))) {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
          if (!line.empty()) out.push_back(njson::parse(line));
        }
      }
      if (out.size() >= n) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits until the tile's launch task has closed its first-prompt hand-off.
  void AwaitTask(const std::string& tile_id) {
    Result<std::shared_ptr<tile>> t = core_->tileByID(tile_id);
    ASSERT_OK(t);
    ASSERT_TRUE((*t)->firstPrompt);
    ASSERT_TRUE((*t)->firstPrompt->Wait(ctx(), std::chrono::minutes(1)));
  }
  launchSpec Spec(std::string agent = "codex") {
    return launchSpec{.agent = agent,
                      .project = project_,
                      .build = [](const agents::Adapter& a, const agents::LaunchParams& p) { return a.NewSession(p); }};
  }
  Result<contract::SessionView> Launch(launchSpec spec) {
    Result<agents::AdapterPtr> a = core_->adapter(spec.agent);
    if (!a) return Fail(a.error());
    return core_->launch(ctx(), *a, std::move(spec));
  }
  std::string Text(const Result<contract::SessionView>& r) { return r ? "ok" : r.error().message(); }

  std::shared_ptr<behaviour> b_ = std::make_shared<behaviour>();
  std::shared_ptr<recordingLaunch> rec_ = std::make_shared<recordingLaunch>();
  std::shared_ptr<recordingSpawner> spawner_ = std::make_shared<recordingSpawner>();
  store::Project project_;
};

TEST_F(LaunchTest, ClaudeStartsInARealTerminal) {
  // The page's call, with an account, a model and controls.
  contract::StartSessionRequest req;
  req.agent = "claude";
  req.projectId = project_.ID;
  req.model = "sonnet";
  req.controls.effort = "high";
  req.controls.permissionMode = "plan";
  req.account = dir_.Join("acc");
  Result<contract::SessionView> v = core_->startSessionAt(ctx(), "", {dir_.Join("extra")}, req, "");
  ASSERT_OK(v);
  std::vector<njson> runs = FakeRuns(1);
  const njson& run = runs[0];
  EXPECT_EQ(run["mode"], "interactive");
  std::vector<std::string> argv = run["argv"];
  ASSERT_GE(argv.size(), 3u);
  std::string id = argv[2];
  EXPECT_THAT(argv, ElementsAre(dir_.Join("bin/claude"), "--session-id", id, "--model", "sonnet", "--effort", "high",
                                "--permission-mode", "plan", "--add-dir=" + dir_.Join("extra")));
  EXPECT_EQ(id.size(), 36u);
  // The row carries the pre-assigned id from the start.
  EXPECT_EQ(v->id, "claude:" + id);
  EXPECT_EQ(run["cwd"], dir_.Join("work"));
  EXPECT_EQ(run["winsize"], njson::array({120, 50}));
  // The environment: the account variable once, the data folder, and the
  // terminal's two entries exactly once, last.
  std::vector<std::string> env = run["environ"];
  auto count = [&](std::string_view prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("TERM="), 1);
  EXPECT_EQ(count("COLORTERM="), 1);
  EXPECT_EQ(count("CLAUDE_CONFIG_DIR="), 1);
  EXPECT_EQ(run["env"]["CLAUDE_CONFIG_DIR"], dir_.Join("acc"));
  EXPECT_EQ(run["env"]["KEPLO_HOME"], dir_.Join("data"));
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "TERM=xterm-256color");
  EXPECT_EQ(env.back(), "COLORTERM=truecolor");
  EXPECT_EQ(spawner_->Specs().at(0).Cols, 120);
  EXPECT_EQ(spawner_->Specs().at(0).Rows, 50);
  // No prompt: no task and no hand-off; the attachments stay.
  Result<std::shared_ptr<tile>> t = core_->tileByID(rec_->Tile());
  ASSERT_OK(t);
  EXPECT_FALSE((*t)->firstPrompt);
  EXPECT_EQ((*t)->kind, tile::kAgent);
  EXPECT_THAT(rec_->Calls(), ElementsAre("attach", "started"));
  // The model given is remembered; the session row is stored.
  EXPECT_EQ(core_->settings(ctx()).lastModelByAgent.at("claude"), "sonnet");
  Result<store::Session> row = st().Sessions.Get(ctx(), v->id);
  ASSERT_OK(row);
  EXPECT_EQ(row->Origin, "managed");
  EXPECT_EQ(row->Account, dir_.Join("acc"));

  // The same through the page's call by name, in the home folder: the last
  // HOME of the agents' environment, stored as a discovered project. No
  // model asked and none by default: the remembered one is cleared.
  std::string out = Call("StartSession", R"([{"agent":"claude","projectId":""}])");
  ASSERT_THAT(out, HasSubstr(R"("agent":"claude")"));
  runs = FakeRuns(2);
  EXPECT_EQ(runs[1]["cwd"], dir_.Join("home"));
  Result<store::Project> home = st().Projects.ByPath(ctx(), dir_.Join("home"));
  ASSERT_OK(home);
  EXPECT_EQ(home->Source, "discovered");
  EXPECT_FALSE(core_->settings(ctx()).lastModelByAgent.contains("claude"));
  std::vector<std::string> argv2 = runs[1]["argv"];
  EXPECT_EQ(argv2.size(), 3u);  // program, --session-id, id

  // The page's session list holds the launched session, as the service has it.
  Result<contract::List<contract::SessionView>> listed = core_->ListSessions();
  ASSERT_OK(listed);
  EXPECT_TRUE(std::ranges::any_of(*listed, [&](const contract::SessionView& s) { return s.id == v->id; }));
  EXPECT_THAT(Call("ListSessions", "[]"), HasSubstr(R"("id":")" + v->id + "\""));
  EXPECT_TRUE(Call("ListLiveSessions", "[]").starts_with("["));
}

TEST_F(LaunchTest, ResumesNeverPreassign) {
  b_->preassign = true;
  ASSERT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = "codex:n1",
                                                             .Agent = "codex",
                                                             .NativeID = "n1",
                                                             .ProjectID = project_.ID,
                                                             .Origin = "managed",
                                                             .Status = "closed"}));
  Result<store::Session> old = st().Sessions.Get(ctx(), "codex:n1");
  ASSERT_OK(old);
  launchSpec spec = Spec();
  spec.resume = *old;
  spec.build = [](const agents::Adapter& a, const agents::LaunchParams& p) { return a.Resume(p, "n1"); };
  Result<contract::SessionView> v = Launch(spec);
  ASSERT_OK(v);
  EXPECT_EQ(v->id, "codex:n1");
  EXPECT_THAT(spawner_->Specs().back().Args, ElementsAre("--resume", "n1"));

  // A fork that may not be given an id gets the provisional row.
  spec = Spec();
  spec.noPreassign = true;
  rec_->Clear();
  v = Launch(spec);
  ASSERT_OK(v);
  EXPECT_EQ(v->id, "codex:tile-" + rec_->Tile());
  EXPECT_TRUE(spawner_->Specs().back().Args.empty());

  // A new one is given an id.
  v = Launch(Spec());
  ASSERT_OK(v);
  ASSERT_EQ(spawner_->Specs().back().Args.size(), 2u);
  EXPECT_EQ(v->id, "codex:" + spawner_->Specs().back().Args[1]);
}

TEST_F(LaunchTest, Failures) {
  // A live session that a second tile would resume.
  Result<contract::SessionView> live = Launch(Spec());
  ASSERT_OK(live);
  Result<store::Session> running = st().Sessions.Get(ctx(), live->id);
  ASSERT_OK(running);

  struct Case {
    std::string name;
    std::function<void(launchSpec&)> setup;
    std::string err;  // prefix
    std::vector<std::string> calls;
  } cases[] = {
      {"not installed",
       [this](launchSpec&) { b_->locate = std::string(); },
       "agent_not_installed: Fake codex is not installed",
       {}},
      {"not found",
       [this](launchSpec&) { b_->locate = Fail(agents::ErrBinaryNotFound); },
       "agent_not_installed: Fake codex is not installed",
       {}},
      {"bad parameters",
       [](launchSpec& s) { s.model = "bad model"; },
       R"(invalid_argument: model: agents: invalid model id: "bad model")",
       {}},
      {"builder", [this](launchSpec&) { b_->build = Error::New("no way"); }, "internal: no way", {}},
      {"unknown fenrow", [](launchSpec& s) { s.fenrowID = "f-none"; }, R"(not_found: fenrow "f-none")", {}},
      {"prompt refused",
       [this](launchSpec& s) {
         s.prompt = "hi";
         b_->prompt = Error::New("too long");
       },
       "internal: too long",
       {"attach", "dbAgentEndLaunch"}},
      {"already running",
       [&](launchSpec& s) {
         s.resume = *running;
         s.build = [](const agents::Adapter& a, const agents::LaunchParams& p) { return a.Resume(p, "x"); };
       },
       "conflict: ",
       {"attach", "dbAgentEndLaunch"}},
      {"not executable",
       [this](launchSpec&) { b_->path = dir_.Join("notexec"); },
       "internal: start Fake codex: ",
       {"attach", "dbAgentEndLaunch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *b_ = behaviour{};
    rec_->Clear();
    launchSpec spec = Spec();
    c.setup(spec);
    Result<contract::SessionView> v = Launch(spec);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), ::testing::StartsWith(c.err));
    EXPECT_EQ(rec_->Calls(), c.calls);
  }
  // The row of the launch whose process could not start is closed with 1.
  Result<store::Session> failed = st().Sessions.Get(ctx(), "codex:tile-" + rec_->Tile());
  ASSERT_OK(failed);
  EXPECT_EQ(failed->Status, "closed");
  ASSERT_TRUE(failed->ExitCode);
  EXPECT_EQ(*failed->ExitCode, 1);

  // An unknown agent never reaches the launch.
  EXPECT_EQ(Call("StartSession", R"([{"agent":"nope"}])"), R"(error: invalid_argument: unknown agent "nope")");
}

// An adapter whose flag builder fails for another reason than "unsupported".
class brokenFlagAdapter : public agents::testing::FakeAdapter, public agents::Instructions {
 public:
  brokenFlagAdapter() : FakeAdapter("broken") {}
  Result<std::vector<std::string>> InstructionArgs(const agents::Command&, std::string_view,
                                                   std::string_view) const override {
    return Fail(Error::New("boom"));
  }
};

TEST_F(LaunchTest, DeliveryPlans) {
  Result<contract::FenrowView> f = core_->CreateFenrow("Docs", "neutral");
  Result<contract::FenrowView> big = core_->CreateFenrow("Big", "neutral");
  Result<contract::FenrowView> none = core_->CreateFenrow("None", "neutral");
  ASSERT_OK(f);
  ASSERT_OK(big);
  ASSERT_OK(none);
  const std::string text = std::string(99, 'i') + "\n";  // 100 bytes
  const std::string large(9000, 'L');
  ASSERT_OK(core_->SetFenrowInstructions(f->id, text));
  ASSERT_OK(core_->SetFenrowInstructions(big->id, large));
  const std::string hash = Sha256Hex(text);
  const std::string copy = core_->fenrowService().appliedPath(f->id, hash);
  const std::string joined = std::string(99, 'i') + "\n\nnote\n";
  // A fork source that had the current text, and one that had another.
  for (const auto& [id, had] : {std::pair<std::string, std::string>{"claude:same", hash}, {"claude:old", "0123"}}) {
    ASSERT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = id, .Agent = "claude", .NativeID = id.substr(7),
                                                                 .Origin = "managed", .Status = "closed"}));
    ASSERT_OK(st().Sessions.SetInstructions(ctx(), id, {.Method = "flag", .Hash = had, .At = {}}));
  }
  agents::claude::Adapter claude;
  agents::codex::Adapter codex;
  agents::grok::Adapter grok;
  agents::testing::FakeAdapter copilot("copilot");
  const agents::Command cmd{.Path = "/bin/agent"};
  const std::string codexArg = "developer_instructions=\"" + std::string(99, 'i') + "\\n\"";
  struct Case {
    std::string name;
    const agents::Adapter* a;
    std::string fenrow, resumedHash, fork, note;
    bool resumed;
    std::string method;
    std::vector<std::string> args;
    bool hashed;  // the plan carries the instructions' hash
  };
  const Case cases[] = {
      {"claude new: the applied copy by flag", &claude, f->id, "", "", "", false, "flag",
       {"--append-system-prompt-file", copy}, true},
      {"claude resumed with the same text", &claude, f->id, hash, "", "", true, "flag",
       {"--append-system-prompt-file", copy}, true},
      {"claude resumed after a change", &claude, f->id, "0123", "", "", true, "message", {}, true},
      {"claude resumed with a note", &claude, f->id, hash, "", "note", true, "message", {}, true},
      {"claude forked from a current session", &claude, f->id, "", "claude:same", "", false, "flag",
       {"--append-system-prompt-file", copy}, true},
      {"claude forked from an older one", &claude, f->id, "", "claude:old", "", false, "message", {}, true},
      {"codex new, 100 bytes", &codex, f->id, "", "", "", false, "flag", {"-c", codexArg}, true},
      {"codex resumed after a change keeps the flag", &codex, f->id, "0123", "", "", true, "flag", {"-c", codexArg},
       true},
      {"codex with 9000 bytes", &codex, big->id, "", "", "", false, "message", {}, true},
      {"codex with a note: both by flag", &codex, f->id, "", "", "note", false, "flag",
       {"-c", "developer_instructions=\"" + std::string(99, 'i') + "\\n\\nnote\\n\""}, true},
      {"grok new", &grok, f->id, "", "", "", false, "flag", {"--rules=" + text}, true},
      {"copilot always by message", &copilot, f->id, "", "", "", false, "message", {}, true},
      {"codex, a note and no instructions: typed", &codex, none->id, "", "", "note", false, "message", {}, false},
      {"copilot, a note and no instructions", &copilot, none->id, "", "", "note", false, "message", {}, false},
      {"nothing to deliver", &codex, none->id, "", "", "", false, "", {}, false},
      {"no fenrow at all", &claude, "", "", "", "", false, "", {}, false},
  };
  for (const Case& c : cases) {
    store::Session resume;
    if (c.resumed) {
      resume.ID = "claude:r";
      resume.Instructions.Hash = c.resumedHash;
    }
    Result<instructionPlan> plan = core_->planDelivery(ctx(), *c.a, c.fenrow, c.fork, c.note, cmd, resume);
    ASSERT_OK(plan) << c.name;
    EXPECT_EQ(plan->Method, c.method) << c.name;
    EXPECT_EQ(plan->Args, c.args) << c.name;
    EXPECT_EQ(plan->Hash, c.hashed ? Sha256Hex(c.fenrow == big->id ? large : text) : "") << c.name;
    EXPECT_EQ(plan->Note, c.note) << c.name;
  }
  // The note joined with the instructions has an applied copy of its own.
  ASSERT_OK(core_->planDelivery(ctx(), claude, f->id, "", "note", cmd, {}));
  EXPECT_EQ(*ReadFile(core_->fenrowService().appliedPath(f->id, Sha256Hex(joined))), joined);
  // Any other refusal of the flag builder fails the launch.
  brokenFlagAdapter broken;
  Result<instructionPlan> failed = core_->planDelivery(ctx(), broken, f->id, "", "", cmd, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("instructions: boom"));
}

TEST_F(LaunchTest, WhereTheFirstPromptGoes) {
  Result<store::Fenrow> f = st().Fenrows.Create(ctx(), "Docs", "neutral");
  ASSERT_OK(f);
  Result<std::string> fdir = core_->fenrowService().dir(f->ID);
  ASSERT_OK(fdir);
  ASSERT_OK(MkdirAll(*fdir, 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(*fdir, "instructions.md"), "Be brief.\n", 0600));

  struct Case {
    std::string name;
    std::function<void(launchSpec&)> setup;
    std::vector<std::string> args;   // the process's arguments
    std::vector<std::string> calls;  // after "attach", "started"
  } cases[] = {
      {"on the command line", [](launchSpec& s) { s.prompt = "fix it"; }, {"fix it"}, {"confirm open fix it"}},
      {"typed when the agent refuses it",
       [this](launchSpec& s) {
         s.prompt = "fix it";
         b_->prompt = Errorf("claude: %w", agents::ErrUnsupported);
       },
       {},
       {"paste fix it", "confirm open fix it"}},
      {"typed after late controls",
       [this](launchSpec& s) {
         s.prompt = "fix it";
         s.ultracode = true;
         b_->late = {{.Control = "mode", .Value = "plan"}};
       },
       {},
       {"late mode=plan", "ultracode", "paste fix it", "confirm open fix it"}},
      {"instructions alone as a message",
       [&](launchSpec& s) { s.fenrowID = f->ID; },
       {},
       {"paste Instructions for this fenrow:\n\nBe brief.", "confirm open Instructions for this fenrow:\n\nBe brief."}},
      {"extra folders",
       [this](launchSpec& s) {
         s.addDirs = {dir_.Join("extra"), "/x"};
       },
       {"--dir", dir_.Join("extra"), "--dir", "/x"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *b_ = behaviour{};
    rec_->Clear();
    launchSpec spec = Spec();
    c.setup(spec);
    Result<contract::SessionView> v = Launch(spec);
    ASSERT_OK(v);
    Result<std::shared_ptr<tile>> t = core_->tileByID(rec_->Tile());
    ASSERT_OK(t);
    if (!c.calls.empty()) AwaitTask(rec_->Tile());
    EXPECT_EQ(bool((*t)->firstPrompt), !spec.prompt.empty() || !spec.fenrowID.empty());
    EXPECT_EQ(spawner_->Specs().back().Args, c.args);
    std::vector<std::string> want{"attach", "started"};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(rec_->Calls(), want);
  }
}

TEST_F(LaunchTest, QuietResumesAndNotes) {
  Result<store::Fenrow> f = st().Fenrows.Create(ctx(), "Docs", "neutral");
  ASSERT_OK(f);
  Result<std::string> fdir = core_->fenrowService().dir(f->ID);
  ASSERT_OK(fdir);
  ASSERT_OK(MkdirAll(*fdir, 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(*fdir, "instructions.md"), "Be brief.", 0600));
  for (std::string agent : {"codex", "cursor"}) {
    ASSERT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = agent + ":q1",
                                                               .Agent = agent,
                                                               .NativeID = "q1",
                                                               .ProjectID = project_.ID,
                                                               .Origin = "managed",
                                                               .Status = "closed"}));
  }
  auto resume = [&](std::string agent) {
    launchSpec s = Spec(agent);
    Result<store::Session> old = st().Sessions.Get(ctx(), agent + ":q1");
    EXPECT_OK(old);
    s.resume = *old;
    s.fenrowID = f->ID;
    s.quiet = true;
    s.build = [](const agents::Adapter& a, const agents::LaunchParams& p) { return a.Resume(p, "q1"); };
    return s;
  };
  // A quiet resume types nothing: no task, no hand-off.
  rec_->Clear();
  ASSERT_OK(Launch(resume("codex")));
  EXPECT_THAT(rec_->Calls(), ElementsAre("attach", "started"));
  EXPECT_THAT(spawner_->Specs().back().Args, ElementsAre("--resume", "q1"));
  // Instructions that go on the command line still do.
  ASSERT_OK(Launch(resume("cursor")));
  EXPECT_THAT(spawner_->Specs().back().Args, ElementsAre("--resume", "q1", "--instructions", "Be brief."));

  // The Czech note goes to new sessions only.
  core_->uiLanguage().set("cs");
  rec_->Clear();
  ASSERT_OK(Launch(Spec()));
  AwaitTask(rec_->Tile());
  EXPECT_EQ(rec_->Calls().at(2), "paste " + std::string(kCzechNote));
  // A resumed session gets its own note instead.
  launchSpec s = resume("codex");
  s.quiet = false;
  s.note = "Carry on.";
  s.fenrowID.clear();
  rec_->Clear();
  ASSERT_OK(core_->st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = "codex:q2",
                                                                    .Agent = "codex",
                                                                    .NativeID = "q2",
                                                                    .ProjectID = project_.ID,
                                                                    .Origin = "managed",
                                                                    .Status = "closed"}));
  Result<store::Session> q2 = st().Sessions.Get(ctx(), "codex:q2");
  ASSERT_OK(q2);
  s.resume = *q2;
  ASSERT_OK(Launch(s));
  AwaitTask(rec_->Tile());
  EXPECT_EQ(rec_->Calls().at(2), "paste Carry on.");
}

TEST_F(LaunchTest, ProjectsOfLaunches) {
  // The home folder is the last HOME of the agents' environment.
  Result<store::Project> home = core_->projectOrHome(ctx(), "");
  ASSERT_OK(home);
  EXPECT_EQ(home->Path, dir_.Join("home"));
  EXPECT_EQ(home->Source, "discovered");
  Result<store::Project> gone = core_->projectOrHome(ctx(), "p-none");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), R"(not_found: project "p-none")");

  struct Case {
    std::string projectID, cwd, wantPath, wantCwd;
  } cases[] = {
      {project_.ID, dir_.Join("work/sub"), dir_.Join("work/sub"), dir_.Join("work/sub")},
      {project_.ID, dir_.Join("work") + "/", dir_.Join("work") + "/", ""},
      {project_.ID, "", dir_.Join("work"), ""},
      // Without a project the session runs in the home folder, whatever its folder.
      {"", dir_.Join("work/sub"), dir_.Join("home"), ""},
  };
  for (const Case& c : cases) {
    store::Session s;
    s.ProjectID = c.projectID;
    s.Cwd = c.cwd;
    Result<store::Project> p = core_->sessionProject(ctx(), s);
    ASSERT_OK(p);
    EXPECT_EQ(p->Path, c.wantPath);
    EXPECT_EQ(core_->launchCwd(ctx(), *p), c.wantCwd);
  }
  // The stored project is not changed.
  Result<store::Project> stored = st().Projects.Get(ctx(), project_.ID);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Path, dir_.Join("work"));
}

TEST_F(LaunchTest, ModelsOfLaunches) {
  Result<agents::AdapterPtr> claude = core_->adapter("claude");
  Result<agents::AdapterPtr> test = core_->adapter("codex");
  ASSERT_OK(claude);
  ASSERT_OK(test);
  b_->models = Error::New("no listing");
  struct Case {
    const agents::AdapterPtr* a;
    std::optional<std::string> model;
    std::string want;  // the model, or the error's text
  } cases[] = {
      {&*claude, std::nullopt, ""},
      {&*claude, "", ""},
      {&*claude, "opus", "opus"},
      {&*claude, "claude-sonnet-4-5", "claude-sonnet-4-5"},  // an option's resolved id
      {&*claude, "Opus", R"(error: invalid_argument: model "Opus" is not offered by Claude Code)"},
      {&*claude, "op us", R"(error: invalid_argument: model "op us")"},
      {&*test, "m1", R"(error: invalid_argument: model "m1" is not offered by Fake codex)"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = core_->checkModelIn(ctx(), *c.a, c.model, "");
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.model.value_or("(none)");
  }
  // A listing that fails logs one line.
  int logged = 0;
  for (const std::string& l : Lines()) logged += l.starts_with("core: codex models: ");
  EXPECT_EQ(logged, 1);

  // The remembered model: an empty one removes only that agent's entry.
  core_->rememberModel(ctx(), "claude", "opus");
  core_->rememberModel(ctx(), "codex", "gpt-5");
  core_->rememberModel(ctx(), "claude", "");
  EXPECT_EQ(json::ToJson(core_->settings(ctx()).lastModelByAgent), R"({"codex":"gpt-5"})");

  // The page's lists.
  EXPECT_EQ(Call("ListModels", R"(["copilot",false])"), R"({"agent":"copilot","models":[],"source":"none"})");
  EXPECT_THAT(Call("ListModels", R"(["claude",false])"),
              HasSubstr(R"("models":[{"id":"opus","label":"Opus","isDefault":false,"efforts":[],"group":"Opus",)"));
  EXPECT_EQ(Call("ListModels", R"(["nope",false])"), R"(error: invalid_argument: unknown agent "nope")");
}

TEST_F(LaunchTest, AddAndListProjects) {
  ASSERT_OK(WriteFileAtomic(dir_.Join("file"), "x", 0600));
  struct Case {
    std::string path, want;  // want: the error, or "" for success
  } cases[] = {
      {"  " + dir_.Join("extra") + " \n", ""},
      {"extra", "error: invalid_argument: path must be absolute"},
      {"", "error: invalid_argument: path must be absolute"},
      {dir_.Join("file"), "error: invalid_argument: " + dir_.Join("file") + " is not a directory"},
      {dir_.Join("missing"), "error: invalid_argument: " + dir_.Join("missing") + " is not a directory"},
      {"C:\\w", R"(error: invalid_argument: C:\w is not a directory)"},
      {"\\\\srv\\w", R"(error: invalid_argument: \\srv\w is not a directory)"},
  };
  for (const Case& c : cases) {
    std::string out = Call("AddProject", njson(std::vector<std::string>{c.path}).dump());
    if (c.want.empty()) {
      EXPECT_THAT(out, HasSubstr(R"("path":")" + dir_.Join("extra") + R"(")")) << c.path;
      EXPECT_THAT(out, HasSubstr(R"("source":"manual")"));
    } else {
      EXPECT_EQ(out, c.want) << c.path;
    }
  }
  // A hidden, discovered project added by hand shows again and turns manual;
  // a folder the user removed is taken off that list.
  Result<store::Project> disc = st().Projects.Upsert(ctx(), {.Path = dir_.Join("acc"), .Source = "discovered"});
  ASSERT_OK(disc);
  ASSERT_OK(st().Projects.SetHidden(ctx(), disc->ID, true));
  ASSERT_OK(st().RemovedProjects.Add(ctx(), dir_.Join("acc")));
  std::string out = Call("AddProject", njson(std::vector<std::string>{dir_.Join("acc")}).dump());
  EXPECT_THAT(out, HasSubstr(R"("source":"manual","lastActivityAt":null,"hidden":false,"hiddenByUser":false)"));
  Result<bool> removed = st().RemovedProjects.Has(ctx(), dir_.Join("acc"));
  ASSERT_OK(removed);
  EXPECT_FALSE(*removed);

  // The list: filtered without regard to case.
  std::string listed = Call("ListProjects", R"([" EXTRA "])");
  EXPECT_THAT(listed, HasSubstr(dir_.Join("extra")));
  EXPECT_THAT(listed, ::testing::Not(HasSubstr(dir_.Join("work"))));
  EXPECT_THAT(Call("ListProjects", R"([""])"), HasSubstr(dir_.Join("work")));
}

}  // namespace
}  // namespace keplo::core
