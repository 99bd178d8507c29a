// The hub's side of the agents of template sessions: the service's neighbours.
#include "core/core.h"

namespace keplo::core {

templateagents::Neighbours Core::templateAgentNeighbours() {
  return templateagents::Neighbours{
      .env = [this] { return env(); },
      .adapter = [this](std::string_view agent) -> agents::AdapterPtr {
        auto it = reg_.find(agent);
        return it == reg_.end() ? nullptr : it->second;
      },
  };
}

}  // namespace keplo::core
