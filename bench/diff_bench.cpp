// The diff engine on a large working tree: a session diff (the work tree
// staged into the private index kept between diffs, then git's comparison
// of the base tree with it, streamed and parsed) beside plain `git diff` of
// the same tree in the same run, and the ratio of the two.
// KEPLO_BENCH_DIFF_FILES sets the tree's size (10,000 files by default);
// 1 % of them are changed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/process.h"
#include "diff/service.h"

namespace {

struct Tree {
  keplo::ScopedTempDir dir{"keplo-diffbench-"};
  std::string repo;
  std::vector<std::string> env;
  std::string git;
  std::string base;  // the baseline tree, taken before the changes
  std::shared_ptr<keplo::diff::Service> service;
  std::string error;

  Tree() {
    git = keplo::LookPath("git").value_or("");
    repo = dir.Join("repo");
    env = {"HOME=" + dir.path(),    "PATH=" + keplo::Getenv("PATH"),
           "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
           "GIT_AUTHOR_NAME=B",     "GIT_AUTHOR_EMAIL=b@example.com",
           "GIT_COMMITTER_NAME=B",  "GIT_COMMITTER_EMAIL=b@example.com"};
    int files = 10000;
    if (const char* n = std::getenv("KEPLO_BENCH_DIFF_FILES")) files = std::max(100, std::atoi(n));
    for (int i = 0; i < files; ++i) {
      std::string text;
      for (int line = 0; line < 20; ++line)
        text += "line " + std::to_string(line) + " of file " + std::to_string(i) + "\n";
      std::string path = repo + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
      (void)keplo::MkdirAll(path.substr(0, path.rfind('/')), 0755);
      if (keplo::Error e = keplo::WriteFileAtomic(path, text, 0644)) error = e.message();
    }
    sh("git init -q -b main . && git add -A && git commit -q -m tree");
    service = keplo::diff::New(git, dir.Join("tmp"), {keplo::diff::WithEnv(env)});
    auto tree = service->Baseline(keplo::Background(), repo, "bench");
    if (!tree) error = tree.error().message();
    base = tree.value_or("");
    // Change 1 % of the files, in the index's view too: `git diff` and the
    // session diff see the same changes.
    for (int i = 0; i < files; i += 100) {
      std::string path = repo + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
      (void)keplo::WriteFileAtomic(path, "changed\n" + keplo::ReadFile(path).value_or(""), 0644);
    }
    sh("git update-index --refresh -q >/dev/null || true");
  }

  void sh(const std::string& script) {
    keplo::Command c;
    c.dir = repo;
    c.env = env;
    (void)keplo::MkdirAll(repo, 0755);
    auto r = keplo::RunShell(keplo::Background(), script, c);
    if (!r || !r->Success()) error = "setup failed: " + script;
  }
};

Tree& tree() {
  static Tree* t = new Tree();
  return *t;
}

void BM_SessionDiff(benchmark::State& state) {
  Tree& t = tree();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  size_t files = 0;
  // The first diff of a work tree builds the kept private index from the
  // user's index; the later ones only bring it up to the work tree.
  auto start = std::chrono::steady_clock::now();
  auto first = t.service->Compute(keplo::Background(), t.repo, "bench", t.base);
  if (!first || !first->Available) return state.SkipWithError("the first session diff failed");
  state.counters["first_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (auto _ : state) {
    auto d = t.service->Compute(keplo::Background(), t.repo, "bench", t.base);
    if (!d || !d->Available) return state.SkipWithError(d ? d->Reason.c_str() : d.error().message().c_str());
    files = d->Files.size();
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_SessionDiff)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: git's own diff of the working tree against the index.
void BM_PlainGitDiff(benchmark::State& state) {
  Tree& t = tree();
  if (!t.error.empty()) return state.SkipWithError(t.error.c_str());
  keplo::Command c;
  c.args = {t.git, "-C", t.repo, "diff", "--no-color", "--no-ext-diff"};
  c.env = t.env;
  c.stdout_cap = 64 << 20;
  for (auto _ : state) {
    auto r = keplo::RunCommand(keplo::Background(), c);
    if (!r || !r->Success()) return state.SkipWithError("git diff failed");
    benchmark::DoNotOptimize(r->stdout_data.size());
  }
}
BENCHMARK(BM_PlainGitDiff)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0 && !r.error_occurred) times[r.run_name.function_name] = r.GetAdjustedRealTime();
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
  auto diff = reporter.times.find("BM_SessionDiff");
  auto git = reporter.times.find("BM_PlainGitDiff");
  if (diff != reporter.times.end() && git != reporter.times.end() && git->second > 0) {
    std::printf("session diff / plain git diff: %.2f\n", diff->second / git->second);
  }
  benchmark::Shutdown();
  return 0;
}
