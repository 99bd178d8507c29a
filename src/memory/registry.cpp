#include "memory/registry.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "memory/classify.h"
#include "memory/jsonfile.h"
#include "memory/stores.h"

namespace keplo::memory {

KEPLO_SENTINEL(ErrNotFound, "memory: record not found");

namespace {

bool registryClaudeAutoMemory(const Env& env, std::string_view) {
  // Some project has a memory entry: ClaudeDir/projects/*/memory (names
  // beginning with "." included).
  std::string projects = path::Join(env.ClaudeDir, "projects");
  Result<std::vector<DirEntry>> list = ReadDir(projects);
  if (!list) return false;
  for (const DirEntry& d : *list) {
    std::string dir = path::Join(projects, d.name);
    Result<FileInfo> fi = Stat(dir);
    if (!fi || !fi->IsDir()) continue;
    if (Lstat(path::Join(dir, "memory"))) return true;
  }
  return false;
}

bool registryCodexMemories(const Env& env, std::string_view) {
  Result<FileInfo> fi = Stat(path::Join(env.CodexDir, "memories"));
  return fi && fi->IsDir();
}

std::vector<Provider> registryBuild() {
  std::vector<Provider> ps;
  {
    Provider p;
    p.ID = "claude-mem";
    p.Name = "claude-mem";
    p.URL = "https://github.com/thedotmack/claude-mem";
    p.Storage = "local + optional cloud";
    p.Agents = {{"claude", "plugin"}, {"codex", "plugin"}, {"agy", "MCP"}, {"cursor", "plugin or MCP"}};
    p.Plugins = {"claude-mem"};
    p.Servers = {"claude-mem", "mcp-search", "claude-mem-local", "claude-mem-remote"};
    p.Packages = {"claude-mem"};
    p.Reads = {"search", "smart_search", "mem_search", "timeline", "get_observations", "get_tool_uses",
               "session_start_context", "work_state_read", "list_corpora", "query_corpus", "team_search",
               "team_brief", "observation_search", "observation_context", "observation_generation_status",
               "memory_search", "memory_context"};
    p.Writes = {"save_memory",  "work_state_write", "build_corpus",  "rebuild_corpus",           "prime_corpus",
                "reprime_corpus", "observation_add", "observation_record_event", "memory_add"};
    p.Skills = {{"mem-search", kOpRead}, {"knowledge-agent", kOpRead}, {"timeline-report", kOpRead},
                {"weekly-digests", kOpRead}};
    p.ContextMarkers = {"<claude-mem-retrieved-data>", "<claude-mem-context>", "claude-mem"};
    p.store = claudeMemStore;
    p.item = claudeMemItem;
    ps.push_back(std::move(p));
  }
  {
    Provider p;
    p.ID = "engram";
    p.Name = "Engram";
    p.URL = "https://github.com/Gentleman-Programming/engram";
    p.Storage = "local";
    p.Agents = {{"claude", "MCP"}, {"codex", "MCP"}, {"agy", "MCP"}, {"cursor", "MCP"}};
    p.Plugins = {"engram"};
    p.Servers = {"engram"};
    p.Packages = {"engram"};
    p.Reads = {"mem_search", "mem_context", "mem_get_observation", "mem_suggest_topic_key", "mem_stats",
               "mem_timeline", "mem_current_project", "mem_list_projects", "mem_doctor"};
    p.Writes = {"mem_save",        "mem_update",          "mem_review",         "mem_delete",
                "mem_save_prompt", "mem_pin",             "mem_unpin",          "mem_session_summary",
                "mem_session_start", "mem_session_end",   "mem_capture_passive", "mem_merge_projects",
                "mem_judge",       "mem_judge_many",      "mem_compare",        "mem_session_finalize",
                "mem_consolidate"};
    p.store = engramStore;
    p.item = engramItem;
    ps.push_back(std::move(p));
  }
  {
    Provider p;
    p.ID = "mem0";
    p.Name = "Mem0";
    p.URL = "https://mem0.ai";
    p.Storage = "cloud";
    p.Agents = {{"claude", "plugin"}, {"codex", "plugin"}, {"agy", "plugin"}, {"cursor", "plugin"}};
    p.Plugins = {"mem0"};
    p.Servers = {"mem0", "mem0-mcp", "openmemory"};
    p.Packages = {"mem0", "openmemory"};
    p.Reads = {"search_memories", "get_memories",     "get_memory",    "list_entities",
               "list_events",     "get_event_status", "search_memory", "list_memories"};
    p.Writes = {"add_memory",      "add_memories",        "update_memory",  "delete_memory",
                "delete_memories", "delete_all_memories", "delete_entities"};
    ps.push_back(std::move(p));
  }
  {
    Provider p;
    p.ID = "nowledge-mem";
    p.Name = "Nowledge Mem";
    p.URL = "https://mem.nowledge.co";
    p.Storage = "local or own server";
    p.Agents = {{"claude", "plugin"}, {"codex", "plugin"}, {"agy", "plugin"}, {"cursor", "plugin"}};
    p.Plugins = {"nowledge-mem"};
    p.Servers = {"nowledge-mem", "nowledge"};
    p.Packages = {"nowledge", "127.0.0.1:14242", "localhost:14242"};
    p.Reads = {"memory_search",       "list_memory_labels", "explore_graph",       "memory_evolves_chain",
               "memory_neighbors",    "graph_stats",        "list_crystals",       "read_context_bundle",
               "read_working_memory", "thread_search",      "thread_fetch_messages", "find_skills",
               "get_memory_by_id",    "list_timeline_reviews"};
    p.Writes = {"memory_add", "memory_update", "memory_delete", "memory_evolves_revise", "add_node", "add_edge"};
    ps.push_back(std::move(p));
  }
  {
    Provider p;
    p.ID = "remem";
    p.Name = "remem";
    p.URL = "https://github.com/search?q=remem+mcp";
    p.Storage = "local";
    p.Agents = {{"claude", "MCP"}, {"codex", "MCP"}, {"cursor", "MCP"}};
    p.Servers = {"remem"};
    p.Packages = {"remem"};
    p.Reads = {"search",         "current_state",     "timeline",            "timeline_report",
               "workstreams",    "search_raw",        "list_raw_sessions",   "recall_user_context",
               "context_bundle", "get_observations",  "lookup_commit",       "commits_for_session"};
    p.Writes = {"save_memory", "govern_memory", "update_workstream"};
    ps.push_back(std::move(p));
  }
  {
    Provider p;
    p.ID = "basic-memory";
    p.Name = "Basic Memory";
    p.URL = "https://basicmemory.com";
    p.Storage = "local Markdown + optional sync";
    p.Agents = {{"claude", "MCP"}, {"codex", "MCP"}, {"agy", "MCP (undocumented)"}, {"cursor", "MCP"}};
    p.Plugins = {"basic-memory"};
    p.Servers = {"basic-memory", "basic-memory-cloud"};
    p.Packages = {"basic-memory", "basic_memory"};
    p.Reads = {"search_notes",    "read_note",     "read_content",  "view_note",      "build_context",
               "recent_activity", "list_directory", "list_memory_projects", "list_workspaces",
               "basic_memory_diagnostics", "schema_validate", "schema_infer", "schema_diff", "search",
               "fetch", "cat", "grep", "ls", "find", "tail", "man"};
    p.Writes = {"write_note", "edit_note", "delete_note", "move_note", "create_memory_project", "delete_project"};
    p.store = basicMemoryStore;
    p.item = basicMemoryItem;
    ps.push_back(std::move(p));
  }
  {
    Provider p;
    p.ID = "claude-auto-memory";
    p.Name = "Claude Code auto memory";
    p.URL = "https://docs.anthropic.com/en/docs/claude-code/memory";
    p.Storage = "local";
    p.Agents = {{"claude", "built-in"}};
    p.NativeAgents = {"claude"};
    p.native = autoMemoryCall;
    p.builtIn = registryClaudeAutoMemory;
    ps.push_back(std::move(p));
  }
  {
    Provider p;
    p.ID = "codex-memories";
    p.Name = "Codex memories";
    p.URL = "https://developers.openai.com/codex";
    p.Storage = "local";
    p.Agents = {{"codex", "built-in"}};
    p.ContextMarkers = {"<oai-mem-citation>"};
    p.NativeAgents = {"codex"};
    p.native = codexMemoryCall;
    p.builtIn = registryCodexMemories;
    p.store = codexMemoryStore;
    p.item = codexMemoryItem;
    ps.push_back(std::move(p));
  }
  return ps;
}

constexpr int64_t kRegistryMaxFile = 32LL << 20;
constexpr size_t kRegistryMaxLine = 1 << 20;

}  // namespace

bool Provider::HasNativeAgent(std::string_view agent) const {
  return std::find(NativeAgents.begin(), NativeAgents.end(), agent) != NativeAgents.end();
}

StoreAnswer Provider::ReadStore(const Session& s, int limit) const {
  if (!store) return {};
  return store(s, limit);
}

Result<Item> Provider::ReadItem(const Session& s, std::string_view kind, std::string_view id) const {
  if (!item) return Fail(ErrNotFound);
  return item(s, kind, id);
}

std::span<const Provider> Providers() {
  static const std::vector<Provider> all = registryBuild();
  return all;
}

const Provider* ProviderByID(std::string_view id) {
  for (const Provider& p : Providers()) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

std::string normServer(std::string_view name) {
  std::string out;
  for (char c : ToLower(name)) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    out.push_back(c);
  }
  return out;
}

std::vector<MCPEntry> codexMCP(std::string_view path) {
  static const RE2 header(R"re(^\s*\[mcp_servers\.("([^"]+)"|'([^']+)'|([A-Za-z0-9_-]+))\]\s*$)re");
  static const RE2 keyLine(R"re(^\s*(command|url)\s*=\s*"((?:[^"\\]|\\.)*)")re");
  static const RE2 argsLine(R"re(^\s*args\s*=\s*\[(.*)\])re");
  static const RE2 quoted(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<MCPEntry> out;
  Result<FileInfo> fi = Stat(path);
  if (!fi || !fi->IsRegular() || fi->size > kRegistryMaxFile) return out;
  Result<std::string> text = ReadFileBounded(path, static_cast<size_t>(kRegistryMaxFile));
  if (!text) return out;
  std::string_view rest = *text;
  MCPEntry* current = nullptr;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An over-long line ends the reading; what came before stays.
    if (line.size() > kRegistryMaxLine) break;
    if (TrimSpace(line).starts_with("[")) {
      current = nullptr;
      std::string all, dq, sq, bare;
      if (RE2::FullMatch(line, header, &all, &dq, &sq, &bare)) {
        MCPEntry e;
        for (const std::string* g : {&dq, &sq, &bare}) {
          std::string_view t = TrimSpace(*g);
          if (!t.empty()) {
            e.Name = std::string(t);
            break;
          }
        }
        out.push_back(std::move(e));
        current = &out.back();
      }
      continue;
    }
    if (!current) continue;
    std::string key, value;
    if (RE2::PartialMatch(line, keyLine, &key, &value)) {
      (key == "command" ? current->Command : current->URL) = value;
      continue;
    }
    std::string inner;
    if (RE2::PartialMatch(line, argsLine, &inner)) {
      re2::StringPiece in(inner);
      std::string arg;
      while (RE2::FindAndConsume(&in, quoted, &arg)) current->Args.push_back(arg);
    }
  }
  return out;
}

std::vector<pluginRef> claudePlugins(const Env& env) {
  std::vector<pluginRef> out;
  std::string installed_text;
  auto installed = memoryReadObject(path::Join(env.ClaudeDir, "plugins", "installed_plugins.json"), &installed_text);
  if (!installed) return out;
  const json::Member* plugins = memoryField(*installed, "plugins");
  if (!plugins || plugins->value.kind != json::Kind::kObject) return out;
  Result<std::vector<json::Member>> keys = json::Members(plugins->value.text);
  if (!keys) return out;
  std::map<std::string, bool> enabled;
  std::string settings_text;
  if (auto settings = memoryReadObject(path::Join(env.ClaudeDir, "settings.json"), &settings_text)) {
    const json::Member* en = memoryField(*settings, "enabledPlugins");
    if (en && en->value.kind == json::Kind::kObject) {
      if (Result<std::vector<json::Member>> es = json::Members(en->value.text)) {
        for (const json::Member& m : *es) {
          if (m.value.kind == json::Kind::kTrue || m.value.kind == json::Kind::kFalse) {
            enabled[memoryKey(m)] = m.value.kind == json::Kind::kTrue;
          }
        }
      }
    }
  }
  // Keys in sorted order (the last duplicate wins), so that a plugin from two
  // marketplaces gets the same version every time.
  std::map<std::string, std::string> versions;
  for (const json::Member& k : *keys) {
    std::string version;
    if (k.value.kind == json::Kind::kArray) {
      if (Result<std::vector<json::Span>> recs = json::Elements(k.value.text); recs && !recs->empty()) {
        if (recs->back().kind == json::Kind::kObject) {
          if (Result<std::vector<json::Member>> f = json::Members(recs->back().text)) {
            version = memoryString(memoryField(*f, "version"));
          }
        }
      }
    } else if (k.value.kind != json::Kind::kNull) {
      continue;  // not a list of install records
    }
    versions[memoryKey(k)] = version;
  }
  for (const auto& [key, version] : versions) {
    auto it = enabled.find(key);
    if (it != enabled.end() && !it->second) continue;
    out.push_back({key.substr(0, std::min(key.find('@'), key.size())), version});
  }
  return out;
}

std::vector<std::string> agyMCPFiles(const Env& env) {
  return {path::Join(env.GeminiDir, "config", "mcp_config.json"),
          path::Join(env.GeminiDir, "antigravity-cli", "mcp_config.json"),
          path::Join(env.GeminiDir, "antigravity", "mcp_config.json"), path::Join(env.GeminiDir, "settings.json")};
}

const Provider* entryProvider(const MCPEntry& e) {
  std::string n = normServer(e.Name);
  for (const Provider& p : Providers()) {
    for (const std::string& s : p.Servers) {
      if (normServer(s) == n) return &p;
    }
  }
  std::string hay = e.Command + " ";
  for (size_t i = 0; i < e.Args.size(); i++) {
    if (i) hay += " ";
    hay += e.Args[i];
  }
  hay = ToLower(hay + " " + e.URL);
  for (const Provider& p : Providers()) {
    for (const std::string& k : p.Packages) {
      if (hay.find(ToLower(k)) != std::string::npos) return &p;
    }
  }
  return nullptr;
}

FoundMap detect(std::string_view agent, std::string_view folder, const Env& env) {
  FoundMap out;
  std::vector<MCPEntry> entries;
  auto add = [&entries](std::vector<MCPEntry> list) {
    for (MCPEntry& e : list) entries.push_back(std::move(e));
  };
  if (agent == "claude") {
    for (const pluginRef& ref : claudePlugins(env)) {
      for (const Provider& p : Providers()) {
        if (std::find(p.Plugins.begin(), p.Plugins.end(), ref.name) == p.Plugins.end()) continue;
        Found& f = out[std::string(p.ID)];
        f.Installed = true;
        f.Version = ref.version;
      }
    }
    add(claudeMCP(folder, env));
  } else if (agent == "codex") {
    add(codexMCP(path::Join(env.CodexDir, "config.toml")));
    if (!folder.empty()) add(codexMCP(path::Join(folder, ".codex", "config.toml")));
  } else if (agent == "cursor") {
    add(jsonMCP(path::Join(env.CursorDir, "mcp.json"), "mcpServers"));
    if (!folder.empty()) add(jsonMCP(path::Join(folder, ".cursor", "mcp.json"), "mcpServers"));
  } else if (agent == "agy") {
    for (const std::string& f : agyMCPFiles(env)) add(jsonMCP(f, "mcpServers"));
  }
  for (const MCPEntry& e : entries) {
    const Provider* p = entryProvider(e);
    if (!p) continue;
    Found& f = out[std::string(p->ID)];
    f.Installed = true;
    if (std::find(f.Servers.begin(), f.Servers.end(), e.Name) == f.Servers.end()) f.Servers.push_back(e.Name);
  }
  for (const Provider& p : Providers()) {
    if (p.builtIn && p.HasNativeAgent(agent) && p.builtIn(env, folder)) out[std::string(p.ID)].Installed = true;
  }
  return out;
}

namespace {

struct detectHit {
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<const FoundMap> out;
};

std::mutex detectMu;
std::unique_ptr<std::map<std::string, detectHit>> detectCache;  // guarded by detectMu

}  // namespace

std::shared_ptr<const FoundMap> Detect(std::string_view agent, std::string_view folder, const Env& env) {
  std::string key = std::string(agent) + '\0' + std::string(folder) + '\0' + env.Home;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(detectMu);
    if (detectCache) {
      auto it = detectCache->find(key);
      if (it != detectCache->end() && now - it->second.at < std::chrono::seconds(30)) return it->second.out;
    }
  }
  auto result = std::make_shared<const FoundMap>(detect(agent, folder, env));
  std::lock_guard lock(detectMu);
  if (!detectCache || detectCache->size() > 256) detectCache = std::make_unique<std::map<std::string, detectHit>>();
  (*detectCache)[key] = {std::chrono::steady_clock::now(), result};
  return result;
}

void resetDetectCacheForTest() {
  std::lock_guard lock(detectMu);
  detectCache.reset();
}

size_t detectCacheSizeForTest() {
  std::lock_guard lock(detectMu);
  return detectCache ? detectCache->size() : 0;
}

}  // namespace keplo::memory
