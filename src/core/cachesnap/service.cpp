#include "core/cachesnap/service.h"

#include <utility>

#include "base/format.h"
#include "base/paths.h"

namespace keplo::core::cachesnap {

std::string snapshotDir(std::string_view root) { return path::Join({root, "cache", "transcripts"}); }

Service::Service(Neighbours n) : n_(std::move(n)) {
  if (!n_.clock) n_.clock = RealClock::Shared();
}

bool Service::persist(std::string_view root) {
  if (!n_.persist) return false;
  if (n_.setDir) n_.setDir(snapshotDir(root));
  for (const Cache& c : n_.caches) {
    if (c.attach) c.attach(std::make_shared<agents::Snapshot>(c.name, 1));
  }
  return true;
}

void Service::runSaves(const Context& ctx) {
  while (!n_.clock->Sleep(ctx, kSaveEvery)) saveCaches();
}

void Service::saveCaches() {
  if (!n_.persist) return;
  SteadyTime start = n_.clock->Steady();
  int saved = 0;
  std::vector<Error> errs;
  if (n_.saveAgents) {
    agents::SaveAllResult r = n_.saveAgents();
    saved += r.saved;
    if (r.err) errs.push_back(r.err);
  }
  for (const Cache& c : n_.caches) {
    if (!c.save) continue;
    Result<bool> r = c.save();
    if (!r) {
      errs.push_back(r.error());
    } else if (*r) {
      ++saved;
    }
  }
  if (!errs.empty()) Logf(n_.log, "cache: save: %v", Join(errs));
  if (saved > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(n_.clock->Steady() - start).count();
    Logf(n_.log, "cache: saved=%d ms=%d", saved, ms);
  }
}

}  // namespace keplo::core::cachesnap
