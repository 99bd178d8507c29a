// The compaction watch: remembers per session when a compaction started and
// with which trigger, so that the live conversation view can show a running
// compaction with an estimated duration, the context actions can say that
// the session is compacting, and the sleep scheduler leaves it awake. A
// start comes from a hook event that reports compacting or from the user's
// compact command; it is forgotten when the agent goes on, the session starts
// anew, stops or closes, the transcript records the compaction, or after
// 20 minutes. Nothing is saved: after a restart no compaction is known.
//
// Sessions are keyed by agent id, ":" and native id (the session id).
//
// Thread-safety: one mutex, held briefly by every method and never while
// calling out (decorate releases it before asking for the token count and
// takes it again to clear).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/hook.h"
#include "agents/preview.h"
#include "base/time.h"

namespace keplo::core::contexteconomy {

// How long a start counts as running.
inline constexpr Duration kCompactRunning = std::chrono::minutes(20);
// A compaction the transcript records this long before a start still ends it.
inline constexpr Duration kCompactSlack = std::chrono::seconds(2);

// The estimated duration of compacting a context of `tokens`, in ms: about
// 5,965 tokens a second, at least 15 s.
int64_t CompactEstimateMs(int64_t tokens);

// Whether the newest entry without a compaction record and with a time is
// later than t.
bool wentOn(const std::vector<agents::PreviewEntry>& entries, Time t);

class CompactWatch {
 public:
  // Folds a hook event in: a compacting event starts (or replaces) the
  // session's start; the main agent's next "PreToolUse" after it, a new
  // session start, a "Stop..." event or a closing signal end it.
  void note(const agents::Event& ev);
  // The user's compact command ("manual", now).
  void start(std::string_view id, std::string_view trigger, Time at);
  // The transcript recorded a compaction at `at`.
  void endedAt(std::string_view id, Time at);
  // Whether a start is remembered and at most 20 minutes old.
  bool running(std::string_view id, Time now);
  // Forgets the start only when it is the one that began at `start`.
  void clear(std::string_view id, Time start);
  // The entries with a running compaction entry appended while the start
  // holds and the entries show neither its end nor the agent going on.
  // tokens gives the session's context tokens (called without the lock).
  std::vector<agents::PreviewEntry> decorate(std::string_view id, std::vector<agents::PreviewEntry> entries,
                                             const std::function<int64_t()>& tokens, Time now);

 private:
  struct compactStart {
    Time at;
    std::string trigger;
  };
  std::mutex mu_;
  std::map<std::string, compactStart, std::less<>> since_;
};

}  // namespace keplo::core::contexteconomy
