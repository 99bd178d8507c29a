// Where each agent keeps its sessions (the layouts discovery scans and
// watches), the path tests discovery uses, the folders that never become
// projects by themselves (temporary roots, tool folders under home) and the
// automatic project rule built on them.
//
// Pure functions over the file system; thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "base/env.h"
#include "store/projects.h"

namespace keplo::discovery {

// A folder under an agent's root whose changes matter, with how many levels
// of subfolders below it the watch set descends.
struct WatchDir {
  std::string Path;
  int Depth = 0;
  friend bool operator==(const WatchDir&, const WatchDir&) = default;
};

// Where one agent state's store lies. An empty root: nothing to scan.
struct Layout {
  std::string Root;
  std::vector<WatchDir> Dirs;
  std::vector<std::string> Files;
  friend bool operator==(const Layout&, const Layout&) = default;
};

// The layout of an agent from the built-in table: under root, or under the
// table's default folder in the home folder (HOME of getenv; none: the
// process's) when root is empty. Empty for an unknown agent or when no home
// folder is known.
Layout layoutOf(std::string_view agent, std::string_view root, const GetenvFunc& getenv = nullptr);

// An adapter set up for one agent state: the adapter to ask (a copy on the
// given root for an agent of the built-in table), its layout, and whether it
// has one (a state with a layout is scanned only while its root exists).
struct Configured {
  agents::AdapterPtr ad;
  Layout layout;
  bool watched = false;
};

// Sets up an adapter for the root roots names for its agent (missing or
// empty: none). With a root, an agent of the built-in table gets a copy on
// that root (WithConfigRoot) and that root's layout. Without one the adapter
// stays as it is and keeps following its environment; the layout's root is
// the adapter's own root (Claude Code: Root, else its data root read through
// its hook options' Getenv), else envRoot, else the table's default. Any
// other adapter: itself, no layout, not watched.
Configured configure(const agents::AdapterPtr& a, const std::map<std::string, std::string, std::less<>>& roots);

// The root discovery uses for an agent without a configured one: Claude Code
// CLAUDE_CONFIG_DIR (cleaned), Codex CODEX_HOME (as set), Grok GROK_HOME
// (cleaned), else the table's default in the home folder; empty for other
// agents (their layout then takes the table's default).
std::string envRoot(std::string_view agent, const GetenvFunc& getenv = nullptr);

// The agent's root as the process environment gives it (Claude Code, Codex,
// Grok), else root unchanged.
std::string processRoot(std::string_view agent, std::string_view root);

// Whether path is folder or lies inside it, both cleaned, ignoring letter
// case; false when either is empty.
bool within(std::string_view path, std::string_view folder);

// The temporary root: TMPDIR, or "/tmp" when it is empty.
std::vector<std::string> osTempRoots(const GetenvFunc& getenv = nullptr);

// Whether folder is one of list, or one of the tool folders under home, or
// lies below one; a candidate of 3 characters or fewer counts for nothing.
bool skippedIn(std::string_view folder, std::string_view home, const std::vector<std::string>& list);

// skippedIn with the fixed temporary folders and the temporary root.
bool SkippedDir(std::string_view folder, std::string_view home, const GetenvFunc& getenv = nullptr);

// The nearest folder from folder upwards (at most 64) holding a ".git" entry;
// empty when the walk reaches home (when given) or the root first.
std::string repoRoot(std::string_view folder, std::string_view home);

// Whether root is a linked worktree whose main repository exists, is not
// skipped and is a repository.
bool worktreeOfAllowedMain(std::string_view root, std::string_view home, const std::vector<std::string>& skipped);

// The automatic project rule bound to the home folder: a working folder's
// repository root, allowed to become a new project unless the root or the
// folder is skipped (a linked worktree of an allowed main repository still
// is). No repository: no folder, not allowed.
store::ProjectRule AutoProject(std::string_view home, const GetenvFunc& getenv = nullptr);
// The same rule with the given list in place of the temporary folders.
store::ProjectRule autoProjectIn(std::string_view home, std::vector<std::string> skipped);

}  // namespace keplo::discovery
