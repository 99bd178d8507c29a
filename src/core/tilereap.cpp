// The tile layer's process housekeeping on this system: the reap job at start
// ends the orphaned processes an earlier run left behind, and after an agent
// tile exits its agent's process group and every process still tagged with
// the tile's id are ended. Also the assembly both applications share.
#include "agents/reap.h"
#include "core/services.h"
#include "core/sessionsport.h"

namespace keplo::core {

namespace {

class systemTiles final : public ports::Tiles {
 public:
  explicit systemTiles(ports::HubAccess hub) : hub_(std::move(hub)) {}

  // Followed by the hub itself.
  void noteTileStatus(const contract::SessionView&) override {}
  void forgetTurnErrors(std::string_view) override {}

  void reapOrphansAtStart(const Context& ctx) override {
    agents::TileLiveFunc live = hub_.tileLive ? hub_.tileLive : [](std::string_view) { return false; };
    (void)agents::ReapStale(ctx, live, hub_.logf);
  }

  void reapTile(const Context& ctx, std::string_view tile_id, int64_t pid) override {
    if (pid > 0) agents::EndGroup(static_cast<int>(pid));
    (void)agents::ReapTile(ctx, tile_id, hub_.logf);
  }

 private:
  const ports::HubAccess hub_;
};

}  // namespace

Factory<ports::Tiles> SystemTiles() {
  return [](const ports::HubAccess& hub) { return std::make_shared<systemTiles>(hub); };
}

void UseSystemServices(Services& s) {
  s.sessions = RealSessionService();
  s.processScanner = SystemProcessScanner();
  s.tiles = SystemTiles();
}

}  // namespace keplo::core
