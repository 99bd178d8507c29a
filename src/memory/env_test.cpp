#include "memory/env.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::memory {
namespace {

void memoryWrite(const std::string& file, std::string_view text) {
  ASSERT_OK(MkdirAll(path::Dir(file), 0700));
  ASSERT_OK(WriteFileAtomic(file, text, 0600));
}

Env memoryTestEnv(const ScopedTempDir& home) {
  return DefaultEnv(home.path(), [](std::string_view) { return std::string(); });
}

TEST(MemoryEnv, DefaultsAndOverrides) {
  auto vars = [](std::string_view name) -> std::string {
    if (name == "CLAUDE_CONFIG_DIR") return "/cfg/claude";
    if (name == "CODEX_HOME") return "/cfg/codex ";
    return "";
  };
  Env e = DefaultEnv("/home/u", vars);
  EXPECT_EQ(e.ClaudeDir, "/cfg/claude");
  EXPECT_EQ(e.ClaudeJSON, "/home/u/.claude.json");  // not moved by CLAUDE_CONFIG_DIR
  EXPECT_EQ(e.CodexDir, "/cfg/codex ");             // used as it stands
  EXPECT_EQ(e.GeminiDir, "/home/u/.gemini");
  EXPECT_EQ(e.ClaudeMemDir, "/home/u/.claude-mem");
}

// A server in the user map and in the folder's own entry is listed once as
// "local"; the folder's .mcp.json is "project"; a plugin's servers are named
// after the plugin; a plugin switched off brings nothing.
TEST(MemoryEnv, ClaudeServersOfAFolder) {
  ScopedTempDir home;
  ASSERT_OK(home.error());
  Env env = memoryTestEnv(home);
  std::string proj = home.Join("proj");
  std::string mem_root = home.Join("plugins/claude-mem");
  std::string off_root = home.Join("plugins/off");
  memoryWrite(env.ClaudeJSON, R"({"mcpServers":{"db":{"command":"db-server"},"web":{"url":"http://x"}},
    "projects":{")" + proj + R"(":{"mcpServers":{"db":{"command":"local-db"}}}}})");
  memoryWrite(path::Join(proj, ".mcp.json"), R"({"mcpServers":{"lint":{"command":"lint"}}})");
  memoryWrite(path::Join(env.ClaudeDir, "settings.json"),
              R"({"enabledPlugins":{"off@market":false},"mcpServers":{"cfg":{"command":"c"}}})");
  memoryWrite(path::Join(env.ClaudeDir, "plugins/installed_plugins.json"),
              R"({"plugins":{"claude-mem@market":[{"installPath":")" + mem_root +
                  R"("}],"off@market":[{"installPath":")" + off_root + R"("}]}})");
  // Servers at the top level of the plugin's file, without "mcpServers".
  memoryWrite(path::Join(mem_root, ".mcp.json"), R"({"search":{"command":"${CLAUDE_PLUGIN_ROOT}/bin/s","args":["${CLAUDE_PLUGIN_ROOT}/x"]}})");
  memoryWrite(path::Join(off_root, ".mcp.json"), R"({"mcpServers":{"hidden":{"command":"h"}}})");

  std::vector<MCPServerRef> want = {{"cfg", "settings"}, {"db", "local"},  {"lint", "project"},
                                    {"plugin:claude-mem:search", "plugin"}, {"web", "user"}};
  EXPECT_EQ(ClaudeMCPServers(proj, env), want);

  std::vector<MCPEntry> plugin = claudePluginMCP(env);
  ASSERT_EQ(plugin.size(), 1u);
  EXPECT_EQ(plugin[0].Command, mem_root + "/bin/s");
  EXPECT_EQ(plugin[0].Args, std::vector<std::string>{mem_root + "/x"});

  // Another folder sees no local or project servers.
  std::vector<MCPServerRef> elsewhere = ClaudeMCPServers(home.Join("other"), env);
  EXPECT_EQ(elsewhere.size(), 4u);
}

TEST(MemoryEnv, UserStdioServers) {
  ScopedTempDir home;
  ASSERT_OK(home.error());
  Env env = memoryTestEnv(home);
  EXPECT_TRUE(ClaudeUserStdioServers(env).empty());  // no file
  memoryWrite(env.ClaudeJSON, R"({"mcpServers":{
    "b":{"command":"/bin/b","args":["-x"],"env":{"K":"v"}},
    "a":{"type":"stdio","command":"a"},
    "remote":{"type":"http","command":"r"},
    "withurl":{"command":"u","url":"http://u"},
    "nocmd":{"type":"stdio"},
    "broken":{"command":7}}})");
  std::vector<UserMCPServer> got = ClaudeUserStdioServers(env);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "a");
  EXPECT_EQ(got[1].Name, "b");
  EXPECT_EQ(got[1].Args, std::vector<std::string>{"-x"});
  EXPECT_EQ(got[1].Env.at("K"), "v");
  memoryWrite(env.ClaudeJSON, "not json");
  EXPECT_TRUE(ClaudeUserStdioServers(env).empty());
}

}  // namespace
}  // namespace keplo::memory
