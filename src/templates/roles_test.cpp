#include <gtest/gtest.h>

#include "templates/internal.h"
#include "templates/testbody_testing.h"

namespace keplo::templates {
namespace {

using testing::MessageOf;

TemplateSession RoleSession(std::string role, std::string preferred = "", bool optional = false, std::string agent = "") {
  TemplateSession s;
  s.agent = std::move(agent);
  s.role = std::move(role);
  s.preferredAgent = std::move(preferred);
  s.optional = optional;
  s.start = "auto";
  return s;
}

TEST(RolesTest, Checks) {
  struct Case {
    TemplateSession s;
    std::string want;
  } cases[] = {
      {RoleSession("Builder"), "session 2: role \"Builder\""},
      {RoleSession(std::string(40, 'r')), "session 2: role \"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrr…\""},
      {RoleSession("reviewer", "", false, "codex"), "session 2: a session with a role names no agent (use preferredAgent)"},
      {RoleSession("reviewer", "codex"), "<ok>"},
      {RoleSession("reviewer", "gpt"), "session 2: preferredAgent \"gpt\""},
      {RoleSession("", "", true, "claude"), "session 2: preferredAgent and optional need a role"},
      {RoleSession("", "codex", false, "claude"), "session 2: preferredAgent and optional need a role"},
  };
  for (const auto& c : cases) {
    std::string want = c.want == "<ok>" ? c.want : "invalid template: " + c.want;
    EXPECT_EQ(MessageOf(validateRole(2, c.s)), want);
  }
  // The role check runs inside the document check, after the session's own checks.
  Body b = testing::PlainBody();
  b.sessions = {RoleSession("", "", false, "claude"), RoleSession("Builder")};
  EXPECT_EQ(MessageOf(Validate(b)), "invalid template: session 2: role \"Builder\"");
}

TEST(RolesTest, Picks) {
  using R = RoleResult;
  struct Case {
    const char* what;
    std::vector<TemplateSession> sessions;
    std::string chosen;
    std::vector<std::string> installed;
    std::vector<R> want;
  } cases[] = {
      {"builder chosen, reviewers share out",
       {RoleSession("builder"), RoleSession("reviewer", "", true), RoleSession("reviewer", "", true)},
       "claude",
       {"claude", "codex"},
       {R{"claude", false}, R{"codex", false}, R{"", true}}},
      {"preferred missing", {RoleSession("tester", "cursor")}, "", {"codex", "grok"}, {R{"codex", false}}},
      {"builder gets chosen even when not installed", {RoleSession("builder")}, "agy", {"codex"}, {R{"agy", false}}},
      {"nothing installed: chosen", {RoleSession("reviewer", "codex")}, "claude", {}, {R{"claude", false}}},
      {"nothing installed, nothing chosen: preferred", {RoleSession("reviewer", "codex")}, "", {}, {R{"codex", false}}},
      {"own agent is used",
       {RoleSession("", "", false, "codex"), RoleSession("reviewer", "codex", true)},
       "",
       {"claude", "codex", "grok"},
       {R{"codex", false}, R{"claude", false}}},
      {"required roles may share",
       {RoleSession("builder"), RoleSession("tester")},
       "",
       {"claude"},
       {R{"claude", false}, R{"claude", false}}},
      {"no role keeps its empty agent", {RoleSession("")}, "claude", {"claude"}, {R{"", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(assignRoles(c.sessions, c.chosen, c.installed, nullptr), c.want) << c.what;

  // With a fit test: installed agents that do not fit leave the required step without an agent.
  auto none_fit = [](size_t, std::string_view agent) { return agent == "grok"; };
  EXPECT_EQ(assignRoles({RoleSession("builder"), RoleSession("summary", "", true)}, "claude", {"claude", "codex"}, none_fit),
            (std::vector<R>{R{"", false}, R{"", true}}));
}

}  // namespace
}  // namespace keplo::templates
