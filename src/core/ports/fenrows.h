// Fenrows, projects and git worktrees: the per-session observers of the
// instructions queue, and the worktree git layer the hub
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

class FenrowFeatures {
 public:
  virtual ~FenrowFeatures() = default;
  // Per-session observers and forgetters called by the bus.
  virtual void observeInstructionsQueue(const contract::SessionView& v) = 0;
  virtual void forgetInstructionsQueue(std::string_view session_id) = 0;
};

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

class UnbuiltFenrowFeatures final : public FenrowFeatures {
 public:
  explicit UnbuiltFenrowFeatures(LogFunc debug = {}) : note_("fenrows", std::move(debug)) {}
  void observeInstructionsQueue(const contract::SessionView&) override { note_.skip("observeInstructionsQueue"); }
  void forgetInstructionsQueue(std::string_view) override { note_.skip("forgetInstructionsQueue"); }

 private:
  UnbuiltNote note_;
};

// The git layer of worktrees is the hub's own (worktrees::Git, Resolver);
// this slot holds nothing.
class UnbuiltWorktrees final : public Worktrees {
 public:
  explicit UnbuiltWorktrees(LogFunc = {}) {}
};

}  // namespace keplo::core::ports
