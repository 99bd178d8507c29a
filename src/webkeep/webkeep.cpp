#include "webkeep/webkeep.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/tasks.h"
#include "base/text.h"
#include "osinfo/osinfo.h"

namespace keplo::webkeep {

namespace {

std::mutex handlerMu;  // guards the handler slot
Handler& HandlerSlot() {
  static Handler* h = new Handler();
  return *h;
}

std::atomic<bool> responsive{false};

// The tasks that run the handler: one per event, never joined at exit.
BackgroundTasks& EventTasks() {
  static BackgroundTasks* t = new BackgroundTasks();
  return *t;
}

std::string ReadSmall(const std::string& path) {
  Result<std::string> r = ReadFileBounded(path, 256);
  return r ? std::string(TrimSpace(*r)) : std::string();
}

std::string StripHex(std::string v) {
  if (v.starts_with("0x")) v = v.substr(2);
  return v;
}

}  // namespace

std::string_view String(Event e) {
  switch (e) {
    case Event::willSleep:
      return "willSleep";
    case Event::didWake:
      return "didWake";
    case Event::screensSlept:
      return "screensSlept";
    case Event::screensWoke:
      return "screensWoke";
    case Event::sessionActive:
      return "sessionActive";
    case Event::screenParamsChanged:
      return "screenParamsChanged";
    case Event::contentTerminated:
      return "contentTerminated";
    case Event::contentTerminatedGaveUp:
      return "contentTerminatedGaveUp";
  }
  return "unknown";
}

Installed Install() { return Installed{.swizzled = false, .terminateHandler = true}; }

void OnEvent(Handler h) {
  std::lock_guard lock(handlerMu);
  HandlerSlot() = std::move(h);
}

void kpWebkeepEvent(int code) {
  Handler h;
  {
    std::lock_guard lock(handlerMu);
    h = HandlerSlot();
  }
  if (!h) return;
  EventTasks().Go([h = std::move(h), code] { h(static_cast<Event>(code)); });
}

bool PolicyApplied() { return false; }

void SetResponsive(bool on) { responsive.exchange(on); }
bool Responsive() { return responsive.load(); }

std::string GraphicsCards(const std::string& drm_root) {
  Result<std::vector<DirEntry>> entries = ReadDir(drm_root);
  std::vector<std::string> cards;
  if (entries) {
    for (const DirEntry& e : *entries) {
      // card0, card1: not the connectors (card0-HDMI-A-1) nor render nodes.
      if (!e.name.starts_with("card") || e.name.find('-') != std::string::npos) continue;
      std::string dev = path::Join(drm_root, e.name, "device");
      std::string vendor = StripHex(ReadSmall(path::Join(dev, "vendor")));
      std::string device = StripHex(ReadSmall(path::Join(dev, "device")));
      if (vendor.empty() && device.empty()) {
        cards.push_back(e.name);
      } else {
        cards.push_back(Sprintf("%s %s:%s", e.name, vendor, device));
      }
    }
  }
  if (cards.empty()) return "none found";
  std::sort(cards.begin(), cards.end());
  std::string out;
  for (size_t i = 0; i < cards.size(); ++i) {
    if (i > 0) out += ", ";
    out += cards[i];
  }
  return out;
}

std::string SystemInfo(std::string_view webkit_version) {
  std::string os = osinfo::Clean(osinfo::OsReleaseValue(ReadFileBounded("/etc/os-release", 64 * 1024).value_or(""),
                                                         "PRETTY_NAME"));
  if (os.empty()) os = "unknown";
  struct utsname u {};
  std::string kernel = ::uname(&u) == 0 ? std::string(u.release) : "unknown";
  return Sprintf("Linux %s (kernel %s) · WebKitGTK %s · GPUs: %s", os, kernel,
                 webkit_version.empty() ? std::string_view("unknown") : webkit_version, GraphicsCards());
}

struct ReloadBudget::State {
  std::function<void()> reload;
  std::function<void(Event)> raise;
  std::shared_ptr<const Clock> clock;
  std::mutex mu;  // guards times, scheduled, timer, closed
  std::array<std::optional<SteadyTime>, kReloads> times;  // the last reloads; empty = long ago
  bool scheduled = false;
  bool closed = false;
  Timer timer;

  // Notes a reload now (under mu).
  void noteLocked(SteadyTime now) {
    size_t idx = 0;
    for (size_t i = 0; i < times.size(); ++i) {
      if (!times[i]) {
        idx = i;
        break;
      }
      if (*times[i] < *times[idx]) idx = i;
    }
    times[idx] = now;
  }
};

ReloadBudget::ReloadBudget(std::function<void()> reload, std::function<void(Event)> raise,
                           std::shared_ptr<const Clock> clock)
    : s_(std::make_shared<State>()) {
  s_->reload = std::move(reload);
  s_->raise = raise ? std::move(raise) : [](Event e) { kpWebkeepEvent(static_cast<int>(e)); };
  s_->clock = clock ? std::move(clock) : RealClock::Shared();
}

ReloadBudget::~ReloadBudget() {
  std::lock_guard lock(s_->mu);
  s_->closed = true;
  s_->timer.Stop();
}

void ReloadBudget::Terminated() {
  std::shared_ptr<State> s = s_;
  SteadyTime now = s->clock->Steady();
  Duration wait{};
  {
    std::lock_guard lock(s->mu);
    if (s->scheduled || s->closed) return;
    std::optional<SteadyTime> oldest;
    bool full = true;
    for (const auto& t : s->times) {
      if (!t) {
        full = false;
        break;
      }
      if (!oldest || *t < *oldest) oldest = t;
    }
    if (full) wait = kWindow - (now - *oldest);
    if (wait <= Duration::zero()) {
      s->noteLocked(now);
    } else {
      s->scheduled = true;
      s->timer = s->clock->AfterFunc(wait, [s] {
        {
          std::lock_guard l(s->mu);
          if (s->closed) return;
          s->scheduled = false;
          s->noteLocked(s->clock->Steady());
        }
        s->raise(Event::contentTerminated);
        s->reload();
      });
    }
  }
  if (wait > Duration::zero()) {
    s->raise(Event::contentTerminatedGaveUp);
    return;
  }
  s->raise(Event::contentTerminated);
  s->reload();
}

}  // namespace keplo::webkeep
