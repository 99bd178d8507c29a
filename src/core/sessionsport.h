// The session state service (sessions::Service) behind the hub's session
// port: the factory the program's assembly puts in Options::services.sessions.
// The port speaks the page contract's records; the service its own records
// of the same JSON, converted on the way through. Operations the service
// does not carry (the file watch, the diffs) answer as the Null port does.
//
// Thread-safety: as sessions::Service; the wrapper holds no state of its own
// beyond the service and the adapter table it was built with.
#pragma once

#include <memory>

#include "base/clock.h"
#include "core/services.h"

namespace keplo::core {

// A factory of the real session state service over the hub's store, adapters
// and bus. clock: the service's clock (null: the real one).
Factory<ports::SessionService, ports::SessionServiceDeps> RealSessionService(
    std::shared_ptr<const Clock> clock = nullptr);

}  // namespace keplo::core
