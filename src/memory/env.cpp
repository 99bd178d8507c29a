#include "memory/env.h"
#include "memory/jsonfile.h"

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "claudemem/claudemem.h"
#include "json/scan.h"

namespace keplo::memory {

namespace {
constexpr int64_t kMemoryMaxJSON = 32LL << 20;
}  // namespace

// An object's members, or nothing when the file is missing, not a regular
// file (after links), over 32 MiB, or not one JSON object.
std::optional<std::vector<json::Member>> memoryReadObject(std::string_view path, std::string* keep) {
  Result<FileInfo> fi = Stat(path);
  if (!fi || !fi->IsRegular() || fi->size > kMemoryMaxJSON) return std::nullopt;
  Result<std::string> text = ReadFileBounded(path, static_cast<size_t>(kMemoryMaxJSON) + 1);
  if (!text || static_cast<int64_t>(text->size()) > kMemoryMaxJSON) return std::nullopt;
  *keep = std::move(*text);
  Result<std::vector<json::Member>> m = json::Members(*keep);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::string memoryKey(const json::Member& m) {
  Result<std::string> k = json::Unquote(m.key.text);
  return k ? *k : std::string();
}

// A record field: the exact key when present, else the last key equal
// without regard to case (as the records of the configuration are decoded).
const json::Member* memoryField(const std::vector<json::Member>& ms, std::string_view name) {
  const json::Member* folded = nullptr;
  const json::Member* exact = nullptr;
  for (const json::Member& m : ms) {
    std::string k = memoryKey(m);
    if (k == name) exact = &m;
    else if (EqualFold(k, name)) folded = &m;
  }
  return exact ? exact : folded;
}

std::string memoryString(const json::Member* m) {
  if (!m || m->value.kind != json::Kind::kString) return {};
  Result<std::string> s = json::Unquote(m->value.text);
  return s ? *s : std::string();
}

std::vector<std::string> memoryStrings(const json::Member* m) {
  std::vector<std::string> out;
  if (!m || m->value.kind != json::Kind::kArray) return out;
  Result<std::vector<json::Span>> els = json::Elements(m->value.text);
  if (!els) return out;
  for (const json::Span& e : *els) {
    std::string s;
    if (e.kind == json::Kind::kString) {
      Result<std::string> u = json::Unquote(e.text);
      if (u) s = *u;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Entries from a map of server name to configuration. A server whose value
// is not an object, or whose fields have the wrong types, gives what could
// be read.
std::vector<MCPEntry> memoryEntries(std::string_view servers_text) {
  std::vector<MCPEntry> out;
  Result<std::vector<json::Member>> servers = json::Members(servers_text);
  if (!servers) return out;
  for (const json::Member& s : *servers) {
    MCPEntry e;
    e.Name = memoryKey(s);
    if (s.value.kind == json::Kind::kObject) {
      Result<std::vector<json::Member>> f = json::Members(s.value.text);
      if (f) {
        e.Command = memoryString(memoryField(*f, "command"));
        e.Args = memoryStrings(memoryField(*f, "args"));
        for (std::string_view k : {"url", "serverUrl", "httpUrl"}) {
          std::string u(TrimSpace(memoryString(memoryField(*f, k))));
          if (!u.empty()) {
            e.URL = std::move(u);
            break;
          }
        }
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

std::string memoryReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string memoryEnvOr(const GetenvFunc& getenv, std::string_view name, std::string fallback) {
  std::string v = getenv(name);
  return v.empty() ? fallback : v;
}

}  // namespace

Env DefaultEnv(std::string_view home, const GetenvFunc& getenv) {
  Env e;
  e.Home = std::string(home);
  e.ClaudeDir = memoryEnvOr(getenv, "CLAUDE_CONFIG_DIR", path::Join(home, ".claude"));
  e.ClaudeJSON = path::Join(home, ".claude.json");
  e.CodexDir = memoryEnvOr(getenv, "CODEX_HOME", path::Join(home, ".codex"));
  e.GeminiDir = path::Join(home, ".gemini");
  e.CursorDir = path::Join(home, ".cursor");
  e.ClaudeMemDir = claudemem::DataDir(home, getenv);
  e.EngramDir = memoryEnvOr(getenv, "ENGRAM_DATA_DIR", path::Join(home, ".engram"));
  e.BasicMemoryDir = memoryEnvOr(getenv, "BASIC_MEMORY_CONFIG_DIR", path::Join(home, ".basic-memory"));
  return e;
}

std::vector<MCPEntry> jsonMCP(std::string_view path, std::string_view key) {
  std::string text;
  std::optional<std::vector<json::Member>> top = memoryReadObject(path, &text);
  if (!top) return {};
  for (const json::Member& m : *top) {
    if (memoryKey(m) == key) {
      if (m.value.kind != json::Kind::kObject) return {};
      return memoryEntries(m.value.text);
    }
  }
  return {};
}

std::vector<MCPEntry> claudeMCP(std::string_view folder, const Env& env) {
  std::vector<MCPEntry> out;
  auto add = [&out](std::vector<MCPEntry> list, std::string_view scope) {
    for (MCPEntry& e : list) {
      e.Scope = std::string(scope);
      out.push_back(std::move(e));
    }
  };
  std::string text;
  if (std::optional<std::vector<json::Member>> top = memoryReadObject(env.ClaudeJSON, &text)) {
    const json::Member* servers = memoryField(*top, "mcpServers");
    if (servers && servers->value.kind == json::Kind::kObject) add(memoryEntries(servers->value.text), "user");
    const json::Member* projects = memoryField(*top, "projects");
    if (!folder.empty() && projects && projects->value.kind == json::Kind::kObject) {
      Result<std::vector<json::Member>> ps = json::Members(projects->value.text);
      const json::Member* mine = nullptr;
      if (ps) {
        for (const json::Member& p : *ps) {
          if (memoryKey(p) == folder) mine = &p;
        }
      }
      if (mine && mine->value.kind == json::Kind::kObject) {
        Result<std::vector<json::Member>> pf = json::Members(mine->value.text);
        const json::Member* ps_servers = pf ? memoryField(*pf, "mcpServers") : nullptr;
        if (ps_servers && ps_servers->value.kind == json::Kind::kObject) {
          add(memoryEntries(ps_servers->value.text), "local");
        }
      }
    }
  }
  if (!folder.empty()) add(jsonMCP(path::Join(folder, ".mcp.json"), "mcpServers"), "project");
  add(jsonMCP(path::Join(env.ClaudeDir, "settings.json"), "mcpServers"), "settings");
  return out;
}

std::vector<MCPEntry> claudePluginMCP(const Env& env) {
  std::vector<MCPEntry> out;
  std::string installed_text;
  std::optional<std::vector<json::Member>> installed =
      memoryReadObject(path::Join(env.ClaudeDir, "plugins", "installed_plugins.json"), &installed_text);
  if (!installed) return out;
  const json::Member* plugins = memoryField(*installed, "plugins");
  if (!plugins || plugins->value.kind != json::Kind::kObject) return out;
  // Plugins switched off in the settings; missing counts as on.
  std::vector<std::string> off;
  std::string settings_text;
  if (auto settings = memoryReadObject(path::Join(env.ClaudeDir, "settings.json"), &settings_text)) {
    const json::Member* enabled = memoryField(*settings, "enabledPlugins");
    if (enabled && enabled->value.kind == json::Kind::kObject) {
      Result<std::vector<json::Member>> es = json::Members(enabled->value.text);
      if (es) {
        for (const json::Member& m : *es) {
          if (m.value.kind == json::Kind::kFalse) off.push_back(memoryKey(m));
        }
      }
    }
  }
  Result<std::vector<json::Member>> keys = json::Members(plugins->value.text);
  if (!keys) return out;
  for (const json::Member& k : *keys) {
    std::string key = memoryKey(k);
    if (std::find(off.begin(), off.end(), key) != off.end()) continue;
    std::string name = key.substr(0, std::min(key.find('@'), key.size()));
    if (k.value.kind != json::Kind::kArray) continue;
    Result<std::vector<json::Span>> installs = json::Elements(k.value.text);
    if (!installs) continue;
    for (const json::Span& rec : *installs) {
      if (rec.kind != json::Kind::kObject) continue;
      Result<std::vector<json::Member>> rf = json::Members(rec.text);
      if (!rf) continue;
      std::string root = memoryString(memoryField(*rf, "installPath"));
      if (root.empty()) continue;
      std::vector<MCPEntry> found;
      std::string own_text;
      if (auto own = memoryReadObject(path::Join(root, ".mcp.json"), &own_text)) {
        const json::Member* servers = nullptr;
        for (const json::Member& m : *own) {
          if (memoryKey(m) == "mcpServers") servers = &m;
        }
        if (servers) {
          if (servers->value.kind == json::Kind::kObject) found = memoryEntries(servers->value.text);
        } else {
          found = memoryEntries(own_text);
        }
      }
      for (MCPEntry& e : jsonMCP(path::Join(root, ".claude-plugin", "plugin.json"), "mcpServers")) {
        found.push_back(std::move(e));
      }
      for (MCPEntry& e : found) {
        e.Command = memoryReplaceAll(e.Command, "${CLAUDE_PLUGIN_ROOT}", root);
        for (std::string& a : e.Args) a = memoryReplaceAll(a, "${CLAUDE_PLUGIN_ROOT}", root);
        e.Scope = "plugin";
        e.Plugin = name;
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

std::vector<MCPServerRef> ClaudeMCPServers(std::string_view folder, const Env& env) {
  std::vector<MCPEntry> all = claudeMCP(folder, env);
  for (MCPEntry& e : claudePluginMCP(env)) all.push_back(std::move(e));
  auto rank = [](std::string_view scope) {
    static constexpr std::string_view order[] = {"local", "project", "user", "settings", "plugin"};
    for (size_t i = 0; i < std::size(order); i++) {
      if (order[i] == scope) return static_cast<int>(i);
    }
    return static_cast<int>(std::size(order));
  };
  std::stable_sort(all.begin(), all.end(),
                   [&](const MCPEntry& a, const MCPEntry& b) { return rank(a.Scope) < rank(b.Scope); });
  std::vector<MCPServerRef> out;
  for (const MCPEntry& e : all) {
    std::string name = e.Plugin.empty() ? e.Name : "plugin:" + e.Plugin + ":" + e.Name;
    if (name.empty()) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const MCPServerRef& r) { return r.Name == name; });
    if (!seen) out.push_back({name, e.Scope});
  }
  std::sort(out.begin(), out.end(), [](const MCPServerRef& a, const MCPServerRef& b) { return a.Name < b.Name; });
  return out;
}

std::vector<UserMCPServer> ClaudeUserStdioServers(const Env& env) {
  std::vector<UserMCPServer> out;
  std::string text;
  std::optional<std::vector<json::Member>> top = memoryReadObject(env.ClaudeJSON, &text);
  if (!top) return out;
  const json::Member* servers = memoryField(*top, "mcpServers");
  if (!servers || servers->value.kind != json::Kind::kObject) return out;
  Result<std::vector<json::Member>> list = json::Members(servers->value.text);
  if (!list) return out;
  for (const json::Member& s : *list) {
    // A server whose fields do not decode is left out.
    if (s.value.kind != json::Kind::kObject) continue;
    Result<std::vector<json::Member>> f = json::Members(s.value.text);
    if (!f) continue;
    auto str = [&](std::string_view k, std::string& into) {
      const json::Member* m = memoryField(*f, k);
      if (!m || m->value.kind == json::Kind::kNull) return true;
      if (m->value.kind != json::Kind::kString) return false;
      into = memoryString(m);
      return true;
    };
    UserMCPServer u;
    std::string type, url;
    bool ok = str("type", type) && str("command", u.Command) && str("url", url);
    if (const json::Member* a = memoryField(*f, "args"); a && a->value.kind != json::Kind::kNull) {
      ok = ok && a->value.kind == json::Kind::kArray;
      if (ok) {
        Result<std::vector<json::Span>> els = json::Elements(a->value.text);
        for (const json::Span& e : els ? *els : std::vector<json::Span>{}) {
          if (e.kind != json::Kind::kString) ok = false;
        }
        u.Args = memoryStrings(a);
      }
    }
    if (const json::Member* en = memoryField(*f, "env"); en && en->value.kind != json::Kind::kNull) {
      ok = ok && en->value.kind == json::Kind::kObject;
      Result<std::vector<json::Member>> vars = ok ? json::Members(en->value.text) : Result<std::vector<json::Member>>{};
      if (ok && vars) {
        for (const json::Member& v : *vars) {
          if (v.value.kind != json::Kind::kString) {
            ok = false;
            break;
          }
          u.Env[memoryKey(v)] = memoryString(&v);
        }
      }
    }
    if (!ok || u.Command.empty() || !url.empty() || !(type.empty() || type == "stdio")) continue;
    u.Name = memoryKey(s);
    out.push_back(std::move(u));
  }
  std::sort(out.begin(), out.end(), [](const UserMCPServer& a, const UserMCPServer& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace keplo::memory
