// The session file watch's own pieces: the one-slot signals that nudge it
// and its tables (watch.cpp holds the algorithm, as methods of Service).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "fswatch/fswatch.h"

namespace keplo::sessions {

// A wake-up with room for one pending token that also rings the watch's
// mailbox: Notify never blocks, and any number of Notify calls before the
// watch takes the token count as one.
class WatchSignal {
 public:
  // Leaves a token unless one waits; rings the bell, if any.
  void Notify();
  // Takes the token; false when none waits.
  bool Take();
  // The bell Notify rings (empty: none). Runs under no lock of the caller's.
  void SetBell(std::function<void()> bell);

 private:
  std::mutex mu_;  // guards pending_ and bell_
  bool pending_ = false;
  std::function<void()> bell_;
};

// Whether two descriptions of a session are equal field by field.
bool sameKnown(const agents::KnownSession& a, const agents::KnownSession& b);

// The folder beside a session's main file where its sub-agents write: for
// "D/N.jsonl", "D/N/subagents".
std::string subagentsFolder(const std::string& main_file);

// Whether a selection is due: after a kick when at least 250 ms passed since
// the last one; after a tick unless in the background with less than 5 s passed.
bool watchSelectDue(bool kick, bool background, Duration since_last);

// One cached adapter answer about a session's activity files.
struct cachedActivityFiles {
  agents::KnownSession key;
  std::vector<std::string> files;
  Time at;
  uint64_t writes = 0;
};

// The live state of the running watch (made by RunWatch).
struct activityWatch : std::enable_shared_from_this<activityWatch> {
  Context ctx;  // the watch's context: timers' rereads run with it
  std::unique_ptr<fswatch::Watcher> w;

  std::mutex mu;                                       // guards the tables below
  std::map<std::string, std::string> paths;            // watched path -> session id
  std::map<std::string, std::pair<Timer, uint64_t>> timers;  // session id -> pending reread and its mark
  std::map<std::string, SteadyTime> first;             // session id -> first unhandled change
  std::map<std::string, cachedActivityFiles> files;    // session id -> cached answer
  std::map<std::string, uint64_t> writes;              // session id -> change events seen
  uint64_t marks = 0;                                  // the last timer mark handed out

  // The loop's mailbox, fed by the watcher's thread, the tick timer and the
  // signals; its own lock, never held with mu or the service's.
  std::mutex boxMu;
  std::condition_variable box;
  std::deque<fswatch::Event> events;
  std::deque<Error> errors;
  bool closed = false;  // the watcher stopped reading
  bool tick = false;
  bool rung = false;    // a kick or resync signal may wait
};

}  // namespace keplo::sessions
