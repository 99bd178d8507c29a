#include "core/templateagents/service.h"

#include <algorithm>

#include "agents/capabilities.h"
#include "core/pageerr/errors.h"

namespace keplo::core::templateagents {

namespace {

// Whether the agent's launch controls offer the plan mode; an adapter without
// launch controls offers no modes.
bool TemplateAgentsOffersPlan(const agents::AdapterPtr& a) {
  auto controller = agents::AsCap<agents::Controller>(a);
  if (!controller) return false;
  const std::vector<std::string> modes = controller->Controls().Modes;
  return std::find(modes.begin(), modes.end(), "plan") != modes.end();
}

}  // namespace

std::vector<std::string> Service::installedAgents() const {
  std::vector<std::string> env = n_.env ? n_.env() : std::vector<std::string>{};
  std::vector<std::string> out;
  for (std::string_view id : keplo::templates::AgentIDs()) {
    agents::AdapterPtr a = n_.adapter ? n_.adapter(id) : nullptr;
    if (!a) continue;
    Result<std::string> bin = a->LocateBinary(env);
    if (bin && !bin->empty()) out.emplace_back(id);
  }
  return out;
}

Result<Resolution> Service::resolveSessionAgents(const std::vector<keplo::templates::TemplateSession>& sessions,
                                                 std::string_view chosen) const {
  if (!chosen.empty() && !keplo::templates::IsAgent(chosen)) {
    return Fail(apiError(contract::code::kInvalidArgument, Sprintf("agent %q", chosen)));
  }
  Resolution r{sessions, std::vector<bool>(sessions.size(), false)};
  std::vector<keplo::templates::RoleResult> roles;
  if (std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return !s.role.empty(); })) {
    roles = keplo::templates::assignRoles(sessions, chosen, installedAgents(), nullptr);
  }
  for (size_t i = 0; i < r.sessions.size(); ++i) {
    keplo::templates::TemplateSession& s = r.sessions[i];
    if (!s.agent.empty()) continue;
    if (!s.role.empty()) {
      if (roles[i].skip) {
        r.skip[i] = true;
        continue;
      }
      s.agent = roles[i].agent;
    } else {
      s.agent = std::string(chosen);
    }
    if (s.agent.empty()) return Fail(apiError(contract::code::kInvalidArgument, "choose the agent for this template's sessions"));
    if (s.mode == "plan") {
      agents::AdapterPtr a = n_.adapter ? n_.adapter(s.agent) : nullptr;
      if (a && !TemplateAgentsOffersPlan(a)) s.mode.reset();
    }
  }
  return r;
}

}  // namespace keplo::core::templateagents
