// What a feature of another subsystem may use of the hub when the hub builds
// it ("built with the hub"): the store, the folders, the log, the event road,
// the counted background-task starter, the start gate, the agents'
// environment and adapters, and the hub's context.
//
// The ports in this folder are the slices of the neighbouring subsystems
// that the hub calls: one header per subsystem, each with its interfaces
// (every method pure, so the compiler names each one a new service must
// fill) and an explicit stand-in, Unbuilt..., that notes each skipped call
// once at debug level (unbuilt.h) and answers "not available", so that the
// hub runs before those subsystems exist. The page calls of those subsystems
// are not here: they are methods of the page contract (core/contract).
//
// Thread-safety: HubAccess is a value of handles; each function may be
// called from any thread while the hub runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "base/log.h"
#include "core/contract/event.h"

namespace keplo::store {
class Store;
}

namespace keplo::core::ports {

// The adapters by agent id.
using Adapters = std::map<std::string, agents::AdapterPtr, std::less<>>;

// A job of the start gate: waits until the gate opens and its turn comes
// (lowest priority number first), runs fn on the caller's thread; returns
// without running it when ctx ends first.
using GateRun = std::function<void(const Context& ctx, std::string_view job, int priority, std::function<void()> fn)>;

// A service of another subsystem that the hub builds and keeps but does not
// call yet (the diff engine, the file service, the tracker connections, the
// database state): held until the hub stops.
class Opaque {
 public:
  virtual ~Opaque() = default;
};

struct HubAccess {
  store::Store* st = nullptr;
  std::string root;  // the data folder
  std::string tmp;   // its tmp folder
  Context ctx;       // the hub's context, cancelled by stop
  LogFunc logf;
  LogFunc debugf;    // the debug log (empty unless the host asked for it)
  // The hub's emit road (sync, history, remote and team observers first).
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  // The counted background-task starter (goBG), with a name for stop's log.
  std::function<void(std::string_view name, std::function<void()> fn)> goBG;
  GateRun gate;
  // The agents' environment (the login shell's, scrubbed).
  std::function<std::vector<std::string>()> env;
  // Wakes the refresh worker without waiting.
  std::function<void()> kick;
  const Adapters* adapters = nullptr;
  // Whether a tile of this hub with the id is in its table and running.
  std::function<bool(std::string_view tile_id)> tileLive;
};

}  // namespace keplo::core::ports
