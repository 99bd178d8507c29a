// The hub's side of the settings feature: the neighbours it gives the
// settings service, and the page call it hands to it unchanged.
#include "core/core.h"

#include <optional>

#include "agents/capabilities.h"

namespace keplo::core {

settings::Neighbours Core::settingNeighbours() {
  // The sync service and the settings features are made after the settings
  // service; each is read when called, never at construction.
  return settings::Neighbours{
      .store = st_.get(),
      .root = root_,
      .ctx = ctx_,
      .log = opts_.Log,
      .syncSwitches = [this] { return sync_->syncSwitches(); },
      .remoteSwitches = [this] { return sync_->remoteSwitches(); },
      .statuslineInstalled = [this] { return settings_->statuslineInstalled(); },
      .agyStatuslineInstalled = [this] { return settings_->agyStatuslineInstalled(); },
      .approvalsInstalledFor = [this](std::string_view agent) { return settings_->approvalsInstalledFor(agent); },
      .assistantAgent = [this](std::string_view agent) -> std::optional<settings::AssistantAgent> {
        auto it = reg_.find(agent);
        if (it == reg_.end()) return std::nullopt;
        return settings::AssistantAgent{.displayName = it->second->DisplayName(),
                                        .efforts = agents::ControlsOf(*it->second).Efforts};
      },
      .setStatusline = [this](bool on) { return switches_->setStatusline(on); },
      .setAgyStatusline = [this](bool on) { return switches_->setAgyStatusline(on); },
      .setApprovals = [this](bool on) { return switches_->setApprovals(on); },
      .dbAgentSettingsChanged = [this](const contract::Settings& prev,
                                       const contract::Settings& next) { dbs_->dbAgentSettingsChanged(prev, next); },
      .dropWordIndexes = [this] { editor_->dropWordIndexes(false); },
      .restartTypeAcquisition = [this] { langServerService_->restartTypeAcquisition(); },
      .trayChanged = [this] { parts_->trayChanged(); },
      .syncChanged = [this] { sync_->Changed("settings"); },
  };
}

contract::Settings Core::settings(const Context& ctx) { return settingService_->settings(ctx); }

// ---- Page calls

Result<contract::Settings> Core::GetSettings() { return settingService_->GetSettings(); }

Result<contract::Settings> Core::UpdateSettings(contract::Settings settings) {
  return settingService_->UpdateSettings(std::move(settings));
}

}  // namespace keplo::core
