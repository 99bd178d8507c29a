// The window watch: after the machine slept, a display or GPU change, a long
// pause of the process or critical memory pressure, the web page can stop
// painting while everything else runs. The watch asks the page to confirm a
// paint with a token ("paint-1", "paint-2"... for the life of the process);
// without an answer in 3 s it has the window re-composited and asks again;
// when that does not help either it reloads the page, at most once a minute.
// While the window is in the background or the displays sleep, checks and
// time-outs wait under one remembered reason until it is back. A problem the
// page reports itself is heeded at most once every 30 s.
//
// The clock's Now() is the wall clock, so time spent asleep counts in every
// difference; the 3 s time-outs run on the clock's timers.
//
// Thread-safety: every method may be called from any thread. mu_ guards the
// fields; the log, the page event, the re-composite and the reload run after
// it is released. A page answer and a time-out race only through pending_:
// whichever takes the lock first decides.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace keplo::core::windowwatch {

inline constexpr Duration kPaintWait = std::chrono::seconds(3);
inline constexpr Duration kReloadGap = std::chrono::seconds(60);
inline constexpr Duration kProblemGap = std::chrono::seconds(30);
inline constexpr Duration kTickEvery = std::chrono::seconds(5);
inline constexpr Duration kPauseGap = std::chrono::seconds(60);
inline constexpr Duration kFocusAway = std::chrono::seconds(30);

// Whether a page-reported paint problem is one the watch knows.
bool KnownPaintProblem(std::string_view what);

struct WatchNeighbours {
  std::shared_ptr<const Clock> clock;  // null: the real clock
  // Sends "app:paint-check" with the token and the re-composite flag.
  std::function<void(const std::string& token, bool recomposite)> emit;
  std::function<void()> reload;
  std::function<void()> recomposite;
  LogFunc log;
};

class Watch : public std::enable_shared_from_this<Watch> {
 public:
  static std::shared_ptr<Watch> Make(WatchNeighbours n);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Starts a paint check for the reason, or defers it while the window is in
  // the background; nothing while a check is outstanding.
  void check(std::string_view reason);
  // A problem the page reported ("no-frame", "hit-test"; the caller checks
  // the name): re-composite and check, at most every 30 s.
  void problem(std::string_view what);
  // The page's answer to a check.
  void painted(std::string_view token);
  void focus(bool focused);
  void screens(bool off);
  // A reload that came from elsewhere: none of the watch's own within 60 s.
  void noteReload();
  void tick();
  // Ticks at once, then every 5 s until ctx ends.
  void run(const Context& ctx);

 private:
  explicit Watch(WatchNeighbours n);

  // What to do once the lock is released.
  struct Effects {
    std::vector<std::string> lines;
    bool emit = false;
    std::string token;
    bool recomposite = false;  // the emitted check's flag
    bool doRecomposite = false;
    bool doReload = false;
  };
  // Under mu_: a new token, pending with the flag, and its 3 s timer.
  std::string arm(bool recomposite);
  // Under mu_: the check of `check` itself.
  void checkLocked(std::string_view reason, Effects& fx);
  bool backgroundLocked() const { return !blurredAt_.IsZero() || screensOff_; }
  void timeout(const std::string& token);
  void apply(Effects fx);

  WatchNeighbours n_;
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::string pending_;
  bool recomposed_ = false;
  Timer wait_;
  Time lastReload_;
  Time lastTick_;
  Time blurredAt_;
  bool screensOff_ = false;
  std::string deferred_;
  Time lastProblem_;
};

}  // namespace keplo::core::windowwatch
