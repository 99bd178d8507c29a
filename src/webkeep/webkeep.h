// webkeep: keeps the window's web view alive and hands the system's power and
// screen changes to one handler.
//
// On Linux WebKitGTK keeps running while the window is hidden or covered,
// so there is no scheduling policy to set (PolicyApplied is false, Install
// reports no initializer replaced) and no process activity to hold
// (SetResponsive only remembers the value). The window module watches
// logind's PrepareForSleep and session Unlock, the screen saver's
// ActiveChanged and GDK's monitors-changed and raises events 1-6 through
// kpWebkeepEvent; the end of the web content process goes through
// ReloadBudget (at most three reloads in any 60 s, events 100 and 101).
//
// Threads: everything here may be called from any thread. The handler runs
// on a task of its own per event, so it runs concurrently with itself.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace keplo::webkeep {

enum class Event : int {
  willSleep = 1,
  didWake = 2,
  screensSlept = 3,
  screensWoke = 4,
  sessionActive = 5,
  screenParamsChanged = 6,
  contentTerminated = 100,
  contentTerminatedGaveUp = 101,
};

// The event's text ("willSleep", ...; "unknown" for any other value).
std::string_view String(Event e);

using Handler = std::function<void(Event)>;

struct Installed {
  bool swizzled = false;          // no initializer to replace on Linux
  bool terminateHandler = false;  // the shell handles the end of the web content itself
};

// What the keep-alive set up; logged as "webkeep: swizzled=%t terminateHandler=%t".
Installed Install();
// Stores the handler (replacing any earlier one). Events raised before it
// are lost.
void OnEvent(Handler h);
// Raises an event: when a handler is set, a new task calls it with the
// event; otherwise the event is dropped.
void kpWebkeepEvent(int code);
// Whether a web view got the inactive scheduling policy none: never on Linux.
bool PolicyApplied();
// The menu-bar item's visibility; Linux has no throttling to hold off, so
// this only remembers the value (one change at a time).
void SetResponsive(bool on);
bool Responsive();

// The one-line description of the system for the application log:
// "Linux <os> (kernel <release>) · WebKitGTK <version> · GPUs: <cards>".
std::string SystemInfo(std::string_view webkit_version);
// The graphics cards under drm_root (/sys/class/drm): "card0 8086:46a6"
// joined with ", ", or "none found".
std::string GraphicsCards(const std::string& drm_root = "/sys/class/drm");

// The reload of the page after its web content process ended: at most three
// reloads fall in any 60 s; the fourth waits until 60 s after the earliest
// of the three (event 101 when it is put off), and terminations during that
// wait are ignored. Each reload raises event 100.
//
// Locks: mu_ guards the times and the scheduled flag; reload and raise are
// called outside it.
class ReloadBudget {
 public:
  static constexpr int kReloads = 3;
  static constexpr Duration kWindow = std::chrono::seconds(60);

  // reload: reloads the page (queued on the window's main loop); raise:
  // raises an event (kpWebkeepEvent by default); clock: empty = real.
  ReloadBudget(std::function<void()> reload, std::function<void(Event)> raise = nullptr,
               std::shared_ptr<const Clock> clock = nullptr);
  ~ReloadBudget();

  // The web content process ended.
  void Terminated();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace keplo::webkeep
