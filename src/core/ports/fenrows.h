// Fenrows, projects and git worktrees: the worktree git layer the hub
// configures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "core/contract/sessions.h"
#include "core/ports/sessions.h"
#include "core/ports/unbuilt.h"

namespace keplo::core::ports {

// The worktree git layer: the runner of every git command for worktrees and
// the folder resolver (15 s cache).
class Worktrees {
 public:
  virtual ~Worktrees() = default;
};

struct WorktreesDeps {
  std::string gitPath;  // empty: git was not found
  std::vector<std::string> env;
};

// The git layer of worktrees is the hub's own (worktrees::Git, Resolver);
// this slot holds nothing.
class UnbuiltWorktrees final : public Worktrees {
 public:
  explicit UnbuiltWorktrees(LogFunc = {}) {}
};

}  // namespace keplo::core::ports
