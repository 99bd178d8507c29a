#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "mcpshare/mcpshare_testing.h"

namespace keplo::mcpshare {
namespace {

using testing::Client;
using testing::LogLines;
using testing::Member;
using testing::TestServer;

// Waits (up to 30 s) until the pool reports the state for key.
bool poolWaitState(const Pool& pool, const std::string& key, std::string_view want) {
  for (int i = 0; i < 3000; i++) {
    if (pool.State(key) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether pid still names a running (not zombie) process.
bool poolRunning(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits (up to 10 s) until pid no longer runs.
bool poolGone(int pid) {
  for (int i = 0; i < 1000; i++) {
    if (!poolRunning(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct PoolFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  LogLines logs;
  std::unique_ptr<Pool> pool;
  void SetUp() override {
    Options o;
    o.Logf = logs.Func();
    o.Clock = clock;
    pool = std::make_unique<Pool>(o);
  }
  void TearDown() override { pool.reset(); }
};

TEST_F(PoolFixture, OneProcessPerKeySharedUntilIdle) {
  ServerSpec a = TestServer();
  ServerSpec b = TestServer();
  b.Name = "same server, other name";
  const std::string key = Key(a);
  Result<Acquired> first = pool->Acquire(a);
  ASSERT_OK(first);
  Result<Acquired> second = pool->Acquire(b);
  ASSERT_OK(second);
  EXPECT_EQ(first->URL, second->URL);
  EXPECT_NE(first->Token, second->Token);
  EXPECT_EQ(pool->GetStats().Servers, 1);
  EXPECT_EQ(pool->GetStats().Clients, 2);

  Client ca(*first), cb(*second);
  ASSERT_EQ(ca.Initialize().status, 200);
  ASSERT_EQ(cb.Initialize().status, 200);
  const std::string pid = Member(ca.Call("echo"), "pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(Member(cb.Call("echo"), "pid"), pid);

  // Releasing twice counts once; the last release starts the idle timer.
  first->Release();
  first->Release();
  EXPECT_EQ(pool->GetStats().Clients, 1);
  second->Release();
  EXPECT_EQ(pool->GetStats().Clients, 0);
  clock->Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  EXPECT_EQ(pool->State(key), "up");
  // An acquisition within the idle time cancels the stop and reuses the process.
  Result<Acquired> third = pool->Acquire(a);
  ASSERT_OK(third);
  clock->Advance(std::chrono::minutes(5));
  EXPECT_EQ(pool->State(key), "up");
  Client cc(*third);
  ASSERT_EQ(cc.Initialize().status, 200);
  EXPECT_EQ(Member(cc.Call("echo"), "pid"), pid);
  third->Release();
  clock->Advance(std::chrono::minutes(10));
  EXPECT_EQ(pool->State(key), "stopped");
  EXPECT_EQ(logs.Count("stopped after 10m0s without clients"), 1) << logs.All();
  EXPECT_EQ(pool->GetStats().Servers, 0);
}

TEST_F(PoolFixture, RestartsWithBackoffWhileItHasClients) {
  ServerSpec spec = TestServer();
  const std::string key = Key(spec);
  Result<Acquired> a = pool->Acquire(spec);
  ASSERT_OK(a);
  Client c(*a);
  ASSERT_EQ(c.Initialize().status, 200);
  const std::string firstPid = Member(c.Call("echo"), "pid");

  // Short runs: 1s, 2s, 4s, 8s, 16s, 30s, 30s.
  const char* delays[] = {"1s", "2s", "4s", "8s", "16s", "30s", "30s"};
  const int seconds[] = {1, 2, 4, 8, 16, 30, 30};
  for (int i = 0; i < 7; i++) {
    const std::string line = Sprintf("exited, restarting in %s", delays[i]);
    const int before = logs.Count(line);
    c.Call("exit");  // ends the process; the call fails with "MCP server exited"
    ASSERT_TRUE(logs.Wait(line, before + 1)) << i << "\n" << logs.All();
    EXPECT_EQ(pool->State(key), "down");
    EXPECT_EQ(pool->GetStats().Servers, 1);  // down, waiting for its restart
    const int ups = logs.Count("is up");
    clock->Advance(std::chrono::seconds(seconds[i]));
    ASSERT_TRUE(logs.Wait("is up", ups + 1)) << logs.All();
  }
  // A run of at least BackoffMax starts the series again.
  clock->Advance(std::chrono::seconds(30));
  const int ones = logs.Count("exited, restarting in 1s");
  c.Call("exit");
  ASSERT_TRUE(logs.Wait("exited, restarting in 1s", ones + 1)) << logs.All();
  // The session outlives the restarts and reaches the new process.
  const int ups = logs.Count("is up");
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(logs.Wait("is up", ups + 1));
  const std::string pid = Member(c.Call("echo"), "pid");
  EXPECT_FALSE(pid.empty());
  EXPECT_NE(pid, firstPid);

  // A restart that finds no clients stops instead.
  const int twos = logs.Count("exited, restarting in 2s");
  c.Call("exit");
  ASSERT_TRUE(logs.Wait("exited, restarting in 2s", twos + 1));
  a->Release();
  clock->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(poolWaitState(*pool, key, "stopped")) << pool->State(key);
  EXPECT_EQ(logs.Count("is up"), ups + 1);
}

TEST_F(PoolFixture, WaitingCallsFailWhenTheServerStopsOrExits) {
  ServerSpec spec = TestServer();
  const std::string key = Key(spec);
  Result<Acquired> a = pool->Acquire(spec);
  ASSERT_OK(a);
  Client c(*a);
  ASSERT_EQ(c.Initialize().status, 200);

  // A call waits in the server; the process exits.
  std::string slow;
  std::thread t([&] { slow = c.Call("slow", "{}", "11"); });
  ASSERT_TRUE(testing::WaitHeld(c, 1));
  c.Call("exit", "{}", "12");
  t.join();
  EXPECT_EQ(slow, R"({"jsonrpc":"2.0","id":11,"error":{"code":-32603,"message":"MCP server exited"}})");
  ASSERT_TRUE(logs.Wait("exited, restarting in 1s"));

  const int ups = logs.Count("is up");
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(logs.Wait("is up", ups + 1));

  // A call waits; the last client leaves and the instance is stopped at once.
  std::thread t2([&] { slow = c.Call("slow", "{}", "\"s\""); });
  ASSERT_TRUE(testing::WaitHeld(c, 1));
  a->Release();
  EXPECT_TRUE(pool->StopIfIdle(key));
  t2.join();
  EXPECT_EQ(slow, R"({"jsonrpc":"2.0","id":"s","error":{"code":-32603,"message":"MCP server stopped"}})");
  EXPECT_EQ(logs.Count("stopped without clients (its launch did not wait for it)"), 1);
  EXPECT_FALSE(pool->StopIfIdle(key));
  EXPECT_FALSE(pool->StopIfIdle("0000000000000000"));
}

TEST_F(PoolFixture, ReleaseIdleStopsOnlyInstancesWithoutClients) {
  ServerSpec one = TestServer();
  ServerSpec two = TestServer({{"MCPT_VERSION", "2025-03-26"}});
  Result<Acquired> a = pool->Acquire(one);
  Result<Acquired> b = pool->Acquire(two);
  ASSERT_OK(a);
  ASSERT_OK(b);
  a->Release();
  EXPECT_EQ(pool->ReleaseIdle(), 1);
  EXPECT_EQ(pool->State(Key(one)), "stopped");
  EXPECT_EQ(pool->State(Key(two)), "up");
  EXPECT_EQ(logs.Count("stopped without clients (memory pressure)"), 1);
  EXPECT_EQ(pool->ReleaseIdle(), 0);
  // A stopped instance starts again on the next acquisition.
  Result<Acquired> again = pool->Acquire(one);
  ASSERT_OK(again);
  EXPECT_EQ(pool->State(Key(one)), "up");
}

TEST_F(PoolFixture, AServerRequestOtherThanPingMakesTheKeyUnshareable) {
  ServerSpec spec = TestServer();
  const std::string key = Key(spec);
  Result<Acquired> a = pool->Acquire(spec);
  ASSERT_OK(a);
  Client c(*a);
  ASSERT_EQ(c.Initialize().status, 200);

  c.Call("askping");
  EXPECT_FALSE(pool->Unshareable(key));
  c.Call("sample");
  // The server got an empty result for its ping and -32601 for the sampling.
  // The answers to the server go out from a task of their own.
  std::string seen;
  for (int i = 0; i < 5000; i++) {
    seen = c.Call("seen");
    if (seen.find("srv-ping") != std::string::npos && seen.find("srv-sample") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_NE(seen.find(R"({"jsonrpc":"2.0","id":"srv-ping","result":{}})"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"({"jsonrpc":"2.0","id":"srv-sample","error":{"code":-32601,"message":"Keplo bridge does not forward requests from the server to the client"}})"),
            std::string::npos)
      << seen;
  EXPECT_TRUE(pool->Unshareable(key));
  EXPECT_EQ(logs.Count("sent sampling/createMessage to its client; it will not be shared"), 1);

  Result<Acquired> refused = pool->Acquire(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mcpshare: server cannot be shared");
  // The attached session keeps working.
  EXPECT_FALSE(Member(c.Call("echo"), "pid").empty());
}

TEST_F(PoolFixture, FailedStartsLeaveTheInstanceStopped) {
  struct Case {
    const char* name;
    ServerSpec spec;
    const char* err;
  };
  ServerSpec missing = TestServer();
  missing.Command = "/nonexistent/mcp-server";
  ServerSpec failing = TestServer({{"MCPT_FAIL_INIT", "1"}});
  ServerSpec badcwd = TestServer();
  badcwd.Cwd = "/nonexistent-folder";
  const Case cases[] = {
      {"missing program", missing, "posix_spawn"},
      {"handshake error", failing, "no init"},
      {"bad working folder", badcwd, "posix_spawn"},
  };
  for (const Case& c : cases) {
    Result<Acquired> a = pool->Acquire(c.spec);
    ASSERT_FALSE(a) << c.name;
    EXPECT_NE(a.error().message().find(c.err), std::string::npos) << c.name << ": " << a.error().message();
    EXPECT_EQ(pool->State(Key(c.spec)), "stopped") << c.name;
  }
  EXPECT_EQ(pool->GetStats().Clients, 0);
  EXPECT_EQ(logs.Count("failed the handshake: no init"), 1) << logs.All();
}

TEST_F(PoolFixture, AnOutputEndRightAfterTheHandshakeNeverLeavesADeadServerUp) {
  ServerSpec spec = TestServer({{"MCPT_EXIT_AFTER_INIT", "1"}});
  const std::string key = Key(spec);
  Result<Acquired> a = pool->Acquire(spec);
  if (!a) {
    // The exit was seen before the server was marked up ("MCP server
    // exited"), or it broke the handshake's last write.
    EXPECT_EQ(pool->State(key), "stopped");
    return;
  }
  // Seen after: the instance went down and a restart is due.
  EXPECT_TRUE(poolWaitState(*pool, key, "down")) << pool->State(key);
  EXPECT_TRUE(logs.Wait("exited, restarting in 1s"));
}

TEST_F(PoolFixture, ALineOverTheLimitEndsTheProcessLikeAnExit) {
  ServerSpec spec = TestServer();
  Result<Acquired> a = pool->Acquire(spec);
  ASSERT_OK(a);
  Client c(*a);
  ASSERT_EQ(c.Initialize().status, 200);
  std::string r = c.Call("huge");
  EXPECT_NE(r.find("MCP server exited"), std::string::npos) << r.substr(0, 200);
  EXPECT_TRUE(logs.Wait("exited, restarting in 1s"));
  // Lines that are not JSON, and answers nobody waits for, are dropped.
  const int ups = logs.Count("is up");
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(logs.Wait("is up", ups + 1));
  EXPECT_EQ(Member(c.Call("junk"), "ok"), "true");
  EXPECT_EQ(logs.Count("wrote a line that is not JSON; skipped"), 1);
  EXPECT_EQ(Member(c.Call("stray"), "ok"), "true");
  EXPECT_EQ(logs.Count("response without a waiting request dropped"), 1);  // the number id; the string one is not read
}

TEST_F(PoolFixture, EachProcessGetsItsOwnRunTagAndCloseReachesEveryProcess) {
  ServerSpec spec = TestServer({{"KEPLO_RUN_ID", "chosen-by-the-user"}});
  Result<Acquired> a = pool->Acquire(spec);
  ASSERT_OK(a);
  Client c(*a);
  ASSERT_EQ(c.Initialize().status, 200);
  const std::string tag = Member(c.Call("runid"), "runid");
  EXPECT_NE(tag, R"("chosen-by-the-user")");
  EXPECT_GT(tag.size(), 10u);
  const int server = std::stoi(Member(c.Call("echo"), "pid"));
  // A process that left the server's group: only the run tag finds it.
  const int grandchild = std::stoi(Member(c.Call("grandchild"), "pid"));
  ASSERT_TRUE(poolRunning(grandchild));
  pool->Close();
  // Close returns once the teardown has sent its last signals; the kernel
  // ends the processes right after.
  EXPECT_TRUE(poolGone(server));
  EXPECT_TRUE(poolGone(grandchild));
  Result<Acquired> late = pool->Acquire(spec);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "mcpshare: pool is closed");
  // The bridge is gone with the pool.
  EXPECT_EQ(c.Initialize().status, 0);
}

}  // namespace
}  // namespace keplo::mcpshare
