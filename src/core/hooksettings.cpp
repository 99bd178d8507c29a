// The hub's side of the agent configuration switches (core/agentswitches):
// where each installer comes from, and the settings slice that hands the
// switches, the quit guard, the status log and the cache snapshots to the
// rest of the hub.
#include "core/hooksettings.h"

#include <climits>
#include <cstdlib>

#include "agents/agy/install.h"
#include "agents/capabilities.h"
#include "agents/codex/install.h"
#include "agents/copilot/install.h"
#include "base/format.h"
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

namespace {

constexpr std::string_view kApprovalAgents[] = {"claude", "copilot", "codex"};

bool isApprovalAgent(std::string_view agent) {
  for (std::string_view a : kApprovalAgents) {
    if (a == agent) return true;
  }
  return false;
}

class hubSettings final : public ports::UnbuiltSettingsFeatures {
 public:
  hubSettings(Core& c, LogFunc debug) : UnbuiltSettingsFeatures(std::move(debug)), c_(c) {}

  bool statuslineInstalled() override { return c_.statuslineInstalled("claude", "core: statusline status: %v"); }
  bool agyStatuslineInstalled() override {
    return c_.statuslineInstalled("agy", "core: agy statusline status: %v");
  }
  bool approvalsInstalledFor(std::string_view agent) override { return c_.approvalsInstalledFor(agent); }
  Error setApprovalsFor(std::string_view agent, bool on) override { return c_.setApprovalsFor(agent, on); }
  void upgradeStatusline(const Context&) override { c_.switches().upgradeStatuslineNow(); }

  // The quit guard, the status log and the cache snapshots.
  bool BlockQuit() override { return c_.quitGuard().BlockQuit(); }
  void statusObserve(const LogFunc& log, const contract::SessionView& v) override { c_.statusLog().observe(log, v); }
  void statusForget(std::string_view id) override { c_.statusLog().forget(id); }
  void persistCaches(const std::string& root) override {
    if (c_.cacheSnapshots().persist(root)) c_.goBG("cache-saves", [this] { c_.cacheSnapshots().runSaves(c_.ctx()); });
  }
  void saveCaches() override { c_.cacheSnapshots().saveCaches(); }

  // The notifications feature (core/notify).
  void notifierSeed(const std::vector<contract::SessionView>& views) override { n().notifier().seed(views); }
  void notifierObserve(const contract::SessionView& v) override { n().notifier().observe(v); }
  void notifierForget(std::string_view id) override { n().notifier().forget(id); }
  void setFocused(bool focused) override { n().notifier().setFocused(focused); }
  std::shared_ptr<ContextNotifier> center() override { return n().center(); }
  void sourceSeed(const std::vector<contract::SessionView>& views) override { n().sourceSeed(views); }
  void sourceObserve(const contract::SessionView& v) override { n().sourceObserve(v); }
  void sourceForget(std::string_view id, std::optional<std::string> replaced_by) override {
    n().sourceForget(id, std::move(replaced_by));
  }
  void pruneNotifications(const Context&, Time now) override { n().pruneNotifications(now); }
  std::pair<std::string, std::string> names(const Context& ctx, const contract::SessionView& v) override {
    return n().names(ctx, v);
  }
  std::string pendingText(const contract::SessionView& v) override { return notify::pendingText(v); }
  std::string sessionLabel(std::string_view fenrow, std::string_view project,
                           const contract::SessionView& v) override {
    return notify::sessionLabel(fenrow, project, v);
  }
  Notification buildNotification(std::string_view fenrow, std::string_view project,
                                 const contract::SessionView& v) override {
    return notify::buildNotification(fenrow, project, "", v);
  }

 private:
  notify::Service& n() { return c_.notifyService(); }
  Core& c_;
};

}  // namespace

std::shared_ptr<ports::SettingsFeatures> hubSettingsFeatures(Core& c) {
  return std::make_shared<hubSettings>(c, c.opts().Debug);
}

std::shared_ptr<agents::HookInstaller> Core::approvalsInstaller(std::string_view agent) {
  if (!isApprovalAgent(agent)) return nullptr;
  auto it = reg_.find(agent);
  if (it == reg_.end()) return nullptr;
  const auto* p = agents::AsCap<agents::ApprovalsProvider>(it->second.get());
  return p ? p->Approvals() : nullptr;
}

agentswitches::Neighbours Core::switchNeighbours() {
  // The adapters and the hook-installer options are set later in New; each
  // is read when called.
  return agentswitches::Neighbours{
      .statusline = [this](std::string_view agent) -> std::shared_ptr<agents::HookInstaller> {
        if (auto it = reg_.find(agent); it != reg_.end()) {
          if (const auto* p = agents::AsCap<agents::StatuslineProvider>(it->second.get())) return p->Statusline();
        }
        // Antigravity's relay is asked even while its adapter is not registered.
        if (agent == "agy") return agents::agy::Statusline(hookOpts_);
        return nullptr;
      },
      .approvals = [this](std::string_view agent) { return approvalsInstaller(agent); },
      .hooks = [this](std::string_view agent) -> std::shared_ptr<agents::HookInstaller> {
        if (agent != "codex" && agent != "copilot") return nullptr;
        if (auto it = reg_.find(agent); it != reg_.end()) return it->second->Hooks();
        if (agent == "codex") return agents::codex::Installer(hookOpts_);
        return agents::copilot::Installer(hookOpts_);
      },
      .executable = [this]() -> Result<std::string> {
        return opts_.Executable ? opts_.Executable() : Fail(Error::New("no executable"));
      },
      .getenv = [this](std::string_view name) { return GetenvWith(opts_.Getenv, name); },
      .refreshHealth = [this](std::string_view agent) {
        if (health_) health_->Refresh(ctx_, agent);
      },
      .log = opts_.Log,
  };
}

bool Core::approvalsInstalledFor(std::string_view agent) { return switches_->approvalsInstalledFor(agent); }

Error Core::setApprovalsFor(std::string_view agent, bool on) { return switches_->setApprovalsFor(agent, on); }

bool Core::statuslineInstalled(std::string_view agent, std::string_view) {
  return agent == "agy" ? switches_->agyStatuslineInstalled() : switches_->statuslineInstalled();
}

Result<std::string> Core::appBinary() { return switches_->appBinary(); }

}  // namespace keplo::core
