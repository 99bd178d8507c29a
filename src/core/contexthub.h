// The hub's own context features: the context economy service behind the
// port the hub calls (the turn outcomes are not built yet).
#pragma once

#include <memory>

#include "base/log.h"
#include "core/contexteconomy/service.h"
#include "core/ports/features.h"

namespace keplo::core {

std::shared_ptr<ports::ContextFeatures> hubContextFeatures(std::shared_ptr<contexteconomy::Service> svc,
                                                           LogFunc debug);

}  // namespace keplo::core
