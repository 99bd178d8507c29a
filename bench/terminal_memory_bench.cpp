// Memory of terminals that come and go: the hub opens plain terminals (real
// shells in real pseudo-terminals), has each print 240 KB, closes them
// all, and does that in rounds until 1,000 terminals have been opened and
// closed. It prints the process's resident memory (RSS) before the first
// terminal (the yardstick: the hub alone), while a round's terminals are
// open, and after each round, and the growth over the rounds after the
// first as a share of the yardstick. A bounded program ends its rounds at
// about the same RSS as its first one.
// KEPLO_BENCH_TERMINALS sets the number of terminals (default 1000, in
// rounds of 200).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/procfs.h"
#include "core/contract/terminals.h"
#include "core/core.h"

namespace {

using keplo::core::Core;

// The resident set of this process in MB, from /proc/self/statm.
double RssMB() {
  keplo::Result<std::string> statm = keplo::ReadFileBounded("/proc/self/statm", 4096);
  if (!statm) return 0;
  long pages = 0, resident = 0;
  if (std::sscanf(statm->c_str(), "%ld %ld", &pages, &resident) != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// The heap in use (allocated and not freed) in MB.
double InUseMB() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / 1e6;
}

void Until(const std::function<bool()>& done) {
  for (int i = 0; i < 600000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done()) {
    std::cerr << "terminal_memory_bench: timed out\n";
    std::abort();
  }
}

void BM_OpenAndCloseTerminals(benchmark::State& state) {
  int total = 1000;
  if (const char* v = std::getenv("KEPLO_BENCH_TERMINALS")) total = std::max(1, std::atoi(v));
  const int round = std::min(total, 200);
  keplo::ScopedTempDir dir("keplo-memory-bench-");
  for (auto _ : state) {
    keplo::core::Options o;
    o.Home = dir.Join("data");
    o.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "SHELL=/bin/sh"};
    o.NoIPC = true;
    o.NoDiscovery = true;
    o.NoProcessScan = true;
    o.Getenv = [](std::string_view) { return std::string(); };
    keplo::Result<keplo::core::Started> started = Core::New(nullptr, std::move(o));
    if (!started) std::abort();
    std::shared_ptr<Core> hub = started->core;
    // About 230 KB of output per terminal: its reads, batches, screen and
    // scrollback all get used.
    const std::string input = keplo::Base64Encode("seq 100000 140000\r", keplo::Base64::kStd);
    const double before = RssMB();
    std::cout << keplo::Sprintf("before: RSS %.1f MB (heap in use %.1f MB)\n", before, InUseMB());
    double first = 0, last = 0;
    for (int done = 0, n = 1; done < total; done += round, ++n) {
      std::vector<std::string> ids;
      for (int i = 0; i < round && done + i < total; ++i) {
        keplo::Result<keplo::contract::TerminalView> v = hub->OpenTerminal({});
        if (!v) std::abort();
        ids.push_back(v->id);
        if (!hub->WriteTerminal(v->id, input)) std::abort();
      }
      for (const std::string& id : ids) {
        keplo::Result<std::shared_ptr<keplo::core::tile>> t = hub->tileByID(id);
        if (!t) std::abort();
        Until([&] { return (*t)->outSeq.load() > 240000; });
      }
      const double open = RssMB();
      for (const std::string& id : ids) (void)hub->CloseTile(id);
      Until([&] {
        for (const std::string& id : ids) {
          if (hub->tileByID(id)) return false;
        }
        return true;
      });
      if (!hub->pumps().WaitFor(std::chrono::seconds(600))) std::abort();  // every exit step done
      last = RssMB();
      if (n == 1) first = last;
      std::cout << keplo::Sprintf("round %d: %d terminals open: RSS %.1f MB; all closed: RSS %.1f MB (heap in use %.1f MB)\n",
                                  n, static_cast<int>(ids.size()), open, last, InUseMB());
    }
    started->stop();
    std::cout << keplo::Sprintf(
        "after %d terminals: RSS %.1f MB, %.1f MB above the hub alone; growth after the first round %.1f MB "
        "(%.2f of the hub alone)\n",
        total, last, last - before, last - first, before > 0 ? (last - first) / before : 0.0);
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = last;
    state.counters["growth_after_first_round_mb"] = last - first;
  }
}

BENCHMARK(BM_OpenAndCloseTerminals)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
