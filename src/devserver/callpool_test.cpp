#include "devserver/callpool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keplo::devserver {
namespace {

// Records the order calls ran in; the first call of lane "a" waits for a gate.
struct Order {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  bool open = false, waiting = false;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(s));
  }
  void Gate() {
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
};

// One thread, two lanes: a lane with a hundred queued calls delays the other
// lane's call by at most one of its own; a lane of limit 1 keeps its order.
TEST(CallPool, LanesTakeTurnsAndKeepTheirOrder) {
  Order o;
  CallPool pool(1, nullptr);
  auto a = std::make_shared<CallPool::Lane>(8);
  auto b = std::make_shared<CallPool::Lane>(1);
  ASSERT_TRUE(pool.Submit(a, [&] {
    o.Gate();
    o.Add("a0");
  }));
  {
    std::unique_lock lock(o.mu);
    o.cv.wait(lock, [&] { return o.waiting; });
  }
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(pool.Submit(a, [&o, i] { o.Add("a" + std::to_string(i)); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(b, [&o, i] { o.Add("b" + std::to_string(i)); }));
  {
    std::lock_guard lock(o.mu);
    o.open = true;
  }
  o.cv.notify_all();
  pool.Stop();  // runs every queued call first
  ASSERT_EQ(o.ran.size(), 103u);
  std::vector<std::string> b_order;
  size_t first_b = o.ran.size();
  for (size_t i = 0; i < o.ran.size(); ++i) {
    if (o.ran[i][0] != 'b') continue;
    first_b = std::min(first_b, i);
    b_order.push_back(o.ran[i]);
  }
  EXPECT_LE(first_b, 2u) << "b waited behind a's queue";
  EXPECT_EQ(b_order, (std::vector<std::string>{"b0", "b1", "b2"}));
  EXPECT_EQ(pool.Threads(), 0) << "joined";
  EXPECT_FALSE(pool.Submit(a, [] {})) << "stopped";
}

// A lane runs at most its limit at once, whatever the pool's size.
TEST(CallPool, ALaneRunsAtMostItsLimit) {
  CallPool pool(16, nullptr);
  auto lane = std::make_shared<CallPool::Lane>(3);
  std::mutex mu;
  int inside = 0, most = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit(lane, [&] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++inside);
      }
      std::this_thread::yield();
      std::lock_guard lock(mu);
      --inside;
    }));
  }
  pool.Stop();
  EXPECT_LE(most, 3);
  EXPECT_LE(pool.MostRunning(), 3);
}

// A pool that cannot start a thread refuses the call (the server answers it
// with an error) and still stops. Run in a child process whose user may
// start no more threads.
TEST(CallPool, NoThreadNoCall) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(10);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(11);
    std::string logged;
    CallPool pool(4, [&](std::string_view line) { logged = line; });
    bool ran = false;
    bool taken = pool.Submit(std::make_shared<CallPool::Lane>(1), [&] { ran = true; });
    pool.Stop();
    ::_exit(!taken && !ran && logged.starts_with("devserver: a call thread did not start: ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "cannot become another user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace keplo::devserver
