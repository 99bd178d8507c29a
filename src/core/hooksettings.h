// The hub's own settings slice: the status-line relays and the approval
// hooks, which are entries in the agents' own configuration files written by
// their hook installers, and the notifications feature (core/notify: the
// session notifier, the centre and its source, the texts). The rest of the
// slice (the quit guard, cache snapshots, the memory watch) is not built yet
// and keeps the explicit stand-in.
#pragma once

#include <memory>

#include "core/ports/settings.h"

namespace keplo::core {

class Core;

// The settings slice the assembly uses when it names none.
std::shared_ptr<ports::SettingsFeatures> hubSettingsFeatures(Core& c);

}  // namespace keplo::core
