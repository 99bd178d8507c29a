// The file-name search over an index at its cap (300,000 paths): the ranked
// scan (spans on their own threads, candidates kept per span, highlights
// for the final hits) beside its yardstick, one plain substring test of the
// query over every folded path on one thread, in the same run. The ratio is
// printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "filenames/names.h"

namespace {

using keplo::filenames::NameQuery;
using keplo::filenames::ParseNameQuery;
using keplo::filenames::SnapshotPtr;

SnapshotPtr& benchSnapshot() {
  static SnapshotPtr snap = [] {
    std::mt19937 rng(11);
    const char* words[] = {"app", "View", "main", "util", "Button", "group", "test", "io", "net", "Widget", "core",
                           "store"};
    std::vector<std::string> paths;
    paths.reserve(300000);
    for (int i = 0; i < 300000; ++i) {
      std::string p;
      int depth = 1 + static_cast<int>(rng() % 5);
      for (int d = 0; d < depth; ++d) p += std::string(words[rng() % 12]) + "/";
      p += std::string(words[rng() % 12]) + words[rng() % 12] + std::to_string(i) + ".go";
      paths.push_back(std::move(p));
    }
    return SnapshotPtr(keplo::filenames::newNameSnapshot(std::move(paths), false));
  }();
  return snap;
}

double gScanNs = 0, gYardNs = 0;

void BM_SearchNames(benchmark::State& state) {
  SnapshotPtr snap = benchSnapshot();
  NameQuery q = ParseNameQuery("wdgbtn");
  auto start = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    auto r = keplo::filenames::searchNames(keplo::Background(), {snap}, q);
    benchmark::DoNotOptimize(r);
    ++runs;
  }
  gScanNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / runs;
}
BENCHMARK(BM_SearchNames)->Unit(benchmark::kMillisecond);

// The yardstick: the query as a substring of every folded path.
void BM_SubstringYardstick(benchmark::State& state) {
  SnapshotPtr snap = benchSnapshot();
  auto start = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& l : snap->lower) hits += l.find("wdgbtn") != std::string::npos;
    benchmark::DoNotOptimize(hits);
    ++runs;
  }
  gYardNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / runs;
}
BENCHMARK(BM_SubstringYardstick)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gYardNs > 0) {
    std::printf("file-name search of 300,000 paths: %.2f ms, substring yardstick %.2f ms, ratio %.1f\n",
                gScanNs / 1e6, gYardNs / 1e6, gScanNs / gYardNs);
  }
  return 0;
}
