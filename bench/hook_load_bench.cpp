// The hook channel under load: 32 hook processes at once, 60 events each,
// run by the production executable, first against no application (every
// event must reach the queue) and then against a live server (every event
// must arrive, live or through the queue). Each run reports how many events
// were delivered live, queued, duplicated and lost; lost must be 0. Then the
// share of events the hooks drop at their time bound, with 32 and 64 writers,
// with and without 24 busy processes beside them.
//
// Not a timed test: it measures counts, and the time the runs took is only
// shown. KEPLO_HOOK_LOAD_PROCS and KEPLO_HOOK_LOAD_EVENTS change the shape.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "ipc/message.h"
#include "ipc/pending.h"
#include "ipc/server.h"
#include "ipc/socket.h"

namespace {

using keplo::Background;
using keplo::Command;
using keplo::Sprintf;

int FromEnv(const char* name, int def) {
  const char* v = std::getenv(name);
  int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : def;
}

struct Counts {
  int64_t expected = 0;
  int64_t live = 0;        // handed to the application by the socket
  int64_t queued = 0;      // lines found in the queue
  int64_t duplicated = 0;  // arrivals beyond the first of an event
  int64_t lost = 0;        // events that arrived nowhere
  int64_t failed = 0;      // hook processes that did not exit 0 by themselves
};

// Runs procs hook processes at once, each sending `events` Stop events of
// its own sessions one after the other.
int64_t RunHooks(const std::string& home, const std::string& scratch, int procs, int events) {
  std::atomic<int64_t> failed{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < procs; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < events; i++) {
        Command cmd;
        cmd.args = {KEPLO_EXE, "hook", "--agent", "claude", "--event", "Stop"};
        cmd.env = std::vector<std::string>{"KEPLO_HOME=" + home, "HOME=" + scratch, "PATH=/usr/bin:/bin"};
        cmd.stdin_data = Sprintf(R"({"session_id":"load-%d-%d","cwd":"/w"})", p, i);
        cmd.timeout = std::chrono::seconds(30);
        auto r = keplo::RunCommand(Background(), cmd);
        if (!r || !r->exited || r->exit_code != 0 || r->timed_out) failed++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return failed.load();
}

// Counts each session's arrivals in seen into c.
void Tally(const std::map<std::string, int>& seen, Counts& c) {
  for (const auto& [session, n] : seen) c.duplicated += n - 1;
  c.lost = c.expected - static_cast<int64_t>(seen.size());
}

void Report(benchmark::State& state, const char* name, const Counts& c) {
  state.counters["expected"] = static_cast<double>(c.expected);
  state.counters["live"] = static_cast<double>(c.live);
  state.counters["queued"] = static_cast<double>(c.queued);
  state.counters["duplicated"] = static_cast<double>(c.duplicated);
  state.counters["lost"] = static_cast<double>(c.lost);
  std::printf("%s: expected %lld, delivered live %lld, queued %lld, duplicated %lld, lost %lld, hook failures %lld\n",
              name, static_cast<long long>(c.expected), static_cast<long long>(c.live),
              static_cast<long long>(c.queued), static_cast<long long>(c.duplicated), static_cast<long long>(c.lost),
              static_cast<long long>(c.failed));
  if (c.lost != 0) state.SkipWithError("events were lost");
}

// Every event of every hook must reach the queue when no application runs.
void BM_HookLoadNoApplication(benchmark::State& state) {
  const int procs = FromEnv("KEPLO_HOOK_LOAD_PROCS", 32), events = FromEnv("KEPLO_HOOK_LOAD_EVENTS", 60);
  for (auto _ : state) {
    keplo::ScopedTempDir dir("keplo-hook-load-");
    const std::string home = dir.Join("home");
    Counts c;
    c.expected = int64_t{procs} * events;
    c.failed = RunHooks(home, dir.path(), procs, events);
    std::map<std::string, int> seen;
    for (bool more = true; more;) {
      keplo::ipc::PendingBatch b = keplo::ipc::takePending(Background(), home);
      for (const std::string& line : b.lines) {
        if (auto ev = keplo::ipc::DecodeEvent(line)) {
          seen[ev->nativeSessionId]++;
          c.queued++;
        }
      }
      (void)keplo::ipc::commitPending(Background(), home, b);
      more = b.more && !b.err;
    }
    Tally(seen, c);
    Report(state, "no application", c);
  }
}
BENCHMARK(BM_HookLoadNoApplication)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// With a live server, every event arrives once: live, or through the queue
// when a hook gave up on the socket (drained here after the run).
void BM_HookLoadLiveServer(benchmark::State& state) {
  const int procs = FromEnv("KEPLO_HOOK_LOAD_PROCS", 32), events = FromEnv("KEPLO_HOOK_LOAD_EVENTS", 60);
  for (auto _ : state) {
    keplo::ScopedTempDir dir("keplo-hook-load-");
    const std::string home = dir.Join("home");
    std::mutex mu;  // guards seen and the counts below
    std::map<std::string, int> seen;
    int64_t arrivals = 0;
    keplo::ipc::Server app;
    app.Root = home;
    app.clock = std::make_shared<keplo::FakeClock>();  // the queue is drained after the run, not during it
    app.Handle = [&](const keplo::agents::Event& e) {
      std::lock_guard lock(mu);
      seen[e.nativeSessionId]++;
      arrivals++;
    };
    auto [ctx, cancel] = keplo::WithCancel(Background());
    std::thread server([&app, ctx = ctx] { (void)app.Serve(ctx); });
    while (::access(keplo::ipc::SocketPath(home).c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Counts c;
    c.expected = int64_t{procs} * events;
    c.failed = RunHooks(home, dir.path(), procs, events);
    int64_t live = 0;
    {
      std::lock_guard lock(mu);
      live = arrivals;
    }
    // What went to the queue instead.
    std::string queue = keplo::ReadFile(keplo::path::Join(home, "events", "pending.jsonl")).value_or("");
    c.queued = static_cast<int64_t>(std::count(queue.begin(), queue.end(), '\n'));
    (void)app.replay(Background());
    cancel();
    server.join();
    c.live = live;
    Tally(seen, c);
    Report(state, "live server", c);
  }
}
BENCHMARK(BM_HookLoadLiveServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Busy processes that keep every core at work while they run.
class Busy {
 public:
  explicit Busy(int n) {
    for (int i = 0; i < n; i++) {
      Command cmd;
      cmd.args = {"/bin/sh", "-c", "while :; do :; done"};
      if (auto pid = keplo::StartCommand(cmd)) pids_.push_back(*pid);
    }
  }
  ~Busy() {
    for (int pid : pids_) ::kill(pid, SIGKILL);
    for (int pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<int> pids_;
};

// The share of events dropped by the hooks themselves (the agent's input
// not read, or the event not sent or queued, within the hook's 300 ms
// bound) with `writers` hooks at once, beside `busy` busy processes, against
// a live server that drains as it goes. The bound stays; this shows when a
// change makes the share worse. KEPLO_HOOK_SHARE_EVENTS sets the events per
// writer (default 8).
void BM_HookDropShare(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0)), busy = static_cast<int>(state.range(1));
  const int events = FromEnv("KEPLO_HOOK_SHARE_EVENTS", 8);
  for (auto _ : state) {
    keplo::ScopedTempDir dir("keplo-hook-share-");
    const std::string home = dir.Join("home");
    std::mutex mu;  // guards seen
    std::map<std::string, int> seen;
    keplo::ipc::Server app;
    app.Root = home;
    app.Handle = [&](const keplo::agents::Event& e) {
      std::lock_guard lock(mu);
      seen[e.nativeSessionId]++;
    };
    auto [ctx, cancel] = keplo::WithCancel(Background());
    std::thread server([&app, ctx = ctx] { (void)app.Serve(ctx); });
    while (::access(keplo::ipc::SocketPath(home).c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Counts c;
    c.expected = int64_t{writers} * events;
    {
      Busy load(busy);
      c.failed = RunHooks(home, dir.path(), writers, events);
    }
    (void)app.replay(Background());  // what is still queued
    cancel();
    server.join();
    Tally(seen, c);
    std::string log = keplo::ReadFile(keplo::path::Join(home, "logs", "hook.log")).value_or("");
    auto count = [&](std::string_view code) {
      int64_t n = 0;
      for (size_t at = log.find(code); at != std::string::npos; at = log.find(code, at + 1)) n++;
      return n;
    };
    const double share = c.expected > 0 ? 100.0 * static_cast<double>(c.lost) / static_cast<double>(c.expected) : 0;
    state.counters["dropped"] = static_cast<double>(c.lost);
    state.counters["dropped_pct"] = share;
    std::printf("drop share: %d writers, %d busy processes: %lld of %lld events dropped (%.2f %%); hook.log "
                "read_timeout %lld, deadline_exceeded %lld, pending_write_failed %lld; duplicated %lld\n",
                writers, busy, static_cast<long long>(c.lost), static_cast<long long>(c.expected), share,
                static_cast<long long>(count("code=read_timeout")),
                static_cast<long long>(count("code=deadline_exceeded")),
                static_cast<long long>(count("code=pending_write_failed")), static_cast<long long>(c.duplicated));
  }
}
BENCHMARK(BM_HookDropShare)
    ->Args({32, 0})
    ->Args({32, 24})
    ->Args({64, 0})
    ->Args({64, 24})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
