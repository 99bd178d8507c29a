// Page records of the application itself.
//
// Thread-safety: plain values.
#pragma once

#include <string>

#include "json/record.h"

namespace keplo::contract {

// Payload of "app:memory-pressure": "normal", "warn" or "critical".
struct MemoryPressure {
  std::string level;
};
KEPLO_RECORD(MemoryPressure, (), (level));

}  // namespace keplo::contract
