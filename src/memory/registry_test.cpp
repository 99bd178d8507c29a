#include "memory/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/testing.h"

namespace keplo::memory {
namespace {

void registryWrite(const std::string& file, std::string_view text) {
  ASSERT_OK(MkdirAll(path::Dir(file), 0700));
  ASSERT_OK(WriteFileAtomic(file, text, 0600));
}

Env registryEnv(const ScopedTempDir& home) {
  return DefaultEnv(home.path(), [](std::string_view) { return std::string(); });
}

TEST(MemoryRegistry, OrderAndNormalisedNames) {
  std::vector<std::string_view> ids;
  for (const Provider& p : Providers()) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"claude-mem", "engram", "mem0", "nowledge-mem", "remem",
                                                "basic-memory", "claude-auto-memory", "codex-memories"}));
  for (std::string_view n : {"Basic_Memory", "basic-memory", "basic.memory", "BASIC MEMORY"}) {
    EXPECT_EQ(normServer(n), "basicmemory") << n;
  }
}

// Links are followed; a folder, a FIFO or a file over 32 MiB configures
// nothing (and the FIFO does not block).
TEST(MemoryRegistry, ConfigurationFilesThatConfigureNothing) {
  ScopedTempDir dir;
  ASSERT_OK(dir.error());
  std::string good = dir.Join("real.json");
  registryWrite(good, R"({"MCPSERVERS":{"x":1},"mcpServers":{"engram":{"command":"e"}}})");
  ASSERT_EQ(symlink(good.c_str(), dir.Join("link.json").c_str()), 0);
  EXPECT_EQ(jsonMCP(dir.Join("link.json"), "mcpServers").size(), 1u);
  ASSERT_OK(MkdirAll(dir.Join("folder.json"), 0700));
  EXPECT_TRUE(jsonMCP(dir.Join("folder.json"), "mcpServers").empty());
  ASSERT_EQ(mkfifo(dir.Join("fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(jsonMCP(dir.Join("fifo.json"), "mcpServers").empty());
  std::string big = R"({"mcpServers":{"engram":{"command":"e"}},"pad":")" + std::string(32 << 20, 'a') + "\"}";
  registryWrite(dir.Join("big.json"), big);
  EXPECT_TRUE(jsonMCP(dir.Join("big.json"), "mcpServers").empty());
}

TEST(MemoryRegistry, CodexConfigLines) {
  ScopedTempDir dir;
  ASSERT_OK(dir.error());
  std::string file = dir.Join("config.toml");
  registryWrite(file, R"([model]
command = "not a server"
[mcp_servers."my memory"]
command = "npx"
args = ["-y", "engram-mcp"]
args = ["more"]
url = "http://a\"b"
[mcp_servers."my memory".env]
command = "after env"
[mcp_servers.single]
command = 'single quoted'
[mcp_servers.'quoted']
url = "http://localhost:14242/mcp"
[[mcp_servers.list]]
command = "array of tables"
)");
  std::vector<MCPEntry> got = codexMCP(file);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "my memory");
  EXPECT_EQ(got[0].Command, "npx");
  EXPECT_EQ(got[0].Args, (std::vector<std::string>{"-y", "engram-mcp", "more"}));
  EXPECT_EQ(got[0].URL, R"(http://a\"b)");  // escapes kept as written
  EXPECT_EQ(got[1].Name, "single");
  EXPECT_EQ(got[1].Command, "");
  EXPECT_EQ(got[2].Name, "quoted");

  // A line over 1 MiB ends the reading; the servers before it stay.
  registryWrite(file, "[mcp_servers.a]\ncommand = \"x\"\n# " + std::string((1 << 20) + 10, 'z') +
                          "\n[mcp_servers.b]\ncommand = \"y\"\n");
  got = codexMCP(file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Command, "x");
}

TEST(MemoryRegistry, EntryProvider) {
  struct Case {
    MCPEntry e;
    std::string_view want;  // empty: none
  };
  const Case cases[] = {
      {{"Basic_Memory", "uvx"}, "basic-memory"},
      {{"notes", "uvx", {"basic-memory", "mcp"}}, "basic-memory"},
      {{"graph", "", {}, "http://LOCALHOST:14242/sse"}, "nowledge-mem"},
      {{"engram", "npx claude-mem"}, "engram"},  // name before package
      {{"kb", "/opt/knowledge-base/run"}, "nowledge-mem"},
      {{"x", "claude-mem engram"}, "claude-mem"},  // registry order
      {{"plain", "node", {"server.js"}}, ""},
  };
  for (const Case& c : cases) {
    const Provider* p = entryProvider(c.e);
    EXPECT_EQ(p ? p->ID : std::string_view(), c.want) << c.e.Name;
  }
}

TEST(MemoryRegistry, ClaudePluginsAndDetect) {
  resetDetectCacheForTest();
  ScopedTempDir home;
  ASSERT_OK(home.error());
  Env env = registryEnv(home);
  std::string proj = home.Join("proj");
  registryWrite(path::Join(env.ClaudeDir, "plugins", "installed_plugins.json"),
                R"({"plugins":{"claude-mem@market":[{"version":"1.0"},{"version":"2.1"}],
                    "mem0@other":[{"version":"3"}],"nowledge-mem":[]}})");
  registryWrite(path::Join(env.ClaudeDir, "settings.json"), R"({"enabledPlugins":{"mem0@other":false}})");
  registryWrite(path::Join(proj, ".mcp.json"), R"({"mcpServers":{"Basic_Memory":{"command":"uvx"},
      "notes":{"command":"uvx","args":["basic-memory"]}}})");
  ASSERT_OK(MkdirAll(path::Join(env.ClaudeDir, "projects", ".hidden-proj", "memory"), 0700));

  EXPECT_EQ(claudePlugins(env),
            (std::vector<pluginRef>{{"claude-mem", "2.1"}, {"nowledge-mem", ""}}));
  std::shared_ptr<const FoundMap> got = Detect("claude", proj, env);
  FoundMap want = {{"claude-mem", {true, "2.1", {}}},
                   {"nowledge-mem", {true, "", {}}},
                   {"basic-memory", {true, "", {"Basic_Memory", "notes"}}},
                   {"claude-auto-memory", {true, "", {}}}};
  EXPECT_EQ(*got, want);

  // Within 30 s the same map comes back even after a change.
  registryWrite(path::Join(proj, ".mcp.json"), "{}");
  EXPECT_EQ(Detect("claude", proj, env), got);
  EXPECT_EQ(detect("claude", proj, env).count("basic-memory"), 0u);

  // Agents without memory providers, and Codex's memories folder alone.
  EXPECT_TRUE(Detect("copilot", proj, env)->empty());
  EXPECT_TRUE(Detect("grok", proj, env)->empty());
  EXPECT_TRUE(Detect("codex", proj, env)->empty());
  ASSERT_OK(MkdirAll(path::Join(env.CodexDir, "memories"), 0700));
  EXPECT_EQ(detect("codex", proj, env), (FoundMap{{"codex-memories", {true, "", {}}}}));
}

TEST(MemoryRegistry, DetectAgentsFiles) {
  ScopedTempDir home;
  ASSERT_OK(home.error());
  Env env = registryEnv(home);
  std::string proj = home.Join("p");
  registryWrite(path::Join(env.CodexDir, "config.toml"), "[mcp_servers.engram]\ncommand = \"engram\"\n");
  registryWrite(path::Join(proj, ".codex", "config.toml"), "[mcp_servers.mem]\ncommand = \"uvx\"\nargs = [\"mem0-mcp\"]\n");
  registryWrite(path::Join(env.CursorDir, "mcp.json"), R"({"mcpServers":{"remem":{"command":"r"}}})");
  registryWrite(path::Join(env.GeminiDir, "antigravity", "mcp_config.json"), R"({"mcpServers":{"e2":{"command":"engram"}}})");
  registryWrite(path::Join(env.GeminiDir, "settings.json"), R"({"mcpServers":{"engram":{"command":"x"}}})");
  EXPECT_EQ(detect("codex", proj, env),
            (FoundMap{{"engram", {true, "", {"engram"}}}, {"mem0", {true, "", {"mem"}}}}));
  EXPECT_EQ(detect("cursor", proj, env), (FoundMap{{"remem", {true, "", {"remem"}}}}));
  EXPECT_EQ(detect("agy", proj, env), (FoundMap{{"engram", {true, "", {"e2", "engram"}}}}));
}

TEST(MemoryRegistry, DetectCacheIsBounded) {
  resetDetectCacheForTest();
  Env env;
  for (int i = 0; i < 257; i++) Detect("grok", "/f" + std::to_string(i), env);
  EXPECT_EQ(detectCacheSizeForTest(), 257u);
  Detect("grok", "/one-more", env);
  EXPECT_EQ(detectCacheSizeForTest(), 1u);
}

}  // namespace
}  // namespace keplo::memory
