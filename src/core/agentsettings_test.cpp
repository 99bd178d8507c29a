// The settings page's agent switches, the quit guard and the status log
// through the hub as the assembly builds it: the hub's own settings slice,
// the built-in Claude Code adapter over a temporary HOME, a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "core/hubtest.h"
#include "json/value.h"

namespace keplo::core {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class AgentSettingsHubTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    ASSERT_OK(dir_);
    exe_ = dir_.Join("keplo");
    ASSERT_OK(WriteFileAtomic(exe_, "#!/bin/sh\n", 0755));
    link_ = dir_.Join("keplo-link");
    ASSERT_EQ(::symlink(exe_.c_str(), link_.c_str()), 0);
  }
  // The hub with its own settings slice, running from executable.
  void StartFrom(std::string executable) {
    Options o = Base();
    o.services.settings = {};
    o.Executable = [executable]() -> Result<std::string> { return executable; };
    Start(std::move(o));
  }
  // The page's record with one switch changed.
  std::string Record(std::string_view key, bool on) {
    Result<json::Value> got = json::Parse(Call("GetSettings"));
    EXPECT_OK(got);
    json::Value v = got ? *got : json::Value();
    v[std::string(key)] = on;
    return "[" + v.dump() + "]";
  }
  std::string ClaudeSettings() {
    return ReadFile(path::Join({dir_.path(), ".claude", "settings.json"})).value_or("");
  }
  std::string exe_, link_;
};

TEST_F(AgentSettingsHubTest, TheRelaySwitchWritesClaudesFileAndReadsBackLive) {
  StartFrom(link_);
  std::string answer = Call("UpdateSettings", Record("claudeStatuslineRelay", true));
  EXPECT_THAT(answer, HasSubstr(R"("claudeStatuslineRelay":true)"));
  // The relay calls the real executable, its link resolved.
  EXPECT_THAT(ClaudeSettings(), HasSubstr(exe_));
  EXPECT_THAT(ClaudeSettings(), Not(HasSubstr(link_)));
  EXPECT_THAT(Call("GetSettings"), HasSubstr(R"("claudeStatuslineRelay":true)"));
  std::vector<std::string> calls = fakes_.log->Calls();
  EXPECT_THAT(calls, Contains("health.Refresh"));
  EXPECT_THAT(calls, Contains("parts.trayChanged"));
  EXPECT_THAT(calls, Contains("sync.Changed"));
  EXPECT_THAT(calls, Contains("databases.dbAgentSettingsChanged"));

  // Approvals on: Claude Code's approval hook joins the relay.
  answer = Call("UpdateSettings", Record("approvalsInKeplo", true));
  EXPECT_THAT(answer, HasSubstr(R"("approvalsInKeplo":true)"));
  EXPECT_THAT(ClaudeSettings(), HasSubstr("--await-decision"));
  // Both off again.
  Call("UpdateSettings", Record("approvalsInKeplo", false));
  answer = Call("UpdateSettings", Record("claudeStatuslineRelay", false));
  EXPECT_THAT(answer, HasSubstr(R"("claudeStatuslineRelay":false)"));
  EXPECT_THAT(answer, HasSubstr(R"("approvalsInKeplo":false)"));
  EXPECT_THAT(ClaudeSettings(), Not(HasSubstr(exe_)));
}

TEST_F(AgentSettingsHubTest, ATemporaryCopyOfTheAppWritesNoRelayAndStoresNothing) {
  StartFrom("/tmp/.mount_KeploAbc/usr/bin/keplo");
  std::string record = Record("claudeStatuslineRelay", true);
  record.replace(record.find(R"("theme":"dark")"), 14, R"("theme":"light")");
  std::string answer = Call("UpdateSettings", record);
  EXPECT_THAT(answer, HasSubstr("error: app_translocated"));
  EXPECT_EQ(ClaudeSettings(), "");
  EXPECT_THAT(Call("GetSettings"), HasSubstr(R"("theme":"dark")"));
}

TEST_F(AgentSettingsHubTest, BadRecordsAreRefusedWithThePageMessage) {
  StartFrom(exe_);
  std::string record = Record("claudeStatuslineRelay", true);
  record.replace(record.find(R"("uiScale":100)"), 13, R"("uiScale":95)");
  EXPECT_EQ(Call("UpdateSettings", record), "error: invalid_argument: uiScale must be one of [90 100 110 125 150]");
  EXPECT_EQ(ClaudeSettings(), "");
}

TEST_F(AgentSettingsHubTest, TheQuitGuardHoldsForATiledSessionUntilConfirmed) {
  fakes_.sessions->onListLiveSessions = [](const Context&) -> Result<std::vector<contract::SessionView>> {
    contract::SessionView v;
    v.id = "claude:s1";
    v.agent = "claude";
    v.status = "pending";
    v.tileId = "t1";
    return std::vector<contract::SessionView>{v};
  };
  StartFrom(exe_);
  EXPECT_TRUE(core_->BlockQuit());
  EXPECT_THAT(em_->Names(), Contains("app:quit-requested"));
  EXPECT_TRUE(Logged("quit: 1 sessions in tiles work or wait"));
  EXPECT_THAT(Call("SetUnsavedEditors", R"([[{"projectId":"p","path":""}]])"),
              HasSubstr("error: invalid_argument: an unsaved editor needs a project and a path"));
  EXPECT_EQ(Call("ConfirmQuit"), "null");
  EXPECT_FALSE(core_->BlockQuit());
}

TEST_F(AgentSettingsHubTest, SessionStatusChangesAreLogged) {
  StartFrom(exe_);
  contract::SessionView v;
  v.id = "claude:s2";
  v.origin = "managed";
  v.status = "working";
  core_->bus().Emit("session:update", contract::Payload::Of(v));
  v.status = "complete";
  core_->bus().Emit("session:update", contract::Payload::Of(v));
  EXPECT_TRUE(Logged("session: claude:s2 new\u2192working source=none origin=managed tile=none"));
  EXPECT_TRUE(Logged("session: claude:s2 working\u2192complete"));
}

}  // namespace
}  // namespace keplo::core
