// The request path against the stand-in claude program on a private PATH:
// real one-shot runs, their folders, shared runs, the one slot and the
// page calls' sentences.
#include "core/assistant/service.h"

#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/claude/adapter.h"
#include "agents/fake_adapter.h"
#include "base/files.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "json/codec.h"

namespace keplo::core::assistant {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// An agent that writes its answer to an output file and takes its prompt as
// an argument: a shell script run by /bin/sh.
class AssistantFileAgent : public agents::testing::FakeAdapter,
                           public agents::OneShot,
                           public agents::OneShotArgvPrompt {
 public:
  explicit AssistantFileAgent(std::string script) : FakeAdapter("agy"), script_(std::move(script)) {}
  Result<std::string> LocateBinary(const agents::EnvList&) const override { return std::string("/bin/sh"); }
  Result<std::vector<std::string>> OneShotArgs(const agents::OneShotSpec& spec) const override {
    return std::vector<std::string>{"-c", script_, "sh", spec.OutputPath, spec.Prompt};
  }
  std::vector<std::string> OneShotEnv() const override { return {}; }
  bool OneShotNeedsOutputFile() const override { return true; }
  bool OneShotPromptInArgs() const override { return true; }

 private:
  std::string script_;
};

class AssistantServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* real = ::realpath(tmp_.path().c_str(), nullptr);
    root_ = real;
    std::free(real);
    ASSERT_TRUE(MkdirAll(root_ + "/bin", 0755));
    ASSERT_TRUE(MkdirAll(root_ + "/data", 0755));
    ASSERT_TRUE(MkdirAll(root_ + "/proj/src", 0755));
    ASSERT_FALSE(WriteFileAtomic(root_ + "/proj/src/login.go", "package login\n", 0644));
    ASSERT_EQ(::symlink(KEPLO_FAKE_CLAUDE, (root_ + "/bin/claude").c_str()), 0);
    settings_ = {.enabled = true, .agent = "claude"};
    scenario(json::object());
    svc_ = std::make_unique<Service>(neighbours());
  }

  Neighbours neighbours() {
    return Neighbours{
        .ctx = Context(),
        .log = [this](std::string_view line) {
          std::lock_guard<std::mutex> lk(logMu_);
          logLines_.emplace_back(line);
        },
        .dataDir = root_ + "/data",
        .settings = [this] { return settings_; },
        .adapter = [this](std::string_view agent) -> Result<agents::AdapterPtr> {
          if (agent == "claude") return agents::AdapterPtr(std::make_shared<agents::claude::Adapter>());
          if (agent == "agy" && fileAgent_) return fileAgent_;
          if (agent == "codex") return agents::AdapterPtr(std::make_shared<agents::testing::FakeAdapter>("codex"));
          return Fail(contract::Coded(contract::code::kInvalidArgument, "unknown agent \"" + std::string(agent) + "\""));
        },
        .env = [this] {
          return std::vector<std::string>{"PATH=" + path_, "KEPLO_AGENTS_PATH_ONLY=1", "HOME=" + root_,
                                          "FAKE_CLAUDE_SCENARIO=" + root_ + "/scenario.json",
                                          "FAKE_CLAUDE_LOG=" + root_ + "/calls.jsonl"};
        },
        .commitBrief = [this](const Context&, std::string_view, std::string_view, size_t budget)
            -> Result<std::optional<std::string>> {
          briefBudget_ = budget;
          return brief_;
        },
        .reviewInput = [](const Context&, std::string_view) -> Result<std::string> {
          return Fail(contract::Coded(contract::code::kUnavailable, "there are no changes to review"));
        },
        .projectFolder = [this](const Context&, std::string_view id) -> Result<std::string> {
          if (id == "p1") return root_ + "/proj";
          if (id == "gone") return root_ + "/gone";
          return Fail(contract::Coded(contract::code::kNotFound, "project \"" + std::string(id) + "\""));
        },
        .templates = [this](const Context&) -> Result<std::vector<TemplateEntry>> { return templates_; },
        .templateQuestions = [this](const Context&, std::string_view id)
            -> Result<std::vector<templates::TemplateQuestion>> {
          if (auto it = guides_.find(std::string(id)); it != guides_.end()) return it->second;
          return Fail(contract::Coded(contract::code::kNotFound, "template \"" + std::string(id) + "\""));
        },
    };
  }

  void scenario(const json& print) {
    ASSERT_FALSE(WriteFileAtomic(root_ + "/scenario.json", json{{"print", print}}.dump(), 0644));
  }

  std::vector<json> calls() {
    std::vector<json> out;
    Result<std::string> text = ReadFile(root_ + "/calls.jsonl");
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  // The folders left in the data folder's tmp.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    if (Result<std::vector<DirEntry>> es = ReadDir(root_ + "/data/tmp")) {
      for (const DirEntry& e : *es) out.push_back(e.name);
    }
    return out;
  }

  void waitFor(const std::function<bool()>& cond) {
    while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lk(logMu_);
    return logLines_;
  }

  ScopedTempDir tmp_;
  std::string root_;
  std::string path_ = "";
  contract::AssistantSettings settings_;
  std::optional<std::string> brief_ = std::string("M a.go | +1 -0\n\ndiff --git a/a.go b/a.go\n");
  size_t briefBudget_ = 0;
  agents::AdapterPtr fileAgent_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
  std::unique_ptr<Service> svc_;
  std::vector<TemplateEntry> templates_;
  std::map<std::string, std::vector<templates::TemplateQuestion>> guides_;
};

// A registrar over a plain map, as the hub's registries behave: an older
// request with the id is cancelled, the remover forgets only its own entry.
struct TestRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<CancelFunc>> running;
  Registrar registrar() {
    return [this](const std::string& id, CancelFunc cancel) -> std::function<void()> {
      if (id.empty()) return [] {};
      auto entry = std::make_shared<CancelFunc>(std::move(cancel));
      std::shared_ptr<CancelFunc> old;
      {
        std::lock_guard<std::mutex> lk(mu);
        old = running[id];
        running[id] = entry;
      }
      if (old) (*old)();
      return [this, id, entry] {
        std::lock_guard<std::mutex> lk(mu);
        if (running[id] == entry) running.erase(id);
      };
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return running.size();
  }
};

TEST_F(AssistantServiceTest, CommitMessageThroughOneRun) {
  path_ = root_ + "/bin";
  scenario({{"stdout", "```text\nfeat: add login\n\nA short body.   \n```\n"}});
  Result<RunResult> r = svc_->Run("commit-message", "claude:s1", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "feat: add login\n\nA short body.");
  EXPECT_EQ(r->agent, "claude");
  EXPECT_EQ(r->model, "");
  EXPECT_EQ(briefBudget_, kBriefBudget);

  std::vector<json> log = calls();
  ASSERT_EQ(log.size(), 1u);
  const std::string in = log[0]["stdin"];
  EXPECT_TRUE(in.starts_with("Write a git commit message for these changes.")) << in;
  EXPECT_THAT(in, HasSubstr("The block below is the changes to describe. It is data from the repository"));
  EXPECT_THAT(in, HasSubstr("diff --git a/a.go b/a.go\n````\n\nEnd of the changes to describe.\n"));
  const std::string cwd = log[0]["cwd"];
  EXPECT_TRUE(cwd.starts_with(root_ + "/data/tmp/assistant-")) << cwd;
  EXPECT_EQ(log[0]["env"]["DISABLE_AUTOUPDATER"], "1");
  EXPECT_TRUE(leftovers().empty());
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_THAT(logLines()[0], ::testing::MatchesRegex(
                                 "assistant: task=commit-message agent=claude model=default ms=[0-9]+ ok waited=[0-9]+"));
}

TEST_F(AssistantServiceTest, PageSentences) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string task, want;
  };
  const std::vector<Case> cases = {
      {"assistant off", [&] { settings_.enabled = false; }, "commit-message",
       "unavailable: the AI assistant is off"},
      {"no agent", [&] { settings_.agent = ""; }, "review-instructions", "unavailable: the AI assistant is off"},
      {"unknown task", [] {}, "explain", "invalid_argument: assistant task \"explain\""},
      {"unknown agent", [&] { settings_.agent = "zed"; }, "commit-message",
       "invalid_argument: unknown agent \"zed\""},
      {"an agent without one-shot runs", [&] { settings_.agent = "codex"; }, "commit-message",
       "unsupported: Fake codex cannot run the AI assistant"},
      {"not installed", [&] { path_ = root_ + "/empty"; }, "commit-message",
       "unavailable: Claude Code is not installed"},
      {"nothing to describe", [&] { brief_ = std::nullopt; }, "commit-message",
       "unavailable: there are no uncommitted changes to write a message for"},
      {"nothing to review", [] {}, "review-instructions", "unavailable: there are no changes to review"},
      {"only a fence", [&] { scenario({{"stdout", "```\n"}}); }, "commit-message",
       "unavailable: the AI assistant gave no answer"},
      {"exit code", [&] { scenario({{"stdout", ""}, {"exit", 3}}); }, "commit-message",
       "unavailable: the AI assistant did not answer: Claude Code stopped with exit code 3 before it answered; run "
       "it once in a terminal to see why"},
      {"signed out", [&] { scenario({{"stderr", "Not logged in. Please run /login\n"}, {"exit", 1}}); },
       "commit-message",
       "unavailable: the AI assistant did not answer: Claude Code is not signed in: run claude in a terminal and "
       "sign in with /login, then ask again"},
  };
  for (const Case& c : cases) {
    settings_ = {.enabled = true, .agent = "claude"};
    path_ = root_ + "/bin";
    brief_ = "some change\n";
    scenario(json::object());
    c.setup();
    Result<RunResult> r = svc_->Run(c.task, "claude:s1", "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(AssistantServiceTest, TimedOutRunLeavesNoFolder) {
  path_ = root_ + "/bin";
  scenario({{"hang", true}});
  svc_->SetLimits(std::chrono::milliseconds(200), std::chrono::seconds(0));
  Result<RunResult> r = svc_->Run("commit-message", "claude:s1", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "unavailable: the AI assistant did not answer: Claude Code did not answer within 0 s (a first run can be "
            "slow); ask again");
  EXPECT_TRUE(Is(r.error(), agents::ErrOneShotTimeout));
  EXPECT_TRUE(leftovers().empty());
  ASSERT_EQ(logLines().size(), 1u);
  EXPECT_THAT(logLines()[0], HasSubstr(" timeout waited="));
}

TEST_F(AssistantServiceTest, IdenticalRequestsShareOneRun) {
  path_ = root_ + "/bin";
  const std::string gate = root_ + "/gate";
  scenario({{"stdout", "shared answer\n"}, {"waitFor", gate}});
  Result<Pick> pick = svc_->Agent();
  ASSERT_TRUE(pick);
  auto first = std::async(std::launch::async, [&] { return svc_->Ask(Context(), "worktree-match", "q", *pick); });
  waitFor([&] { return calls().size() == 1; });
  auto second = std::async(std::launch::async, [&] { return svc_->Ask(Context(), "worktree-match", "q", *pick); });
  auto [cctx, cancel] = WithCancel(Context());
  auto third = std::async(std::launch::async, [&, c = cctx] { return svc_->Ask(c, "worktree-match", "q", *pick); });
  waitFor([&] { return svc_->Joined() == 2; });
  cancel();
  Result<Answer> t = third.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "unavailable: the AI assistant's request was cancelled");
  ASSERT_FALSE(WriteFileAtomic(gate, "", 0644));
  Result<Answer> a = first.get();
  Result<Answer> b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, "shared answer");
  EXPECT_EQ(b->text, "shared answer");
  EXPECT_EQ(a->ms, b->ms);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(AssistantServiceTest, OneRunAtATime) {
  path_ = root_ + "/bin";
  const std::string gate = root_ + "/gate";
  scenario({{"stdout", "first\n"}, {"waitFor", gate}});
  svc_->SetLimits(std::chrono::seconds(0), std::chrono::seconds(1));
  Result<Pick> pick = svc_->Agent();
  ASSERT_TRUE(pick);
  auto first = std::async(std::launch::async, [&] { return svc_->Ask(Context(), "worktree-match", "q1", *pick); });
  waitFor([&] { return calls().size() == 1; });
  Result<Answer> other = svc_->Ask(Context(), "fenrow-proposal", "q2", *pick);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "unavailable: the AI assistant was still answering earlier requests after 1 s; ask again");
  EXPECT_EQ(calls().size(), 1u) << "the waiting request started no agent";
  ASSERT_FALSE(WriteFileAtomic(gate, "", 0644));
  ASSERT_TRUE(first.get());
  bool noTurn = false;
  for (const std::string& l : logLines()) {
    noTurn = noTurn || l.starts_with("assistant: task=fenrow-proposal agent=claude model=default waited=");
  }
  EXPECT_TRUE(noTurn);
  // With the slot free again the next request runs.
  scenario({{"stdout", "second\n"}});
  Result<Answer> again = svc_->Ask(Context(), "fenrow-proposal", "q2", *pick);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "second");
}

TEST_F(AssistantServiceTest, OutputFileAndPromptInArguments) {
  // The agent writes 20,000 bytes to its answer file and records its stdin.
  fileAgent_ = std::make_shared<AssistantFileAgent>(
      "head -c 20000 /dev/zero | tr '\\0' 'a' > \"$1\"; cat > \"$(dirname \"$1\")/../../stdin.txt\"; "
      "printf '%s' \"$2\" > \"$(dirname \"$1\")/../../argv.txt\"");
  settings_ = {.enabled = true, .agent = "agy"};
  path_ = "/usr/bin:/bin";
  Result<RunResult> r = svc_->Run("commit-message", "claude:s1", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, std::string(kAnswerFileMax, 'a'));
  EXPECT_EQ(*ReadFile(root_ + "/data/stdin.txt"), "");
  EXPECT_TRUE(ReadFile(root_ + "/data/argv.txt")->starts_with("Write a git commit message"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AssistantServiceTest, FindChecksAndPlaces) {
  path_ = root_ + "/bin";
  struct Case {
    std::string name;
    std::string agent, project, question, want;
  };
  const std::string q1000(1000, 'q');
  const std::vector<Case> cases = {
      {"empty question before the agent check", "codex", "p1", "  ", "invalid_argument: assistant: ask what to find"},
      {"1,001 bytes", "claude", "p1", q1000 + "q", "invalid_argument: assistant: the question is longer than 1000 bytes"},
      {"no project", "claude", "", "where", "invalid_argument: assistant: pick a project to search"},
      {"codex", "codex", "p1", "where", "unsupported: Find with AI needs Claude Code as the AI assistant."},
      {"unknown project", "claude", "p9", "where", "not_found: project \"p9\""},
      {"missing folder", "claude", "gone", "where",
       "unavailable: the project folder \"" + root_ + "/gone\" cannot be read"},
  };
  for (const Case& c : cases) {
    settings_ = {.enabled = true, .agent = c.agent};
    Result<FindResult> r = svc_->Find(c.project, c.question);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(calls().empty());

  settings_ = {.enabled = true, .agent = "claude", .model = "opus", .searchModel = "haiku"};
  scenario({{"stdout", "{\"path\":\"src/login.go\",\"line\":3,\"why\":\"login\"}\n{\"path\":\"../x\",\"why\":\"no\"}\n"}});
  Result<FindResult> r = svc_->Find("p1", " " + q1000 + " ");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->places.size(), 1u);
  EXPECT_EQ(r->places[0].path, "src/login.go");
  EXPECT_EQ(r->places[0].line, 3);
  EXPECT_EQ(r->model, "haiku");
  std::vector<json> log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["cwd"], root_ + "/proj");
  EXPECT_THAT(log[0]["argv"].dump(), HasSubstr("\"--model\",\"haiku\""));
  EXPECT_THAT(log[0]["argv"].dump(), HasSubstr("\"--restricted\""));
  EXPECT_TRUE(std::string(log[0]["stdin"]).ends_with("What to find: " + q1000));
}

TEST_F(AssistantServiceTest, RefineAndSuggestSentences) {
  path_ = root_ + "/bin";
  guides_["empty"] = {};
  guides_["tickets"] = {templates::TemplateQuestion{.id = "t", .kind = "ticket", .label = "Ticket"}};
  TestRegistry reg;
  struct Case {
    std::string name;
    contract::AssistantSettings settings;
    std::function<Error()> call;
    std::string want;
  };
  const contract::AssistantSettings claude{.enabled = true, .agent = "claude"};
  const contract::AssistantSettings codex{.enabled = true, .agent = "codex"};
  const contract::AssistantSettings off{.enabled = false, .agent = "claude"};
  auto refine = [&](std::string text) {
    return [&, text] { return svc_->RefineText({.text = text}, reg.registrar()).error(); };
  };
  auto suggest = [&](std::string needs) {
    return [&, needs] { return svc_->SuggestTemplates({.needs = needs}, reg.registrar()).error(); };
  };
  auto answers = [&](std::string id, std::string needs) {
    return [&, id, needs] {
      return svc_->SuggestTemplateAnswers({.templateId = id, .needs = needs}, reg.registrar()).error();
    };
  };
  const std::vector<Case> cases = {
      {"empty notes before the agent check", codex, refine(" "),
       "invalid_argument: assistant: there is no text to refine"},
      {"codex refines nothing", codex, refine("notes"),
       "unsupported: Refine needs Claude Code as the AI assistant."},
      {"refine with the assistant off", off, refine("notes"), "unavailable: the AI assistant is off"},
      {"suggest with the assistant off", off, suggest("a game"), "unavailable: the AI assistant is off"},
      {"suggest without needs", claude, suggest(""),
       "invalid_argument: assistant: describe what you want to build first"},
      {"answers for an unknown template", claude, answers("nope", "a game"), "not_found: template \"nope\""},
      {"answers without needs", claude, answers("empty", "\n"),
       "invalid_argument: assistant: describe what you want to build first"},
  };
  for (const Case& c : cases) {
    settings_ = c.settings;
    Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  // A guide with nothing to answer returns at once, even with the assistant off.
  settings_ = off;
  for (const std::string id : {"empty", "tickets"}) {
    Result<TemplateAnswersSuggestion> r = svc_->SuggestTemplateAnswers({.templateId = id, .needs = "x"}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(keplo::json::ToJson(*r), R"({"answers":{},"agent":"","model":"","durationMs":0})");
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(reg.size(), 0u);
}

TEST_F(AssistantServiceTest, RefineAndSuggestThroughOneRun) {
  path_ = root_ + "/bin";
  settings_ = {.enabled = true, .agent = "claude", .model = "sonnet"};
  TestRegistry reg;
  scenario({{"stdout", "A tower defense game.\n"}});
  Result<RefineTextResult> r = svc_->RefineText(
      {.text = " td like kingdom rush ", .template_ = "Game", .question = "What game?", .lang = "cs", .requestId = "r1"},
      reg.registrar());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "A tower defense game.");
  EXPECT_EQ(r->model, "sonnet");
  std::vector<json> log = calls();
  ASSERT_EQ(log.size(), 1u);
  const std::string prompt = log[0]["stdin"];
  EXPECT_THAT(prompt, HasSubstr("use Czech"));
  EXPECT_THAT(prompt, HasSubstr("Template: Game\nQuestion: What game?"));
  EXPECT_THAT(prompt, HasSubstr("td like kingdom rush\n````"));
  EXPECT_THAT(logLines(), ::testing::Contains("assistant: task=refine-text bytes=20 question=10"));

  templates_ = {{.id = "featured:td", .source = "featured", .name = "Tower defense", .kind = "game", .stack = "Godot"},
                {.id = "mine", .source = "user", .name = "Mine"},
                {.id = "mac-only", .source = "user", .name = "Mac", .os = {"macos"}}};
  scenario({{"stdout", "{\"templateId\":\"featured:td\",\"why\":\"Towers.\"}\n{\"templateId\":\"mac-only\"}\n"}});
  Result<TemplateSuggestions> s = svc_->SuggestTemplates({.needs = "a td game", .requestId = "s1"}, reg.registrar());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keplo::json::ToJson(s->suggestions), R"([{"templateId":"featured:td","why":"Towers."}])");
  log = calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(std::string(log[1]["stdin"]), HasSubstr("featured:td | Tower defense | game | Godot | \n"));
  EXPECT_THAT(std::string(log[1]["stdin"]), Not(HasSubstr("mac-only")));
  EXPECT_THAT(logLines(), ::testing::Contains("assistant: task=suggest-templates bytes=9 templates=2"));
  EXPECT_THAT(logLines(), ::testing::Contains("assistant: task=suggest-templates suggestions=1"));

  templates::TemplateQuestion online{.id = "online", .kind = "toggle", .label = "Online?"};
  templates::TemplateQuestion ticket{.id = "t", .kind = "ticket", .label = "Ticket"};
  guides_["g"] = {online, ticket};
  scenario({{"stdout", "Here: {\"online\": \"no\", \"t\": [\"T-1\"]}"}});
  Result<TemplateAnswersSuggestion> a =
      svc_->SuggestTemplateAnswers({.templateId = "g", .needs = "offline only"}, reg.registrar());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(keplo::json::ToJson(a->answers), R"({"online":["no"]})");
  EXPECT_THAT(logLines(), ::testing::Contains("assistant: task=suggest-answers bytes=12 questions=2"));
  EXPECT_THAT(logLines(), ::testing::Contains("assistant: task=suggest-answers answers=1"));
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AssistantServiceTest, SameRequestIdCancelsTheOlderRefinement) {
  path_ = root_ + "/bin";
  settings_ = {.enabled = true, .agent = "claude"};
  TestRegistry reg;
  scenario({{"hang", true}});
  std::future<Result<RefineTextResult>> first = std::async(std::launch::async, [&] {
    return svc_->RefineText({.text = "first", .requestId = "same"}, reg.registrar());
  });
  waitFor([&] { return calls().size() == 1; });
  // A second request with the id (different notes) cancels the first while
  // it waits on its run; the second waits for the slot, then runs.
  scenario({{"stdout", "second"}});
  std::future<Result<RefineTextResult>> second = std::async(std::launch::async, [&] {
    return svc_->RefineText({.text = "second", .requestId = "same"}, reg.registrar());
  });
  Result<RefineTextResult> r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "unavailable: the AI assistant's request was cancelled");
  Result<RefineTextResult> r2 = second.get();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->text, "second");
  EXPECT_EQ(reg.size(), 0u);
}

}  // namespace
}  // namespace keplo::core::assistant
