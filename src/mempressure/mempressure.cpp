#include "mempressure/mempressure.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::mempressure {

namespace {

constexpr double kMiB = 1048576.0;

std::vector<std::string_view> pressureLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The value after "name=" in a PSI line such as "some avg10=1.50 avg60=...".
double psiField(std::string_view line, std::string_view name) {
  size_t at = line.find(name);
  if (at == std::string_view::npos) return -1;
  std::string v(line.substr(at + name.size()));
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  return end == v.c_str() ? -1 : d;
}

// The number of kB in a meminfo line "Name:   1234 kB"; -1 when missing.
double meminfoKB(std::string_view text, std::string_view name) {
  for (std::string_view line : pressureLines(text)) {
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::string v(TrimSpace(line.substr(name.size() + 1)));
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    return end == v.c_str() ? -1 : d;
  }
  return -1;
}

double readNumber(const std::string& file) {
  Result<std::string> t = ReadFileBounded(file, 4096);
  if (!t) return -1;
  std::string v(TrimSpace(*t));
  if (v.empty() || v == "max") return -1;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  return end == v.c_str() ? -1 : d;
}

// The process's own cgroup v2 folder ("0::/path" in /proc/self/cgroup).
std::string ownCgroup() {
  Result<std::string> t = ReadFileBounded("/proc/self/cgroup", 65536);
  if (!t) return {};
  for (std::string_view line : pressureLines(*t)) {
    if (line.starts_with("0::")) return path::Join("/sys/fs/cgroup", line.substr(3));
  }
  return {};
}

std::string statusField(std::string_view name) {
  Result<std::string> t = ReadFileBounded("/proc/self/status", 1 << 16);
  if (!t) return {};
  for (std::string_view line : pressureLines(*t)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::string(TrimSpace(line.substr(name.size() + 1)));
    }
  }
  return {};
}

uint64_t defaultStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kWarn:
      return "warn";
    case Level::kCritical:
      return "critical";
    default:
      return "normal";
  }
}

Level LevelFromName(std::string_view name) {
  if (name == "warn") return Level::kWarn;
  if (name == "critical") return Level::kCritical;
  return Level::kNormal;
}

Level Classify(const Readings& r, Level prev) {
  double avail = r.availPct < 0 ? 100 : r.availPct;
  double some = r.someAvg10 < 0 ? 0 : r.someAvg10;
  double full = r.fullAvg10 < 0 ? 0 : r.fullAvg10;
  if (avail < 5 || full >= 10) return Level::kCritical;
  if (avail < 10 || some >= 10) return Level::kWarn;
  if (avail > 15 && some < 5) return Level::kNormal;
  return prev == Level::kCritical ? Level::kWarn : prev;
}

Readings Read(const Paths& paths) {
  Readings r;
  if (Result<std::string> psi = ReadFileBounded(paths.psi, 4096)) {
    for (std::string_view line : pressureLines(*psi)) {
      if (line.starts_with("some ")) r.someAvg10 = psiField(line, "avg10=");
      if (line.starts_with("full ")) r.fullAvg10 = psiField(line, "avg10=");
    }
  }
  if (Result<std::string> mi = ReadFileBounded(paths.meminfo, 1 << 16)) {
    double total = meminfoKB(*mi, "MemTotal");
    double avail = meminfoKB(*mi, "MemAvailable");
    if (total > 0 && avail >= 0) r.availPct = avail / total * 100;
  }
  std::string cg = paths.cgroup.empty() ? ownCgroup() : paths.cgroup;
  if (!cg.empty()) {
    double max = readNumber(path::Join(cg, "memory.max"));
    double cur = readNumber(path::Join(cg, "memory.current"));
    if (max > 0 && cur >= 0) {
      double pct = (max - cur) / max * 100;
      if (pct < 0) pct = 0;
      if (r.availPct < 0 || pct < r.availPct) r.availPct = pct;
    }
  }
  return r;
}

Poller::Poller(Paths paths) : paths_(std::move(paths)) {}

bool Poller::Step(Level* level) {
  Level next = Classify(Read(paths_), level_);
  if (next == level_) return false;
  level_ = next;
  if (level) *level = next;
  return true;
}

std::function<void()> Watch(std::function<void(Level)> on_level, WatchOptions o) {
  struct state {
    int stop_fd = -1;
    std::thread thread;
    std::once_flag once;
  };
  auto st = std::make_shared<state>();
  st->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int trigger = -1;
  if (o.trigger) {
    trigger = open(o.paths.psi.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // 150 ms of stall within 2 s; refused by kernels that keep triggers to
    // privileged users, which leaves the timed reading alone.
    static constexpr std::string_view kTrigger = "some 150000 2000000";
    if (trigger >= 0 && write(trigger, kTrigger.data(), kTrigger.size() + 1) < 0) {
      close(trigger);
      trigger = -1;
    }
  }
  int every_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(o.every).count());
  if (every_ms <= 0) every_ms = 5000;
  st->thread = std::thread([st_raw = st.get(), on_level = std::move(on_level), paths = o.paths, trigger, every_ms]() mutable {
    Poller p(paths);
    for (;;) {
      Level l;
      if (p.Step(&l) && on_level) on_level(l);
      pollfd fds[2] = {{st_raw->stop_fd, POLLIN, 0}, {trigger, POLLPRI, 0}};
      int n = poll(fds, trigger >= 0 ? 2 : 1, every_ms);
      if (n > 0 && (fds[0].revents & POLLIN)) break;
      if (n > 0 && trigger >= 0 && (fds[1].revents & (POLLERR | POLLNVAL))) {
        // The trigger went away (the file was replaced): keep the timed reading.
        close(trigger);
        trigger = -1;
      }
    }
    if (trigger >= 0) close(trigger);
  });
  return [st] {
    std::call_once(st->once, [&] {
      uint64_t one = 1;
      if (st->stop_fd >= 0) (void)!write(st->stop_fd, &one, sizeof one);
      if (st->thread.joinable()) st->thread.join();
      if (st->stop_fd >= 0) close(st->stop_fd);
    });
  };
}

uint64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

int64_t MaxRSSBytes() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0 || ru.ru_maxrss < 0) return 0;
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;  // KiB on Linux
}

Sample ReadMem(const Clock& clock) {
  Sample s;
  s.at = clock.Now();
  if (Result<std::string> statm = ReadFileBounded("/proc/self/statm", 256)) {
    std::vector<std::string_view> f = Fields(*statm);
    if (f.size() >= 2) {
      s.rssBytes = std::strtoull(std::string(f[1]).c_str(), nullptr, 10) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    }
  }
  s.heapBytes = HeapInUse();
  s.threads = std::strtoll(statusField("Threads").c_str(), nullptr, 10);
  s.stackBytes = static_cast<uint64_t>(s.threads) * defaultStackSize();
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  s.cpuAvailSec = wall * static_cast<double>(cpus > 0 ? cpus : 1);
  rusage ru{};
  double used = 0;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    used = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  s.cpuIdleSec = s.cpuAvailSec - used;
  if (s.cpuIdleSec < 0) s.cpuIdleSec = 0;
  return s;
}

std::string MemLine(const Sample& s, int64_t max_rss_bytes, const Sample* prev, std::string_view reason) {
  double cpu = 0, gc = 0;
  if (prev && !prev->at.IsZero()) {
    double secs = std::chrono::duration<double>(s.at.Sub(prev->at)).count();
    if (secs > 0) {
      cpu = ((s.cpuAvailSec - s.cpuIdleSec) - (prev->cpuAvailSec - prev->cpuIdleSec)) / secs * 100;
      gc = (s.gcSec - prev->gcSec) / secs * 100;
    }
  }
  if (max_rss_bytes < 0) max_rss_bytes = 0;
  return Sprintf("memory: %s rssMB=%.1f heapMB=%.1f stacksMB=%.1f threads=%d cpu=%.1f%% gcCPU=%.1f%% maxRSSMB=%.0f",
                 reason, static_cast<double>(s.rssBytes) / kMiB, static_cast<double>(s.heapBytes) / kMiB,
                 static_cast<double>(s.stackBytes) / kMiB, s.threads, cpu, gc,
                 static_cast<double>(max_rss_bytes) / kMiB);
}

void ReturnFreeMemory() { malloc_trim(0); }

Result<std::string> WriteHeapReport(std::string_view data_dir) {
  std::string dir = path::Join(data_dir, "logs");
  if (Result<std::vector<std::string>> made = MkdirAll(dir, 0700); !made) return Fail(made.error());
  std::string file = path::Join(dir, "heap-spike.txt");
  ReturnFreeMemory();
  Result<UniqueFd> fd = OpenFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Fail(fd.error());
  // The allocator's own report, as XML.
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  if (!mem) return Fail(Errorf("heap report: open_memstream failed"));
  malloc_info(0, mem);
  fclose(mem);
  std::string report(buf ? buf : "", len);
  free(buf);
  report += "\n";
  if (Result<std::string> smaps = ReadFileBounded("/proc/self/smaps_rollup", 1 << 16)) report += *smaps;
  if (Error err = WriteAll(fd->get(), report)) return Fail(Errorf("write %s: %w", file, err));
  if (::close(fd->release()) != 0) return Fail(Errorf("close %s: failed", file));
  return file;
}

}  // namespace keplo::mempressure
