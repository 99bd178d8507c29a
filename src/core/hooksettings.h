// The hub's own settings slice: the status-line relays and the approval
// hooks (core/agentswitches), the notifications feature (core/notify: the
// session notifier, the centre and its source, the texts), the quit guard
// (core/quitguard), the status log (core/statuslog) and the cache snapshots
// (core/cachesnap). The rest of the slice (the memory watch, the shared MCP
// servers' closing) keeps the explicit stand-in.
#pragma once

#include <memory>

#include "core/ports/settings.h"

namespace keplo::core {

class Core;

// The settings slice the assembly uses when it names none.
std::shared_ptr<ports::SettingsFeatures> hubSettingsFeatures(Core& c);

}  // namespace keplo::core
