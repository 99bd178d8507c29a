// The event road: Claude Code hook events from socket-level senders into the
// running application (`keplo devserver` on a data folder of its own),
// through its session state service into the store and out to the page.
//
// BM_EventRoad: KEPLO_ROAD_SENDERS threads (8) send KEPLO_ROAD_EVENTS events
// (6,000) of 32 sessions as fast as the application takes them, each as one
// line over the socket as the hook command sends it. A watcher polls the
// store every millisecond for new hook events, and a WebSocket client, as
// the page, records every "session:update". Printed: the rate at which the
// events reach the store (first send to the last one stored) and the
// application's processor time per event; beside it, the yardstick of the
// same run, the same rows inserted into a raw SQLite table of the same shape
// (WAL, synchronous NORMAL) one commit per event; then the latencies of the
// load, hook→store (send to stored) and hook→page (send to the first page
// update of its session that shows it), and of a paced run (one event every
// 25 ms, each session every 400 ms, outside the page's merge gap), against
// the yardstick of a bare socket round trip (send to "ok" with a server that
// does nothing). The page's updates of a session are merged for at least
// 200 ms (more under load), so hook→page minus hook→store shows the merge's
// share.
//
// The sessions work in a registered project; their transcripts are small
// real files, their agent process is this benchmark's (named "claude").
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agents/agents.h"
#include "agents/claude/adapter.h"
#include "agents/hook.h"
#include "base/context.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/procfs.h"
#include "fakes/transcript_writer.h"
#include "ipc/server.h"
#include "ipc/socket.h"
#include "live_devserver.h"
#include "sessions/service.h"
#include "store/store.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kSessions = 32;

int FromEnv(const char* name, int def) {
  const char* v = std::getenv(name);
  int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : def;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five;
  f >> one >> five;
  return one.empty() ? "?" : one + " " + five;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One event as sent: its line, its session and when it left.
struct Sent {
  std::string id;
  int session = 0;
  int64_t observed_ms = 0;  // its observedAt in Unix milliseconds
  Clock::time_point at;
};

// The data folder, its project and the sessions' transcripts.
struct Road {
  keplo::ScopedTempDir dir{"keplo-road-"};
  std::string work, db;
  std::vector<std::string> transcripts;
  std::vector<std::string> env;
  int64_t agentStart = 0;
  std::string error;

  Road() {
    work = dir.Join("work");
    db = dir.Join("keplo.db");
    (void)keplo::MkdirAll(work, 0700);
    env = {"KEPLO_HOME=" + dir.path(), "HOME=" + dir.path(), "PATH=/usr/bin:/bin"};
    auto st = keplo::store::Open(keplo::Background(), db);
    if (!st) {
      error = st.error().message();
      return;
    }
    keplo::store::ProjectInput in;
    in.Path = work;
    in.Source = std::string(keplo::store::kSourceManual);
    if (auto p = (*st)->Projects.Upsert(keplo::Background(), in); !p) error = p.error().message();
    for (int s = 0; s < kSessions; s++) {
      keplo::fakes::TranscriptWriter w(SessionID(s), work);
      std::string text = w.Prompt("make the tests pass");
      text += w.ToolUse("toolu_" + std::to_string(s), "Bash", R"({"command":"go test ./..."})");
      text += w.ToolResult("toolu_" + std::to_string(s), "ok");
      std::string path = dir.Join("t" + std::to_string(s) + ".jsonl");
      (void)keplo::WriteFileAtomic(path, text, 0600);
      transcripts.push_back(path);
    }
    auto boot = keplo::BootTimeSeconds();
    auto self = boot ? keplo::ReadProcessStat(::getpid(), *boot) : keplo::Result<keplo::ProcInfo>(keplo::Fail(boot.error()));
    if (self) agentStart = self->start_ms;
  }

  static std::string SessionID(int s) {
    char id[64];
    std::snprintf(id, sizeof id, "7a1c0000-0000-4000-8000-%012d", s);
    return id;
  }

  // The line the hook command would send for event number n of session s.
  keplo::Result<std::string> Line(int s, int n, Sent& sent) const {
    static const char* kEvents[] = {"UserPromptSubmit", "PreToolUse", "PostToolUse", "PreToolUse",
                                    "PostToolUse",      "Notification", "PreToolUse", "Stop"};
    const std::string event = kEvents[n % std::size(kEvents)];
    json p = {{"session_id", SessionID(s)},
              {"transcript_path", transcripts[static_cast<size_t>(s)]},
              {"cwd", work},
              {"hook_event_name", event},
              {"permission_mode", n % 16 < 8 ? "default" : "acceptEdits"}};
    if (event == "PreToolUse" || event == "PostToolUse") {
      p["tool_name"] = "Bash";
      p["tool_input"] = {{"command", "go test ./... -run Test" + std::to_string(n)}};
    }
    if (event == "UserPromptSubmit") p["prompt"] = "make the tests pass";
    if (event == "Notification") p["message"] = "Claude is waiting for your input";
    auto adapter = keplo::agents::Lookup("claude");
    auto ev = keplo::agents::Normalize(*adapter, event, p.dump(), {}, keplo::Now());
    if (!ev) return keplo::Fail(ev.error());
    ev->agentPid = ::getpid();
    if (agentStart > 0) ev->agentPidStartedAt = agentStart;
    sent.id = ev->eventId;
    sent.session = s;
    sent.observed_ms = ev->observedAt.UnixMilli();
    return ev->JSON();
  }
};

// The page: a WebSocket client recording each session's updates.
class Page {
 public:
  struct Update {
    int64_t last_event_ms = 0;
    Clock::time_point at;
  };

  bool Open(int port, const std::string& token) {
    try {
      tcp::resolver resolver(ioc_);
      auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
      asio::connect(ws_.next_layer(), endpoints);
      ws_.handshake("127.0.0.1:" + std::to_string(port), "/rpc?t=" + token);
    } catch (const std::exception&) {
      return false;
    }
    reader_ = std::thread([this] { Read(); });
    return true;
  }
  ~Page() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    if (reader_.joinable()) reader_.join();
  }
  std::map<std::string, std::vector<Update>> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  void Read() {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return;
      const auto at = Clock::now();
      json msg = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (!msg.is_object() || msg.value("method", "") != "event") continue;
      const json& params = msg["params"];
      if (params.value("name", "") != "session:update") continue;
      const json& data = params["data"];
      std::string id = data.value("id", "");
      std::string last = data.contains("lastEventAt") && data["lastEventAt"].is_string()
                             ? data["lastEventAt"].get<std::string>()
                             : "";
      auto t = keplo::ParseRFC3339(last);
      if (!t) continue;
      std::lock_guard lock(mu_);
      updates_[id].push_back(Update{t->UnixMilli(), at});
    }
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::thread reader_;
  std::mutex mu_;  // guards updates_
  std::map<std::string, std::vector<Update>> updates_;
};

// The store's hook events as they appear: id to the time first seen.
class StoreWatch {
 public:
  explicit StoreWatch(std::string db) : db_(std::move(db)) {
    thread_ = std::thread([this] { Poll(); });
  }
  ~StoreWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::map<std::string, Clock::time_point> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Poll() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid, id FROM events WHERE rowid > ? ORDER BY rowid", -1, &st, nullptr);
    int64_t last = 0;
    while (!stop_) {
      sqlite3_bind_int64(st, 1, last);
      std::vector<std::string> fresh;
      while (sqlite3_step(st) == SQLITE_ROW) {
        last = sqlite3_column_int64(st, 0);
        fresh.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      }
      sqlite3_reset(st);
      const auto at = Clock::now();
      if (!fresh.empty()) {
        std::lock_guard lock(mu_);
        for (std::string& id : fresh) seen_.emplace(std::move(id), at);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  std::string db_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards seen_
  std::map<std::string, Clock::time_point> seen_;
  std::thread thread_;
};

// The yardstick of the rate: the rows inserted into a raw SQLite table of the
// events' shape, one commit each. Events per second.
double RawSQLiteRate(const std::vector<std::string>& lines, const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE events (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, signal TEXT NOT NULL,"
               " native_event TEXT NOT NULL, observed_at TEXT NOT NULL, payload_json TEXT NOT NULL);"
               "CREATE INDEX events_session ON events(session_id, observed_at);"
               "CREATE INDEX events_observed ON events(observed_at);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO events VALUES (?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
  const auto t0 = Clock::now();
  for (const std::string& line : lines) {
    auto ev = keplo::ipc::DecodeEvent(line);
    if (!ev) continue;
    std::string session = ev->agent + ":" + ev->nativeSessionId;
    std::string at = ev->observedAt.UTC().FormatRFC3339Fixed(9);
    sqlite3_bind_text(st, 1, ev->eventId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, ev->signal.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, ev->nativeEvent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, at.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, line.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return secs > 0 ? static_cast<double>(lines.size()) / secs : 0;
}

// The yardstick of the latencies: a socket round trip with a server that
// acknowledges and does nothing. Median milliseconds.
double BareRoundTripMs(const std::vector<std::string>& lines) {
  keplo::ScopedTempDir dir("keplo-road-bare-");
  keplo::ipc::Server srv;
  srv.Root = dir.path();
  srv.Handle = [](const keplo::agents::Event&) {};
  auto [ctx, cancel] = keplo::WithCancel(keplo::Background());
  std::thread serve([&srv, ctx = ctx] { (void)srv.Serve(ctx); });
  while (::access(keplo::ipc::SocketPath(dir.path()).c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<double> ms;
  for (size_t i = 0; i < lines.size() && i < 200; i++) {
    const auto t0 = Clock::now();
    if (!keplo::ipc::Send(keplo::Background(), dir.path(), lines[i], keplo::kSecond, 2 * keplo::kSecond)) {
      ms.push_back(Ms(Clock::now() - t0));
    }
  }
  cancel();
  serve.join();
  return Percentile(ms, 0.5);
}

struct Latencies {
  std::vector<double> store, page;
};

// Each event's hook→store and hook→page latency.
Latencies Measure(const std::vector<Sent>& sent, const std::map<std::string, Clock::time_point>& stored,
                  const std::map<std::string, std::vector<Page::Update>>& updates) {
  Latencies l;
  for (const Sent& s : sent) {
    if (auto it = stored.find(s.id); it != stored.end()) l.store.push_back(Ms(it->second - s.at));
    auto u = updates.find("claude:" + Road::SessionID(s.session));
    if (u == updates.end()) continue;
    for (const Page::Update& up : u->second) {
      if (up.last_event_ms >= s.observed_ms && up.at >= s.at) {
        l.page.push_back(Ms(up.at - s.at));
        break;
      }
    }
  }
  return l;
}

std::vector<std::string>& Summary() {
  static std::vector<std::string> lines;
  return lines;
}

void BM_EventRoad(benchmark::State& state) {
  const int senders = FromEnv("KEPLO_ROAD_SENDERS", 8);
  const int total = FromEnv("KEPLO_ROAD_EVENTS", 6000);
  for (auto _ : state) {
    Road road;
    if (!road.error.empty()) return state.SkipWithError(road.error.c_str());
    bench::LiveDevserver dev(KEPLO_EXE, road.env);
    if (!dev.ok()) return state.SkipWithError("the devserver did not start");
    Page page;
    if (!page.Open(dev.port(), dev.token())) return state.SkipWithError("the page could not connect");
    StoreWatch watch(road.db);

    // The load: every sender its share of the events, its own sessions.
    std::vector<std::vector<Sent>> sent(static_cast<size_t>(senders));
    std::vector<std::string> lines(static_cast<size_t>(total));
    std::atomic<int> failed{0};
    const double cpu0 = dev.CpuSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < senders; w++) {
      threads.emplace_back([&, w] {
        for (int i = w; i < total; i += senders) {
          const int s = i % kSessions;
          Sent one;
          auto line = road.Line(s, i / kSessions, one);
          if (!line) {
            failed++;
            continue;
          }
          lines[static_cast<size_t>(i)] = *line;
          one.at = Clock::now();
          if (keplo::ipc::Send(keplo::Background(), road.dir.path(), *line, keplo::kSecond, 5 * keplo::kSecond)) {
            failed++;
            continue;
          }
          sent[static_cast<size_t>(w)].push_back(std::move(one));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const auto sent_all = Clock::now();
    const auto give_up = sent_all + std::chrono::seconds(120);
    while (watch.Count() < static_cast<size_t>(total - failed.load()) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::map<std::string, Clock::time_point> stored = watch.Seen();
    const double cpu = dev.CpuSeconds() - cpu0;
    if (failed.load() > 0 || stored.size() < static_cast<size_t>(total)) {
      return state.SkipWithError("not every event reached the store");
    }
    Clock::time_point last = start;
    for (const auto& [id, at] : stored) last = std::max(last, at);
    const double secs = std::chrono::duration<double>(last - start).count();
    const double rate = static_cast<double>(total) / secs;
    std::vector<Sent> all;
    for (auto& v : sent) all.insert(all.end(), v.begin(), v.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the page's last merged updates
    Latencies load = Measure(all, stored, page.Updates());

    // Paced: one event every 25 ms, so each session's events lie outside
    // the page's merge gap.
    const int paced = std::min(80, total);
    std::vector<Sent> slow;
    for (int i = 0; i < paced; i++) {
      const int s = i % 16;
      Sent one;
      auto line = road.Line(s, 1000 + i / 16, one);
      if (!line) continue;
      one.at = Clock::now();
      if (!keplo::ipc::Send(keplo::Background(), road.dir.path(), *line, keplo::kSecond, 5 * keplo::kSecond)) {
        slow.push_back(std::move(one));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const auto paced_until = Clock::now() + std::chrono::seconds(10);
    while (watch.Count() < stored.size() + slow.size() && Clock::now() < paced_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Latencies quiet = Measure(slow, watch.Seen(), page.Updates());
    watch.Stop();
    dev.Stop();

    // The yardsticks of the same run.
    const double raw = RawSQLiteRate(lines, road.dir.Join("raw.db"));
    const double bare = BareRoundTripMs(lines);

    state.counters["events_per_s"] = rate;
    state.counters["raw_sqlite_per_s"] = raw;
    state.counters["cpu_us_per_event"] = cpu / total * 1e6;
    char line[512];
    std::snprintf(line, sizeof line,
                  "event road: %d events from %d senders stored at %.0f events/s; application processor time "
                  "%.0f us per event (%.0f events per processor second); raw SQLite one commit per event "
                  "%.0f rows/s; road / raw SQLite = %.2f (%u cores, load %s)",
                  total, senders, rate, cpu / total * 1e6, total / std::max(cpu, 1e-9), raw, rate / raw,
                  std::thread::hardware_concurrency(), LoadAverage().c_str());
    Summary().push_back(line);
    auto lat = [&](const char* what, const Latencies& l) {
      const double s50 = Percentile(l.store, 0.5), s95 = Percentile(l.store, 0.95);
      const double p50 = Percentile(l.page, 0.5), p95 = Percentile(l.page, 0.95);
      std::snprintf(line, sizeof line,
                    "event road %s: hook→store median %.1f ms (p95 %.1f), hook→page median %.1f ms (p95 %.1f) of "
                    "%zu events; bare socket round trip %.2f ms; hook→store / round trip = %.1f, "
                    "hook→page / round trip = %.1f",
                    what, s50, s95, p50, p95, l.page.size(), bare, s50 / bare, p50 / bare);
      Summary().push_back(line);
    };
    lat("under load", load);
    lat("paced", quiet);
  }
}
BENCHMARK(BM_EventRoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The session state service alone, in this process: the same events handed
// to its queue (no socket, no page), into a store file of the same shape.
// The rate at which they are stored and the service's processor time per
// event, beside raw SQLite in the same run.
class CountingEmitter : public keplo::sessions::Emitter {
 public:
  void Emit(std::string_view, const keplo::sessions::SessionView&) override { updates++; }
  void Emit(std::string_view, const keplo::sessions::SessionRemoved&) override {}
  void Emit(std::string_view, const keplo::sessions::SessionActivity&) override {}
  void Emit(std::string_view, const keplo::contract::SessionDiff&) override {}
  std::atomic<int64_t> updates{0};
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_SessionServiceIntake(benchmark::State& state) {
  const int total = FromEnv("KEPLO_ROAD_EVENTS", 6000);
  for (auto _ : state) {
    Road road;
    if (!road.error.empty()) return state.SkipWithError(road.error.c_str());
    auto st = keplo::store::Open(keplo::Background(), road.db);
    if (!st) return state.SkipWithError(st.error().message().c_str());
    std::vector<keplo::agents::Event> events;
    std::vector<std::string> lines;
    for (int i = 0; i < total; i++) {
      Sent one;
      auto line = road.Line(i % kSessions, i / kSessions, one);
      if (!line) return state.SkipWithError(line.error().message().c_str());
      auto ev = keplo::ipc::DecodeEvent(*line);
      if (!ev) return state.SkipWithError(ev.error().message().c_str());
      events.push_back(std::move(*ev));
      lines.push_back(std::move(*line));
    }
    auto em = std::make_shared<CountingEmitter>();
    keplo::sessions::Service svc(st->get(), nullptr, em, nullptr, keplo::sessions::Options{});
    auto [ctx, cancel] = keplo::WithCancel(keplo::Background());
    double loop_cpu = 0;
    std::thread loop([&, ctx = ctx] {
      const double c0 = ThreadCpuSeconds();
      (void)svc.Run(ctx);
      loop_cpu = ThreadCpuSeconds() - c0;
    });
    const auto t0 = Clock::now();
    for (keplo::agents::Event& ev : events) svc.Enqueue(ev);
    while (em->updates.load() < total && Clock::now() - t0 < std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    cancel();
    loop.join();
    svc.Close();
    if (em->updates.load() < total) return state.SkipWithError("not every event was folded");
    const double raw = RawSQLiteRate(lines, road.dir.Join("raw.db"));
    const double rate = total / secs;
    state.counters["events_per_s"] = rate;
    state.counters["raw_sqlite_per_s"] = raw;
    char line[400];
    std::snprintf(line, sizeof line,
                  "session service alone: %d events folded at %.0f events/s, its loop's processor time %.0f us "
                  "per event; raw SQLite one commit per event %.0f rows/s; service / raw SQLite = %.2f "
                  "(%u cores, load %s)",
                  total, rate, loop_cpu / total * 1e6, raw, rate / raw, std::thread::hardware_concurrency(),
                  LoadAverage().c_str());
    Summary().push_back(line);
  }
}
BENCHMARK(BM_SessionServiceIntake)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The senders stand in for Claude Code: the events name this process as
  // the agent's.
  ::prctl(PR_SET_NAME, "claude");
  keplo::agents::claude::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string& l : Summary()) std::printf("%s\n", l.c_str());
  return 0;
}
