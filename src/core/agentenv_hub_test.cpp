// The agents' login environment in the running hub: the first read's limit,
// the background re-reads while a fallback stands, and the page's request
// for a fresh read.
#include <deque>
#include <thread>

#include "core/hubtest.h"

namespace keplo::core {
namespace {

// A login shell as the hub's reader sees it: each read takes the next
// scripted answer (the last one repeats); "fail" fails, anything else is the
// environment's CODEX_HOME.
class scriptedShell {
 public:
  explicit scriptedShell(std::deque<std::string> answers) : answers_(std::move(answers)) {}
  std::function<Result<std::vector<std::string>>(const Context&)> fn() {
    return [this](const Context& ctx) -> Result<std::vector<std::string>> {
      std::string a;
      {
        std::lock_guard lock(mu_);
        if (std::optional<SteadyTime> d = ctx.Deadline()) limits_.push_back(*d - SteadyTime::clock::now());
        reads_++;
        a = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
      }
      if (a == "fail") return Fail(Error::New("shell failed"));
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/u", "CODEX_HOME=" + a};
    };
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::vector<Duration> limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }
  void answer(std::string a) {
    std::lock_guard lock(mu_);
    answers_ = {std::move(a)};
  }

 private:
  std::mutex mu_;
  std::deque<std::string> answers_;
  int reads_ = 0;
  std::vector<Duration> limits_;
};

class AgentEnvHubTest : public testing::HubFixture {
 protected:
  Options With(scriptedShell& shell) {
    Options o = Base();
    o.Env.clear();
    o.LoginEnv = shell.fn();
    o.NoDiscovery = false;
    o.clock = clock_;
    return o;
  }
  // Waits (the test's own time-out ends a hang) until n lines begin with
  // prefix.
  void awaitLines(std::string_view prefix, int n = 1) {
    for (;;) {
      int got = 0;
      for (const std::string& l : Lines()) got += l.starts_with(prefix);
      if (got >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int linesWith(std::string_view prefix) {
    int got = 0;
    for (const std::string& l : Lines()) got += l.starts_with(prefix);
    return got;
  }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(AgentEnvHubTest, AFallbackIsReadAgainOnceAndAChangedRootReconfiguresDiscovery) {
  scriptedShell shell({"fail", "/home/u/.codex-b"});
  Start(With(shell));
  // The first read had 3 s; its fallback started one background read with
  // 15 s, which succeeded: discovery rebuilt its roots and health was listed.
  fakes_.log->WaitFor("health.List");
  awaitLines("core: login env: read again in ");
  EXPECT_EQ(fakes_.log->Count("discovery.Reconfigure"), 1);
  EXPECT_LT(fakes_.log->IndexOf("health.ResetEnv"), fakes_.log->IndexOf("health.List"));
  ASSERT_EQ(shell.limits().size(), 2u);
  EXPECT_GT(shell.limits()[0], std::chrono::milliseconds(2500));
  EXPECT_LE(shell.limits()[0], std::chrono::seconds(3));
  EXPECT_GT(shell.limits()[1], std::chrono::seconds(14));
  EXPECT_EQ(core_->defaultRoot("codex"), "/home/u/.codex-b");
  // The login environment stands: no more reads however often it is used.
  for (int i = 0; i < 5; i++) core_->env();
  EXPECT_EQ(shell.reads(), 2);
}

TEST_F(AgentEnvHubTest, AFailingShellIsReadAgainAtMostOncePerMinute) {
  scriptedShell shell({"fail"});
  Start(With(shell));
  awaitLines("core: login env: read again failed after ");
  EXPECT_EQ(shell.reads(), 2);
  for (int i = 0; i < 20; i++) core_->env();
  clock_->Advance(std::chrono::seconds(59));
  for (int i = 0; i < 20; i++) core_->env();
  EXPECT_EQ(shell.reads(), 2);
  clock_->Advance(std::chrono::seconds(2));
  core_->env();
  awaitLines("core: login env: read again failed after ", 2);
  for (int i = 0; i < 20; i++) core_->env();
  EXPECT_EQ(shell.reads(), 3);
  EXPECT_EQ(fakes_.log->Count("health.List"), 0);
  EXPECT_EQ(fakes_.log->Count("discovery.Reconfigure"), 0);
}

TEST_F(AgentEnvHubTest, RefreshAgentEnvReportsTheShellReadAndKeepsTheEarlierEnvironment) {
  scriptedShell shell({"/home/u/.codex-a"});
  fakes_.health->onList = [](const Context&) -> Result<std::vector<json::RawJson>> {
    return std::vector<json::RawJson>{*json::RawJson::Make(R"({"agent":"codex","installed":true})")};
  };
  Start(With(shell));
  EXPECT_EQ(core_->defaultRoot("codex"), "/home/u/.codex-a");

  // The shell fails now: the earlier environment stays.
  shell.answer("fail");
  EXPECT_EQ(Call("RefreshAgentEnv"), R"({"health":[{"agent":"codex","installed":true}],"shellRead":false})");
  EXPECT_EQ(core_->defaultRoot("codex"), "/home/u/.codex-a");
  EXPECT_EQ(fakes_.log->Count("discovery.Reconfigure"), 0);
  EXPECT_EQ(fakes_.log->Count("health.ResetEnv"), 1);
  EXPECT_EQ(linesWith("core: login env: read again"), 0);  // the page's read logs nothing of its own

  // CODEX_HOME changed in the profile: discovery follows, and so does the
  // default account's folder.
  shell.answer("/home/u/.codex-b");
  EXPECT_EQ(Call("RefreshAgentEnv"), R"({"health":[{"agent":"codex","installed":true}],"shellRead":true})");
  EXPECT_EQ(fakes_.log->Count("discovery.Reconfigure"), 1);
  EXPECT_EQ(core_->defaultRoot("codex"), "/home/u/.codex-b");

  // Unchanged roots: no rebuild.
  EXPECT_EQ(Call("RefreshAgentEnv"), R"({"health":[{"agent":"codex","installed":true}],"shellRead":true})");
  EXPECT_EQ(fakes_.log->Count("discovery.Reconfigure"), 1);
  EXPECT_EQ(shell.limits().back() > std::chrono::seconds(9), true);

  fakes_.health->onList = [](const Context&) -> Result<std::vector<json::RawJson>> {
    return Fail(Error::New("health down"));
  };
  EXPECT_EQ(Call("RefreshAgentEnv"), "error: internal: health down");
}

TEST_F(AgentEnvHubTest, AFixedEnvironmentIsNeverReadAgain) {
  Start();
  for (int i = 0; i < 3; i++) core_->env();
  for (const std::string& t : core_->startedTasks()) EXPECT_NE(t, "agent-env");
  EXPECT_FALSE(Logged("core: login env"));
}

}  // namespace
}  // namespace keplo::core
