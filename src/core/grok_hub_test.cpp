// Grok Build session folders in the running hub: discovery imports what the
// CLI wrote (its child sessions left out), with the exact usage of its usage
// file and the context figures of its signals file.
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/hubtest.h"
#include "core/services.h"
#include "store/store.h"

namespace keplo::core {
namespace {

constexpr char kGrokParent[] = "0a0a0a0a-0a0a-4a0a-8a0a-0a0a0a0a0a0a";
constexpr char kGrokChild[] = "0b0b0b0b-0b0b-4b0b-8b0b-0b0b0b0b0b0b";

class GrokHubTest : public testing::HubFixture {
 protected:
  void put(const std::string& dir, const std::string& file, const std::string& text) {
    ASSERT_OK(MkdirAll(dir, 0700));
    ASSERT_OK(WriteFileAtomic(dir + "/" + file, text, 0600));
  }
  // Waits until discovery stored the session with its usage and figures.
  bool awaitStored(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      Result<store::Session> row = st().Sessions.Get(ctx(), id);
      if (row && row->Usage.Kind == "exact" && !row->Live.At.IsZero()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(GrokHubTest, DiscoveryImportsSessionsWithUsageAndFigures) {
  const std::string work = dir_.Join("shop");
  ASSERT_OK(MkdirAll(work, 0700));
  const std::string root = dir_.Join("grok-home");
  const std::string project = root + "/sessions/" + PercentEscape(work, "");
  const std::string now = RealClock::Shared()->Now().FormatRFC3339Fixed(3);
  const std::string parent = project + "/" + kGrokParent;
  put(parent, "summary.json",
      R"({"info":{"id":")" + std::string(kGrokParent) + R"(","cwd":")" + work +
          R"("},"generated_title":"Fix the cart","current_model_id":"grok-4","created_at":")" + now +
          R"(","last_active_at":")" + now + R"("})");
  put(parent, "updates.jsonl", "");
  put(parent, "usage.json",
      R"({"session":{"inputTokens":1000,"cachedReadTokens":800,"outputTokens":40,"costUsdTicks":123456789},)"
      R"("turns":[{"turnNumber":1,"endedAt":")" + now +
          R"(","primaryModelId":"grok-4","inputTokens":1000,"cachedReadTokens":800,"outputTokens":40}]})");
  put(parent, "signals.json", R"({"contextTokensUsed":50000,"contextWindowTokens":200000})");
  put(parent + "/subagents/" + kGrokChild, "meta.json", R"({"subagentType":"explore"})");
  const std::string child = project + "/" + kGrokChild;
  put(child, "summary.json", R"({"info":{"cwd":")" + work + R"("},"last_active_at":")" + now + R"("})");

  Options o = Base();
  o.Env.push_back("GROK_HOME=" + root);
  o.NoDiscovery = false;
  o.services.discovery = RealDiscovery();
  o.services.autoProject = [](const std::string&) -> ports::ProjectRule {
    return [](std::string_view cwd) { return std::string(cwd); };
  };
  Start(std::move(o));

  const std::string id = std::string("grok:") + kGrokParent;
  ASSERT_TRUE(awaitStored(id)) << ::testing::PrintToString(Lines());
  Result<store::Session> row = st().Sessions.Get(ctx(), id);
  ASSERT_OK(row);
  EXPECT_EQ(row->Origin, "external");
  EXPECT_EQ(row->Title, "Fix the cart");
  EXPECT_EQ(row->Usage.Kind, "exact");
  EXPECT_EQ(row->Usage.Input, 200);
  EXPECT_EQ(row->Usage.CacheRead, 800);
  EXPECT_EQ(row->Usage.Output, 40);
  EXPECT_EQ(row->Usage.CostUSDMicros, 12345);
  EXPECT_EQ(row->Live.ContextSize, 200000);
  EXPECT_EQ(row->Live.ContextPct, 25.0);
  // The subagent's own session is not a session of its own in the list.
  EXPECT_FALSE(st().Sessions.Get(ctx(), std::string("grok:") + kGrokChild).has_value());
}

}  // namespace
}  // namespace keplo::core
