#include "webkeep/webkeep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/testing.h"

namespace keplo::webkeep {
namespace {

TEST(Webkeep, EventText) {
  EXPECT_EQ(String(Event::willSleep), "willSleep");
  EXPECT_EQ(String(Event::screenParamsChanged), "screenParamsChanged");
  EXPECT_EQ(String(Event::contentTerminatedGaveUp), "contentTerminatedGaveUp");
  EXPECT_EQ(String(static_cast<Event>(7)), "unknown");
  EXPECT_EQ(String(static_cast<Event>(99)), "unknown");
}

// Records what the budget does, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard l(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(log, {});
  }
};

TEST(Webkeep, ReloadBudgetThreeAMinute) {
  auto clock = std::make_shared<FakeClock>();
  Recorder r;
  ReloadBudget b([&] { r.add("reload"); }, [&](Event e) { r.add(std::string(String(e))); }, clock);
  // Three terminations in quick succession: three reloads at once.
  for (int i = 0; i < 3; ++i) {
    b.Terminated();
    clock->Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(r.take(), (std::vector<std::string>{"contentTerminated", "reload", "contentTerminated", "reload",
                                                "contentTerminated", "reload"}));
  // The fourth is put off until 60 s after the first (57 s from now).
  b.Terminated();
  EXPECT_EQ(r.take(), (std::vector<std::string>{"contentTerminatedGaveUp"}));
  // A fifth during the wait changes nothing.
  b.Terminated();
  clock->Advance(std::chrono::seconds(56));
  EXPECT_TRUE(r.take().empty());
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(r.take(), (std::vector<std::string>{"contentTerminated", "reload"}));
  // The second of the first three is now more than 60 s old: at once again.
  clock->Advance(std::chrono::seconds(1));
  b.Terminated();
  EXPECT_EQ(r.take(), (std::vector<std::string>{"contentTerminated", "reload"}));
}

TEST(Webkeep, EventsBeforeHandlerAreLost) {
  kpWebkeepEvent(1);  // no handler: dropped
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> got;
  OnEvent([&](Event e) {
    std::lock_guard l(mu);
    got.push_back(e);
    cv.notify_all();
  });
  kpWebkeepEvent(2);
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<Event>{Event::didWake}));
  l.unlock();
  OnEvent(nullptr);
}

TEST(Webkeep, GraphicsCards) {
  ScopedTempDir dir;
  EXPECT_EQ(GraphicsCards(dir.path()), "none found");
  ASSERT_OK(MkdirAll(dir.Join("card0/device"), 0755));
  ASSERT_OK(MkdirAll(dir.Join("card0-HDMI-A-1"), 0755));
  ASSERT_OK(MkdirAll(dir.Join("renderD128"), 0755));
  ASSERT_OK(WriteFileAtomic(dir.Join("card0/device/vendor"), "0x8086\n", 0644));
  ASSERT_OK(WriteFileAtomic(dir.Join("card0/device/device"), "0x46a6\n", 0644));
  EXPECT_EQ(GraphicsCards(dir.path()), "card0 8086:46a6");
  EXPECT_NE(SystemInfo("2.50.1").find("· WebKitGTK 2.50.1 · GPUs: "), std::string::npos);
}

TEST(Webkeep, Responsive) {
  SetResponsive(true);
  SetResponsive(true);
  EXPECT_TRUE(Responsive());
  SetResponsive(false);
  EXPECT_FALSE(Responsive());
  EXPECT_FALSE(PolicyApplied());
}

}  // namespace
}  // namespace keplo::webkeep
