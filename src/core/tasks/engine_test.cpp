#include "core/tasks/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace keplo::core::tasks {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

contract::SessionView viewOf(std::string id, std::optional<std::string> tile) {
  contract::SessionView v;
  v.id = std::move(id);
  v.tileId = std::move(tile);
  return v;
}

// An engine whose jobs are recorded, not run: each queued reaction is one
// line, seen once the test drains the queue.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    auto [ctx, cancel] = WithCancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
    engine_ = std::make_unique<Engine>(
        ctx_,
        EngineJobs{
            .applySession = [this](const std::string& t, const contract::SessionView& v) { add("apply " + t + " " + v.id); },
            .rekeySession = [this](const std::string& t, const std::string& o, const std::string& n) {
              add("rekey " + t + " " + o + "->" + n);
            },
            .clearTile = [this](const std::string& t, const std::string& tile) { add("clear " + t + " " + tile); },
        },
        LogFunc());
  }
  ~EngineTest() override { cancel_(); }

  void add(std::string line) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(line));
  }
  // Runs what is queued so far: a last job that stops the runner.
  std::vector<std::string> drain() {
    auto [ctx, cancel] = WithCancel(ctx_);
    engine_->enqueue([cancel] { cancel(); });
    engine_->run(ctx);
    std::lock_guard lock(mu_);
    return std::exchange(jobs_, {});
  }

  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Engine> engine_;
  std::mutex mu_;
  std::vector<std::string> jobs_;
};

TEST_F(EngineTest, ClaimHoldsUntilReleased) {
  EXPECT_TRUE(engine_->claimStart("t1"));
  EXPECT_FALSE(engine_->claimStart("t1"));
  EXPECT_TRUE(engine_->claimStart("t2"));
  engine_->releaseStart("t1");
  EXPECT_TRUE(engine_->claimStart("t1"));
}

TEST_F(EngineTest, OwnerPrefersTheTileThenTheSession) {
  engine_->follow("A", "tile-1", "");
  engine_->follow("B", "", "s1");
  EXPECT_EQ(engine_->owner(viewOf("s1", "tile-1")), "A");
  EXPECT_EQ(engine_->owner(viewOf("s1", "tile-9")), "B");
  EXPECT_EQ(engine_->owner(viewOf("s1", std::nullopt)), "B");
  EXPECT_EQ(engine_->owner(viewOf("s2", std::nullopt)), "");

  engine_->observe(viewOf("s1", "tile-1"));
  engine_->observe(viewOf("s2", "tile-2"));  // nobody's: nothing queued
  engine_->observe(viewOf("s1", std::nullopt));
  EXPECT_THAT(drain(), ElementsAre("apply A s1", "apply B s1"));
}

TEST_F(EngineTest, FollowAndUnfollowLinks) {
  engine_->follow("A", "", "");
  EXPECT_FALSE(engine_->ownsSession(""));
  engine_->follow("A", "", "s1");
  EXPECT_FALSE(engine_->ownsTile(""));
  EXPECT_TRUE(engine_->ownsSession("s1"));
  engine_->follow("A", "tile-1", "s2");
  engine_->follow("B", "tile-2", "s3");
  // A new link replaces the old owner.
  engine_->follow("B", "", "s2");
  EXPECT_EQ(engine_->owner(viewOf("s2", std::nullopt)), "B");

  engine_->unfollow("A");
  EXPECT_FALSE(engine_->ownsTile("tile-1"));
  EXPECT_FALSE(engine_->ownsSession("s1"));
  EXPECT_TRUE(engine_->ownsSession("s2"));
  EXPECT_TRUE(engine_->ownsTile("tile-2"));
}

TEST_F(EngineTest, RekeyMovesOnlyALinkedSessionToAGivenId) {
  engine_->follow("A", "", "tile:tile-1");
  engine_->rekey("tile:tile-1", std::nullopt);
  engine_->rekey("tile:tile-1", std::string());
  engine_->rekey("unlinked", std::string("real-2"));
  EXPECT_TRUE(engine_->ownsSession("tile:tile-1"));
  EXPECT_FALSE(engine_->ownsSession("real-2"));
  EXPECT_THAT(drain(), IsEmpty());

  engine_->rekey("tile:tile-1", std::string("real-1"));
  EXPECT_FALSE(engine_->ownsSession("tile:tile-1"));
  EXPECT_TRUE(engine_->ownsSession("real-1"));
  EXPECT_THAT(drain(), ElementsAre("rekey A tile:tile-1->real-1"));
}

TEST_F(EngineTest, TileExitDropsTheTileLinkAndQueuesTheClear) {
  engine_->tileExited("tile-9");
  engine_->follow("A", "tile-1", "s1");
  engine_->tileExited("tile-1");
  EXPECT_FALSE(engine_->ownsTile("tile-1"));
  EXPECT_TRUE(engine_->ownsSession("s1"));  // a task in review keeps its session's views
  engine_->tileExited("tile-1");            // a second exit finds no link
  EXPECT_THAT(drain(), ElementsAre("clear A tile-1"));
}

// Jobs from several threads run one at a time, each thread's in its order,
// including jobs queued while the runner works.
TEST(EngineQueue, RunsJobsOneAtATimeInQueueOrder) {
  auto [ctx, cancel] = WithCancel(Context());
  Engine e(ctx, {}, LogFunc());
  std::thread runner([&] { e.run(ctx); });

  constexpr int kThreads = 4, kEach = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int done = 0;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        e.enqueue([&, t, i] {
          if (inside.fetch_add(1) != 0) overlap = true;
          {
            std::lock_guard lock(mu);
            seen[t].push_back(i);
            ++done;
          }
          inside.fetch_sub(1);
          cv.notify_all();
        });
      }
    });
  }
  for (std::thread& p : pushers) p.join();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done == kThreads * kEach; });
  }
  cancel();
  runner.join();
  EXPECT_FALSE(overlap.load());
  for (const std::vector<int>& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
}

TEST(EngineQueue, NothingRunsAfterTheHubsContextEnded) {
  auto [ctx, cancel] = WithCancel(Context());
  Engine e(ctx, {}, LogFunc());
  std::atomic<bool> ranLeft{false}, ranLate{false};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  e.enqueue([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  e.enqueue([&] { ranLeft = true; });
  std::thread runner([&] { e.run(ctx); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  cancel();
  e.enqueue([&] { ranLate = true; });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  runner.join();
  EXPECT_FALSE(ranLeft.load());
  EXPECT_FALSE(ranLate.load());
}

}  // namespace
}  // namespace keplo::core::tasks
