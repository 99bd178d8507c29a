// The window watch, the window's saved geometry, sleep and wake, and the
// heartbeat, as the hub wires them.
#include "core/contract/app.h"
#include "core/core.h"
#include "base/format.h"
#include "core/helpers.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "store/store.h"

namespace keplo::core {

void Core::makeWindowWatch() {
  wclock_ = opts_.watchClock ? opts_.watchClock : RealClock::Shared();
  std::shared_ptr<const Clock> clock = wclock_;
  std::shared_ptr<core::Desktop> desktop = opts_.Desktop;
  window_ = windowwatch::Watch::Make(windowwatch::WatchNeighbours{
      .clock = clock,
      .emit = [this](const std::string& token, bool recomposite) {
        emit("app:paint-check", contract::PaintCheck{.token = token, .recomposite = recomposite});
      },
      .reload = [desktop] {
        if (desktop) desktop->ReloadWindow();
      },
      .recomposite = [desktop] {
        if (desktop) desktop->Recomposite();
      },
      .log = [this](std::string_view line) { logf("%s", line); },
  });
  windowwatch::WakeSteps steps{
      .log = [this](std::string_view line) { logf("%s", line); },
      .events = [this] { return events(); },
      .resyncWatch = [this] { sessions_->ResyncWatch(); },
      .scanProcesses = {},
      .refresh = [this] { kick(); },
      .closeIdleConsoles = [this] { dbs_->dbOnWake(); },
      .resumed = [this](std::string_view reason, Duration slept) {
        emit("app:resumed",
             contract::AppResumed{.reason = std::string(reason),
                                  .sleptMs = std::chrono::duration_cast<std::chrono::milliseconds>(slept).count()});
      },
      .paintCheck = {},
  };
  // Without process scanning the wake handling skips only the scan.
  if (!opts_.NoProcessScan) steps.scanProcesses = [this] { procs_->Trigger(); };
  if (desktop) steps.paintCheck = [this] { window_->check("a wake"); };
  waker_ = std::make_unique<windowwatch::Waker>(clock, std::move(steps));
}

std::pair<windowwatch::WindowState, bool> Core::LoadWindowState() {
  return windowwatch::LoadWindowState(ctx_, st_->Settings);
}

Error Core::SaveWindowState(const windowwatch::WindowState& s) {
  return windowwatch::SaveWindowState(ctx_, st_->Settings, s);
}

Result<void> Core::ReportPainted(contract::Text token) {
  window_->painted(token);
  return {};
}

Result<void> Core::ReportPaintProblem(contract::Text what) {
  if (!windowwatch::KnownPaintProblem(what)) {
    return Fail(apiError(contract::code::kInvalidArgument, "what is not a known paint problem"));
  }
  if (opts_.Desktop) window_->problem(what);
  return {};
}

void Core::HandleDisplayChange() {
  logf("window: the display or the graphics processor changed");
  if (opts_.Desktop) window_->check("a display or GPU change");
}

void Core::HandleScreensSlept() {
  logf("window: the displays went to sleep");
  window_->screens(true);
}

void Core::HandleWebContentTerminated() {
  logf("window: web content ended, reloading");
  // The window shell reloads the page itself.
  window_->noteReload();
}

void Core::ReloadWindow(std::string_view source) {
  logf("window: reload requested from %s", source);
  window_->noteReload();
  if (opts_.Desktop) opts_.Desktop->ReloadWindow();
}

void Core::HandleWake(std::string_view reason) {
  if (reason == "resume" || reason == "screensWoke" || reason == "sessionActive") window_->screens(false);
  wake(reason, Duration::zero());
}

void Core::wake(std::string_view reason, Duration slept) { waker_->wake(reason, slept); }

void Core::runSleepWatch() {
  windowwatch::RunSleepWatch(ctx_, *wclock_, [this](Duration jump) { wake("clock", jump); });
}

void Core::runHeartbeat() {
  windowwatch::RunHeartbeat(ctx_, *wclock_, [this](Time at) {
    emit("app:heartbeat", contract::Heartbeat{.at = at.UTC().FormatRFC3339()});
  });
}

}  // namespace keplo::core
