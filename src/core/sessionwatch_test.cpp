// The session file watch in the hub: with the real session state service and
// the real Claude Code adapter, a session a hook event announced is watched
// over inotify, and appending to its transcript sends "session:activity".
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "agents/claude/adapter.h"
#include "agents/hook.h"
#include "base/files.h"
#include "base/testing.h"
#include "core/hubtest.h"
#include "core/sessionsport.h"

namespace keplo::core {
namespace {

class SessionWatchHubTest : public testing::HubFixture {
 protected:
  size_t Activities() {
    size_t n = 0;
    for (const std::string& name : em_->Names()) n += name == "session:activity" ? 1 : 0;
    return n;
  }
  // Waits (a condition, bounded generously for a loaded machine) until more
  // than n "session:activity" events left the hub.
  bool WaitActivities(size_t n) {
    for (int i = 0; i < 60000; i++) {
      if (Activities() > n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST_F(SessionWatchHubTest, AWrittenTranscriptSendsSessionActivity) {
  ASSERT_OK(MkdirAll(dir_.Join("work"), 0755));
  ASSERT_OK(MkdirAll(dir_.Join("claude/projects/p"), 0755));
  const std::string transcript = dir_.Join("claude/projects/p/s1.jsonl");
  ASSERT_OK(WriteFileAtomic(transcript, "", 0600));

  Options o = Base();
  o.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("home"), "CLAUDE_CONFIG_DIR=" + dir_.Join("claude")};
  o.PathOnlyAgents = true;
  o.Registry = {{"claude", std::make_shared<agents::claude::Adapter>()}};
  o.services.sessions = RealSessionService();
  Start(std::move(o));

  agents::Event ev;
  ev.eventId = "0190a000-0000-7000-8000-000000000001";
  ev.observedAt = RealClock::Shared()->Now();
  ev.agent = "claude";
  ev.nativeEvent = "SessionStart";
  ev.signal = std::string(agents::kSignalComplete);
  ev.nativeSessionId = "s1";
  ev.cwd = dir_.Join("work");
  ev.transcriptPath = transcript;
  // The agent's process: this test's own, which lives for the whole test, so
  // that the session counts as alive.
  ev.agentPid = static_cast<int64_t>(::getpid());
  ASSERT_OK(core_->sessions().Enqueue(ev));
  ASSERT_OK(core_->sessions().Settle(ctx()));

  // The watch picks the new session up and rereads it once.
  ASSERT_TRUE(WaitActivities(0)) << [&] {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    for (const std::string& n : em_->Names()) all += "event " + n + "\n";
    return all;
  }();
  const size_t before = Activities();
  {
    std::ofstream out(transcript, std::ios::app);
    out << R"({"type":"user","message":{"role":"user","content":"hi"}})" << "\n";
  }
  EXPECT_TRUE(WaitActivities(before));
}

}  // namespace
}  // namespace keplo::core
