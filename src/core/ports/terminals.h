// Terminals, VT screens and tiles: the periodic scan for agent processes and
// the tile layer's observers and jobs that the hub calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "core/contract/sessions.h"
#include "core/ports/hub.h"
#include "core/ports/unbuilt.h"
#include "procscan/snapshot.h"

namespace keplo::core::ports {

// The process in a pseudo-terminal, its killer and the spawner are
// ptyx::Session, ptyx::Killer and ptyx::Spawner (ptyx/session.h).

// The records of one process scan are the scanner's own.
using ProcMatch = procscan::Match;
using ProcWorker = procscan::Worker;
using ProcSnapshot = procscan::Snapshot;

// The periodic scan for agent processes.
// What the process checker says of a recorded process: gone (or its pid now
// holds another process), running but not shown to run the session, or
// running the session.
enum class ProcIdentity { kGone = 0, kUnconfirmed = 1, kConfirmed = 2 };

class ProcessScanner {
 public:
  virtual ~ProcessScanner() = default;
  // Scans at once, then after each interval or trigger, handing each
  // snapshot to the sink, until ctx ends.
  virtual void Run(const Context& ctx) = 0;
  // Asks for a scan now without waiting; a request already queued makes
  // this one a no-op.
  virtual void Trigger() = 0;
  // The application is in the background: scan less often.
  virtual void SetBackground(bool on) = 0;
  // Whether pid runs and started at start_ms (0: any start).
  virtual bool Alive(const Context& ctx, int64_t pid, int64_t start_ms) = 0;
  // Whether pid (started at start_ms) still runs the agent's session native_id.
  virtual ProcIdentity Verify(const Context& ctx, std::string_view agent, int64_t pid, int64_t start_ms,
                              std::string_view native_id) = 0;
};

// What the scanner is built with.
struct ProcessScannerDeps {
  const Adapters* adapters = nullptr;
  std::function<void(const Context& ctx, const ProcSnapshot& snap)> sink;
  Duration interval{};  // zero: 3 s
  int64_t selfPID = 0;
  int64_t below = 0;  // only descendants of this process count; 0: all
  LogFunc logf;
};

// The tile layer's observers and jobs that the hub calls.
class Tiles {
 public:
  virtual ~Tiles() = default;
  // Follows a session view (bus observer).
  virtual void noteTileStatus(const contract::SessionView& v) = 0;
  // The start-gated job "reap" (priority 4): ends leftover agent processes.
  virtual void reapOrphansAtStart(const Context& ctx) = 0;
  // Ends what an exited agent tile left behind: the process group its
  // session's agent led (pid above 0), then every process still tagged with
  // the tile's id. Runs in a counted background task of the hub.
  virtual void reapTile(const Context& ctx, std::string_view tile_id, int64_t pid) = 0;
};

class UnbuiltProcessScanner final : public ProcessScanner {
 public:
  explicit UnbuiltProcessScanner(LogFunc debug = {}) : note_("process scanner", std::move(debug)) {}
  void Run(const Context& ctx) override {
    note_.skip("Run");
    ctx.Done().Wait();
  }
  void Trigger() override { note_.skip("Trigger"); }
  void SetBackground(bool) override { note_.skip("SetBackground"); }
  // Without a scanner nothing is known: a process counts as running and is
  // never confirmed, so nothing is resumed twice and nothing is signalled.
  bool Alive(const Context&, int64_t, int64_t) override {
    note_.skip("Alive");
    return true;
  }
  ProcIdentity Verify(const Context&, std::string_view, int64_t, int64_t, std::string_view) override {
    note_.skip("Verify");
    return ProcIdentity::kUnconfirmed;
  }

 private:
  UnbuiltNote note_;
};

class UnbuiltTiles final : public Tiles {
 public:
  explicit UnbuiltTiles(LogFunc debug = {}) : note_("tile layer", std::move(debug)) {}
  void noteTileStatus(const contract::SessionView&) override { note_.skip("noteTileStatus"); }
  void reapOrphansAtStart(const Context&) override { note_.skip("reapOrphansAtStart"); }
  void reapTile(const Context&, std::string_view, int64_t) override { note_.skip("reapTile"); }

 private:
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports
