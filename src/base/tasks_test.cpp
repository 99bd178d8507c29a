#include "base/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace keplo {
namespace {

// A job of one key that blocks holds up the later jobs of its key only: the
// other key's jobs all run meanwhile, and the blocked key's jobs then run in
// the order they were added.
TEST(SerialLanes, OneKeyWaitsAndTheOthersGoOn) {
  BackgroundTasks tasks;
  SerialLanes lanes;
  auto start = [&](std::function<void()> fn) { return tasks.Go(std::move(fn)); };
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(s));
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  ASSERT_TRUE(lanes.Add("a", [&] {
    entered.set_value();
    released.wait();
    note("a1");
  }, start));
  entered.get_future().wait();
  for (int i = 2; i <= 4; ++i) ASSERT_TRUE(lanes.Add("a", [&, i] { note("a" + std::to_string(i)); }, start));
  std::promise<void> bDone;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(lanes.Add("b", [&, i] {
      note("b" + std::to_string(i));
      if (i == 3) bDone.set_value();
    }, start));
  }
  bDone.get_future().wait();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"b1", "b2", "b3"}));
  }
  release.set_value();
  tasks.Wait();
  EXPECT_EQ(ran, (std::vector<std::string>{"b1", "b2", "b3", "a1", "a2", "a3", "a4"}));
  EXPECT_EQ(lanes.Busy(), 0u);
}

TEST(SerialLanes, ARefusedStartDropsTheJob) {
  SerialLanes lanes;
  bool ran = false;
  EXPECT_FALSE(lanes.Add("a", [&] { ran = true; }, [](std::function<void()>) { return false; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(lanes.Busy(), 0u);
  BackgroundTasks tasks;
  EXPECT_TRUE(lanes.Add("a", [&] { ran = true; }, [&](std::function<void()> fn) { return tasks.Go(std::move(fn)); }));
  tasks.Wait();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace keplo
