#include "core/fenrowmcp/service.h"

#include <algorithm>

#include "agents/capabilities.h"
#include "base/format.h"
#include "base/logtoken.h"
#include "base/text.h"

namespace keplo::core::fenrowmcp {

std::vector<std::string> withoutOwnMCP(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string name(TrimSpace(n));
    if (!name.empty() && name != "keplo_db") out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Service::Service(Neighbours n) : n_(std::move(n)) {}

agents::Command Service::deny(const agents::Adapter& a, std::string_view tile_id, agents::Command cmd,
                              std::string_view fenrow_id, const std::vector<std::string>& env) {
  const auto* denier = agents::AsCap<agents::MCPDenier>(&a);
  if (denier == nullptr || a.ID() != "claude") return cmd;
  std::vector<std::string> list = n_.denied ? n_.denied(fenrow_id, a.ID()) : std::vector<std::string>{};
  if (list.empty()) return cmd;
  Result<agents::Command> out = denier->DenyMCP(cmd, list, env);
  if (!out) {
    if (n_.log) {
      n_.log(Sprintf("mcp: fenrow=%s not applied to tile %s: %v", logToken(fenrow_id), logToken(tile_id), out.error()));
    }
    return cmd;
  }
  {
    std::lock_guard lock(mu_);
    launched_[std::string(tile_id)] = list;
  }
  if (n_.log) n_.log(Sprintf("mcp: fenrow=%s denied=%d", logToken(fenrow_id), list.size()));
  return std::move(*out);
}

std::optional<std::vector<std::string>> Service::launchedWith(std::string_view tile_id) const {
  std::lock_guard lock(mu_);
  auto it = launched_.find(tile_id);
  if (it == launched_.end()) return std::nullopt;
  return it->second;
}

void Service::forgetTile(std::string_view tile_id) {
  std::lock_guard lock(mu_);
  if (auto it = launched_.find(tile_id); it != launched_.end()) launched_.erase(it);
}

}  // namespace keplo::core::fenrowmcp
