// The session status log: one line in the application log whenever a
// session's status changes, so that a session's life can be followed there.
//
// Thread-safety: observe and forget may be called from any thread; mu_
// guards only the map, the line is written after it is released.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "core/contract/sessions.h"

namespace keplo::core::statuslog {

class StatusLog {
 public:
  // Writes "session: <id> <old>→<new> source=… origin=… tile=…" when the
  // status of v differs from the one last seen; nothing for a repeat or for
  // a session first seen closed.
  void observe(const LogFunc& log, const contract::SessionView& v);
  // Drops the session's last status (it was removed).
  void forget(std::string_view session_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> last_;  // session id -> last status seen
};

}  // namespace keplo::core::statuslog
