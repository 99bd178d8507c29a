// A program's output through a pseudo-terminal, two ways in the same run:
//   raw pty:        read the master side and drop the bytes (the yardstick);
//   terminal path:  a tile's road: the reader queues 32 KiB reads (16 at
//                   most), the pump batches them (64 KiB, or what came
//                   within 16 ms of the batch's first read), feeds the
//                   Feeder into a 120x50 screen and scans for terminal
//                   queries, then reads the screen's rows.
// Three outputs, each through both ways:
//   0 agent:   agent-like lines with colours, faint text, CJK, emoji and
//              cursor moves;
//   1 lines100: plain lines of 100 characters;
//   2 lines3:  lines of one character ("y", as `yes` prints them; three
//              bytes each through the terminal's CR LF).
// BM_ScreenOnly times the pump's work alone on the same bytes. All print
// MB/s; the end prints each output's terminal path as a share of the raw
// rate of the same run (goals: 0.80 for lines100, 0.50 for lines3), and the
// pump's CPU time per 64 KiB batch. On a busy machine the rates are noisy:
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// takes the median of runs of both ways mixed in time.
// KEPLO_BENCH_PTY_MB sets each output's size (default 8).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/queue.h"
#include "ptyx/session.h"
#include "vtfeed/feeder.h"
#include "vtfeed/screen.h"
#include "vtfeed/termqueries.h"

namespace {

using keplo::ptyx::Session;

constexpr const char* kKinds[] = {"agent", "lines100", "lines3"};
constexpr int kKindCount = 3;

struct Output {
  std::string path;
  std::string bytes;  // as the terminal delivers them (LF as CR LF)
};

struct Fixture {
  keplo::ScopedTempDir dir;
  Output out[kKindCount];

  Fixture() {
    size_t mb = 8;
    if (const char* v = std::getenv("KEPLO_BENCH_PTY_MB")) mb = static_cast<size_t>(std::max(1, std::atoi(v)));
    const size_t size = mb << 20;
    std::string text[kKindCount];
    for (std::string& t : text) t.reserve(size);
    for (int i = 0; text[0].size() < size; i++) {
      text[0] += keplo::Sprintf(
          "\x1b[32m+\x1b[0m %05d \x1b[1mEdit\x1b[22m(src/main.cpp) \u4E2D\u6587 caf\u00E9 \u2764\uFE0F \x1b[2mhint\x1b[22m "
          "\x1b[38;5;245m%s\x1b[39m\n",
          i, std::string(static_cast<size_t>(40 + i % 40), 'x'));
      if (i % 50 == 0) text[0] += "\x1b[H\x1b[2J";
    }
    const std::string line(100, 'l');
    while (text[1].size() < size) text[1] += line + "\n";
    while (text[2].size() < size) text[2] += "y\n";
    for (int k = 0; k < kKindCount; ++k) {
      out[k].path = dir.Join(std::string(kKinds[k]) + ".txt");
      if (keplo::Error e = keplo::WriteFileAtomic(out[k].path, text[k], 0644)) std::abort();
      out[k].bytes.reserve(text[k].size() * 3 / 2);
      for (char c : text[k]) {
        if (c == '\n') out[k].bytes.push_back('\r');
        out[k].bytes.push_back(c);
      }
    }
  }
};

Fixture& Data() {
  static Fixture* f = new Fixture();
  return *f;
}

std::unique_ptr<Session> Cat(keplo::ptyx::spawner& sp, int kind) {
  keplo::ptyx::Spec spec{"/bin/cat", {Data().out[kind].path}, "", {"PATH=/usr/bin:/bin"}, 120, 50};
  auto s = sp.Spawn(keplo::Context(), spec);
  if (!s) std::abort();
  return std::move(*s);
}

void BM_RawPty(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  keplo::ptyx::spawner sp;
  std::vector<char> buf(32 << 10);
  size_t total = 0, reads = 0;
  for (auto _ : state) {
    auto s = Cat(sp, kind);
    for (;;) {
      auto n = s->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
      ++reads;
    }
    s->Wait();
    (void)s->Close();
  }
  state.SetLabel(kKinds[kind]);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}

void BM_TerminalPath(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  keplo::ptyx::spawner sp;
  size_t total = 0, batches = 0;
  std::atomic<size_t> reads{0};
  for (auto _ : state) {
    auto s = Cat(sp, kind);
    keplo::Queue<std::string> chunks(16);
    std::thread reader([&] {
      std::vector<char> buf(32 << 10);
      for (;;) {
        auto n = s->Read(buf);
        if (!n || *n == 0) break;
        ++reads;
        if (chunks.Push(std::string(buf.data(), *n))) break;
      }
      chunks.Close();
    });
    auto screen = keplo::vtfeed::newScreen(120, 50);
    keplo::vtfeed::Feeder feed;
    keplo::vtfeed::termReplies replies;
    auto cursor = [&] {
      auto c = screen->Cursor();
      return std::pair<int, int>(c.row + 1, c.col + 1);
    };
    std::string batch;
    size_t rows = 0;
    for (;;) {
      auto chunk = chunks.Pop();
      if (!chunk) break;
      // As the pump batches: until 64 KiB, or 16 ms after the first chunk.
      batch = std::move(*chunk);
      auto [window, done] = keplo::WithTimeout(keplo::Context(), std::chrono::milliseconds(16));
      while (batch.size() < (64 << 10)) {
        auto more = chunks.Pop(window);
        if (!more) break;
        batch += *more;
      }
      done();
      total += batch.size();
      ++batches;
      feed.Write(*screen, batch);
      benchmark::DoNotOptimize(replies.scan(batch, cursor));
      rows += screen->Styled().rows.size();
    }
    reader.join();
    s->Wait();
    (void)s->Close();
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(kKinds[kind]);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads.load()), benchmark::Counter::kAvgIterations);
  state.counters["batches"] = benchmark::Counter(static_cast<double>(batches), benchmark::Counter::kAvgIterations);
}

// The pump's own work on the same output held in memory: Feeder, screen,
// query scan and row reads per 64 KiB batch, without a pseudo-terminal.
void BM_ScreenOnly(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& text = Data().out[kind].bytes;
  for (auto _ : state) {
    auto screen = keplo::vtfeed::newScreen(120, 50);
    keplo::vtfeed::Feeder feed;
    keplo::vtfeed::termReplies replies;
    auto cursor = [&] { return std::pair<int, int>(1, 1); };
    std::string_view rest = text;
    while (!rest.empty()) {
      std::string_view batch = rest.substr(0, 64 << 10);
      rest.remove_prefix(batch.size());
      feed.Write(*screen, batch);
      benchmark::DoNotOptimize(replies.scan(batch, cursor));
      benchmark::DoNotOptimize(screen->Styled());
    }
  }
  state.SetLabel(kKinds[kind]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ScreenOnly)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPty)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TerminalPath)->DenseRange(0, kKindCount - 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the rates to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions, the median stands for the benchmark.
      std::string name = r.benchmark_name();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        name.resize(name.size() - std::string("_median").size());
      }
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratio() const {
    for (int k = 0; k < kKindCount; ++k) {
      auto raw = rates_.find(keplo::Sprintf("BM_RawPty/%d/real_time", k));
      auto path = rates_.find(keplo::Sprintf("BM_TerminalPath/%d/real_time", k));
      if (raw == rates_.end() || path == rates_.end() || raw->second <= 0) continue;
      std::cout << keplo::Sprintf("%-8s raw pty %.1f MB/s, terminal path %.1f MB/s: %.2f of the raw rate\n", kKinds[k],
                                  raw->second / 1e6, path->second / 1e6, path->second / raw->second);
    }
    // The pump's own work in CPU time, steadier than the rates above on a
    // busy machine.
    for (int k = 0; k < kKindCount; ++k) {
      auto screen = rates_.find(keplo::Sprintf("BM_ScreenOnly/%d", k));
      if (screen == rates_.end() || screen->second <= 0) continue;
      std::cout << keplo::Sprintf("%-8s pump's work %.0f MB/s of CPU: %.2f ms per 64 KiB batch\n", kKinds[k],
                                  screen->second / 1e6, 65536.0 / screen->second * 1e3);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio();
  benchmark::Shutdown();
  return 0;
}
