// The slot queue: order by priority then arrival, waiters that give up,
// and the slot count under many threads with random cancels.
#include "core/databases/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace keplo::core::databases {
namespace {

// Starts a waiter on its own thread and returns once it is in the queue.
std::thread startQueueWaiter(DbQueue& q, const Context& ctx, int prio, std::vector<int>& order, std::mutex& mu,
                        Error* out = nullptr) {
  int before = q.waiting();
  std::thread t([&q, ctx, prio, &order, &mu, out] {
    Error err = q.acquire(ctx, prio);
    if (out) *out = err;
    if (err) return;
    {
      std::lock_guard lk(mu);
      order.push_back(prio);
    }
  });
  while (q.waiting() == before) std::this_thread::yield();
  return t;
}

TEST(DbQueueTest, ServesByPriorityThenArrival) {
  DbQueue q(1);
  ASSERT_OK(q.acquire(Context(), dbPrioInteractive));
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int prio : {2, 0, 3, 0}) ts.push_back(startQueueWaiter(q, Context(), prio, order, mu));
  // Each served waiter holds its slot until the next release here.
  for (int i = 0; i < 4; ++i) {
    size_t served = order.size();
    q.release();
    while (true) {
      std::lock_guard lk(mu);
      if (order.size() > served) break;
    }
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 0, 2, 3}));
  q.release();
  EXPECT_EQ(q.freeSlots(), 1);
}

TEST(DbQueueTest, AWaiterWhoseContextEndsLeavesTheQueue) {
  DbQueue q(1);
  ASSERT_OK(q.acquire(Context(), 0));
  std::vector<int> order;
  std::mutex mu;
  auto [ctx, cancel] = WithCancel(Context());
  Error gaveUp;
  std::thread first = startQueueWaiter(q, ctx, 0, order, mu, &gaveUp);
  std::thread second = startQueueWaiter(q, Context(), 2, order, mu);
  cancel();
  first.join();
  EXPECT_TRUE(Is(gaveUp, ErrCanceled));
  EXPECT_EQ(q.waiting(), 1);
  q.release();  // goes to the second waiter
  second.join();
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_EQ(q.freeSlots(), 0);
  q.release();
  EXPECT_EQ(q.freeSlots(), 1);
}

TEST(DbQueueTest, FreeSlotsAndSizes) {
  // An ended context still takes a free slot when nobody waits.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  DbQueue one(0);  // size 0 gives one slot
  EXPECT_EQ(one.freeSlots(), 1);
  EXPECT_OK(one.acquire(ended, dbPrioAgent));
  // ... but waits (and so gives up at once) when the slots are taken.
  EXPECT_TRUE(Is(one.acquire(ended, dbPrioInteractive), ErrCanceled));
  EXPECT_EQ(one.waiting(), 0);
  one.release();
  EXPECT_EQ(one.freeSlots(), 1);
  DbQueue four(4);
  EXPECT_EQ(four.freeSlots(), 4);
}

TEST(DbQueueTest, ManyThreadsWithCancelsKeepTheCount) {
  constexpr int kSize = 3;
  DbQueue q(kSize);
  std::atomic<int> inUse{0}, most{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 200; ++i) {
        auto [ctx, cancel] = WithCancel(Context());
        std::thread canceller;
        if (rng() % 3 == 0) canceller = std::thread([c = cancel] { c(); });
        if (!q.acquire(ctx, static_cast<int>(rng() % 4))) {
          int now = ++inUse;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --inUse;
          q.release();
        }
        if (canceller.joinable()) canceller.join();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), kSize);
  EXPECT_EQ(q.freeSlots(), kSize);
  EXPECT_EQ(q.waiting(), 0);
}

}  // namespace
}  // namespace keplo::core::databases
