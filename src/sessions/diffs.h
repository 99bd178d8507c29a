// The session side of diffs: the records the session service keeps for its
// diffs (repository resolution and locks, flights, asked batches, failures)
// and the pure functions of the diff half (labels, containment, own-commit
// test, base of a row, conversions of the engine's records to the page's,
// the stamp of a stored lean diff).
//
// Thread-safety: the functions are pure. `repoState` guards its maps with
// its own `mu` (a leaf lock, held only for map work); `doneEvent` is safe
// from any thread; `diffFlight` and `diffAsk` are written by the one task
// that runs them before their `done` closes and read by others only after.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/audit/touches.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/contract/diff.h"
#include "diff/types.h"
#include "store/session.h"

namespace keplo::sessions {

// The scopes of a session diff.
inline constexpr std::string_view kScopeSession = "session";
inline constexpr std::string_view kScopeBaseline = "baseline";
inline constexpr std::string_view kScopeBranch = "branch";
inline constexpr std::string_view kScopeUncommitted = "uncommitted";

// What a repository was compared with.
inline constexpr std::string_view kBaseStartCommit = "session_start_commit";
inline constexpr std::string_view kBaseSessionStart = "session_start";
inline constexpr std::string_view kBaseFirstSeen = "first_seen";
inline constexpr std::string_view kBaseMergeBase = "merge_base";
inline constexpr std::string_view kBaseHead = "head";

// The page event of a computed diff.
inline constexpr std::string_view kEventDiff = "diff:update";

// A signal that is closed once and then stays closed; any number of waiters.
class doneEvent {
 public:
  // Closes the event (later calls change nothing) and wakes every waiter.
  void Close();
  // Waits until the event is closed (true) or ctx ends first (false).
  bool Wait(const Context& ctx);
  bool Closed();
  // Callers waiting now (for tests).
  int Waiters();

 private:
  std::mutex mu_;  // guards closed_ and waiters_
  std::condition_variable cv_;
  bool closed_ = false;
  int waiters_ = 0;
};

// One cached resolution of a folder holding a `.git` entry.
struct rootEntry {
  std::string root;  // the work tree's top level, links resolved; empty: in no work tree
  Time at;           // when it was resolved
};

// One repository other than the main one, from one scan of touches.
struct touchedRepo {
  std::string root;
  Time at;                         // the newest touch seen in it
  std::vector<std::string> files;  // touched files relative to root, in touch order
};

// One member repository during a selection.
struct selectedRepo {
  std::string root;
  Time at;
  store::DiffBase base;
  std::vector<std::string> files;
  bool touched = false;  // seen in this scan of touches
};

// A session's touches sorted by repository.
struct sortedTouches {
  std::vector<touchedRepo> others;                 // repositories besides the main one, first seen first
  std::vector<std::string> mainFiles;              // files in the main repository, relative to its root
  std::vector<std::string> outside;                // files in no repository, as touched (at most 50)
  std::map<std::string, std::vector<Time>> commits;  // root -> the session's commit times there
};

// The repositories the session service knows: resolution cache, per-root
// locks and the member baselines started in this run. `mu` guards the maps
// and is held only for map reads and writes, never across git or the file
// system; the per-root mutexes live as long as the state.
struct repoState {
  agents::audit::TouchCache touches;  // transcript touch scans, shared by all sessions

  std::mutex mu;                                              // guards the three maps below
  std::map<std::string, rootEntry> roots;                     // folder with a .git entry -> its root
  std::map<std::string, std::shared_ptr<std::mutex>> locks;   // root -> its lock, never removed
  std::set<std::string> tried;                                // session id NUL root: baseline started
  int maxFiles = 0;  // files over all repositories of one diff; 1,000 when not positive

  // The lock of one repository root, made on first use.
  std::mutex& lock(const std::string& root);
};

// The latest failed computation of a session.
struct diffFailure {
  Error err;
  std::string cwd;    // the working folder it used
  std::string scope;  // the scope it ran in
  Time at;            // when it failed (service clock)
};

// One running computation of a session's diff that several callers share.
struct diffFlight {
  doneEvent done;
  std::string scope;
  bool emit = false;  // the starter asked for "diff:update"
  contract::SessionDiff d;
  Error err;

  // Whether a failure is handed to the callers that joined: not for a
  // cancellation nor for a vanished session row.
  bool shared() const;
};

struct diffResult {
  contract::SessionDiff d;
  Error err;
};

// The callers of one working folder gathered into one batch.
struct diffAsk {
  std::map<std::string, bool> ids;  // session id -> emission wanted; guarded by the service's diffMu
  doneEvent done;
  std::map<std::string, diffResult> results;  // written by the batch before done closes
};

// The target relative to the base when it lies strictly inside it.
std::optional<std::string> relInside(std::string_view base, std::string_view target);
// One label per root: its last path element when no other root shares it,
// else "~/" and the path inside home (when it lies strictly inside), else the
// whole root.
std::vector<std::string> repoLabels(const std::vector<std::string>& roots, std::string_view home);
// A test of a commit time: true when some recorded time t has t-60 s <= c and
// t+20 min >= c. An empty list passes nothing.
std::function<bool(Time)> madeBy(std::vector<Time> times);
// The base kind of a row's own baseline and its time as view text (none
// without a time); "head" without a base tree.
std::pair<std::string, std::optional<std::string>> diffBaseOf(const store::Session& row);
// The engine's diff as the page's record: id, availability, reason, base
// tree, time, files; scope, base, repositories and outside files left empty.
contract::SessionDiff toDiffView(const diff::SessionDiff& d);
contract::FileDiff toFileView(const diff::FileDiff& f);
// A commit as the page's record; its time in UTC without fractions, empty
// for the zero time.
contract::CommitInfo toCommitView(const diff::Commit& c);
// The stamp of a row's stored lean diff: its last event, last activity and
// end as signed Unix milliseconds joined by "|" (the zero time is year 1).
std::string diffStamp(const store::Session& row);
// Whether the text names a scope exactly.
bool validScope(std::string_view scope);
// The text with its symbolic links resolved; none when that fails.
std::optional<std::string> evalSymlinks(const std::string& path);

}  // namespace keplo::sessions
