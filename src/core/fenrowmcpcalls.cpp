// The hub's side of the fenrows' MCP deny lists: the stored list, the
// neighbours of the feature service in this hub, and the page's calls.
#include "base/text.h"
#include "core/core.h"
#include "core/helpers.h"
#include "memory/env.h"

namespace keplo::core {

std::vector<std::string> Core::mcpDeniedFor(std::string_view fenrow_id, std::string_view agent) {
  if (fenrow_id.empty() || agent != "claude") return {};
  Result<std::vector<std::string>> list = st_->SyncedFenrows.MCPDenied(ctx_, fenrow_id, agent);
  if (!list) {
    logf("mcp: fenrow=%s: read denied: %v", logToken(fenrow_id), list.error());
    return {};
  }
  return fenrowmcp::withoutOwnMCP(*list);
}

fenrowmcp::Neighbours Core::fenrowMCPNeighbours() {
  fenrowmcp::Neighbours n;
  n.log = opts_.Log;
  n.denied = [this](std::string_view fenrow, std::string_view agent) { return mcpDeniedFor(fenrow, agent); };
  n.fenrowExists = [this](std::string_view id) -> Error {
    Result<store::Fenrow> f = st_->Fenrows.Get(ctx_, id);
    return f ? Error{} : f.error();
  };
  n.storeDenied = [this](std::string_view fenrow, std::string_view agent, const std::vector<std::string>& names) {
    return st_->SyncedFenrows.SetMCPDenied(ctx_, fenrow, agent, names);
  };
  n.members = [this](std::string_view fenrow) {
    std::vector<std::string> ids;
    if (Result<std::vector<store::FenrowItem>> items = st_->Items.ListByFenrow(ctx_, fenrow)) {
      for (const store::FenrowItem& it : *items) {
        if (it.Type == store::kItemSession && !it.Archived()) ids.push_back(it.ID);
      }
    }
    return ids;
  };
  n.session = [this](std::string_view id) -> std::optional<store::Session> {
    Result<store::Session> s = st_->Sessions.Get(ctx_, id);
    if (!s) return std::nullopt;
    return std::move(*s);
  };
  n.projectPath = [this](std::string_view id) -> std::optional<std::string> {
    Result<store::Project> p = st_->Projects.Get(ctx_, id);
    if (!p) return std::nullopt;
    return p->Path;
  };
  n.memoryEnv = [this] { return memoryEnv(); };
  n.servers = [](std::string_view folder, const memory::Env& env) { return memory::ClaudeMCPServers(folder, env); };
  n.liveTile = [this](const store::Session& s) -> std::optional<std::string> {
    std::shared_ptr<tile> t = liveTile(s);
    if (!t) return std::nullopt;
    return t->id;
  };
  n.tileAlive = [this](std::string_view id) {
    Result<std::shared_ptr<tile>> t = tileByID(id);
    return t && (*t)->alive.load();
  };
  n.view = [this](std::string_view id) { return sessions_->Get(ctx_, id); };
  n.sleepVerdict = [this](std::string_view tile_id, const contract::SessionView& v) -> std::string {
    Result<std::shared_ptr<tile>> t = tileByID(tile_id);
    if (!t) return "unreadable";
    return sleepVerdict(t->get(), v, Now(), Duration{});
  };
  n.sleepNow = [this](std::string_view id) { return sleepSession(id, Now(), Duration{}, false); };
  n.wake = [this](std::string_view id) { return wakeSession(id, ""); };
  n.pause = [this](Duration d) { return sleepCtx(d); };
  n.goBG = [this](std::string_view name, std::function<void()> fn) { goBG(name, std::move(fn)); };
  return n;
}

Result<contract::FenrowMCP> Core::GetFenrowMCP(contract::Text fenrowId) { return fenrowMCP_->get(fenrowId); }

Result<contract::FenrowMCPApply> Core::SetFenrowMCP(contract::Text fenrowId, contract::Text agent,
                                                    contract::Texts deny) {
  return fenrowMCP_->set(fenrowId, agent, std::vector<std::string>(deny.begin(), deny.end()));
}

}  // namespace keplo::core
