// Transcript scanning: ScanJSONL over a large generated transcript, next to a
// plain simdjson parse of the same bytes, so the scanner's own cost (reading
// in pieces, line splitting, blank and length checks, warnings) shows as the
// difference between the two rates.
//
// The transcript is about 100 MB (KEPLO_BENCH_TRANSCRIPT_MB changes it) of
// lines shaped like an agent's: user and assistant messages, tool calls and
// tool results of mixed sizes, some non-ASCII text.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/jsonl.h"
#include "agents/risk_redact.h"

namespace {

// Deterministic pseudo-random numbers (64-bit LCG).
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

std::string Words(Rng& rng, size_t bytes) {
  static const char* kWords[] = {"the",   "file",  "function", "returns", "error", "value", "test",
                                 "build", "cache", "session",  "naïve",   "café",  "→",     "update"};
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty()) s.push_back(rng.below(12) == 0 ? '\n' : ' ');
    s.append(kWords[rng.below(std::size(kWords))]);
  }
  return s;
}

// JSON string contents: escapes for quotes, backslashes and line feeds.
std::string Escape(const std::string& s) {
  std::string o;
  o.reserve(s.size() + 16);
  for (char c : s) {
    if (c == '\n') {
      o.append("\\n");
    } else if (c == '"' || c == '\\') {
      o.push_back('\\');
      o.push_back(c);
    } else {
      o.push_back(c);
    }
  }
  return o;
}

std::string Line(Rng& rng, int n) {
  std::string head = "{\"parentUuid\":\"4f1c2a9e-0000-4000-8000-" + std::to_string(100000000000 + n) +
                     "\",\"sessionId\":\"9a8b7c6d-1111-4222-8333-444455556666\",\"timestamp\":\"2025-03-01T12:" +
                     std::to_string(10 + n % 50) + ":00.123Z\",\"cwd\":\"/home/dev/project\",";
  switch (rng.below(4)) {
    case 0:
      return head + "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"" +
             Escape(Words(rng, 50 + rng.below(400))) + "\"}}";
    case 1:
      return head +
             "\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"model\":\"m-1\",\"content\":[{\"type\":"
             "\"text\",\"text\":\"" +
             Escape(Words(rng, 200 + rng.below(3000))) +
             "\"}],\"usage\":{\"input_tokens\":1234,\"output_tokens\":567,\"cache_read_input_tokens\":89012}}}";
    case 2:
      return head +
             "\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":"
             "\"toolu_" +
             std::to_string(n) + "\",\"name\":\"Edit\",\"input\":{\"file_path\":\"/home/dev/project/src/x.cpp\","
                                 "\"old_string\":\"" +
             Escape(Words(rng, 100 + rng.below(800))) + "\",\"new_string\":\"" +
             Escape(Words(rng, 100 + rng.below(800))) + "\"}}]}}";
    default:
      return head + "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
                    "\"tool_use_id\":\"toolu_" +
             std::to_string(n) + "\",\"is_error\":false,\"content\":\"" +
             Escape(Words(rng, 500 + rng.below(rng.below(20) == 0 ? 60000 : 6000))) + "\"}]}}";
  }
}

// Writes the transcript once per process and returns its path.
const std::string& Transcript() {
  static const std::string path = [] {
    size_t mb = 100;
    if (const char* v = std::getenv("KEPLO_BENCH_TRANSCRIPT_MB")) mb = std::strtoul(v, nullptr, 10);
    std::string p = (std::filesystem::temp_directory_path() / ("agents-bench-" + std::to_string(::getpid()) +
                                                                ".jsonl"))
                        .string();
    std::ofstream out(p, std::ios::binary);
    Rng rng;
    size_t written = 0;
    for (int n = 0; written < mb << 20; ++n) {
      std::string l = Line(rng, n);
      l.push_back('\n');
      out << l;
      written += l.size();
    }
    // The exit handler outlives the function's static (registered before it
    // is constructed, so destroyed after it): it keeps its own copy.
    static const std::string* const kept = new std::string(p);
    std::atexit([] { std::filesystem::remove(*kept); });
    return p;
  }();
  return path;
}

void BM_ScanJSONL(benchmark::State& state) {
  const std::string& path = Transcript();
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  int64_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    keplo::agents::JSONLScan res = keplo::agents::ScanJSONL(path, [&](int64_t, keplo::agents::LineBytes) { ++lines; });
    if (!res.err.ok() || !res.warnings.empty()) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ScanJSONL)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes, already in memory, parsed as a stream of documents by
// simdjson alone: the floor the scanner is measured against.
void BM_SimdjsonParseMany(benchmark::State& state) {
  simdjson::padded_string text;
  if (simdjson::padded_string::load(Transcript()).get(text) != simdjson::SUCCESS) {
    state.SkipWithError("load failed");
    return;
  }
  simdjson::dom::parser parser;
  int64_t n = 0;
  for (auto _ : state) {
    simdjson::dom::document_stream docs;
    if (parser.parse_many(text, 1 << 20).get(docs) != simdjson::SUCCESS) state.SkipWithError("parse failed");
    n = 0;
    for (auto doc : docs) {
      if (doc.error() != simdjson::SUCCESS) state.SkipWithError("bad document");
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["lines"] = static_cast<double>(n);
}
BENCHMARK(BM_SimdjsonParseMany)->Unit(benchmark::kMillisecond)->UseRealTime();

// Masking of command lines: the common line holds nothing to mask and must
// stay cheap; a line with secrets runs the patterns.
void BM_RedactLine(benchmark::State& state) {
  const std::string line = state.range(0) == 0
                               ? "git log --oneline -n 20 -- src/agents/risk_redact.cpp | head -5"
                               : "curl -H 'Authorization: Bearer abc.def' -u bob:pw https://x:y@h/ --token t1";
  for (auto _ : state) benchmark::DoNotOptimize(keplo::agents::RedactLine(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RedactLine)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
