// The stand-in codex: its command-line reading, its rollout files and its
// runner of hooks.json handlers, as the adapter's tests rely on them.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"

namespace keplo::fakes {
namespace {

using nlohmann::json;

class FakeCodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("codex-home");
    work_ = dir_.Join("work");
    ASSERT_OK(MkdirAll(root_, 0700));
    ASSERT_OK(MkdirAll(work_, 0700));
  }
  RunResult Run(std::vector<std::string> args, const json& scenario) {
    EXPECT_OK(WriteFileAtomic(dir_.Join("scenario.json"), scenario.dump(), 0644));
    Command cmd;
    cmd.args = {KEPLO_FAKE_CODEX};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = std::vector<std::string>{"FAKE_CODEX_SCENARIO=" + dir_.Join("scenario.json"),
                                       "FAKE_CODEX_LOG=" + dir_.Join("calls.jsonl"), "CODEX_HOME=" + root_,
                                       "HOME=" + dir_.path(), "PATH=/usr/bin:/bin", "OUT=" + dir_.path()};
    cmd.dir = dir_.path();
    cmd.timeout = std::chrono::seconds(20);
    Result<RunResult> r = RunCommand(Background(), cmd);
    EXPECT_OK(r);
    return r ? *r : RunResult{};
  }
  std::vector<json> Calls() {
    std::vector<json> out;
    Result<std::string> log = ReadFile(dir_.Join("calls.jsonl"));
    if (!log) return out;
    for (size_t pos = 0; pos < log->size();) {
      const size_t nl = log->find('\n', pos);
      out.push_back(json::parse(log->substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }
  // The handlers' payloads of an event, in order.
  std::vector<json> Payloads(std::string_view event) {
    std::vector<json> out;
    for (const json& c : Calls()) {
      if (c.value("mode", "") == "hook" && c.value("event", "") == event) {
        out.push_back(json::parse(c["stdin"].get<std::string>()));
      }
    }
    return out;
  }

  ScopedTempDir dir_{"fake-codex-"};
  std::string root_, work_;
};

TEST_F(FakeCodexTest, Version) {
  EXPECT_EQ(Run({"--version"}, json::object()).stdout_data, "codex-cli 0.166.0\n");
}

TEST_F(FakeCodexTest, HandlersRunThroughTheShellWithThePayload) {
  // A handler per matcher kind; each appends the event name to a file, so
  // the shell's expansion of $OUT shows the command went through /bin/sh.
  const auto handler = [](std::string_view tag) {
    return json{{"type", "command"}, {"command", "echo " + std::string(tag) + " >> \"$OUT/ran\""}, {"timeout", 5}};
  };
  json hooks = {{"hooks",
                 {{"SessionStart", json::array({{{"matcher", "startup"}, {"hooks", {handler("start")}}},
                                                {{"matcher", "resume"}, {"hooks", {handler("resumed")}}}})},
                  {"PreToolUse", json::array({{{"matcher", "^Bash$"}, {"hooks", {handler("bash")}}},
                                              {{"matcher", "Edit"}, {"hooks", {handler("edit")}}},
                                              {{"hooks", {handler("any-tool")}}}})},
                  {"SessionEnd", json::array({{{"matcher", "*"}, {"hooks", {handler("end")}}}})}}}};
  ASSERT_OK(WriteFileAtomic(root_ + "/hooks.json", hooks.dump(), 0600));
  json scenario = {{"interactive",
                    {{"session_id", "019b0000-0000-7000-8000-0000000000aa"},
                     {"steps", json::array({{{"hook", "PreToolUse"}, {"payload", {{"tool_name", "Bash"}}}},
                                            {{"exit", 0}}})}}}};
  Run({"--no-daemon", "-c", "x=1", "-C", work_, "-m", "gpt-test", "-s", "read-only"}, scenario);
  EXPECT_EQ(ReadFile(dir_.Join("ran")).value_or(""), "start\nbash\nany-tool\nend\n");

  std::vector<json> start = Payloads("SessionStart");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["session_id"], "019b0000-0000-7000-8000-0000000000aa");
  EXPECT_EQ(start[0]["cwd"], work_);
  EXPECT_EQ(start[0]["model"], "gpt-test");
  EXPECT_EQ(start[0]["source"], "startup");
  EXPECT_EQ(start[0]["hook_event_name"], "SessionStart");
  const std::string rollout = start[0]["transcript_path"];
  EXPECT_TRUE(rollout.starts_with(root_ + "/sessions/")) << rollout;
  EXPECT_TRUE(rollout.ends_with("-019b0000-0000-7000-8000-0000000000aa.jsonl")) << rollout;
  json meta = json::parse(ReadFile(rollout).value_or("{}").substr(0, ReadFile(rollout).value_or("").find('\n')));
  EXPECT_EQ(meta["type"], "session_meta");
  EXPECT_EQ(meta["payload"]["cwd"], work_);
  std::vector<json> tool = Payloads("PreToolUse");
  ASSERT_EQ(tool.size(), 2u);
  EXPECT_EQ(tool[0]["tool_name"], "Bash");
  EXPECT_TRUE(tool[0].contains("turn_id"));
  EXPECT_EQ(Payloads("SessionEnd").at(0)["reason"], "other");

  // Resuming the session appends to its rollout and starts with "resume".
  std::filesystem::remove(dir_.Join("ran"));
  Run({"resume", "019b0000-0000-7000-8000-0000000000aa", "--no-daemon"},
      json{{"interactive", {{"steps", json::array({{{"exit", 0}}})}}}});
  EXPECT_EQ(ReadFile(dir_.Join("ran")).value_or(""), "resumed\nend\n");
  EXPECT_EQ(Payloads("SessionStart").back()["transcript_path"], rollout);
  int sessions = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ + "/sessions")) {
    sessions += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(sessions, 1);
}

}  // namespace
}  // namespace keplo::fakes
