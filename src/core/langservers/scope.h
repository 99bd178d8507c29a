// Trust scopes: the repositories nested in a project folder (a folder below
// it with a ".git" of its own that is not a linked worktree of the project's
// own repository). Each is a scope with its own server root and trust; the
// project's own linked worktrees inside its folder are not scopes.
//
// Every function takes the project folder with its symbolic links resolved.
// They read the file system only (no git, no store) and keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keplo::core::langservers {

// The trust ranks: "trusted" 2, "unknown" 1, anything else 0.
int trustRank(std::string_view trust);
// The lower-ranked of a and b (a on a tie); a rank-0 result reads "untrusted".
std::string lowerTrust(std::string_view a, std::string_view b);
// Returns true iff trust is "trusted", "untrusted" or "unknown".
bool validTrust(std::string_view trust);

// The main repository of a folder: a linked worktree's main repository, else
// the nearest folder at or above it holding a ".git" folder, else the folder.
std::string mainRepoOf(std::string_view folder);

// The scope holding a path relative to the project folder ("" for the
// project itself), or nothing when the path leaves the project. A missing
// folder gives the scope of its nearest existing ancestor.
std::optional<std::string> lspScope(std::string_view project, std::string_view rel);

// The scopes around a scope, nearest first, the project itself left out.
std::vector<std::string> outerScopes(std::string_view project, std::string_view scope);

// The full paths of the folders directly in root that are scopes, joined by
// line feeds; an unreadable root gives "".
std::string foreignChildren(std::string_view project, std::string_view root);

// The folder with its symbolic links resolved (realpath), or the path error.
Result<std::string> realFolder(std::string_view folder);

// Trims leading and trailing "/".
std::string trimSlashes(std::string_view p);

}  // namespace keplo::core::langservers
