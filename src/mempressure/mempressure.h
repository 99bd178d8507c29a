// The system's memory pressure and the process's own memory figures on
// Linux.
//
// The pressure level comes from the kernel's pressure-stall information
// (/proc/pressure/memory) and the share of available memory (/proc/meminfo,
// and the cgroup's limit when one is set). Where the kernel accepts an
// unprivileged pressure trigger the watcher also wakes on it; otherwise it
// reads the files every few seconds. Levels go up at once and come back to
// normal only once memory is clearly free again, and only changes are
// delivered.
//
// The figures stand in for a managed run time's statistics: resident memory,
// the allocator's heap in use, an estimate of the thread stacks, the thread
// count and the process's processor time.
//
// Thread-safety: Poller is owned by one thread; Watch runs its own thread and
// calls on_level from it; the figure readers keep no state and may be called
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace keplo::mempressure {

enum class Level : int { kNormal = 0, kWarn = 1, kCritical = 2 };

// "normal", "warn" or "critical".
std::string_view LevelName(Level l);
// The level of such a name; anything else is normal.
Level LevelFromName(std::string_view name);

// What the files said; a negative figure was not readable.
struct Readings {
  double availPct = -1;    // available memory in percent of the total (the tighter of system and cgroup)
  double someAvg10 = -1;   // share of time some task stalled on memory, last 10 s
  double fullAvg10 = -1;   // share of time all tasks stalled on memory, last 10 s
};

// The level the readings call for, given the previous level: warn under 10 %
// available or some stall of 10; critical under 5 % or full stall of 10; back
// to normal only over 15 % and some stall under 5 (in between the level holds,
// a critical one easing to warn).
Level Classify(const Readings& r, Level prev);

struct Paths {
  std::string psi = "/proc/pressure/memory";
  std::string meminfo = "/proc/meminfo";
  // The cgroup folder holding memory.current and memory.max; empty: the
  // process's own cgroup v2 folder, when it has one.
  std::string cgroup;
};

// Reads the files of paths.
Readings Read(const Paths& paths);

// One reading and classification at a time; delivers changes only.
class Poller {
 public:
  explicit Poller(Paths paths);
  // Reads the files; returns true and sets *level when the level changed.
  bool Step(Level* level);
  Level level() const { return level_; }
  const Paths& paths() const { return paths_; }

 private:
  Paths paths_;
  Level level_ = Level::kNormal;
};

struct WatchOptions {
  Paths paths;
  Duration every = std::chrono::seconds(5);
  // Try the kernel's pressure trigger (needs a writable PSI file).
  bool trigger = true;
};

// Starts watching on a thread of its own; on_level gets every change. The
// returned function stops the thread and waits for it; calling it again does
// nothing.
std::function<void()> Watch(std::function<void(Level)> on_level, WatchOptions o = {});

// The process's memory figures at one moment.
struct Sample {
  Time at;
  uint64_t rssBytes = 0;     // resident memory
  uint64_t heapBytes = 0;    // the allocator's memory in use (small and large blocks)
  uint64_t stackBytes = 0;   // threads times the default stack size (an estimate)
  int64_t threads = 0;
  double cpuAvailSec = 0;    // wall time since start times the processors
  double gcSec = 0;          // always 0: nothing collects garbage here
  double cpuIdleSec = 0;     // available time the process did not use
};

// The figures now; at is read from clock.
Sample ReadMem(const Clock& clock);
// The allocator's memory in use, in bytes.
uint64_t HeapInUse();
// The process's peak resident size in bytes; 0 when unreadable.
int64_t MaxRSSBytes();

// One log line: "memory: <reason> rssMB=.. heapMB=.. stacksMB=.. threads=..
// cpu=..% gcCPU=..% maxRSSMB=..". prev may be null (no processor figures).
std::string MemLine(const Sample& s, int64_t max_rss_bytes, const Sample* prev, std::string_view reason);

// Gives freed memory back to the system (malloc_trim).
void ReturnFreeMemory();

// Writes the allocator's report and the process's memory map summary to
// "heap-spike.txt" in the folder "logs" of data_dir (made 0700), replacing
// the previous one; returns its path.
Result<std::string> WriteHeapReport(std::string_view data_dir);

}  // namespace keplo::mempressure
