// The turn errors agents show on their screens (an exhausted quota, a failed
// request), remembered per session from the moment they are noticed until
// the session's tile ends, the session is removed, or a newer error of the
// same session replaces it. Nothing is stored: a restart forgets them.
//
// Thread-safety: mu_ guards last_; decorate holds it only to copy the
// remembered error and builds its answer outside it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/preview.h"
#include "base/time.h"

namespace keplo::core::sessiondetail {

class TurnErrorWatch {
 public:
  void note(std::string_view session_id, std::string_view text, Time at);
  void forget(std::string_view session_id);
  // The entries (oldest first) with the remembered error inserted before the
  // first entry newer than it: unchanged when the error is already there,
  // when every entry is newer, or when none is remembered.
  std::vector<agents::PreviewEntry> decorate(std::string_view session_id,
                                             const std::vector<agents::PreviewEntry>& entries) const;

 private:
  struct screenTurnError {
    std::string text;
    Time at;
  };
  mutable std::mutex mu_;
  std::map<std::string, screenTurnError, std::less<>> last_;
};

}  // namespace keplo::core::sessiondetail
