// The AI assistant through the hub's page calls: the settings turn it on,
// the stand-in claude program answers one-shot runs, a real git repository
// gives the commit-message input and a real project folder the places.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "core/hubtest.h"
#include "worktrees/gitfixture.h"

namespace keplo::core {
namespace {

using assistantJson = nlohmann::json;
using ::testing::HasSubstr;

class AssistantHubTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    char* real = ::realpath(dir_.path().c_str(), nullptr);
    root_ = real;
    std::free(real);
    ASSERT_OK(MkdirAll(root_ + "/bin", 0755));
    Result<std::string> prog = ReadFile(KEPLO_FAKE_CLAUDE);
    ASSERT_OK(prog);
    ASSERT_OK(WriteFileAtomic(root_ + "/bin/claude", *prog, 0755));
    const std::vector<std::string> env = worktrees::testing::HermeticEnv(root_);
    worktrees::testing::Sh(root_,
                           "git init -q -b main shop && cd shop && printf 'one\\n' > a.txt && git add a.txt && "
                           "git commit -q -m 'feat: first' && printf 'two\\n' >> a.txt",
                           env);
    Options o = Base();
    o.Env = {"PATH=" + root_ + "/bin:/usr/bin:/bin", "HOME=" + root_, "KEPLO_AGENTS_PATH_ONLY=1",
             "FAKE_CLAUDE_SCENARIO=" + root_ + "/scenario.assistantJson", "FAKE_CLAUDE_LOG=" + root_ + "/calls.jsonl"};
    Start(std::move(o));
    Result<store::Project> p = st().Projects.Upsert(ctx(), {.Path = root_ + "/shop", .Source = "manual"});
    ASSERT_OK(p);
    project_ = p->ID;
    ASSERT_OK(st().Sessions.Upsert(ctx(), store::SessionRecord{.ID = "claude:a1", .Agent = "claude", .NativeID = "a1",
                                                               .ProjectID = project_, .Origin = "managed",
                                                               .Status = "closed", .Cwd = root_ + "/shop"}));
  }

  void TurnOn() {
    assistantJson s = assistantJson::parse(Call("GetSettings"));
    s["assistant"] = {{"enabled", true}, {"agent", "claude"}, {"searchModel", "haiku"}};
    const std::string r = Call("UpdateSettings", assistantJson::array({s}).dump());
    ASSERT_FALSE(r.starts_with("error")) << r;
  }
  void Answer(const std::string& out) {
    ASSERT_OK(WriteFileAtomic(root_ + "/scenario.assistantJson", assistantJson{{"print", {{"stdout", out}}}}.dump(), 0644));
  }
  std::vector<assistantJson> Calls() {
    std::vector<assistantJson> out;
    Result<std::string> text = ReadFile(root_ + "/calls.jsonl");
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) out.push_back(assistantJson::parse(line));
    return out;
  }

  std::string root_, project_;
};

TEST_F(AssistantHubTest, CommitMessageAndFindThroughThePage) {
  EXPECT_EQ(Call("AssistantRun", R"(["commit-message", "claude:a1", ""])"),
            "error: unavailable: the AI assistant is off");
  TurnOn();
  Answer("```\nfix: second line\n```\n");
  const std::string r = Call("AssistantRun", R"(["commit-message", "claude:a1", ""])");
  EXPECT_THAT(r, HasSubstr(R"("text":"fix: second line","agent":"claude","model":"")")) << r;
  std::vector<assistantJson> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string in = calls[0]["stdin"];
  EXPECT_THAT(in, HasSubstr("Changed files:\n M a.txt\n"));
  EXPECT_THAT(in, HasSubstr("Recent commit subjects:\nfeat: first\n"));
  EXPECT_THAT(in, HasSubstr(" one\n+two\n"));
  EXPECT_TRUE(Logged("assistant: task=commit-message agent=claude model=default ms="));

  // Another folder than the session's repositories is refused; a clean
  // repository has nothing to describe.
  EXPECT_EQ(Call("AssistantRun", assistantJson::array({"commit-message", "claude:a1", root_}).dump()),
            "error: invalid_argument: repository \"" + root_ + "\" is not one of the session's repositories");
  worktrees::testing::Sh(root_ + "/shop", "git commit -q -am 'fix: two'", worktrees::testing::HermeticEnv(root_));
  EXPECT_EQ(Call("AssistantRun", R"(["commit-message", "claude:a1", ""])"),
            "error: unavailable: there are no uncommitted changes to write a message for");
  EXPECT_EQ(Call("AssistantRun", R"(["explain", "claude:a1", ""])"), "error: invalid_argument: assistant task \"explain\"");

  Answer("{\"path\":\"a.txt\",\"line\":1,\"why\":\"the first line\"}\n{\"path\":\"/etc/passwd\",\"why\":\"outside\"}\n");
  const std::string f = Call("AssistantFind", assistantJson::array({project_, "where is the first line?"}).dump());
  EXPECT_EQ(f, R"({"places":[{"path":"a.txt","line":1,"why":"the first line"}],"agent":"claude","model":"haiku",)"
               R"("durationMs":)" + assistantJson::parse(f)["durationMs"].dump() + "}");
  calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["cwd"], root_ + "/shop");
  EXPECT_EQ(Call("AssistantFind", R"(["nope", "where"])"), "error: not_found: project \"nope\"");
}

TEST_F(AssistantHubTest, RefinementsAreCancelledOnlyThroughTheirOwnRegistry) {
  TurnOn();
  EXPECT_EQ(Call("RefineText", R"([{"text":"  "}])"), "error: invalid_argument: assistant: there is no text to refine");
  EXPECT_EQ(Call("SuggestTemplateAnswers", R"([{"templateId":"x","needs":" "}])"),
            "error: invalid_argument: assistant: describe what you want to build first");
  Answer("A fuller answer.\n");
  const std::string ok = Call("RefineText", R"([{"text":"notes","question":"What?","lang":"cs"}])");
  EXPECT_THAT(ok, HasSubstr(R"({"text":"A fuller answer.","agent":"claude",)")) << ok;
  EXPECT_THAT(std::string(Calls().back()["stdin"]), HasSubstr("Question: What?"));

  ASSERT_OK(WriteFileAtomic(root_ + "/scenario.assistantJson", R"({"print":{"hang":true}})", 0644));
  std::future<std::string> running =
      std::async(std::launch::async, [&] { return Call("RefineText", R"([{"text":"more notes","requestId":"q1"}])"); });
  while (Calls().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The same id in the other registries is not this request.
  EXPECT_EQ(Call("CancelTextSearch", R"(["q1"])"), "null");
  EXPECT_EQ(Call("CancelSuggestTemplates", R"(["q1"])"), "null");
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(Call("CancelRefineText", R"(["q1"])"), "null");
  EXPECT_EQ(running.get(), "error: unavailable: the AI assistant's request was cancelled");
  EXPECT_EQ(Call("CancelRefineText", R"(["q1"])"), "null");
}

}  // namespace
}  // namespace keplo::core
