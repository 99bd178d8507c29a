// Where the agents and the memory tools keep their data, and the readers of
// the MCP servers the user configured for Claude Code.
//
// Nothing here writes a file; a missing, irregular, oversized or broken file
// configures nothing.
//
// Thread-safety: every function may be called from any thread; none keeps
// state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace keplo::memory {

// The folders and files of the agents and memory tools. Overrides from the
// environment are used as they stand (no trimming, no "~").
struct Env {
  std::string Home;
  std::string ClaudeDir;   // Home/.claude, or CLAUDE_CONFIG_DIR
  std::string ClaudeJSON;  // Home/.claude.json (CLAUDE_CONFIG_DIR does not move it)
  std::string CodexDir;    // Home/.codex, or CODEX_HOME
  std::string GeminiDir;   // Home/.gemini
  std::string CursorDir;   // Home/.cursor
  std::string ClaudeMemDir;
  std::string EngramDir;       // Home/.engram, or ENGRAM_DATA_DIR
  std::string BasicMemoryDir;  // Home/.basic-memory, or BASIC_MEMORY_CONFIG_DIR
};

// The environment from home and a variable lookup (which must be given).
Env DefaultEnv(std::string_view home, const GetenvFunc& getenv);

// One MCP server as a configuration file names it.
struct MCPEntry {
  std::string Name, Command;
  std::vector<std::string> Args;
  std::string URL;
  std::string Scope;   // "user", "local", "project", "settings", "plugin" or empty
  std::string Plugin;  // the plugin that brings it; empty otherwise
};

// A server Claude Code sees in a folder, with the scope that wins.
struct MCPServerRef {
  std::string Name, Scope;
  friend bool operator==(const MCPServerRef&, const MCPServerRef&) = default;
};

// A user-level stdio server of Claude Code, as configured.
struct UserMCPServer {
  std::string Name, Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};

// The entries under one top-level key ("mcpServers") of a JSON file.
std::vector<MCPEntry> jsonMCP(std::string_view path, std::string_view key);
// Claude Code's entries for a project folder (empty: none), in the order
// user, local, project, settings.
std::vector<MCPEntry> claudeMCP(std::string_view folder, const Env& env);
// The entries that enabled Claude Code plugins bring.
std::vector<MCPEntry> claudePluginMCP(const Env& env);

// The servers Claude Code sees in folder, each name once with the scope that
// takes precedence (local, project, user, settings, plugin), sorted by name.
std::vector<MCPServerRef> ClaudeMCPServers(std::string_view folder, const Env& env);
// The user-level stdio servers of Claude Code, sorted by name.
std::vector<UserMCPServer> ClaudeUserStdioServers(const Env& env);

}  // namespace keplo::memory
