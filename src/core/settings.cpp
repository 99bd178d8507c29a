// The hub's side of the settings feature: the neighbours it gives the
// settings service, and the page call it hands to it unchanged.
#include "core/core.h"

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
  };
}

contract::Settings Core::settings(const Context& ctx) { return settingService_->settings(ctx); }

// ---- Page calls

Result<contract::Settings> Core::GetSettings() { return settingService_->GetSettings(); }

}  // namespace keplo::core
