#include "core/memorywatch/service.h"

#include "base/format.h"
#include "core/contract/app.h"

namespace keplo::core::memorywatch {

namespace {

constexpr uint64_t kSpikeBytes = 1ULL << 30;
constexpr Duration kTick = std::chrono::seconds(15);
constexpr Duration kLineEvery = std::chrono::minutes(5);
constexpr Duration kProfileEvery = std::chrono::minutes(30);
constexpr Duration kTrimAgain = std::chrono::seconds(30);

double watchMiB(uint64_t b) { return static_cast<double>(b) / 1048576.0; }

int watchRun(const std::function<int()>& f) { return f ? f() : 0; }

}  // namespace

Service::Service(Neighbours n) : n_(std::move(n)) {
  clock_ = n_.clock ? n_.clock : RealClock::Shared();
}

mempressure::Sample Service::sample() const { return n_.sample ? n_.sample() : mempressure::ReadMem(*clock_); }

void Service::logf(std::string line) const {
  if (n_.log) n_.log(line);
}

void Service::watch(const Context& ctx) {
  mempressure::Sample prev = sample();
  bool lined = false, profiled = false;
  SteadyTime lastLine{}, lastProfile{};
  while (!clock_->Sleep(ctx, kTick)) {
    mempressure::Sample s = sample();
    bool low = s.rssBytes < kSpikeBytes;
    SteadyTime now = clock_->Steady();
    // Below the mark the previous sample stays, so the next line's processor
    // figures cover the whole time since the last line.
    if (low && lined && now - lastLine < kLineEvery) continue;
    int64_t max_rss = n_.maxRSS ? n_.maxRSS() : mempressure::MaxRSSBytes();
    logf(mempressure::MemLine(s, max_rss, &prev, low ? "every5m" : "spike") +
         (n_.mcpStats ? n_.mcpStats() : std::string(" mcpShared=0 mcpClients=0")));
    lined = true;
    lastLine = now;
    prev = s;
    if (!low && (!profiled || now - lastProfile >= kProfileEvery)) {
      profiled = true;
      lastProfile = now;
      Result<std::string> path =
          n_.writeHeapProfile ? n_.writeHeapProfile() : mempressure::WriteHeapReport(n_.dataDir);
      if (path) logf(Sprintf("memory: heap profile written to %s", *path));
      else logf(Sprintf("memory: heap profile: %v", path.error()));
    }
  }
}

Level Service::level() {
  std::lock_guard lock(mu_);
  return level_;
}

void Service::onLevel(Level level) {
  Level prev;
  bool trim = false, back_to_normal = false;
  {
    std::lock_guard lock(mu_);
    prev = level_;
    level_ = level;
    if (level == Level::kCritical) critical_ = true;
    if (level == Level::kNormal && critical_) {
      critical_ = false;
      back_to_normal = true;
    }
    SteadyTime now = clock_->Steady();
    trim = level != Level::kNormal && (level > prev || !trimmed_ || now - lastTrim_ >= kTrimAgain);
    if (trim) {
      trimmed_ = true;
      lastTrim_ = now;
    }
  }
  if (level == prev && !trim) return;
  pressure_.store(level != Level::kNormal);
  apply();
  logf(Sprintf("memory: pressure %s (was %s)", mempressure::LevelName(level), mempressure::LevelName(prev)));
  int64_t max_rss = n_.maxRSS ? n_.maxRSS() : mempressure::MaxRSSBytes();
  logf(mempressure::MemLine(sample(), max_rss, nullptr, "at-pressure"));
  if (trim) {
    TrimReport r = this->trim(level);
    logf(Sprintf(
        "memory: pressure %s freed previews=%d artifacts=%d audit=%d memory=%d prScans=%d transcriptWindows=%d "
        "wordIndexes=%d folds=%d plans=%d dbResults=%d dbOnDisk=%d dirs=%d usageWindow=%d languageServers=%d "
        "mcpShared=%d heapMB=%.1f->%.1f",
        mempressure::LevelName(level), r.previews, r.artifacts, r.audit, r.memory, r.prScans, r.transcriptWindows,
        r.wordIndexes, r.folds, r.plans, r.dbResults, r.dbOnDisk, r.dirs, r.usageWindow, r.languageServers,
        r.mcpShared, watchMiB(r.heapBefore), watchMiB(r.heapAfter)));
  }
  if (n_.emit) {
    n_.emit("app:memory-pressure",
            contract::Payload::Of(contract::MemoryPressure{.level = std::string(mempressure::LevelName(level))}));
  }
  if (back_to_normal && n_.paintCheck) n_.paintCheck("memory pressure back to normal after critical");
}

TrimReport Service::trim(Level level) {
  const Trims& t = n_.trims;
  auto heap = [this] { return n_.heapInUse ? n_.heapInUse() : mempressure::HeapInUse(); };
  TrimReport r;
  r.heapBefore = heap();
  r.previews = watchRun(t.previews);
  r.artifacts = watchRun(t.artifacts);
  r.audit = watchRun(t.audit);
  r.memory = watchRun(t.memory);
  r.prScans = watchRun(t.prScans);
  r.transcriptWindows = watchRun(t.transcriptWindows);
  r.dirs = watchRun(t.dirs);
  r.usageWindow = watchRun(t.usageWindow);
  if (t.dbResults) std::tie(r.dbResults, r.dbOnDisk) = t.dbResults();
  r.languageServers = watchRun(t.languageServers);
  r.mcpShared = watchRun(t.mcpShared);
  r.wordIndexes = watchRun(t.wordIndexes);
  if (level == Level::kCritical) {
    r.folds = watchRun(t.folds);
    r.plans = watchRun(t.plans);
  }
  // What the caches let go goes back to the system.
  if (!n_.heapInUse) mempressure::ReturnFreeMemory();
  r.heapAfter = heap();
  return r;
}

void Service::setFocused(bool focused) {
  focused_.store(focused);
  known_.store(true);
  apply();
}

bool Service::background() const { return (known_.load() && !focused_.load()) || pressure_.load(); }

void Service::apply() {
  if (n_.setBackground) n_.setBackground(background());
}

}  // namespace keplo::core::memorywatch
