#include "base/queue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/testing.h"
#include "base/workq.h"

namespace keplo {
namespace {

TEST(QueueTest, FifoWithinCapacity) {
  Queue<int> q(3);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_OK(q.Push(2));
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_FALSE(q.TryPush(4));  // full
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

// Starts a Push on a full queue in another thread and reports, through a
// Signal, that it returned.
struct BlockedPush {
  Signal returned;
  Error result;
  std::thread thread;
  BlockedPush(Queue<int>& q, int v) : thread([this, &q, v] {
    result = q.Push(v);
    returned.Notify();
  }) {}
  ~BlockedPush() { thread.join(); }
};

TEST(QueueTest, PushBlocksWhenFullAndWakesOnPop) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  BlockedPush push(q, 2);
  EXPECT_FALSE(push.returned.WaitFor(std::chrono::milliseconds(20)));  // still blocked
  EXPECT_EQ(q.Pop(), 1);
  push.returned.Wait();
  EXPECT_OK(push.result);
  EXPECT_EQ(q.Pop(), 2);
}

TEST(QueueTest, CloseWakesBlockedPushAndDrains) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  BlockedPush push(q, 2);
  q.Close();
  push.returned.Wait();
  EXPECT_TRUE(Is(push.result, ErrQueueClosed));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 1);             // queued items survive Close
  EXPECT_EQ(q.Pop(), std::nullopt);  // then the end
}

TEST(QueueTest, ContextCancelWakesBlockedPushAndPop) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  auto [ctx, cancel] = WithCancel(Background());
  Error push_result;
  Signal returned;
  std::thread pusher([&, ctx = ctx] {
    push_result = q.Push(ctx, 2);
    returned.Notify();
  });
  EXPECT_FALSE(returned.WaitFor(std::chrono::milliseconds(20)));  // blocked: the queue is full
  cancel();
  pusher.join();
  EXPECT_TRUE(Is(push_result, ErrCanceled));
  EXPECT_EQ(q.Pop(), 1);

  auto [ctx2, cancel2] = WithCancel(Background());
  Result<int> popped = 0;
  std::thread popper([&, ctx2 = ctx2] { popped = q.Pop(ctx2); });
  cancel2();
  popper.join();
  ASSERT_FALSE(popped);
  EXPECT_TRUE(Is(popped.error(), ErrCanceled));

  // With room or an item there, the context's end does not matter.
  EXPECT_OK(q.Push(ctx, 3));
  EXPECT_EQ(q.Pop(ctx).value(), 3);
  q.Close();
  EXPECT_TRUE(Is(q.Pop(Background()).error(), ErrQueueClosed));
  EXPECT_TRUE(Is(q.Push(Background(), 4), ErrQueueClosed));
}

TEST(QueueTest, ContextDeadlineEndsWait) {
  Queue<int> q(16);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(10));
  auto r = q.Pop(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
}

TEST(QueueTest, CloseWakesBlockedPop) {
  Queue<std::string> q(4);
  std::optional<std::string> got = "unset";
  std::thread t([&] { got = q.Pop(); });
  q.Close();
  t.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(QueueTest, ManyProducersOneConsumer) {
  Queue<int> q(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < 1000; ++i) ASSERT_OK(q.Push(p * 1000 + i));
    });
  }
  std::vector<int> last(4, -1);
  for (int n = 0; n < 4000; ++n) {
    int v = *q.Pop();
    EXPECT_GT(v % 1000, last[v / 1000]);  // each producer's order is kept
    last[v / 1000] = v % 1000;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(SignalTest, CoalescesNotifies) {
  Signal s;
  EXPECT_FALSE(s.TryWait());
  s.Notify();
  s.Notify();
  s.Notify();
  s.Wait();  // one token for all three
  EXPECT_FALSE(s.TryWait());
  s.Notify();
  EXPECT_TRUE(s.TryWait());
}

TEST(SignalTest, WaitEndsWithContext) {
  Signal s;
  auto [ctx, cancel] = WithCancel(Background());
  Error result;
  std::thread waiter([&, ctx = ctx] { result = s.Wait(ctx); });
  cancel();
  waiter.join();
  EXPECT_TRUE(Is(result, ErrCanceled));
  s.Notify();
  EXPECT_OK(s.Wait(Background()));

  WaitGroup wg;
  wg.Add();
  EXPECT_TRUE(Is(wg.Wait(ctx), ErrCanceled));
  wg.Done();
  EXPECT_OK(wg.Wait(ctx));
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  wg.Add(5);
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_TRUE(wg.WaitFor(std::chrono::nanoseconds(0)));
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(std::chrono::nanoseconds(0)));
  wg.Done();
  for (auto& t : ts) t.join();
}

TEST(BackgroundTasksTest, CountsCatchesAndJoins) {
  std::mutex mu;
  std::vector<std::string> lines;
  BackgroundTasks tasks([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Signal release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(tasks.Go([&] {
    release.Wait();
    ran++;
  }));
  ASSERT_TRUE(tasks.Go([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(tasks.Go([] { throw 42; }));
  EXPECT_GE(tasks.Count(), 1);  // the first task waits for release
  release.Notify();
  tasks.Wait();
  EXPECT_EQ(tasks.Count(), 0);
  EXPECT_EQ(ran.load(), 1);
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "panic: background task stopped: boom\nexception of type std::runtime_error");
  EXPECT_EQ(lines[1], "panic: background task stopped: unknown exception\nexception of type int");

  // Tasks may start tasks; Stop waits for them and refuses new ones.
  ASSERT_TRUE(tasks.Go([&] { tasks.Go([&] { ran++; }); }));
  tasks.Stop();
  EXPECT_FALSE(tasks.Go([&] { ran++; }));
}

// A thread that cannot be started (the user is out of processes) is no
// task: Go answers false and logs it, the count stays right and Stop returns.
// Run in a child process whose user may start no more threads.
TEST(BackgroundTasksTest, AThreadThatCannotStartIsNoTask) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    rlimit none{0, 0};
    // Root is not held by the limit: the child becomes an unprivileged user.
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(10);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(11);
    std::string logged;
    BackgroundTasks tasks([&](std::string_view line) { logged = line; });
    bool ran = false;
    bool started = tasks.Go([&] { ran = true; });
    int count = tasks.Count();
    tasks.Stop();  // returns: nothing is counted
    std::string report = Sprintf("started=%t count=%d ran=%t log=%s", started, count, ran, logged);
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);  // no exit handlers: they might want threads
  }
  ::close(out[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "cannot become another user";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(report.starts_with("started=false count=0 ran=false log=background task not started: ")) << report;
}

TEST(WorkQueueTest, RunsInOrderOnOneRunnerAndSurvivesThrows) {
  std::vector<std::string> logs;
  WorkQueue q([&](std::string_view line) { logs.emplace_back(line); });
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<int> order;  // touched only by the runner until it returns
  Signal done;
  q.Push({});  // ignored
  for (int i = 0; i < 100; ++i) q.Push([&order, i] { order.push_back(i); });
  q.Push([] { throw std::runtime_error("bad job"); });
  q.Push([&] { done.Notify(); });
  EXPECT_EQ(q.Len(), 102u);
  std::thread runner([&, ctx = ctx] { q.Run(ctx); });
  done.Wait();
  cancel();
  runner.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("panic: background task stopped: bad job")) << logs[0];
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueueTest, EndedContextStopsBeforeNextFunction) {
  WorkQueue q;
  auto [ctx, cancel] = WithCancel(Background());
  int ran = 0;
  q.Push([&, cancel = cancel] {
    ran++;
    cancel();
  });
  q.Push([&] { ran++; });
  q.Run(ctx);  // returns after the first function ended the context
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(q.Len(), 1u);
}

}  // namespace
}  // namespace keplo
