// The hub's side of the session memory view: its neighbours, the machine's
// memory environment and the two page calls handed to the service.
#include "core/core.h"
#include "core/helpers.h"
#include "json/codec.h"

namespace keplo::core {

memory::Env Core::memoryEnv() {
  std::vector<std::string> vars = env();
  return memory::DefaultEnv(userHome(), [vars](std::string_view name) { return envValue(vars, name); });
}

sessionmemory::Neighbours Core::sessionMemoryNeighbours() {
  return sessionmemory::Neighbours{
      .store = st_.get(),
      .adapter = [this](std::string_view agent) -> agents::AdapterPtr {
        auto it = reg_.find(agent);
        return it == reg_.end() ? nullptr : it->second;
      },
      .known = [this](const Context& ctx, const store::Session& s) {
        agents::KnownSession k{.Agent = s.Agent,
                               .NativeID = s.NativeID,
                               .Cwd = s.Cwd,
                               .TranscriptPath = s.TranscriptPath,
                               .AgentPID = static_cast<int>(s.AgentPID),
                               .AgentPIDStartedAt = s.AgentPIDStartedAt};
        if (k.Cwd.empty() && !s.ProjectID.empty()) {
          if (Result<store::Project> p = st_->Projects.Get(ctx, s.ProjectID)) k.Cwd = p->Path;
        }
        return k;
      },
      .env = [this] { return memoryEnv(); },
      .tmpDir = [this] { return tmp_; },
      .clock = clock_,
      .log = opts_.Log,
  };
}

Result<contract::Json> Core::SessionMemory(contract::Text sessionId) {
  Result<sessionmemory::SessionMemory> v = sessionMemory_->sessionMemory(ctx_, sessionId);
  if (!v) return Fail(v.error());
  return json::RawJson::Make(json::ToJson(*v));
}

Result<contract::Json> Core::ReadMemoryItem(contract::Text sessionId, contract::Text entryId) {
  Result<sessionmemory::MemoryItem> item = sessionMemory_->readMemoryItem(ctx_, sessionId, entryId);
  if (!item) return Fail(item.error());
  return json::RawJson::Make(json::ToJson(*item));
}

}  // namespace keplo::core
