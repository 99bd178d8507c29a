#include "core/fenrowmcp/service.h"

#include <algorithm>

#include "agents/capabilities.h"
#include "base/format.h"
#include "base/logtoken.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"

namespace keplo::core::fenrowmcp {

namespace {

// Sessions read for the folders and the agent test: the first this many.
constexpr size_t kMemberReads = 200;
// A restart waits this long at most for the slept tile's process to end.
constexpr Duration kExitWait = std::chrono::seconds(10);
constexpr Duration kExitStep = std::chrono::milliseconds(20);

bool turnOn(std::string_view status) { return status == "working" || status == "pending"; }

}  // namespace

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
    logf(Sprintf("mcp: fenrow=%s not applied to tile %s: %v", logToken(fenrow_id), logToken(tile_id), out.error()));
    return cmd;
  }
  {
    std::lock_guard lock(mu_);
    launched_[std::string(tile_id)] = list;
  }
  logf(Sprintf("mcp: fenrow=%s denied=%d", logToken(fenrow_id), list.size()));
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

void Service::forgetSession(std::string_view session_id) {
  std::lock_guard lock(mu_);
  if (auto it = after_.find(session_id); it != after_.end()) after_.erase(it);
}

bool Service::waitsForTurn(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return after_.contains(session_id);
}

bool Service::sameAsLaunch(std::string_view tile_id, const std::vector<std::string>& list) const {
  std::optional<std::vector<std::string>> was = launchedWith(tile_id);
  return was.value_or(std::vector<std::string>{}) == list;
}

std::vector<std::string> Service::cwds(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ids.size() && i < kMemberReads; ++i) {
    std::optional<store::Session> s = n_.session(ids[i]);
    if (!s || s->Agent != "claude" || s->ProjectID.empty()) continue;
    std::optional<std::string> path = n_.projectPath(s->ProjectID);
    if (!path) continue;
    if (std::find(out.begin(), out.end(), *path) == out.end()) out.push_back(std::move(*path));
  }
  return out;
}

std::vector<memory::MCPServerRef> Service::serverList(const std::vector<std::string>& folders) {
  const memory::Env env = n_.memoryEnv();
  std::vector<memory::MCPServerRef> out;
  std::set<std::string, std::less<>> seen;
  const std::vector<std::string> each = folders.empty() ? std::vector<std::string>{""} : folders;
  for (const std::string& folder : each) {
    for (memory::MCPServerRef& ref : n_.servers(folder, env)) {
      if (ref.Name == "keplo_db" || !seen.insert(ref.Name).second) continue;
      out.push_back(std::move(ref));
    }
  }
  return out;
}

std::vector<Service::live> Service::liveSessions(std::string_view fenrow_id, const std::vector<std::string>& ids) {
  std::vector<live> out;
  for (const std::string& id : ids) {
    std::optional<store::Session> s = n_.session(id);
    if (!s || s->Agent != "claude" || s->FenrowID != fenrow_id) continue;
    std::optional<std::string> tile = n_.liveTile(*s);
    if (!tile) continue;
    out.push_back(live{.rec = std::move(*s), .tile = std::move(*tile)});
  }
  return out;
}

std::string Service::onlyOtherAgent(const std::vector<std::string>& ids) {
  std::string first;
  for (size_t i = 0; i < ids.size() && i < kMemberReads; ++i) {
    std::optional<store::Session> s = n_.session(ids[i]);
    if (!s) continue;
    if (s->Agent == "claude") return "";
    if (first.empty()) first = s->Agent;
  }
  return first;
}

Result<contract::FenrowMCP> Service::get(std::string_view fenrow_id) {
  if (Error e = n_.fenrowExists(fenrow_id)) return Fail(mapErr(e));
  const std::vector<std::string> ids = n_.members(fenrow_id);
  contract::FenrowMCP out;
  if (std::string other = onlyOtherAgent(ids); !other.empty()) {
    out.agent = other;
    out.supported = false;
    out.note = std::string(kOnlyClaude);
    return out;
  }
  out.agent = "claude";
  out.supported = true;
  const std::vector<std::string> denied = n_.denied(fenrow_id, "claude");
  auto isDenied = [&](std::string_view name) { return std::binary_search(denied.begin(), denied.end(), name); };
  std::vector<contract::FenrowMCPServer> rows;
  std::map<std::string, size_t, std::less<>> at;
  for (memory::MCPServerRef& ref : serverList(cwds(ids))) {
    at[ref.Name] = rows.size();
    const bool off = isDenied(ref.Name);
    rows.push_back(contract::FenrowMCPServer{.name = std::move(ref.Name), .scope = std::move(ref.Scope), .denied = off});
  }
  for (const std::string& name : denied) {
    if (at.contains(name)) continue;
    at[name] = rows.size();
    rows.push_back(contract::FenrowMCPServer{.name = name, .scope = "", .denied = true});
  }
  if (!rows.empty()) {
    const memory::Env env = n_.memoryEnv();
    for (const live& l : liveSessions(fenrow_id, ids)) {
      std::string folder;
      if (!l.rec.ProjectID.empty()) folder = n_.projectPath(l.rec.ProjectID).value_or("");
      const std::vector<std::string> was = launchedWith(l.tile).value_or(std::vector<std::string>{});
      for (const memory::MCPServerRef& ref : n_.servers(folder, env)) {
        auto it = at.find(ref.Name);
        if (it == at.end() || std::find(was.begin(), was.end(), ref.Name) != was.end()) continue;
        rows[it->second].running++;
      }
    }
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& r : rows) out.servers.push_back(std::move(r));
  return out;
}

Result<contract::FenrowMCPApply> Service::set(std::string_view fenrow_id, std::string_view agent,
                                              const std::vector<std::string>& names) {
  if (agent != "claude") {
    return Fail(apiError(contract::code::kInvalidArgument,
                               Sprintf("MCP servers can be turned off for %s only: %s", "claude", kOnlyClaude)));
  }
  if (Error e = n_.fenrowExists(fenrow_id)) return Fail(mapErr(e));
  std::lock_guard set_lock(setMu_);
  const std::vector<std::string> list = withoutOwnMCP(names);
  if (Error e = n_.storeDenied(fenrow_id, agent, list)) return Fail(mapErr(e));
  contract::FenrowMCPApply out;
  for (const live& l : liveSessions(fenrow_id, n_.members(fenrow_id))) {
    if (sameAsLaunch(l.tile, list)) continue;
    switch (placeOf(l)) {
      case place::now:
        (restart(l.rec.ID, list) ? out.restarted : out.needsRestart).push_back(l.rec.ID);
        break;
      case place::afterTurn: {
        std::lock_guard lock(mu_);
        after_.insert(l.rec.ID);
        out.afterTurn.push_back(l.rec.ID);
        break;
      }
      case place::byUser:
        forgetSession(l.rec.ID);
        out.needsRestart.push_back(l.rec.ID);
        break;
    }
  }
  logf(Sprintf("mcp: fenrow=%s set denied=%d restarted=%d afterTurn=%d needsRestart=%d", logToken(fenrow_id),
               list.size(), out.restarted.size(), out.afterTurn.size(), out.needsRestart.size()));
  return out;
}

Service::place Service::placeOf(const live& l) {
  Result<contract::SessionView> v = n_.view(l.rec.ID);
  if (!v) return place::byUser;
  if (v->status == "pending") return place::byUser;
  if (v->status == "working") return place::afterTurn;
  return n_.sleepVerdict(l.tile, *v).empty() ? place::now : place::byUser;
}

bool Service::restart(std::string_view session_id, const std::vector<std::string>& list) {
  std::optional<store::Session> s = n_.session(session_id);
  if (!s) return false;
  std::optional<std::string> tile = n_.liveTile(*s);
  if (!tile) return false;
  Result<std::string> reason = n_.sleepNow(session_id);
  if (!reason || !reason->empty()) {
    logf(Sprintf("mcp: session %s not restarted: %s", logToken(session_id),
                 reason ? *reason : errCode(reason.error())));
    return false;
  }
  for (Duration waited{}; waited < kExitWait && n_.tileAlive(*tile); waited += kExitStep) {
    if (!n_.pause(kExitStep)) break;
  }
  if (Error e = n_.wake(session_id)) {
    logf(Sprintf("mcp: session %s asleep, wake failed: %s", logToken(session_id), errCode(e)));
    return false;
  }
  logf(Sprintf("mcp: session %s restarted denied=%d", logToken(session_id), list.size()));
  return true;
}

void Service::observe(const contract::SessionView& v) {
  if (v.status == "closed") {
    forgetSession(v.id);
    return;
  }
  if (turnOn(v.status)) return;
  {
    std::lock_guard lock(mu_);
    auto it = after_.find(v.id);
    if (it == after_.end()) return;
    after_.erase(it);
  }
  n_.goBG("mcp-restart", [this, id = v.id] { restartAfterTurn(id); });
}

void Service::restartAfterTurn(const std::string& session_id) {
  std::lock_guard set_lock(setMu_);
  std::optional<store::Session> s = n_.session(session_id);
  if (!s || s->FenrowID.empty() || s->Agent != "claude") return;
  std::optional<std::string> tile = n_.liveTile(*s);
  if (!tile) return;
  const std::vector<std::string> list = n_.denied(s->FenrowID, "claude");
  if (sameAsLaunch(*tile, list)) return;
  switch (placeOf(live{.rec = *s, .tile = *tile})) {
    case place::now:
      restart(session_id, list);
      break;
    case place::afterTurn: {
      std::lock_guard lock(mu_);
      after_.insert(session_id);
      break;
    }
    case place::byUser:
      logf(Sprintf("mcp: session %s not restarted after its turn: it waits or holds work; the set applies after a restart",
                   logToken(session_id)));
      break;
  }
}

}  // namespace keplo::core::fenrowmcp
