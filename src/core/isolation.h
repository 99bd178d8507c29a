// The hub's isolation state: the registry of isolated-worktree rows (every
// worktree the application made for a session or as a fenrow's own), the
// post-checkout hook runs of new worktrees, the lock that serialises the
// choice, creation and moves of fenrow worktrees, and the plain rules they
// share. The Core methods over this state (isoPut, isoGet, isoByPath,
// isoRows, isoRemove, planIsolation, the fenrow worktree and the moves of a
// fenrow's work into the main checkout and back) are declared in core.h and
// defined in isolation.cpp, fenrowworktree.cpp and fenrowcheckout.cpp.
//
// Lock order: isoState::fenrowMu before isoState::mu, never the other way
// round. fenrowMu is held across slow git calls on purpose (one fenrow
// worktree is chosen or moved at a time, for all fenrows); mu is held only
// for map reads and writes, never while the store, git or the file system is
// asked, nor while an event is sent.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/contract/isolation.h"
#include "core/contract/settings.h"
#include "core/ports/launch.h"
#include "json/record.h"
#include "store/isolatedworktrees.h"
#include "store/projectsettings.h"
#include "worktrees/copylist.h"
#include "worktrees/posthook.h"

namespace keplo::core {

class Core;

// The outcome of the copy step of a new worktree, stored as the row's
// CopyJSON.
struct isoCopy {
  json::List<std::string> copied;
  json::List<std::string> missing;
  json::List<std::string> skipped;
};
KEPLO_RECORD(isoCopy, (), (copied, missing, skipped));

// The JSON text of a copy report.
std::string encodeCopy(const worktrees::CopyReport& r);
// A stored copy report; three empty lists when the text does not decode.
isoCopy decodeCopy(std::string_view text);

// Where a new worktree of a project would come from (planIsolation).
struct isoPlan {
  std::string top;         // the top folder of the checkout that holds the project
  std::string sub;         // the project folder relative to top; empty when it is top
  std::string mainRepo;    // the main checkout; top unless top is a linked worktree
  std::string base;        // the base branch, else 12 hex digits of the commit
  std::string baseCommit;  // the full commit id of base
  store::ProjectDefaults defaults;
  contract::Settings settings;
};

// The hub's isolation state (Core::iso_).
struct isoState {
  // Serialises the choice and creation of fenrow worktrees and the moves of
  // a fenrow's work into the main checkout and back. Taken before mu.
  std::mutex fenrowMu;
  std::shared_mutex mu;                                      // guards rows
  std::map<std::string, store::Isolated, std::less<>> rows;  // every stored row, by id
  // The post-checkout hook runs of new worktrees; set once while the hub is
  // built, then only used.
  std::unique_ptr<worktrees::HookRunner> hooks;
};

// The detail of a fenrow row whose work moved into the main checkout.
inline constexpr std::string_view kMovedIn = "Moved to the main checkout";

// Whether a status is one of the finished ones: "merged", "kept", "discarded".
bool finishedStatus(std::string_view status);

// Returns true iff the detail says the fenrow's work is in the main
// checkout: exactly kMovedIn, or kMovedIn + " (was on " ... ")".
bool movedInDetail(std::string_view detail);

// The earlier branch (or commit id) a moved-in detail names; empty for any
// other detail.
std::string inMainPrev(std::string_view detail);

// The detail of a move into the main checkout that was on prev (empty:
// unknown).
std::string movedInText(std::string_view prev);

// Returns true iff the two repository folders are the same: each with its
// symbolic links resolved when that succeeds (else as given), then
// normalised (NormPath), compared byte for byte.
bool sameRepoPath(std::string_view a, std::string_view b);

// The path with its symbolic links resolved; as given when that fails.
std::string resolvedPath(std::string_view p);

// Whether the candidate row replaces the best so far when several rows hold
// a folder: the longer path; then an unfinished status over a finished one;
// then the later creation; then the greater id.
bool isoPreferred(const store::Isolated& candidate, const store::Isolated& best);

// An error's text, cut to 200 characters with "…" appended when longer.
std::string errText(const Error& err);

// The page form of a hook run.
contract::HookRun hookRunView(const worktrees::HookRun& r);

// The launch's neighbour features answered by the hub's own isolation: the
// fenrow's worktree of a launch, the worktree note, the registry's loading
// and look-ups. Everything else does what NullLaunchFeatures does. Holds the
// hub by reference: the hub owns it.
std::shared_ptr<ports::LaunchFeatures> hubLaunchFeatures(Core& c);

}  // namespace keplo::core
