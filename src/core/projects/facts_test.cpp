#include "core/projects/facts.h"

#include <gtest/gtest.h>

namespace keplo::core::projects {
namespace {

TEST(ProjectNoise, Hidden) {
  projectNoise n{.homes = {"/home/ann"}, .tmpRoots = {"/tmp/", "/var/folders", ""}};
  struct Case {
    std::string path, source;
    bool hidden;
  } cases[] = {
      {"/home/ann", "discovered", true},
      {"/home/ann/", "discovered", true},
      {"/home/ann/code", "discovered", false},
      {"/home/ann", "manual", false},
      {"/tmp", "discovered", true},
      {"/tmp/x/y", "discovered", true},
      {"/tmpfoo", "discovered", false},
      {"/src/app/.claude/worktrees/agent-1", "discovered", true},
      {"/src/app/.claude/worktrees", "discovered", true},
      {"/src/app/.claude/worktreesx", "discovered", false},
      {"", "discovered", false},
  };
  for (const Case& c : cases) EXPECT_EQ(n.hidden(c.path, c.source), c.hidden) << c.path;
}

}  // namespace
}  // namespace keplo::core::projects
