// The Claude Code transcript tail: every line of a large generated transcript
// parsed into tail events and folded (the cost of a whole-file fold), beside
// simdjson's parse_many of the same bytes with the ratio of the two rates, the
// tail cache's first read of it (its last 256 KiB), and the cache's update
// after an append, on a small and on a large transcript. The append's cost
// follows the appended bytes (capped by the window), not the file's size.
//
// The large transcript is KEPLO_BENCH_TRANSCRIPT_MB megabytes (64 unless
// set); the small one is 1 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agents/claude/fold.h"
#include "agents/claude/tail.h"
#include "agents/claude/tailcache.h"
#include "base/files.h"
#include "fakes/transcript_writer.h"

namespace {

using keplo::FileInfo;
using keplo::agents::claude::foldTail;
using keplo::agents::claude::parseTailLine;
using keplo::agents::claude::TailCache;
using keplo::agents::claude::TailEvent;
using keplo::agents::claude::TailFolder;
using keplo::fakes::AssistantOpts;
using keplo::fakes::Quoted;
using keplo::fakes::TranscriptWriter;

// Deterministic pseudo-random numbers (64-bit LCG).
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

std::string words(Rng& rng, size_t bytes) {
  static const char* kWords[] = {"the", "cache", "returns", "error", "value", "test", "build", "naïve", "→", "map"};
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty()) s.push_back(rng.below(10) == 0 ? '\n' : ' ');
    s.append(kWords[rng.below(std::size(kWords))]);
  }
  return s;
}

// Appends realistic turns (prompt, text, tool calls with inputs and results)
// until the text holds at least `bytes` bytes.
void turns(TranscriptWriter& w, Rng& rng, size_t bytes, std::string& out) {
  int call = 0;
  while (out.size() < bytes) {
    w.Clear();
    w.Prompt(words(rng, 40 + rng.below(300)));
    const int calls = 1 + static_cast<int>(rng.below(6));
    for (int c = 0; c < calls; ++c) {
      const std::string id = "toolu_" + std::to_string(++call);
      AssistantOpts o;
      o.cache_read = 20000 + static_cast<int64_t>(rng.below(100000));
      if (rng.below(2) == 0) {
        w.ToolUse(id, "Edit",
                  R"({"file_path":"/home/dev/shop/src/cache.go","old_string":)" + Quoted(words(rng, 200 + rng.below(2000))) +
                      R"(,"new_string":)" + Quoted(words(rng, 200 + rng.below(2000))) + "}",
                  o);
      } else {
        w.ToolUse(id, "Bash", R"({"command":"go test ./...","description":"Run the tests"})", o);
      }
      w.ToolResult(id, words(rng, 100 + rng.below(8000)));
    }
    w.AssistantText(words(rng, 200 + rng.below(1500)), AssistantOpts{.stop = "end_turn"});
    w.TurnDuration(0, 0);
    out += w.Text();
  }
}

struct Files {
  std::string dir;
  std::string large;  // the large transcript
  std::string small;  // 1 MiB
  std::string largeText, smallText;
  std::string append64k, append1m;  // complete lines of about these sizes
};

Files& files() {
  static Files* made = [] {
    auto* f = new Files;
    char tmpl[] = "/tmp/keplo-tailbench-XXXXXX";
    f->dir = ::mkdtemp(tmpl);
    size_t mb = 64;
    if (const char* env = std::getenv("KEPLO_BENCH_TRANSCRIPT_MB")) mb = std::max<size_t>(1, std::strtoul(env, nullptr, 10));
    Rng rng;
    TranscriptWriter w;
    turns(w, rng, mb << 20, f->largeText);
    turns(w, rng, 1 << 20, f->smallText);
    turns(w, rng, 64 << 10, f->append64k);
    turns(w, rng, 1 << 20, f->append1m);
    f->large = f->dir + "/large.jsonl";
    f->small = f->dir + "/small.jsonl";
    (void)keplo::WriteFileAtomic(f->large, f->largeText, 0644);
    (void)keplo::WriteFileAtomic(f->small, f->smallText, 0644);
    std::atexit([] { (void)keplo::RemoveAll(files().dir); });
    return f;
  }();
  return *made;
}

FileInfo stat(const std::string& p) {
  keplo::Result<FileInfo> st = keplo::Stat(p);
  return st ? *st : FileInfo{};
}

// Every line parsed and folded as it is read (the cost of a whole-file
// fold), each line parsed in place.
void BM_ParseAndFoldWhole(benchmark::State& state) {
  const std::string& text = files().largeText;
  for (auto _ : state) {
    TailFolder fold(false);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line(text.data() + pos, nl - pos);
      if (auto ev = parseTailLine(line, text.size() - pos, false)) {
        ev->off = static_cast<int64_t>(pos);
        ev->n = static_cast<int64_t>(line.size());
        fold.add(*ev);
      }
      pos = nl + 1;
    }
    benchmark::DoNotOptimize(std::move(fold).finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseAndFoldWhole)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The yardstick: the same bytes parsed by simdjson alone as a stream of
// documents (parse_many), every document visited.
void BM_SimdjsonParseMany(benchmark::State& state) {
  const std::string& text = files().largeText;
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::document_stream docs;
    if (parser.parse_many(text.data(), text.size(), 1 << 20).get(docs) != simdjson::SUCCESS) {
      return state.SkipWithError("parse_many failed");
    }
    int64_t n = 0;
    for (auto doc : docs) {
      if (doc.error() != simdjson::SUCCESS) return state.SkipWithError("bad document");
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SimdjsonParseMany)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A fresh cache's first answer on the large transcript (its last 256 KiB).
void BM_TailCacheFirstRead(benchmark::State& state) {
  const Files& f = files();
  const FileInfo fi = stat(f.large);
  for (auto _ : state) {
    TailCache cache;
    benchmark::DoNotOptimize(cache.info(f.large, fi, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TailCache::kWindow);
}
BENCHMARK(BM_TailCacheFirstRead)->Unit(benchmark::kMicrosecond);

// The answer after an append: arg 0 picks the transcript (0 small, 1 large),
// arg 1 the append (0: 64 KiB, 1: 1 MiB).
void BM_TailCacheAppend(benchmark::State& state) {
  const Files& f = files();
  const bool large = state.range(0) == 1;
  const std::string& path = large ? f.large : f.small;
  const int64_t base = static_cast<int64_t>((large ? f.largeText : f.smallText).size());
  const std::string& add = state.range(1) == 1 ? f.append1m : f.append64k;
  TailCache cache;
  for (auto _ : state) {
    state.PauseTiming();
    (void)::truncate(path.c_str(), base);
    cache.info(path, stat(path), false);
    {
      keplo::Result<keplo::UniqueFd> fd = keplo::OpenFile(path, O_WRONLY | O_APPEND);
      if (fd) (void)keplo::WriteAll(fd->get(), add);
    }
    const FileInfo fi = stat(path);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache.info(path, fi, false));
  }
  (void)::truncate(path.c_str(), base);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(add.size()));
  state.counters["file_MB"] = static_cast<double>(base) / (1 << 20);
}
BENCHMARK(BM_TailCacheAppend)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's bytes per second to print the fold's rate and its
// ratio to simdjson's.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (r.iterations > 0 && !r.error_occurred && it != r.counters.end()) {
        rates[r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five;
  f >> one >> five;
  return one.empty() ? "?" : one + " " + five;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto fold = reporter.rates.find("BM_ParseAndFoldWhole");
  auto simd = reporter.rates.find("BM_SimdjsonParseMany");
  if (fold != reporter.rates.end() && simd != reporter.rates.end() && simd->second > 0) {
    std::printf("whole-file fold %.2f GB/s, simdjson parse_many %.2f GB/s on the same %.0f MB: fold / simdjson = %.2f "
                "(%u cores, load %s)\n",
                fold->second / 1e9, simd->second / 1e9, static_cast<double>(files().largeText.size()) / (1 << 20),
                fold->second / simd->second, std::thread::hardware_concurrency(), loadAverage().c_str());
  }
  benchmark::Shutdown();
  return 0;
}
