// The statement scanner on a 10 MiB mixed dump per dialect (cut and classify
// every statement; KEPLO_BENCH_SQL_MB changes the size) beside SQLite's own
// statement-completeness scan of the same text (sqlite3_complete, one pass of
// its tokenizer) in the same run, with the ratio of the two; and the caret
// lookup on a 1 MiB console text, which runs on every caret move.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sqlscan/sqlscan.h"

namespace {

using keplo::sqlscan::Dialect;

// Statements every dialect reads the same way, then the dialect's own forms
// (routine bodies, delimiters, GO and slash lines, dollar quotes).
std::string dump(Dialect d, size_t size) {
  std::string out;
  out.reserve(size + 4096);
  for (int i = 0; out.size() < size; i++) {
    const std::string n = std::to_string(i);
    out += "-- batch " + n + "\n";
    out += "CREATE TABLE t" + n + " (id INT PRIMARY KEY, name VARCHAR(40), note TEXT);\n";
    out += "INSERT INTO t" + n + " VALUES (1, 'it''s one; or two', 'a /* not a comment */'), (2, 'x', NULL),"
           " (3, 'semi;colon', 'last');\n";
    out += "/* the report */ SELECT a.id, count(*) AS n FROM t" + n +
           " a JOIN u b ON a.id = b.ref WHERE a.name <> 'z' GROUP BY a.id ORDER BY n DESC;\n";
    out += "UPDATE t" + n + " SET note = 'seen' WHERE id IN (SELECT ref FROM u WHERE flag = 1);\n";
    out += "DELETE FROM t" + n + " WHERE id = 3;\n";
    switch (d) {
      case Dialect::MySQL:
      case Dialect::MariaDB:
        out += "DELIMITER //\nCREATE PROCEDURE p" + n +
               "() BEGIN IF 1 THEN SELECT 1; END IF; CASE WHEN 1 THEN SELECT 2; END CASE; END//\nDELIMITER ;\n";
        out += "/*!40101 SET NAMES utf8mb4 */;\n";
        break;
      case Dialect::Postgres:
        out += "CREATE FUNCTION f" + n + "() RETURNS int AS $body$ BEGIN RETURN 1; END $body$ LANGUAGE plpgsql;\n";
        out += "SELECT E'a\\'b', $1::int;\n";
        break;
      case Dialect::MSSQL:
        out += "CREATE PROCEDURE p" + n + " AS BEGIN SELECT [a]]b] FROM t SELECT 2 END\nGO\n";
        out += "IF @x = 1 SELECT 1 ELSE SELECT 2 INSERT INTO t SELECT 1\nGO 2\n";
        break;
      case Dialect::Oracle:
        out += "CREATE OR REPLACE PROCEDURE p" + n + " AS BEGIN NULL; UPDATE t SET a = q'[x;y]'; END;\n/\n";
        break;
      case Dialect::SQLite:
        out += "CREATE TRIGGER tr" + n + " AFTER INSERT ON t BEGIN UPDATE u SET n = n + 1; END;\n";
        break;
      case Dialect::ClickHouse:
        out += "SELECT $$x;y$$, `c\\`d` FROM t SETTINGS max_threads = 2;\n";
        break;
      default:
        break;
    }
  }
  return out;
}

size_t dumpSize() {
  size_t mb = 10;
  if (const char* v = std::getenv("KEPLO_BENCH_SQL_MB")) mb = std::strtoul(v, nullptr, 10);
  return std::max<size_t>(mb, 1) << 20;
}

void BM_SplitDump(benchmark::State& state) {
  const Dialect d = static_cast<Dialect>(state.range(0));
  const std::string text = dump(d, dumpSize());
  size_t n = 0;
  for (auto _ : state) {
    n = keplo::sqlscan::Split(d, text).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(std::string(keplo::sqlscan::String(d)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["statements"] = static_cast<double>(n);
}
BENCHMARK(BM_SplitDump)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// The yardstick: SQLite's tokenizer over the same (generic) text.
void BM_SqliteComplete(benchmark::State& state) {
  const std::string text = dump(Dialect::Generic, dumpSize());
  for (auto _ : state) benchmark::DoNotOptimize(sqlite3_complete(text.c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SqliteComplete)->Unit(benchmark::kMillisecond);

// A console text of 1 MiB with the caret in its middle.
void BM_StatementAt1MiB(benchmark::State& state) {
  const std::string text = dump(Dialect::Postgres, 1 << 20);
  const int64_t caret = static_cast<int64_t>(text.size() / 2);
  for (auto _ : state) benchmark::DoNotOptimize(keplo::sqlscan::StatementAt(Dialect::Postgres, text, caret));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StatementAt1MiB)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0 && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto yard = reporter.times.find("BM_SqliteComplete");
  if (yard != reporter.times.end() && yard->second > 0) {
    for (const auto& [name, t] : reporter.times) {
      if (name.starts_with("BM_SplitDump/")) std::printf("%s / sqlite3_complete: %.2f\n", name.c_str(), t / yard->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
