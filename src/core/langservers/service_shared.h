// The service's shared callback gate: private to the service's files.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/langservers/service.h"

namespace keplo::core::langservers {

// What the manager's and the store's callbacks reach: they run on other
// threads and may come late, after the service is gone. A callback enters
// (counted) only while `alive`; the service's end waits for those inside.
// mu is never held while a callback works, so a callback may cause another
// on its own thread.
struct Service::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool alive = true;
  int inside = 0;
  Service* svc = nullptr;

  template <class F>
  void enter(F fn) {
    {
      std::lock_guard lock(mu);
      if (!alive) return;
      inside++;
    }
    fn(*svc);
    std::lock_guard lock(mu);
    if (--inside == 0) cv.notify_all();
  }
  void end() {
    std::unique_lock lock(mu);
    alive = false;
    cv.wait(lock, [&] { return inside == 0; });
  }
};

}  // namespace keplo::core::langservers
