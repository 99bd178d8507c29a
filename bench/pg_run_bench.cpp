// Pooled PostgreSQL runs against a throwaway local server (tests/servers/up.sh):
// 200,000 rows read whole into the result buffer, and the same query capped
// at 1,000 rows (the rest is still read and dropped by the adapter), beside
// the yardstick: raw libpq reading the same rows in single-row mode and
// dropping them. The program ends with each run's ratio to the raw read.
// Without the server binaries it says so and measures nothing.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "dbx/dbx.h"
#include "dbx/pg/pg.h"

namespace {

using keplo::Context;
using keplo::dbx::Conn;
using keplo::dbx::ConnConfig;
using keplo::dbx::RunOptions;
using keplo::dbx::Statement;

constexpr const char* kRowsSQL = "SELECT g, 'row ' || g, g * 0.5 FROM generate_series(1, 200000) g";

struct PgBenchServer {
  std::string root;
  std::map<std::string, std::string> env;
  std::unique_ptr<Conn> conn;
};
PgBenchServer* server = nullptr;

class NoPassword final : public keplo::dbx::SecretSource {
 public:
  keplo::Result<std::string> Secret(const Context&, const keplo::dbx::SecretKind&) override { return std::string(); }
};
NoPassword no_password;

void BM_PoolRun(benchmark::State& state) {
  RunOptions opts;
  opts.MaxRows = state.range(0);
  for (auto _ : state) {
    auto r = server->conn->Pool().Run(Context(), Statement{kRowsSQL, {}, ""}, opts);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize((*r)->Rows());
    (void)(*r)->Close();
  }
}
BENCHMARK(BM_PoolRun)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RawLibpq(benchmark::State& state) {
  std::string conninfo = "host=" + server->env["KP_PG_SOCKDIR"] + " port=" + server->env["KP_PG_PORT"] +
                         " user=postgres dbname=postgres";
  PGconn* c = PQconnectdb(conninfo.c_str());
  for (auto _ : state) {
    PQsendQueryParams(c, kRowsSQL, 0, nullptr, nullptr, nullptr, nullptr, 0);
    PQsetSingleRowMode(c);
    int64_t rows = 0;
    while (PGresult* r = PQgetResult(c)) {
      if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) ++rows;
      PQclear(r);
    }
    benchmark::DoNotOptimize(rows);
  }
  PQfinish(c);
}
BENCHMARK(BM_RawLibpq)->Unit(benchmark::kMillisecond);

class PgRatioReporter : public benchmark::ConsoleReporter {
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
  std::signal(SIGPIPE, SIG_IGN);
  keplo::dbx::pg::ScrubEnvironment();
  benchmark::Initialize(&argc, argv);
  char root[] = "/tmp/kp-pgbench.XXXXXX";
  if (!::mkdtemp(root)) return 1;
  PgBenchServer s;
  s.root = root;
  std::string up = "KP_DBTEST_OWNER=" + std::to_string(::getpid()) + " bash '" + KEPLO_SOURCE_DIR + "/tests/servers/up.sh' '" + s.root + "' >'" + s.root +
                   "/up.log' 2>&1";
  int rc = std::system(up.c_str());
  auto down = [&] {
    std::string cmd = std::string("bash '") + KEPLO_SOURCE_DIR + "/tests/servers/down.sh' '" + s.root +
                      "' >/dev/null 2>&1; rm -rf '" + s.root + "'";
    (void)std::system(cmd.c_str());
  };
  if (rc != 0) {
    std::printf("pg_run_bench: no PostgreSQL server (see tests/servers/up.sh); nothing measured\n");
    down();
    return 0;
  }
  std::ifstream in(s.root + "/env");
  std::string line;
  while (std::getline(in, line)) {
    if (auto eq = line.find('='); eq != std::string::npos) s.env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ConnConfig cfg;
  cfg.Kind = "postgres";
  cfg.Socket = s.env["KP_PG_SOCKDIR"];
  cfg.Port = std::atoi(s.env["KP_PG_PORT"].c_str());
  cfg.User = "postgres";
  cfg.Database = "postgres";
  auto conn = keplo::dbx::pg::NewEngine()->Open(Context(), cfg, no_password, {});
  if (!conn) {
    std::printf("pg_run_bench: %s\n", conn.error().message().c_str());
    down();
    return 1;
  }
  s.conn = std::move(*conn);
  server = &s;
  PgRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double raw = reporter.times["BM_RawLibpq"];
  if (raw > 0) {
    std::printf("pooled run of 200000 rows / raw libpq read: %.2f\n", reporter.times["BM_PoolRun/0"] / raw);
    std::printf("pooled run capped at 1000 of 200000 rows / raw libpq read: %.2f\n",
                reporter.times["BM_PoolRun/1000"] / raw);
  }
  s.conn.reset();
  down();
  benchmark::Shutdown();
  return 0;
}
