#include "core/windowwatch/watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace keplo::core::windowwatch {
namespace {

// A watch on a fake clock that records what it does, in order.
struct Rig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::vector<std::string> did;
  std::shared_ptr<Watch> w;

  Rig() {
    w = Watch::Make(WatchNeighbours{
        .clock = clock,
        .emit = [this](const std::string& token, bool re) { add("emit " + token + (re ? " recomposite" : "")); },
        .reload = [this] { add("reload"); },
        .recomposite = [this] { add("recomposite"); },
        .log = [this](std::string_view line) { add(std::string(line)); },
    });
  }
  void add(std::string s) {
    std::lock_guard lock(mu);
    did.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(did, {});
  }
};

using Lines = std::vector<std::string>;

TEST(WindowWatch, UnansweredChecksRecompositeThenReloadAtMostOncePerMinute) {
  Rig r;
  r.w->check("a pause");
  EXPECT_EQ(r.take(), (Lines{"window: paint check after a pause", "emit paint-1"}));
  r.clock->Advance(std::chrono::seconds(3));
  EXPECT_EQ(r.take(), (Lines{"window: no paint after pause, re-compositing first", "recomposite",
                             "emit paint-2 recomposite"}));
  r.clock->Advance(std::chrono::seconds(3));
  EXPECT_EQ(r.take(), (Lines{"window: still no paint after re-compositing, reloading", "reload"}));

  // A third failure within 60 s of that reload only logs.
  r.clock->Advance(std::chrono::seconds(10));
  r.w->check("a wake");
  r.clock->Advance(std::chrono::seconds(3));
  r.clock->Advance(std::chrono::seconds(3));
  EXPECT_EQ(r.take(), (Lines{"window: paint check after a wake", "emit paint-3",
                             "window: no paint after pause, re-compositing first", "recomposite",
                             "emit paint-4 recomposite",
                             "window: no paint after pause, not reloading (one ran less than 1m0s ago)"}));
}

TEST(WindowWatch, AnswersEndTheCheckAndStaleTokensChangeNothing) {
  Rig r;
  r.w->check("a pause");
  r.take();
  r.w->painted("paint-7");  // stale
  r.w->painted("paint-1");
  EXPECT_EQ(r.take(), (Lines{"window: painted after pause"}));
  r.clock->Advance(std::chrono::seconds(10));
  EXPECT_EQ(r.take(), Lines{});  // the timer was stopped
  r.w->painted("paint-1");  // answered twice
  EXPECT_EQ(r.take(), Lines{});

  // An outstanding check makes a second one do nothing.
  r.w->check("one");
  r.w->check("two");
  EXPECT_EQ(r.take(), (Lines{"window: paint check after one", "emit paint-2"}));
  r.clock->Advance(std::chrono::seconds(3));
  r.take();
  r.w->painted("paint-3");
  EXPECT_EQ(r.take(), (Lines{"window: painted after re-compositing, not reloading"}));
}

TEST(WindowWatch, BackgroundDefersUntilTheFocusOrTheScreensComeBack) {
  Rig r;
  r.w->focus(false);
  r.w->check("a pause");
  r.w->check("a wake");  // a newer reason replaces the older, logged once
  EXPECT_EQ(r.take(), (Lines{"window: paint check after a pause waits until the window is in the foreground"}));
  r.clock->Advance(std::chrono::seconds(10));
  r.w->focus(true);
  EXPECT_EQ(r.take(), (Lines{"window: paint check after the focus came back (held back: a wake)", "emit paint-1"}));
  r.w->painted("paint-1");
  r.take();

  // Away for more than 30 s: the time away is the reason.
  r.w->focus(false);
  r.clock->Advance(std::chrono::seconds(125) + std::chrono::milliseconds(400));
  r.w->focus(true);
  EXPECT_EQ(r.take(), (Lines{"window: paint check after the focus came back after 2m5s", "emit paint-2"}));

  // A time-out while the displays sleep waits; waking them checks again.
  r.w->screens(true);
  r.clock->Advance(std::chrono::seconds(3));
  EXPECT_EQ(r.take(),
            (Lines{"window: no paint, but the window is in the background; nothing done until it is back"}));
  r.w->screens(false);
  EXPECT_EQ(r.take(), (Lines{"window: paint check after the screens woke (held back: an unanswered paint check)",
                             "emit paint-3"}));
  // Focus back within 30 s with nothing deferred: nothing.
  r.w->painted("paint-3");
  r.take();
  r.w->focus(false);
  r.w->focus(true);
  EXPECT_EQ(r.take(), Lines{});
}

TEST(WindowWatch, PageProblemsAreHeededEvery30Seconds) {
  Rig r;
  EXPECT_TRUE(KnownPaintProblem("no-frame"));
  EXPECT_TRUE(KnownPaintProblem("hit-test"));
  EXPECT_FALSE(KnownPaintProblem("blank"));
  r.w->problem("no-frame");
  EXPECT_EQ(r.take(),
            (Lines{"window: the page reports no-frame, re-compositing", "recomposite", "emit paint-1 recomposite"}));
  r.w->painted("paint-1");
  r.take();
  r.clock->Advance(std::chrono::seconds(10));
  r.w->problem("no-frame");
  EXPECT_EQ(r.take(), Lines{});
  r.clock->Advance(std::chrono::seconds(21));
  r.w->problem("hit-test");
  EXPECT_EQ(r.take(),
            (Lines{"window: the page reports hit-test, re-compositing", "recomposite", "emit paint-2 recomposite"}));
  // Unanswered after a re-composite: reload, unless another reload was noted.
  r.w->noteReload();
  r.clock->Advance(std::chrono::seconds(3));
  EXPECT_EQ(r.take(), (Lines{"window: no paint after pause, not reloading (one ran less than 1m0s ago)"}));
}

TEST(WindowWatch, ATickGapOfMoreThanAMinuteIsAPause) {
  Rig r;
  r.w->tick();
  r.clock->Advance(std::chrono::seconds(5));
  r.w->tick();
  EXPECT_EQ(r.take(), Lines{});
  // The wall clock jumps (the machine slept); the steady clock did not move.
  r.clock->Set(r.clock->Now().Add(std::chrono::seconds(61)));
  r.w->tick();
  EXPECT_EQ(r.take(), (Lines{"window: the app did not run for 1m1s", "window: paint check after a pause",
                             "emit paint-1"}));
  r.w->painted("paint-1");
  EXPECT_EQ(r.take(), (Lines{"window: painted after pause"}));
}

TEST(WindowWatch, RunTicksUntilTheContextEnds) {
  Rig r;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, c = ctx] { r.w->run(c); });
  r.clock->BlockUntilSleepers(1);
  r.clock->Set(r.clock->Now().Add(std::chrono::minutes(5)));
  r.clock->Advance(kTickEvery);
  r.clock->BlockUntilSleepers(1);
  cancel();
  t.join();
  Lines got = r.take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "window: the app did not run for 5m5s");
}

}  // namespace
}  // namespace keplo::core::windowwatch
