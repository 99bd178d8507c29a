// Page records of fenrows: the view of one live fenrow (element of the
// ListFenrows answer and payload of "fenrow:update"), its members, its badge
// counts, and the payload of "fenrow:remove".
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

using json::List;
using json::Map;

// A member of a fenrow: type "session" or "terminal", and its id.
struct ItemRef {
  std::string type;
  std::string id;
};
KEPLO_RECORD(ItemRef, (), (type, id));

// The member sessions of a fenrow counted by badge kind.
struct BadgeCounts {
  int64_t running = 0;
  int64_t waiting = 0;
  int64_t done = 0;
  int64_t idle = 0;
  int64_t error = 0;
};
KEPLO_RECORD(BadgeCounts, (), (running, waiting, done, idle, error));

// One live fenrow as the page shows it. items and accounts are never null.
struct FenrowView {
  std::string id;
  std::string name;
  std::string color;
  int64_t position = 0;
  bool isDefault = false;
  List<ItemRef> items = List<ItemRef>::Empty();
  BadgeCounts counts;
  bool hasInstructions = false;
  std::optional<bool> ownWorktree;                             // null: never chosen
  Map<std::string, std::string> accounts = Map<std::string, std::string>::Empty();  // agent id -> account
};
KEPLO_RECORD(FenrowView, (),
             (id, name, color, position, isDefault, items, counts, hasInstructions, ownWorktree, accounts));

// "fenrow:remove": a fenrow that is no longer listed.
struct FenrowRemoved {
  std::string id;
};
KEPLO_RECORD(FenrowRemoved, (), (id));

// One MCP server as a fenrow's Claude Code sessions see it: scope is
// "local", "project", "user", "settings", "plugin", or empty for a name that
// is only on the deny list; running counts the live sessions that have it.
struct FenrowMCPServer {
  std::string name;
  std::string scope;
  bool denied = false;
  int64_t running = 0;
};
KEPLO_RECORD(FenrowMCPServer, (), (name, scope, denied, running));

// The answer of GetFenrowMCP. servers is never null.
struct FenrowMCP {
  std::string agent;
  bool supported = false;
  std::string note;
  List<FenrowMCPServer> servers = List<FenrowMCPServer>::Empty();
};
KEPLO_RECORD(FenrowMCP, (), (agent, supported, note, servers));

// The answer of SetFenrowMCP: which live sessions were restarted onto the
// new list, which wait for the end of their turn, and which the user must
// restart. Each list is never null.
struct FenrowMCPApply {
  List<std::string> restarted = List<std::string>::Empty();
  List<std::string> afterTurn = List<std::string>::Empty();
  List<std::string> needsRestart = List<std::string>::Empty();
};
KEPLO_RECORD(FenrowMCPApply, (), (restarted, afterTurn, needsRestart));

}  // namespace keplo::contract
