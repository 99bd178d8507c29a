#include "agents/agents.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace keplo::agents {

KEPLO_SENTINEL(ErrUnsupported, "agents: unsupported by this agent");
KEPLO_SENTINEL(ErrNotImplemented, "agents: not implemented");
KEPLO_SENTINEL(ErrBinaryNotFound, "agents: binary not found");
KEPLO_SENTINEL(ErrSessionFilesNotFound, "agents: session files not found");
KEPLO_SENTINEL(ErrInvalidSessionID, "agents: invalid session id");
KEPLO_SENTINEL(ErrInvalidModelID, "agents: invalid model id");
KEPLO_SENTINEL(ErrModelListingTimeout, "agents: model listing timed out");
KEPLO_SENTINEL(ErrPayloadNotObject, "agents: hook payload is not a JSON object");
KEPLO_SENTINEL(ErrNoSessionID, "agents: hook payload has no session id");
KEPLO_SENTINEL(ErrSubagentEvent, "agents: hook event of a subagent session");
KEPLO_SENTINEL(ErrAssistantRun, "agents: hook event of an AI assistant run");
KEPLO_SENTINEL(ErrRateLimited, "agents: the agent hit its rate limit");
KEPLO_SENTINEL(ErrNotSignedIn, "agents: the agent is not signed in");
KEPLO_SENTINEL(ErrPrintTimeout, "agents: the agent's print timeout ended the run");
KEPLO_SENTINEL(ErrOneShotTimeout, "agents: the one-shot run timed out");
KEPLO_SENTINEL(ErrOneShotCancelled, "agents: the one-shot run was cancelled");
KEPLO_SENTINEL(ErrAccountCopyDiffers, "agents: the other account already has a different copy");
KEPLO_SENTINEL(ErrTargetWentOn, "agents: the target went on from all of the source");
KEPLO_SENTINEL(ErrProfileNotEnforceable, "profile not enforceable headless");
KEPLO_SENTINEL(ErrPositionPastEnd, "position past the end of the transcript");

bool KnownAgent(std::string_view id) {
  return std::find(std::begin(AgentIDs), std::end(AgentIDs), id) != std::end(AgentIDs);
}

// Out-of-line destructors: the key functions that emit each interface's type
// information once, which keeps the capability casts reliable.
HookInstaller::~HookInstaller() = default;
PendingDetector::~PendingDetector() = default;
Adapter::~Adapter() = default;

void Registry::Register(AdapterPtr a) {
  std::string id = a->ID();
  std::lock_guard lock(mu_);
  auto [it, inserted] = by_id_.emplace(id, std::move(a));
  if (!inserted) {
    std::string msg = Sprintf("agents: adapter %q registered twice\n", id);
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
    std::abort();
  }
}

std::vector<AdapterPtr> Registry::Registered() const {
  std::lock_guard lock(mu_);
  // The map's order is the ids' byte order already.
  std::vector<AdapterPtr> out;
  out.reserve(by_id_.size());
  for (const auto& [id, a] : by_id_) out.push_back(a);
  return out;
}

AdapterPtr Registry::Lookup(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

namespace {
Registry& PackageRegistry() {
  static Registry r;
  return r;
}
}  // namespace

void Register(AdapterPtr a) { PackageRegistry().Register(std::move(a)); }
std::vector<AdapterPtr> Registered() { return PackageRegistry().Registered(); }
AdapterPtr Lookup(std::string_view id) { return PackageRegistry().Lookup(id); }

}  // namespace keplo::agents
