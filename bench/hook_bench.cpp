// The start-up cost of the helper modes as an agent pays it: the whole
// `keplo hook` round trip (process start, the payload on standard input, the
// socket, "ok", exit) measured against starting /bin/true the same way, and
// likewise one `keplo statusline` refresh (a typical Claude Code status
// payload, one rate_limits message to the application, no user's command).
// Each runs against a bare socket server, and again against a live
// `keplo devserver` (the assembled application folding each event into its
// store and the page's events while the next command starts).
//
// The two alternate run by run (/bin/true, hook, /bin/true, hook, ...) and
// the figure is the median of the per-pair ratios, so that a machine whose
// speed drifts during the run (other work, frequency changes) moves both
// sides of a pair alike; the median ratio of the two processes' processor
// times (user and system) is printed beside it. The hook is the production executable with a
// Claude Code Stop event, against a real socket server in a temporary data
// folder; every run must reach the server. The benchmark stands in for the
// agent that runs the hook: its process is named "claude", so the hook's
// walk up its parent processes finds the agent at its parent, as under
// Claude Code.
//
// Pairs per benchmark: KEPLO_BENCH_PAIRS (default 300). KEPLO_BENCH_EXE runs
// another build of the executable (to compare ways of linking it). The
// summary lines at the end give each ratio with the machine's core count and
// load.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include "base/files.h"
#include "base/paths.h"
#include "ipc/server.h"
#include "ipc/socket.h"
#include "live_devserver.h"
#include "store/store.h"

extern char** environ;

namespace {

const std::string kHookPayload =
    R"({"session_id":"bench-1","transcript_path":"/tmp/bench-1.jsonl","cwd":"/tmp","hook_event_name":"Stop"})";

const std::string kStatusPayload =
    R"({"session_id":"bench-1","transcript_path":"/tmp/bench-1.jsonl","cwd":"/tmp",)"
    R"("model":{"id":"claude-opus-4-1","display_name":"Opus 4.1"},"workspace":{"current_dir":"/tmp",)"
    R"("project_dir":"/tmp"},"version":"2.0.30","output_style":{"name":"default"},"effort":{"level":"high"},)"
    R"("cost":{"total_cost_usd":1.2345,"total_duration_ms":345000,"total_api_duration_ms":123000,)"
    R"("total_lines_added":120,"total_lines_removed":30},"exceeds_200k_tokens":false,)"
    R"("context_window":{"used_percentage":23.5,"context_window_size":200000,"total_input_tokens":45000,)"
    R"("total_output_tokens":9000,"current_usage":{"input_tokens":1200,"cache_creation_input_tokens":3000,)"
    R"("cache_read_input_tokens":41000,"output_tokens":800}},"rate_limits":{"five_hour":{"used_percentage":42.5,)"
    R"("resets_at":1767225600},"seven_day":{"used_percentage":12,"resets_at":"2026-01-05T00:00:00Z"}}})";

// Starts argv with payload on standard input (standard output to /dev/null)
// and waits for it. Returns the exit status, or -1; cpu gets the child's
// processor time (user and system) in seconds.
int SpawnWithPayload(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& payload, double& cpu) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc == 0) {
    [[maybe_unused]] ssize_t n = ::write(fds[1], payload.data(), payload.size());
  }
  ::close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One run's wall time and processor time in seconds; a negative wall time
// when it failed.
struct RunTime {
  double wall = -1;
  double cpu = 0;
};
RunTime TimeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& payload) {
  RunTime r;
  auto t0 = std::chrono::steady_clock::now();
  int rc = SpawnWithPayload(argv, env, payload, r.cpu);
  auto t1 = std::chrono::steady_clock::now();
  if (rc == 0) r.wall = std::chrono::duration<double>(t1 - t0).count();
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Exe() {
  const char* v = std::getenv("KEPLO_BENCH_EXE");
  return v && *v ? v : KEPLO_EXE;
}

int64_t Pairs() {
  const char* v = std::getenv("KEPLO_BENCH_PAIRS");
  int64_t n = v ? std::atoll(v) : 0;
  return n > 0 ? n : 300;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five;
  f >> one >> five;
  return one.empty() ? "?" : one + " " + five;
}

std::vector<std::string>& Summary() {
  static std::vector<std::string> lines;
  return lines;
}

// A socket server in a temporary data folder for the life of one benchmark.
class BenchServer {
 public:
  BenchServer() {
    server_.Root = dir_.path();
    auto [ctx, cancel] = keplo::WithCancel(keplo::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx] { server_.Serve(ctx); });
    while (::access(keplo::ipc::SocketPath(dir_.path()).c_str(), F_OK) != 0) std::this_thread::yield();
  }
  ~BenchServer() {
    cancel_();
    thread_.join();
  }
  const std::string& root() const { return dir_.path(); }
  const keplo::ipc::Server& server() const { return server_; }

 private:
  keplo::ScopedTempDir dir_;
  keplo::ipc::Server server_;
  std::function<void()> cancel_;
  std::thread thread_;
};

// Runs /bin/true and the command in alternation, one pair per iteration,
// and reports the medians and the median of the per-pair ratios.
void RunPairs(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& payload) {
  std::vector<double> base, cmd, ratio, cpu_ratio;
  for (auto _ : state) {
    RunTime t = TimeRun({"/bin/true"}, {"PATH=/usr/bin:/bin"}, payload);
    RunTime c = TimeRun(argv, env, payload);
    if (t.wall <= 0 || c.wall <= 0) {
      state.SkipWithError((name + " or /bin/true failed").c_str());
      return;
    }
    state.SetIterationTime(c.wall);
    base.push_back(t.wall);
    cmd.push_back(c.wall);
    ratio.push_back(c.wall / t.wall);
    if (t.cpu > 0) cpu_ratio.push_back(c.cpu / t.cpu);
  }
  double mt = Median(base), mc = Median(cmd), mr = Median(ratio), mcpu = Median(cpu_ratio);
  state.counters["true_ms"] = mt * 1e3;
  state.counters["cmd_ms"] = mc * 1e3;
  state.counters["ratio"] = mr;
  state.counters["cpu_ratio"] = mcpu;
  char line[320];
  std::snprintf(line, sizeof line,
                "%s / /bin/true = %.2f (median of %zu alternating pairs; /bin/true %.3f ms, %s %.3f ms; "
                "processor time %.2f; %u cores, load %s)",
                name.c_str(), mr, ratio.size(), mt * 1e3, name.c_str(), mc * 1e3, mcpu,
                std::thread::hardware_concurrency(), LoadAverage().c_str());
  Summary().push_back(line);
}

void BM_HookVsTrue(benchmark::State& state) {
  BenchServer srv;
  std::vector<std::string> argv = {Exe(), "hook", "--agent", "claude", "--event", "Stop"};
  std::vector<std::string> env = {"KEPLO_HOME=" + srv.root(), "HOME=" + srv.root(), "PATH=/usr/bin:/bin"};
  int64_t before = srv.server().accepted();
  RunPairs(state, "keplo hook", argv, env, kHookPayload);
  // Every run must have gone over the socket, not into the queue. The hook
  // leaves once its event is written, so the server may still be taking the
  // last connections in.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (srv.server().accepted() - before < state.iterations() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (srv.server().accepted() - before != state.iterations()) {
    state.SkipWithError("not every event reached the server");
  }
}

void BM_StatuslineVsTrue(benchmark::State& state) {
  BenchServer srv;
  std::vector<std::string> argv = {Exe(), "statusline", "--original", "-"};
  std::vector<std::string> env = {"KEPLO_HOME=" + srv.root(), "HOME=" + srv.root(), "PATH=/usr/bin:/bin"};
  int64_t before = srv.server().messages();
  RunPairs(state, "keplo statusline", argv, env, kStatusPayload);
  // Every run must have sent its message.
  if (srv.server().messages() - before != state.iterations()) {
    state.SkipWithError("not every status line reached the server");
  }
}

// A live `keplo devserver` on a data folder with one project, which the
// hook's session works in, so that each event takes the whole road into the
// store and out to the page while the next command starts.
class BenchDevserver {
 public:
  BenchDevserver() {
    work_ = dir_.Join("work");
    (void)keplo::MkdirAll(work_, 0700);
    env_ = {"KEPLO_HOME=" + dir_.path(), "HOME=" + dir_.path(), "PATH=/usr/bin:/bin"};
    {
      auto st = keplo::store::Open(keplo::Background(), keplo::path::Join(dir_.path(), "keplo.db"));
      if (!st) return;
      keplo::store::ProjectInput in;
      in.Path = work_;
      in.Source = std::string(keplo::store::kSourceManual);
      if (!(*st)->Projects.Upsert(keplo::Background(), in)) return;
    }
    server_ = std::make_unique<bench::LiveDevserver>(Exe(), env_);
  }
  bool ok() const { return server_ && server_->ok(); }
  const std::string& root() const { return dir_.path(); }
  const std::vector<std::string>& env() const { return env_; }
  std::string HookPayload() const {
    return R"({"session_id":"bench-live","transcript_path":"/tmp/bench-live.jsonl","cwd":")" + work_ +
           R"(","hook_event_name":"Stop"})";
  }
  // Hook events in the store, waiting up to 30 s for want of them.
  int64_t StoredEvents(int64_t want) const {
    int64_t n = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      sqlite3* db = nullptr;
      std::string file = keplo::path::Join(dir_.path(), "keplo.db");
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
          n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
      }
      sqlite3_close(db);
      if (n >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < give_up);
    return n;
  }

 private:
  keplo::ScopedTempDir dir_{"keplo-hookbench-"};
  std::string work_;
  std::vector<std::string> env_;
  std::unique_ptr<bench::LiveDevserver> server_;
};

void BM_HookVsTrueDevserver(benchmark::State& state) {
  BenchDevserver dev;
  if (!dev.ok()) return state.SkipWithError("the devserver did not start");
  std::vector<std::string> argv = {Exe(), "hook", "--agent", "claude", "--event", "Stop"};
  RunPairs(state, "keplo hook (devserver running)", argv, dev.env(), dev.HookPayload());
  // Every event reached the application and its store.
  if (dev.StoredEvents(state.iterations()) != state.iterations()) {
    state.SkipWithError("not every event reached the devserver's store");
  }
}

void BM_StatuslineVsTrueDevserver(benchmark::State& state) {
  BenchDevserver dev;
  if (!dev.ok()) return state.SkipWithError("the devserver did not start");
  std::vector<std::string> argv = {Exe(), "statusline", "--original", "-"};
  RunPairs(state, "keplo statusline (devserver running)", argv, dev.env(), kStatusPayload);
}

}  // namespace

int main(int argc, char** argv) {
  // /bin/true exits without reading its input: a write to the closed pipe
  // must fail with EPIPE, not end the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_NAME, "claude");
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_HookVsTrue", BM_HookVsTrue)
      ->Iterations(Pairs())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StatuslineVsTrue", BM_StatuslineVsTrue)
      ->Iterations(Pairs())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_HookVsTrueDevserver", BM_HookVsTrueDevserver)
      ->Iterations(Pairs())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StatuslineVsTrueDevserver", BM_StatuslineVsTrueDevserver)
      ->Iterations(Pairs())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string& line : Summary()) std::printf("%s\n", line.c_str());
  return 0;
}
