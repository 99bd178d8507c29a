// The file-name index of one project folder: the project's file paths kept
// in memory as an immutable snapshot, listed in the background, listed again
// only after a quiet period in which reported changes added or removed
// names, with a second cached snapshot of the ignored files made on request.
// SearchNamesLive answers the same search without an index.
//
// Thread-safety: Changed, Status and Search may come from any thread. mu_ is
// never held while listing, matching or calling OnStatus; ignMu_ is taken
// before mu_ and held while the ignored files are listed. OnStatus runs on
// the build's thread; a caller of Stop must not hold a lock OnStatus takes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "filenames/listing.h"
#include "filenames/names.h"

namespace keplo::filenames {

// "building", "ready" or "error".
struct NameStatus {
  std::string State;
  int Files = 0;  // paths in the snapshot, or listed so far while the first build runs
  bool Truncated = false;
};

struct NameOptions {
  Duration Debounce{0};  // 500 ms when zero or less
  int MaxFiles = 0;      // 300,000 when zero or less; shared by the main and the ignored snapshot
  std::function<void(const NameStatus&)> OnStatus;  // may be empty
};

// Closed when a build ends.
class NameDone {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class NameIndex : public std::enable_shared_from_this<NameIndex> {
 public:
  // clock outlives the index (timers and the progress throttle).
  static std::shared_ptr<NameIndex> New(Lister lister, const Clock* clock, std::string root, NameOptions opt);

  // Starts the first build unless started before or stopped.
  void Start(const Context& ctx);
  // Stops for good; returns after the running build has ended.
  void Stop();
  NameStatus Status();
  // One changed path relative to the root; "" means anything may have changed.
  void Changed(const std::string& rel);
  // Searches the current snapshot (and, when asked, the ignored files).
  Result<NameResult> Search(const Context& ctx, const NameQuery& q);

  // The running or last build's signal (null before the first start).
  std::shared_ptr<NameDone> Done();
  // Builds started so far (the first and every refresh).
  int Builds();

  NameIndex(Lister lister, const Clock* clock, std::string root, NameOptions opt);

 private:
  void startLocked(const Context& parent, bool refresh);
  void build(Context ctx, bool refresh, std::shared_ptr<NameDone> done);
  void armLocked();
  void flush();
  NameStatus statusLocked() const;
  Result<SnapshotPtr> ignoredSnapshot(const Context& ctx, int cap);
  // Whether the changed paths add or remove names, and whether the ignored
  // snapshot is stale.
  std::pair<bool, bool> changesNames(const SnapshotPtr& snap, bool git, const std::vector<std::string>& paths);

  Lister lister_;
  const Clock* clock_;
  std::string root_;
  NameOptions opt_;

  std::mutex ignMu_;  // serialises the ignored listing; taken before mu_
  std::mutex mu_;
  SnapshotPtr snap_;
  SnapshotPtr ignored_;
  bool git_ = false;
  Error err_;
  bool building_ = false, stopped_ = false, started_ = false, rebuild_ = false;
  std::set<std::string> dirty_;
  bool timerArmed_ = false;
  Timer timer_;
  CancelFunc cancel_;
  std::shared_ptr<NameDone> done_;
  int progress_ = 0;
  bool reported_ = false;
  SteadyTime lastReport_{};
  int builds_ = 0;
};

// The search over a fresh listing of root, without an index.
Result<NameResult> SearchNamesLive(const Context& ctx, const Lister& lister, std::string_view root,
                                   const NameQuery& q);

// The paths of rel that git reports ignored in root; empty when git fails.
std::set<std::string> checkIgnore(const Context& ctx, const Lister& lister, const std::string& root,
                                  const std::vector<std::string>& rel);

}  // namespace keplo::filenames
