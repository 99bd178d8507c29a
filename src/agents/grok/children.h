// Child sessions of Grok Build: a subagent runs as a session of its own, and
// its parent's folder gets an entry for it under "subagents" (a folder with a
// "meta.json"). These readers list the children of one session and build the
// table of every child session under a data root, through which discovery and
// the process scan leave child sessions out.
//
// Thread-safety: pure functions over the file system; they never fail.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/value.h"

namespace keplo::agents::grok {

// One subagent entry of a parent session.
struct child {
  std::string id;           // the child session's id
  std::string typ;          // its type as the CLI names it
  std::string description;
  std::string meta;         // path of its "meta.json"
  std::string status;       // lower case
  Time completedAt;         // zero when not given
};

// Whether text is a UUID in its 36-character form (either letter case).
bool isUUID(std::string_view text);

// The JSON object in the file (its first 64 KiB) as a table; none when the
// file cannot be read or does not hold an object.
std::optional<json::Value> readJSON(const std::string& path);

// The first of names whose value is a string that is not blank, trimmed.
std::string firstString(const json::Value& table, std::initializer_list<std::string_view> names);

// A child session id in a "meta.json" table: a member whose lower-case name
// holds "session" and not "parent" and whose value is a UUID other than the
// parent's; the top level first, then one object level down, names in byte
// order. Empty when none.
std::string sessionIDIn(const json::Value& table, std::string_view parent_id);

// The children of one session folder, in listing order.
std::vector<child> children(const std::string& parent_dir, std::string_view parent_id);

// Child session id to parent session id for every session under the data
// root.
std::map<std::string, std::string> childSessions(const std::string& root);

}  // namespace keplo::agents::grok
