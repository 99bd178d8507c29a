// A fenrow's MCP deny list at launch: every new Claude Code session of a
// fenrow starts with the fenrow's denied servers written into its command
// line, and the list each tile was launched with is kept for the tile's
// life (a session keeps the list it started with until it starts again).
//
// The service reaches the rest of the hub only through Neighbours.
//
// Thread-safety: every method may be called from any thread; mu_ guards the
// map only and is never held while calling out.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "base/log.h"

namespace keplo::core::fenrowmcp {

// The names trimmed, blanks and the program's own database server dropped,
// sorted and without duplicates.
std::vector<std::string> withoutOwnMCP(const std::vector<std::string>& names);

struct Neighbours {
  LogFunc log;
  // The fenrow's cleaned deny list for an agent (empty for no fenrow, an
  // agent other than Claude Code, or a failed read, which it logs).
  std::function<std::vector<std::string>(std::string_view fenrow_id, std::string_view agent)> denied;
};

class Service {
 public:
  explicit Service(Neighbours n);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The launch hook: the landing fenrow's denials in a Claude Code command.
  // A refusal by the adapter leaves the command unchanged (logged).
  agents::Command deny(const agents::Adapter& a, std::string_view tile_id, agents::Command cmd,
                       std::string_view fenrow_id, const std::vector<std::string>& env);
  // The list a tile was launched with; none when nothing was denied.
  std::optional<std::vector<std::string>> launchedWith(std::string_view tile_id) const;
  // The tile's launch failed or its process ended.
  void forgetTile(std::string_view tile_id);

 private:
  Neighbours n_;
  mutable std::mutex mu_;  // launched_
  std::map<std::string, std::vector<std::string>, std::less<>> launched_;
};

}  // namespace keplo::core::fenrowmcp
