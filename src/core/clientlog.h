// The page's log lines in the application log (LogClient): the checks of a
// line's level and area, a limit of 60 lines per 10 s window, and the cleaning
// of the message so that it stays one line of the log.
//
// Thread-safety: clientLogLimit guards its counters with its own mutex; the
// functions keep no state.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace keplo::core {

class clientLogLimit {
 public:
  struct verdict {
    bool allowed = false;
    // Lines refused in the window that ended with this call; non-zero only
    // on the call that starts a new window.
    int64_t suppressed = 0;
  };
  static constexpr int kLines = 60;
  static constexpr Duration kWindow = std::chrono::seconds(10);

  verdict allow(Time now);

 private:
  std::mutex mu_;
  Time start_;  // zero before the first line
  int allowed_ = 0;
  int64_t suppressed_ = 0;
};

// The message fit for one log line: each invalid UTF-8 byte as "?", at most
// 300 characters, control characters (U+0000-U+001F, U+007F-U+009F) and the
// line and paragraph separators as blanks.
std::string cleanClientMessage(std::string_view text);

// The page line's level and area checked: invalid_argument "log level %q" or
// "log area %q" (the value through logToken).
Error checkClientLine(std::string_view level, std::string_view area);

}  // namespace keplo::core
