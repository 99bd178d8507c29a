// The memory tools Keplo knows (the provider registry), the readers of the
// agents' MCP server configuration that recognise them, and Detect: which
// providers one agent has in one project folder.
//
// Nothing here writes a file; a missing, irregular, oversized or broken file
// configures nothing, and no error reaches the caller.
//
// Thread-safety: the registry is fixed; Detect keeps one process-wide cache
// behind a mutex held only to look up and to store (detection runs outside
// it); every other function keeps no state.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/records.h"
#include "memory/env.h"
#include "memory/types.h"

namespace keplo::memory {

class Classifier;

// One known memory tool, with what recognises it in configuration files and
// transcripts.
struct Provider {
  std::string_view ID, Name, URL, Storage;
  std::map<std::string, std::string> Agents;  // agent id -> how it is added
  std::vector<std::string> Plugins;           // Claude Code plugin names
  std::vector<std::string> Servers;           // usual MCP server names
  std::vector<std::string> Packages;          // texts in a command line or URL
  std::vector<std::string> Reads, Writes;     // MCP tool names
  std::map<std::string, Op> Skills;           // plugin skill -> op
  std::vector<std::string> ContextMarkers;    // texts in hook-injected context
  std::vector<std::string> NativeAgents;
  // The agent's own memory calls (Provider left empty in the hit).
  std::optional<Hit> (*native)(const Classifier&, const agents::CallEvent&) = nullptr;
  // Whether the agent's built-in memory is in use.
  bool (*builtIn)(const Env&, std::string_view folder) = nullptr;
  StoreAnswer (*store)(const Session&, int limit) = nullptr;
  Result<Item> (*item)(const Session&, std::string_view kind, std::string_view id) = nullptr;

  bool HasNativeAgent(std::string_view agent) const;
  // The store's records for a session; no store: empty, not found, no error.
  StoreAnswer ReadStore(const Session& s, int limit) const;
  // One record's text; no item reader: ErrNotFound.
  Result<Item> ReadItem(const Session& s, std::string_view kind, std::string_view id) const;
};

// The eight providers, always in this order.
std::span<const Provider> Providers();
// The provider of an id, or null.
const Provider* ProviderByID(std::string_view id);

// The detection result for one provider.
struct Found {
  bool Installed = false;
  std::string Version;               // from a Claude Code plugin's install record
  std::vector<std::string> Servers;  // configured server names that led to it
  friend bool operator==(const Found&, const Found&) = default;
};
using FoundMap = std::map<std::string, Found>;

// Lower case without spaces, hyphens, dots and underscores.
std::string normServer(std::string_view name);

// The MCP server entries of a Codex config.toml, read line by line.
std::vector<MCPEntry> codexMCP(std::string_view path);

struct pluginRef {
  std::string name, version;
  friend bool operator==(const pluginRef&, const pluginRef&) = default;
};
// The enabled Claude Code plugins, sorted by plugin key.
std::vector<pluginRef> claudePlugins(const Env& env);

// The four Antigravity files that can hold MCP servers, in order.
std::vector<std::string> agyMCPFiles(const Env& env);

// The provider a server entry belongs to (by name, then by package), or null.
const Provider* entryProvider(const MCPEntry& e);

// The installed providers of an agent in a folder, uncached.
FoundMap detect(std::string_view agent, std::string_view folder, const Env& env);
// As detect, cached for 30 s per agent, folder and home. The map is shared
// and never changed.
std::shared_ptr<const FoundMap> Detect(std::string_view agent, std::string_view folder, const Env& env);
// Empties the detection cache, and its size (tests).
void resetDetectCacheForTest();
size_t detectCacheSizeForTest();

}  // namespace keplo::memory
