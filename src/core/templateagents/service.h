// The agents of an applied template's sessions: which agents are installed
// on this machine, and which agent each session gets from its own `agent`,
// its role or the agent the user chose for the template.
//
// The service reaches the rest of the hub only through Neighbours; it
// includes no hub header.
//
// Thread-safety: the service holds no state of its own; every method may be
// called from any thread as long as the neighbours may.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/error.h"
#include "templates/body.h"

namespace keplo::core::templateagents {

struct Neighbours {
  // The agents' login-shell environment (the hub's cache of it).
  std::function<std::vector<std::string>()> env;
  // The hub's adapter for an agent id, or null when there is none.
  std::function<agents::AdapterPtr(std::string_view agent)> adapter;
};

// The sessions with their agents filled in, and which of them to leave out.
struct Resolution {
  std::vector<keplo::templates::TemplateSession> sessions;
  std::vector<bool> skip;  // one per session
};

class Service {
 public:
  explicit Service(Neighbours n) : n_(std::move(n)) {}

  // The installed agents, in the fixed order "claude", "codex", "copilot",
  // "cursor", "agy", "grok": those whose adapter locates a program in the
  // agents' environment.
  std::vector<std::string> installedAgents() const;

  // Gives every session an agent: its own, its role's, or chosen. Fails with
  // invalid_argument for an unknown chosen agent or a session left without
  // one. A session that gets its agent here loses the plan mode when that
  // agent's launch controls do not offer it. The input is not changed.
  Result<Resolution> resolveSessionAgents(const std::vector<keplo::templates::TemplateSession>& sessions,
                                          std::string_view chosen) const;

 private:
  Neighbours n_;
};

}  // namespace keplo::core::templateagents
