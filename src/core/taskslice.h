// The hub's own slice of the tasks subsystem: the task engine (session and
// tile links, the work queue) and the start-up recovery of the task board
// (core/tasks). The scheduler keeps the explicit stand-in.
#pragma once

#include <memory>

#include "core/ports/tasks.h"

namespace keplo::core {

class Core;

// The tasks slice the assembly uses when it names none.
std::shared_ptr<ports::TaskFeatures> hubTaskFeatures(Core& c);

}  // namespace keplo::core
