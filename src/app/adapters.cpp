#include "app/adapters.h"

#include "agents/agy/adapter.h"
#include "agents/claude/adapter.h"
#include "agents/codex/adapter.h"
#include "agents/copilot/adapter.h"
#include "agents/cursor/adapter.h"
#include "agents/grok/adapter.h"

namespace keplo::app {

// Each agent adapter is filed here once it is part of the build.
void RegisterAdapters() {
  agents::claude::Register();
  agents::codex::Register();
  agents::agy::Register();
  agents::copilot::Register();
  agents::cursor::Register();
  agents::grok::Register();
}

}  // namespace keplo::app
