// Exports of a generated result (1M rows by default; KEPLO_BENCH_EXPORT_ROWS
// changes it) to a file in each format, written as the export writes it
// (the value writers, one reused row, a 1 MiB buffer; the XLSX writer), beside
// the yardstick: the same number of bytes written raw to a file through the
// same 1 MiB buffer. The program ends with each format's ratio to its raw write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "dbx/valuetext/valuetext.h"
#include "dbx/xlsx/xlsx.h"

namespace {

namespace vt = keplo::dbx::valuetext;
using keplo::Error;
using keplo::dbx::Column;
using keplo::dbx::Value;

constexpr size_t kFileBuffer = 1 << 20;
const char* const kFormats[] = {"csv", "jsonl", "sql", "xlsx"};

int64_t exportRows() {
  int64_t n = 1'000'000;
  if (const char* v = std::getenv("KEPLO_BENCH_EXPORT_ROWS")) n = std::strtoll(v, nullptr, 10);
  return std::max<int64_t>(n, 1);
}

const std::vector<Column> kColumns = {{"id", "BIGINT"},   {"customer", "TEXT"}, {"price", "DOUBLE"},
                                      {"paid", "BOOLEAN"}, {"created", "TIMESTAMP"}, {"note", "TEXT"},
                                      {"payload", "BLOB"}};

// Row i of the result, in the one reused row.
void fillRow(std::vector<Value>& row, int64_t i) {
  row[0] = i;
  row[1] = "customer " + std::to_string(i % 9973);
  row[2] = static_cast<double>(i) * 0.25 + 0.1;
  row[3] = i % 2 == 0;
  row[4] = std::string("2024-01-02T03:04:05.123456Z");
  if (i % 3 == 0) {
    row[5] = Value();
  } else {
    row[5] = std::string("a note, with \"quotes\" & <marks>");
  }
  row[6] = std::string("\\x00ff10ab");
}

// A file written through one buffer.
class BufferedFile {
 public:
  explicit BufferedFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    buf_.reserve(kFileBuffer);
  }
  bool ok() const { return fd_.get() >= 0; }
  std::string& buf() { return buf_; }
  Error Write(std::string_view d) {
    buf_.append(d);
    return maybeFlush();
  }
  Error maybeFlush() { return buf_.size() >= kFileBuffer ? Flush() : Error(); }
  Error Flush() {
    Error e = keplo::WriteAll(fd_.get(), buf_);
    written_ += buf_.size();
    buf_.clear();
    return e;
  }
  uint64_t written() const { return written_; }

 private:
  keplo::UniqueFd fd_;
  std::string buf_;
  uint64_t written_ = 0;
};

// One export of the whole result; the bytes written.
keplo::Result<uint64_t> exportOnce(const std::string& path, int format, int64_t rows) {
  BufferedFile f(path);
  if (!f.ok()) return keplo::Fail(Error::New("cannot create " + path));
  std::vector<std::string> names;
  for (const Column& c : kColumns) names.push_back(c.Name);
  std::vector<Value> row(kColumns.size());
  std::vector<std::string> cells(kColumns.size());
  const std::vector<bool> binary = vt::dbBinaryColumns(vt::Dialect::MySQL, kColumns);
  std::string prefix = "INSERT INTO " + vt::dbQuoteIdent(vt::Dialect::MySQL, "exported_rows") + " (";
  for (size_t i = 0; i < names.size(); i++) prefix += (i ? ", " : "") + vt::dbQuoteIdent(vt::Dialect::MySQL, names[i]);
  prefix += ") VALUES (";
  std::unique_ptr<keplo::dbx::xlsx::Writer> xw;
  if (format == 0) vt::dbCSVRecord(f.buf(), names);
  if (format == 3) {
    auto w = keplo::dbx::xlsx::Writer::New([&f](std::string_view d) { return f.Write(d); }, "export");
    if (!w) return keplo::Fail(w.error());
    xw = std::move(*w);
    if (Error e = xw->Header(names)) return keplo::Fail(e);
  }
  for (int64_t i = 0; i < rows; i++) {
    fillRow(row, i);
    switch (format) {
      case 0:
        for (size_t c = 0; c < cells.size(); c++) {
          cells[c].clear();
          vt::dbAppendCellText(cells[c], row, c);
        }
        vt::dbCSVRecord(f.buf(), cells);
        break;
      case 1: vt::dbJSONLine(f.buf(), names, row); break;
      case 2:
        f.buf() += prefix;
        vt::dbInsertLine(f.buf(), vt::Dialect::MySQL, row, kColumns.size(), binary);
        break;
      default:
        if (Error e = xw->Row(row)) return keplo::Fail(e);
        continue;
    }
    if (Error e = f.maybeFlush()) return keplo::Fail(e);
  }
  if (xw) {
    if (Error e = xw->Close()) return keplo::Fail(e);
  }
  if (Error e = f.Flush()) return keplo::Fail(e);
  return f.written();
}

std::map<int, uint64_t>& exportSizes() {
  static std::map<int, uint64_t> sizes;
  return sizes;
}

void BM_Export(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  keplo::ScopedTempDir dir("keplo-bench-");
  if (!dir.ok()) return state.SkipWithError(dir.error().message().c_str());
  const std::string path = dir.Join("export.out");
  const int64_t rows = exportRows();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = exportOnce(path, format, rows);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    bytes = *r;
  }
  exportSizes()[format] = bytes;
  state.SetLabel(kFormats[format]);
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["file_MB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_Export)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The yardstick: as many bytes as the format's file, written raw through the
// same 1 MiB buffer.
void BM_RawWrite(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  keplo::ScopedTempDir dir("keplo-bench-");
  if (!dir.ok()) return state.SkipWithError(dir.error().message().c_str());
  const std::string path = dir.Join("raw.out");
  if (!exportSizes().contains(format)) {
    auto r = exportOnce(path, format, exportRows());
    if (!r) return state.SkipWithError(r.error().message().c_str());
    exportSizes()[format] = *r;
  }
  const uint64_t bytes = exportSizes()[format];
  const std::string chunk(kFileBuffer, 'x');
  for (auto _ : state) {
    BufferedFile f(path);
    if (!f.ok()) return state.SkipWithError("cannot create the file");
    for (uint64_t left = bytes; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kFileBuffer));
      if (Error e = f.Write(std::string_view(chunk).substr(0, n))) return state.SkipWithError(e.message().c_str());
      left -= n;
    }
    if (Error e = f.Flush()) return state.SkipWithError(e.message().c_str());
  }
  state.SetLabel(kFormats[format]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RawWrite)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration to print the ratios.
class ExportRatioReporter : public benchmark::ConsoleReporter {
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
  ExportRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int f = 0; f < 4; f++) {
    const std::string k = "/" + std::to_string(f);
    auto e = reporter.times.find("BM_Export" + k), r = reporter.times.find("BM_RawWrite" + k);
    if (e != reporter.times.end() && r != reporter.times.end() && r->second > 0) {
      std::printf("export %s of %lld rows / raw write of its bytes: %.2f\n", kFormats[f],
                  static_cast<long long>(exportRows()), e->second / r->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
