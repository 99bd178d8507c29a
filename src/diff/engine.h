// The diff engine as its users see it: the narrow interface the session
// service holds (DiffService) and the abilities it looks for on the same
// value at run time (AsCap-style dynamic_cast), each skipped when the engine
// lacks it. diff::Service implements all of them; tests of the session side
// can give a smaller fake.
//
// Every method may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diff/types.h"

namespace keplo::diff {

class DiffService {
 public:
  virtual ~DiffService();
  virtual Result<std::string> Baseline(const Context& ctx, std::string_view folder, std::string_view label) = 0;
  virtual Result<SessionDiff> Compute(const Context& ctx, std::string_view folder, std::string_view label,
                                      std::string_view base) = 0;
  virtual Result<SessionDiff> ComputeHead(const Context& ctx, std::string_view folder, std::string_view label) = 0;
};

class repoLocator {
 public:
  virtual ~repoLocator();
  virtual Result<std::string> Toplevel(const Context& ctx, std::string_view folder) = 0;
};

// A baseline in which the given paths (relative to the root) keep their
// content of the last commit, so earlier edits to them still show as changes.
class exceptBaseliner {
 public:
  virtual ~exceptBaseliner();
  virtual Result<std::string> BaselineExcept(const Context& ctx, std::string_view folder, std::string_view label,
                                             const std::vector<std::string>& paths) = 0;
};

class brancher {
 public:
  virtual ~brancher();
  // The branch's short name and whether HEAD is detached.
  virtual Result<std::pair<std::string, bool>> Branch(const Context& ctx, std::string_view folder) = 0;
};

class remoteLister {
 public:
  virtual ~remoteLister();
  virtual Result<std::vector<std::string>> Remotes(const Context& ctx, std::string_view folder) = 0;
};

class gitInformer {
 public:
  virtual ~gitInformer();
  virtual std::optional<GitInfo> Info(const Context& ctx, std::string_view folder) = 0;
};

class historian {
 public:
  virtual ~historian();
  virtual Result<bool> BornAfter(const Context& ctx, std::string_view folder, Time at) = 0;
  virtual Result<diff::CommitDiff> CommitDiff(const Context& ctx, std::string_view folder, std::string_view hash) = 0;
  virtual Result<std::vector<std::string>> CommitPaths(const Context& ctx, std::string_view folder,
                                                       std::string_view base, const std::function<bool(Time)>& keep,
                                                       Time since) = 0;
  virtual Result<std::pair<std::vector<Commit>, bool>> Commits(const Context& ctx, std::string_view folder,
                                                               std::string_view base, Time since) = 0;
  virtual Result<SessionDiff> ComputeSince(const Context& ctx, std::string_view folder, std::string_view label,
                                           std::string_view base, const std::vector<std::string>& paths) = 0;
  virtual Result<std::string> StartCommit(const Context& ctx, std::string_view folder, Time at) = 0;
};

}  // namespace keplo::diff
