// Acknowledged hook events survive kill -9 of the application: the
// production executable's development server is killed at random points
// while 32 senders deliver hook events the way the hook command does (the
// socket with the hook's time limits, else the queue file), then started
// again; in the end every event that was acknowledged or queued is in the
// store.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/time.h"
#include "base/uuid.h"
#include "ipc/pending.h"
#include "ipc/socket.h"

namespace keplo {
namespace {

#ifdef __SANITIZE_ADDRESS__
// An instrumented application answers several times slower, so the same
// flood leaves the senders queueing many times more: fewer senders there.
constexpr auto kPatience = std::chrono::seconds(300);  // only an upper bound for a broken test
constexpr int kSenders = 8;
#else
constexpr auto kPatience = std::chrono::seconds(120);  // only an upper bound for a broken test
constexpr int kSenders = 32;
#endif
constexpr int kRounds = 6;
// The hook command's time limits (dial, exchange).
constexpr Duration kDial = 50 * kMillisecond;
constexpr Duration kExchange = 150 * kMillisecond;
constexpr auto kPace = std::chrono::milliseconds(10);

// What the senders did, by event id.
struct Ledger {
  std::mutex mu;  // guards the sets
  std::set<std::string> acked, queued, failed;
  std::atomic<int64_t> acks{0};
};

// One sender: a hook's events of one session, one after another.
void Sender(int n, const std::string& home, Ledger& ledger, const std::atomic<bool>& stop) {
  for (int seq = 0; !stop.load(); seq++) {
    Result<Uuid> id = Uuid::NewV7();
    if (!id) continue;
    std::string event_id = id->String();
    std::string line = Sprintf(
        R"({"schemaVersion":1,"eventId":"%s","observedAt":"%s","agent":"claude","nativeEvent":"PostToolUse",)"
        R"("signal":"working","nativeSessionId":"kill-%d","cwd":"/nonexistent/kill","toolName":"Bash"})",
        event_id, Now().UTC().FormatRFC3339Nano(), n);
    auto [ctx, cancel] = WithTimeout(Background(), 300 * kMillisecond);  // the hook's budget
    Error sent = ipc::Send(ctx, home, line, kDial, kExchange);
    Error queued = sent ? ipc::AppendPending(ctx, home, line) : Error();
    cancel();
    {
      std::lock_guard lock(ledger.mu);
      if (!sent) {
        ledger.acked.insert(event_id);
        ledger.acks.fetch_add(1);
      } else if (!queued) {
        ledger.queued.insert(event_id);
      } else {
        ledger.failed.insert(event_id);
      }
    }
    // A hook is a process of its own: its start-up paces one agent's events.
    std::this_thread::sleep_for(kPace);
  }
}

// `keplo devserver` on the data folder, its output line read.
class App {
 public:
  App(const std::string& home, const std::string& dist) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Command cmd;
    cmd.args = {KEPLO_EXE, "devserver", "--addr", "127.0.0.1:0", "--static", dist};
    cmd.env = std::vector<std::string>{"KEPLO_HOME=" + home, "HOME=" + path::Dir(home), "PATH=/usr/bin:/bin"};
    cmd.stdout_fd = out[1];
    Result<int> pid = StartCommand(cmd);
    ::close(out[1]);
    EXPECT_OK(pid);
    pid_ = pid.value_or(-1);
    out_ = out[0];
    // The LISTENING line comes once the hub is built.
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    EXPECT_TRUE(line.starts_with("LISTENING ")) << line;
  }
  ~App() {
    if (pid_ > 0) Kill(SIGKILL);
    ::close(out_);
  }
  // Ends it with sig and reaps it.
  int Kill(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  int pid_ = -1;
  int out_ = -1;
};

// The event ids in the store; read-only, beside the running application.
std::set<std::string> StoredIds(const std::string& db) {
  std::set<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT id FROM events", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

size_t Missing(const std::set<std::string>& want, const std::set<std::string>& have) {
  size_t n = 0;
  for (const std::string& id : want) n += have.contains(id) ? 0 : 1;
  return n;
}

TEST(KillTest, NoAcknowledgedEventIsLostWhenTheApplicationIsKilled) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  const std::string home = dir.Join("home");
  ASSERT_OK(MkdirAll(home, 0700));
  const std::string dist = dir.Join("dist");
  ASSERT_OK(MkdirAll(dist, 0700));
  ASSERT_OK(WriteFileAtomic(path::Join(dist, "index.html"), "<html>", 0600));

  Ledger ledger;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; i++) senders.emplace_back([&, i] { Sender(i, home, ledger, stop); });
  // Each round kills the application after a random number of further
  // acknowledgements: a point in its work that no timer picks.
  std::mt19937 rng(20261217);
  std::vector<int64_t> kill_after;
  for (int round = 0; round < kRounds; round++) {
    App app(home, dist);
    const int64_t wait_for = std::uniform_int_distribution<int64_t>(1, 300)(rng);
    kill_after.push_back(wait_for);
    const int64_t target = ledger.acks.load() + wait_for;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (ledger.acks.load() < target && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_GE(ledger.acks.load(), target) << "round " << round << ": no acknowledgements";
    int status = app.Kill(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  stop = true;
  for (std::thread& t : senders) t.join();

  // One more start drains what the kills left in the queue.
  std::set<std::string> want;
  {
    std::lock_guard lock(ledger.mu);
    want.insert(ledger.acked.begin(), ledger.acked.end());
    want.insert(ledger.queued.begin(), ledger.queued.end());
  }
  const std::string db = path::Join(home, "keplo.db");
  {
    App app(home, dist);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (Missing(want, StoredIds(db)) > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status = app.Kill(SIGINT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::set<std::string> stored = StoredIds(db);
  std::lock_guard lock(ledger.mu);
  const size_t lost_acked = Missing(ledger.acked, stored);
  const size_t lost_queued = Missing(ledger.queued, stored);
  std::string kills;
  for (int64_t k : kill_after) kills += Sprintf(" %d", k);
  std::printf("kill test: %d rounds (killed after%s acknowledgements), %d senders: %zu acknowledged, %zu queued by "
              "the sender, %zu neither; lost: %zu acknowledged, %zu queued; %zu events stored\n",
              kRounds, kills.c_str(), kSenders, ledger.acked.size(), ledger.queued.size(), ledger.failed.size(), lost_acked,
              lost_queued, stored.size());
  EXPECT_EQ(lost_acked, 0u);
  EXPECT_EQ(lost_queued, 0u);
  EXPECT_GT(ledger.acked.size(), 0u);
}

// A refusal of the development server reaches standard error naming the
// sub-command once, and ends it with 1.
TEST(DevserverEntry, ARefusalNamesTheSubCommandOnce) {
  ScopedTempDir dir;
  ASSERT_OK(dir);
  Command cmd;
  cmd.args = {KEPLO_EXE, "devserver", "--addr", "127.0.0.2:0", "--static", dir.path()};
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "KEPLO_HOME=" + dir.Join("home")};
  cmd.timeout = std::chrono::seconds(60);
  Result<RunResult> r = RunCommand(Background(), cmd);
  ASSERT_OK(r);
  EXPECT_TRUE(r->exited && r->exit_code == 1) << r->exit_code;
  EXPECT_TRUE(r->stderr_data.ends_with(
      "\ndevserver: refusing address \"127.0.0.2:0\": the server answers only 127.0.0.1, [::1] and localhost\n") ||
              r->stderr_data.starts_with("devserver: refusing address"))
      << r->stderr_data;
  EXPECT_EQ(r->stderr_data.find("devserver: devserver:"), std::string::npos) << r->stderr_data;
}

}  // namespace
}  // namespace keplo
