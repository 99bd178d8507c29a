// The hub's side of the saved database connections: the feature service's
// neighbours.
#include "core/core.h"
#include "pagestate/flags.h"

namespace keplo::core {

databases::Neighbours Core::databaseNeighbours() {
  return databases::Neighbours{
      .flag = [this](const Context& ctx, std::string_view name) {
        return pagestate::FlagValue(settingService_->settings(ctx), name);
      },
      .trusted = [this](const Context& ctx, std::string_view kind, std::string_view host) {
        return st_->Databases.Trusted(ctx, kind, host);
      },
      .vault = vaults_.databases,
      .sshVault = vaults_.databaseSSH,
      .log = opts_.Log,
      .env = [this] { return env(); },
      .credCmdLimits = {},
      .appKnownHosts = root_ + "/known_hosts",
      .userKnownHosts = {},
  };
}

}  // namespace keplo::core
