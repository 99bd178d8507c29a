// The hub's own features that later work adds: the menu-bar state, the
// activity log, archiving and the start-up clean-ups.
// The hub builds, seeds, starts and observes them at fixed places.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "core/contract/event.h"
#include "core/contract/fenrows.h"
#include "core/contract/sessions.h"
#include "core/ports/unbuilt.h"

namespace keplo::core::ports {

class HubParts {
 public:
  virtual ~HubParts() = default;

  // The menu-bar state: rebuild the menu; keep a usage report; keep the
  // fenrow views (called under the hub's fenrow lock: it must not call back
  // into a fenrow refresh).
  virtual void trayChanged() = 0;
  virtual void traySetReport(const contract::Payload& report) = 0;
  virtual void traySetFenrows(const std::vector<contract::FenrowView>& views) = 0;

  // The activity log of working intervals.
  virtual void activitySeed(const std::vector<contract::SessionView>& views) = 0;
  virtual void activityObserve(const contract::SessionView& v) = 0;
  virtual void activityRemoved(std::string_view id, std::optional<std::string> replaced_by) = 0;
  virtual void runActivity(const Context& ctx) = 0;

  // Start-up and periodic jobs: archiving of ended members (gate "archive",
  // 3, then hourly) and the clean-ups of headless and observer sessions
  // (once). (The pruning of old UI state and attachments are the hub's own.)
  virtual void runArchive(const Context& ctx) = 0;
  virtual void runHeadlessCleanup(const Context& ctx) = 0;
  virtual void runObserverCleanup(const Context& ctx) = 0;
};

// The stand-in while these parts are not built: the loops wait for their
// context, everything else is skipped.
class UnbuiltHubParts final : public HubParts {
 public:
  explicit UnbuiltHubParts(LogFunc debug = {}) : note_("hub parts", std::move(debug)) {}
  void trayChanged() override { note_.skip("trayChanged"); }
  void traySetReport(const contract::Payload&) override { note_.skip("traySetReport"); }
  void traySetFenrows(const std::vector<contract::FenrowView>&) override { note_.skip("traySetFenrows"); }
  void activitySeed(const std::vector<contract::SessionView>&) override { note_.skip("activitySeed"); }
  void activityObserve(const contract::SessionView&) override { note_.skip("activityObserve"); }
  void activityRemoved(std::string_view, std::optional<std::string>) override { note_.skip("activityRemoved"); }
  void runActivity(const Context& ctx) override { wait("runActivity", ctx); }
  void runArchive(const Context&) override { note_.skip("runArchive"); }
  void runHeadlessCleanup(const Context&) override { note_.skip("runHeadlessCleanup"); }
  void runObserverCleanup(const Context&) override { note_.skip("runObserverCleanup"); }

 private:
  void wait(std::string_view what, const Context& ctx) {
    note_.skip(what);
    ctx.Done().Wait();
  }
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
