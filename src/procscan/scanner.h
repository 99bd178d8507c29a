// The process scanner: finds the running processes of the coding agents,
// tells which native session each interactive agent process runs, records
// every agent process with its ancestry, and hands one Snapshot per scan to
// a sink. The hub runs it as one loop: a scan at once, then every Interval
// (at least 15 s in the background) and whenever Trigger asks.
//
// The scanner knows no single agent: each adapter takes part through
// Matcher (and optionally WorkMatcher); the caller hands the matchers in by
// agent id, and they are tried in the fixed order claude, codex, copilot,
// cursor, agy, grok.
//
// Thread-safety and locks: scanMu_ is held for a whole Scan (scans run one
// after another) and guards the details and working-folder caches; mu_
// guards latest_ and prev_ and is never held while a matcher or the lister
// is called. Alive and Verify take neither: they read only the matchers
// (fixed at construction) and the options, so matchers and the lister must
// allow concurrent calls. The sink runs on the loop's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "procscan/lister.h"
#include "procscan/match.h"
#include "procscan/snapshot.h"

namespace keplo::procscan {

struct ScannerOptions {
  std::shared_ptr<ProcessLister> Lister;  // null: the system lister
  Duration Interval{};                    // zero or less: 3 s
  int SelfPID = 0;                        // never matched; 0: this process
  int Below = 0;                          // non-zero: only descendants of this pid count
  LogFunc Logf;                           // where a failed scan is reported; empty discards
  std::shared_ptr<const keplo::Clock> Clock;  // null: the real clock
};

using Sink = std::function<void(const Context& ctx, const Snapshot& snap)>;

// The answer of Verify.
enum class Identity { kGone = 0, kUnconfirmed = 1, kConfirmed = 2 };

inline constexpr Duration kScanInterval = std::chrono::seconds(3);
inline constexpr Duration kBackgroundInterval = std::chrono::seconds(15);
inline constexpr int kMaxAncestors = 64;
inline constexpr int kDetailMisses = 3;
inline constexpr size_t kShellArgsBytes = 512;

class Scanner {
 public:
  // matchers: agent id -> the adapter's matcher (ids outside the fixed order
  // are ignored; null entries too).
  Scanner(const std::map<std::string, std::shared_ptr<const Matcher>, std::less<>>& matchers, Sink sink,
          ScannerOptions opts);

  // Scans at once, then after each interval or trigger, until ctx ends.
  void Run(const Context& ctx);
  // One scan; updates Latest. Error: "list processes: %w".
  Result<Snapshot> Scan(const Context& ctx);
  // Asks the loop for a scan now; never blocks. Requests made during a scan
  // yield one further scan.
  void Trigger();
  void SetBackground(bool on) { slow_.store(on); }
  // The last successful scan; the zero snapshot before the first.
  Snapshot Latest() const;
  // Whether pid runs and started at start_ms (within 1 ms; 0: any start).
  bool Alive(const Context& ctx, int pid, int64_t start_ms);
  // Whether pid (started at start_ms) still runs the agent's session native_id.
  Identity Verify(const Context& ctx, std::string_view agent, int pid, int64_t start_ms, std::string_view native_id);

 private:
  struct agentMatcher {
    std::string id;
    std::shared_ptr<const Matcher> m;
    const WorkMatcher* work = nullptr;  // the same object, when it matches work too
  };
  struct procDetail {
    std::string exe;
    std::vector<std::string> args;
    int misses = 0;
  };
  struct scanState;

  void detailsOf(const Context& ctx, ProcessInfo& p, scanState& s);
  std::string cwdOf(const Context& ctx, const ProcessInfo& p, scanState& s);
  int parentOf(const Context& ctx, int pid, scanState& s);
  void resolve(const Context& ctx, scanState& s);
  std::optional<ProcessInfo> process(const Context& ctx, int pid);
  void logf(std::string_view format, const Error& err) const;

  std::vector<agentMatcher> matchers_;
  Sink sink_;
  ScannerOptions opts_;
  std::shared_ptr<const Clock> clock_;
  std::atomic<bool> slow_{false};

  // The loop's wake-ups: a trigger, or the tick of the current timer.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool triggered_ = false;
  bool ticked_ = false;
  uint64_t timerGen_ = 0;

  std::mutex scanMu_;  // one scan at a time; guards details_, cwds_
  std::map<ProcKey, procDetail> details_;
  std::map<ProcKey, std::string> cwds_;

  mutable std::mutex mu_;  // guards latest_, prev_
  Snapshot latest_;
  std::map<ProcKey, Match> prev_;
};

}  // namespace keplo::procscan
