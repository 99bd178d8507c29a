// Page records of the application itself.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// Payload of "app:memory-pressure": "normal", "warn" or "critical".
struct MemoryPressure {
  std::string level;
};
KEPLO_RECORD(MemoryPressure, (), (level));

// Payload of "app:paint-check": the window watch asks the page to confirm
// that it paints; recomposite is set when the window was just re-composited.
struct PaintCheck {
  std::string token;
  bool recomposite = false;
};
KEPLO_RECORD(PaintCheck, (), (token, recomposite));

// Payload of "app:resumed": why the hub ran its wake handling and how long
// the machine slept (0 when unknown; negative for a clock set back).
struct AppResumed {
  std::string reason;
  int64_t sleptMs = 0;
};
KEPLO_RECORD(AppResumed, (), (reason, sleptMs));

// A stored image attachment: its full path, the name to show, the detected
// type and the decoded size.
struct Attachment {
  std::string path;
  std::string name;
  std::string mime;
  int64_t bytes = 0;
};
KEPLO_RECORD(Attachment, (), (path, name, mime, bytes));

// Payload of "app:heartbeat": the time in UTC, RFC 3339 whole seconds.
struct Heartbeat {
  std::string at;
};
KEPLO_RECORD(Heartbeat, (), (at));

}  // namespace keplo::contract
