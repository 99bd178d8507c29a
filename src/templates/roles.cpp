#include <algorithm>
#include <string>

#include "templates/internal.h"

namespace keplo::templates {

namespace {

bool RolesIsRole(std::string_view role) {
  return role == "builder" || role == "tester" || role == "reviewer" || role == "summary";
}

bool RolesContains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

Error validateRole(int position, const TemplateSession& s) {
  if (!s.role.empty()) {
    if (!RolesIsRole(s.role)) return Invalid(Sprintf("session %d: role %q", position, Shown(s.role)));
    if (!s.agent.empty()) {
      return Invalid(Sprintf("session %d: a session with a role names no agent (use preferredAgent)", position));
    }
    if (!s.preferredAgent.empty() && !IsAgent(s.preferredAgent)) {
      return Invalid(Sprintf("session %d: preferredAgent %q", position, Shown(s.preferredAgent)));
    }
    return {};
  }
  if (!s.preferredAgent.empty() || s.optional) {
    return Invalid(Sprintf("session %d: preferredAgent and optional need a role", position));
  }
  return {};
}

std::vector<RoleResult> assignRoles(const std::vector<TemplateSession>& sessions, std::string_view chosen,
                                    const std::vector<std::string>& installed, const FitTest& fits) {
  std::vector<RoleResult> out(sessions.size());
  std::vector<std::string> used;
  auto fit = [&](size_t i, std::string_view agent) { return !fits || fits(i, agent); };
  auto use = [&](std::string_view agent) {
    if (!agent.empty() && !RolesContains(used, agent)) used.emplace_back(agent);
  };

  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!sessions[i].role.empty()) continue;
    out[i].agent = sessions[i].agent;
    use(out[i].agent);
  }
  for (size_t i = 0; i < sessions.size(); ++i) {
    const TemplateSession& s = sessions[i];
    if (s.role.empty() || s.optional) continue;
    std::string agent;
    if (s.role == "builder" && !chosen.empty() && fit(i, chosen)) {
      agent = chosen;
    } else if (!s.preferredAgent.empty() && RolesContains(installed, s.preferredAgent) && fit(i, s.preferredAgent)) {
      agent = s.preferredAgent;
    } else if (auto it = std::find_if(installed.begin(), installed.end(), [&](const std::string& a) { return fit(i, a); });
               it != installed.end()) {
      agent = *it;
    } else if (!installed.empty()) {
      agent.clear();
    } else if (!chosen.empty()) {
      agent = chosen;
    } else {
      agent = s.preferredAgent;
    }
    out[i].agent = agent;
    use(agent);
  }
  for (size_t i = 0; i < sessions.size(); ++i) {
    const TemplateSession& s = sessions[i];
    if (s.role.empty() || !s.optional) continue;
    auto free = [&](std::string_view a) { return !RolesContains(used, a) && fit(i, a); };
    std::string agent;
    if (!s.preferredAgent.empty() && RolesContains(installed, s.preferredAgent) && free(s.preferredAgent)) {
      agent = s.preferredAgent;
    } else if (auto it = std::find_if(installed.begin(), installed.end(), [&](const std::string& a) { return free(a); });
               it != installed.end()) {
      agent = *it;
    }
    if (agent.empty()) {
      out[i].skip = true;
    } else {
      out[i].agent = agent;
      use(agent);
    }
  }
  return out;
}

}  // namespace keplo::templates
