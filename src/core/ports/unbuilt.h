// What a stand-in for a subsystem that is not built yet does with a call it
// cannot serve: it answers "not available" (the empty answer its caller
// treats so) and notes the skip once, at debug level, so that the log of a
// debug run names everything the running program leaves out.
//
// Thread-safety: skip may be called from any thread.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/log.h"

namespace keplo::core::ports {

class UnbuiltNote {
 public:
  // subsystem: the name the debug line gives ("tasks", "databases").
  // debug: the hub's debug log (empty: nothing is noted).
  UnbuiltNote(std::string_view subsystem, LogFunc debug) : subsystem_(subsystem), debug_(std::move(debug)) {}

  // Notes "unbuilt <subsystem>: <what> skipped" the first time what is
  // skipped.
  void skip(std::string_view what) const {
    if (!debug_) return;
    {
      std::lock_guard lock(mu_);
      if (!said_.emplace(what).second) return;
    }
    Logf(debug_, "unbuilt %s: %s skipped", subsystem_, what);
  }

 private:
  const std::string subsystem_;
  const LogFunc debug_;
  mutable std::mutex mu_;                         // guards said_
  mutable std::set<std::string, std::less<>> said_;  // what was noted already
};

}  // namespace keplo::core::ports
