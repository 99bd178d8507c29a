// The context economy in the hub: with the real session state service and
// the real Claude Code adapter, a session's transcript becomes the `context`
// of its "session:update", and the compactions it lists land in the store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "agents/claude/adapter.h"
#include "agents/hook.h"
#include "base/files.h"
#include "base/testing.h"
#include "core/hubtest.h"
#include "core/sessionsport.h"
#include "fakes/transcript_writer.h"

namespace keplo::core {
namespace {

class ContextHubTest : public testing::HubFixture {
 protected:
  // The last "session:update" of the session whose payload carries a
  // context record, or "".
  std::string LastContextUpdate(std::string_view id) {
    std::string last;
    for (const auto& [name, json] : em_->Events()) {
      if (name != "session:update") continue;
      if (json.find("\"id\":\"" + std::string(id) + "\"") == std::string::npos) continue;
      if (json.find("\"context\":{") != std::string::npos) last = json;
    }
    return last;
  }
  // Waits (bounded generously for a loaded machine) until pred holds.
  bool WaitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < 30000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
};

TEST_F(ContextHubTest, ATranscriptBecomesTheSessionsContext) {
  ASSERT_OK(MkdirAll(dir_.Join("work"), 0755));
  ASSERT_OK(MkdirAll(dir_.Join("claude/projects/p"), 0755));
  const std::string transcript = dir_.Join("claude/projects/p/s1.jsonl");
  keplo::fakes::TranscriptWriter w("s1", dir_.Join("work"));
  w.Prompt("hello");
  w.AssistantText("hi", {.input_tokens = 2000, .cache_read = 150'000, .output_tokens = 10});
  w.CompactBoundary("auto", 152'000, 30'000);
  w.Prompt("go on");
  w.AssistantText("ok", {.input_tokens = 1000, .cache_read = 30'000, .output_tokens = 10});
  ASSERT_OK(w.WriteTo(transcript));

  Options o = Base();
  o.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("home"), "CLAUDE_CONFIG_DIR=" + dir_.Join("claude")};
  o.PathOnlyAgents = true;
  o.Registry = {{"claude", std::make_shared<agents::claude::Adapter>()}};
  o.services.sessions = RealSessionService();
  o.services.context = nullptr;  // the hub's own context economy
  Start(std::move(o));

  agents::Event ev;
  ev.eventId = "0190a000-0000-7000-8000-000000000002";
  ev.observedAt = RealClock::Shared()->Now();
  ev.agent = "claude";
  ev.nativeEvent = "SessionStart";
  ev.signal = std::string(agents::kSignalComplete);
  ev.nativeSessionId = "s1";
  ev.cwd = dir_.Join("work");
  ev.transcriptPath = transcript;
  ev.agentPid = static_cast<int64_t>(::getpid());
  ASSERT_OK(core_->sessions().Enqueue(ev));
  ASSERT_OK(core_->sessions().Settle(ctx()));

  ASSERT_TRUE(WaitFor([&] { return !LastContextUpdate("claude:s1").empty(); })) << [&] {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    for (const std::string& n : em_->Names()) all += "event " + n + "\n";
    return all;
  }();
  std::string update = LastContextUpdate("claude:s1");
  EXPECT_NE(update.find("\"windowTokens\":200000"), std::string::npos) << update;
  EXPECT_NE(update.find("\"compactions\":1"), std::string::npos) << update;
  EXPECT_NE(update.find("\"conflicts\":[]"), std::string::npos) << update;

  // The compaction is in the store file, once.
  ASSERT_TRUE(WaitFor([&] {
    Result<std::vector<store::ContextEvent>> e = core_->st().ContextEconomy.Events(ctx(), "claude:s1");
    return e && e->size() == 1;
  }));
  Result<std::vector<store::ContextEvent>> e = core_->st().ContextEconomy.Events(ctx(), "claude:s1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->front().Kind, "auto");
  EXPECT_EQ(*e->front().PreTokens, 152'000);
}

}  // namespace
}  // namespace keplo::core
