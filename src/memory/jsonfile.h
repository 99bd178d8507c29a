// Reading the agents' JSON configuration files as Go decodes records: keys
// match without regard to case (an exact match preferred), unknown keys are
// ignored, a member of the wrong type gives nothing for that member only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/scan.h"
#include "memory/env.h"

namespace keplo::memory {

// An object's members, or nothing when the file is missing, not a regular
// file (after links), over 32 MiB, or not one JSON object. The members point
// into *keep.
std::optional<std::vector<json::Member>> memoryReadObject(std::string_view path, std::string* keep);
// A member's key, unquoted.
std::string memoryKey(const json::Member& m);
// A record field by name: the exact key, else one equal without regard to case.
const json::Member* memoryField(const std::vector<json::Member>& ms, std::string_view name);
// A string member's value; empty for any other kind.
std::string memoryString(const json::Member* m);
// A list member's strings (other elements give empty texts).
std::vector<std::string> memoryStrings(const json::Member* m);
// Entries from a map of server name to configuration.
std::vector<MCPEntry> memoryEntries(std::string_view servers_text);

}  // namespace keplo::memory
