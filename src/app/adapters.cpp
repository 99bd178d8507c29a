#include "app/adapters.h"

#include "agents/claude/adapter.h"
#include "agents/codex/adapter.h"

namespace keplo::app {

// Each agent adapter is filed here once it is part of the build.
void RegisterAdapters() {
  agents::claude::Register();
  agents::codex::Register();
}

}  // namespace keplo::app
