// Project removal and the one-time project clean-ups at start.
//
// The page removes projects: each takes its worktree projects, its sessions'
// rows, its terminals' saved state and the page's stored choices of it along,
// and discovery no longer adds the folder again. Nothing of a project's
// family is removed while any of it still runs. The same removal serves two
// clean-ups the hub runs once per database at start: dropping discovered
// projects in folders discovery skips, and folding discovered sub-folder
// projects into the project at the repository's root.
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: the methods may be called from any thread; the service
// keeps no state of its own. Removals are not serialised against each other:
// the store's own transactions keep each project's rows whole.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "json/record.h"
#include "store/store.h"

namespace keplo::core::projectremoval {

// A project the page asked to remove and that stayed: "running" or "not_found".
struct RemoveProjectSkip {
  std::string projectId;
  std::string reason;
  friend bool operator==(const RemoveProjectSkip&, const RemoveProjectSkip&) = default;
};
KEPLO_RECORD(RemoveProjectSkip, (), (projectId, reason));

// The page's answer: the ids removed and skipped, in request order.
struct RemoveProjectsResult {
  json::List<std::string> removed = json::List<std::string>::Empty();
  json::List<RemoveProjectSkip> skipped = json::List<RemoveProjectSkip>::Empty();
};
KEPLO_RECORD(RemoveProjectsResult, (), (removed, skipped));

// The markers of the clean-ups that ran to their end.
inline constexpr std::string_view kCleanupMarker = "projects.cleanup_2026_11";
inline constexpr std::string_view kRootsMarker = "projects.roots_2026_11_18";

// A folder's project root and whether a project may be made there.
using ProjectRule = store::ProjectRule;
// Whether discovery skips a folder for automatic projects.
using SkippedDir = std::function<bool(std::string_view dir)>;

struct Neighbours {
  store::Store* store = nullptr;  // outlives the service
  Context ctx;                    // the hub's context, for the page's call
  LogFunc log;
  // Whether the hub holds a tile of this terminal whose process runs.
  std::function<bool(std::string_view terminal_id)> tileAlive;
  // Drops the terminal's tile from the hub's map (ending no process) and
  // deletes its saved output and folder files.
  std::function<void(std::string_view terminal_id)> forgetTerminal;
  // Stops and forgets the project's file-name index.
  std::function<void(std::string_view project_id)> dropNameIndex;
  // Tells the page a session is gone ("session:remove").
  std::function<void(std::string_view session_id)> sessionRemoved;
  // Discovery forgets its folder-to-project matches.
  std::function<void()> forgetDiscoveredProjects;
  // Rebuilds the fenrow views the page shows.
  std::function<void()> refreshFenrows;
  // Sends the page the database connection list again.
  std::function<void()> sendDbConnections;
};

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The page's call: removes each project with its worktree projects unless
  // something of them runs; remembers the removed folders and tells the
  // page. On an error, the lists built before it come back with it.
  std::pair<RemoveProjectsResult, Error> RemoveProjects(const std::vector<std::string>& ids);

  // Once per database, at start: removes discovered projects in skipped
  // folders (unless they are worktrees of an allowed main repository), then
  // links discovered worktree projects to their main project.
  void cleanupProjects(const Context& ctx, const SkippedDir& skipped);
  // Once per database, at start: merges discovered sub-folder projects into
  // the project at their root, or removes them when the root has none.
  void mergeSubfolderProjects(const Context& ctx, const ProjectRule& rule);

  // Discovered projects newly linked to their main project.
  int backfillWorktrees(const Context& ctx, const SkippedDir& skipped);
  // Whether folder is the top of a linked worktree whose main repository is
  // an allowed project folder (exists, not skipped, not removed by the user).
  bool worktreeOfAllowedMain(const Context& ctx, std::string_view folder, const SkippedDir& skipped);

 private:
  struct removal {
    std::vector<std::string> removed;
    std::vector<RemoveProjectSkip> skipped;
    Error err;
  };
  removal removeProjects(const Context& ctx, const std::vector<std::string>& ids, bool remember, bool tell);
  Result<bool> familyRunning(const Context& ctx, const std::vector<std::string>& family,
                             const std::map<std::string, std::vector<store::Terminal>>& terminals);
  Error forgetProject(const Context& ctx, const std::vector<store::Terminal>& terminals,
                      const std::vector<std::string>& pickScopes, bool remember, bool tell, const store::Project& p);
  void logf(std::string_view format, auto&&... args);

  Neighbours n_;
};

}  // namespace keplo::core::projectremoval
