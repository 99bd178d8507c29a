#include "memory/classify.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "agents/risk/risk.h"
#include "agents/risk_redact.h"
#include "base/paths.h"
#include "base/text.h"
#include "json/scan.h"
#include "memory/registry.h"

namespace keplo::memory {

namespace {

bool classifyHas(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The members of a JSON object text, or nothing when it is not one valid
// object.
std::optional<std::vector<json::Member>> classifyObject(std::string_view input) {
  if (!json::Valid(input)) return std::nullopt;
  Result<std::vector<json::Member>> ms = json::Members(input);
  if (!ms) return std::nullopt;
  return std::move(*ms);
}

// A string field of a decoded record (key case-insensitive, exact preferred).
// Decoding fails when the field is present with another type than string or
// null.
bool classifyStringField(const std::vector<json::Member>& ms, std::string_view name, std::string* out) {
  const json::Member* exact = nullptr;
  const json::Member* folded = nullptr;
  for (const json::Member& m : ms) {
    Result<std::string> k = json::Unquote(m.key.text);
    if (!k) continue;
    if (*k == name) exact = &m;
    else if (EqualFold(*k, name)) folded = &m;
  }
  const json::Member* m = exact ? exact : folded;
  if (!m || m->value.kind == json::Kind::kNull) return true;
  if (m->value.kind != json::Kind::kString) return false;
  Result<std::string> v = json::Unquote(m->value.text);
  if (!v) return false;
  *out = std::move(*v);
  return true;
}

constexpr std::string_view kClassifyCodexShells[] = {"exec_command", "shell", "container.exec", "local_shell", "exec"};

}  // namespace

Classifier::Classifier(std::string agent, std::string_view claude_dir,
                       const std::map<std::string, std::string>& extra)
    : agent_(std::move(agent)), claude_dir_(path::Clean(claude_dir)) {
  for (const Provider& p : Providers()) {
    for (const std::string& s : p.Servers) aliases_[normServer(s)] = std::string(p.ID);
  }
  std::vector<std::string> collected;
  for (const auto& [name, id] : extra) {
    if (!ProviderByID(id)) continue;
    std::string n = normServer(name);
    aliases_[n] = id;
    collected.push_back(n + "=" + id);
  }
  std::sort(collected.begin(), collected.end());
  key_ = agent_ + "|" + claude_dir_ + "|";
  for (size_t i = 0; i < collected.size(); i++) {
    if (i) key_ += ",";
    key_ += collected[i];
  }
}

std::optional<Classifier::MCPParts> Classifier::mcpName(const agents::CallEvent& ev) const {
  if (!ev.Server.empty() && !ev.Tool.empty()) return MCPParts{ev.Server, ev.Tool};
  if (auto split = agents::risk::SplitMCPName(ev.Name)) {
    return MCPParts{std::string(split->Server), std::string(split->Tool)};
  }
  size_t cut = ev.Name.find("__");
  if (cut != std::string::npos && cut > 0 && cut + 2 < ev.Name.size() &&
      aliases_.count(normServer(ev.Name.substr(0, cut)))) {
    return MCPParts{ev.Name.substr(0, cut), ev.Name.substr(cut + 2)};
  }
  return std::nullopt;
}

const Provider* Classifier::serverProvider(std::string_view server) const {
  if (server.starts_with("plugin_")) {
    std::string_view rest = server.substr(7);
    for (const Provider& p : Providers()) {
      for (const std::string& name : p.Plugins) {
        if (rest.starts_with(name + "_")) return &p;
      }
    }
  }
  auto it = aliases_.find(normServer(server));
  return it == aliases_.end() ? nullptr : ProviderByID(it->second);
}

std::optional<Hit> Classifier::Classify(const agents::CallEvent& ev) const {
  if (!ev.Context.empty()) {
    for (const Provider& p : Providers()) {
      for (const std::string& marker : p.ContextMarkers) {
        if (ev.Context.find(marker) != std::string::npos) {
          return Hit{std::string(p.ID), hookWord(ev.Name), kOpRead, contextTitle(ev.Name), "", true};
        }
      }
    }
    return std::nullopt;
  }
  if (ev.Name == "Skill") {
    std::optional<std::vector<json::Member>> ms = classifyObject(ev.Input);
    std::string skill, args;
    if (!ms || !classifyStringField(*ms, "skill", &skill) || !classifyStringField(*ms, "args", &args)) {
      return std::nullopt;
    }
    size_t colon = skill.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string plugin = skill.substr(0, colon), name = skill.substr(colon + 1);
    for (const Provider& p : Providers()) {
      if (!classifyHas(p.Plugins, plugin)) continue;
      auto it = p.Skills.find(name);
      if (it == p.Skills.end()) return std::nullopt;
      return Hit{std::string(p.ID), skill, it->second, clip(agents::RedactLine(firstLine(args))), "", false};
    }
    return std::nullopt;
  }
  if (std::optional<MCPParts> mcp = mcpName(ev)) {
    if (const Provider* p = serverProvider(mcp->server)) {
      Op op;
      if (classifyHas(p->Writes, mcp->tool)) op = kOpWrite;
      else if (classifyHas(p->Reads, mcp->tool)) op = kOpRead;
      if (!op.empty()) return Hit{std::string(p->ID), mcp->tool, op, Target(ev.Input), "", false};
    }
  }
  for (const Provider& p : Providers()) {
    if (!p.native || !p.HasNativeAgent(agent_)) continue;
    if (std::optional<Hit> h = p.native(*this, ev)) {
      h->Provider = std::string(p.ID);
      return h;
    }
  }
  return std::nullopt;
}

std::string autoMemoryFile(std::string_view claude_dir, std::string_view input) {
  std::optional<std::vector<json::Member>> ms = classifyObject(input);
  std::string file;
  if (!ms || !classifyStringField(*ms, "file_path", &file) || !file.starts_with("/")) return {};
  if (claude_dir.empty() || claude_dir == ".") return {};
  std::string cleaned = path::Clean(file);
  Result<std::string> rel = path::Rel(path::Join(claude_dir, "projects"), cleaned);
  if (!rel || rel->starts_with("..")) return {};
  std::vector<std::string_view> parts;
  std::string_view r = *rel;
  for (size_t at = 0;;) {
    size_t slash = r.find('/', at);
    parts.push_back(r.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() < 3 || parts[0].empty() || parts[1] != "memory") return {};
  return cleaned;
}

std::optional<Hit> autoMemoryCall(const Classifier& c, const agents::CallEvent& ev) {
  Op op;
  if (ev.Name == "Read") op = kOpRead;
  else if (ev.Name == "Edit" || ev.Name == "Write" || ev.Name == "MultiEdit") op = kOpWrite;
  else return std::nullopt;
  std::string file = autoMemoryFile(c.claudeDir(), ev.Input);
  if (file.empty()) return std::nullopt;
  return Hit{"", ev.Name, op, clip(path::Base(file)), file, false};
}

std::optional<Hit> codexMemoryCall(const Classifier&, const agents::CallEvent& ev) {
  if (ev.Server == "memories") {
    Op op;
    if (ev.Tool == "list" || ev.Tool == "read" || ev.Tool == "search") op = kOpRead;
    else if (ev.Tool == "add_ad_hoc_note") op = kOpWrite;
    else return std::nullopt;
    return Hit{"", ev.Tool, op, Target(ev.Input), "", false};
  }
  if (std::find(std::begin(kClassifyCodexShells), std::end(kClassifyCodexShells), ev.Name) ==
      std::end(kClassifyCodexShells)) {
    return std::nullopt;
  }
  std::optional<std::vector<json::Member>> ms = classifyObject(ev.Input);
  std::string cmd;
  if (!ms || !classifyStringField(*ms, "cmd", &cmd)) return std::nullopt;
  if (cmd.find(".codex/memories") == std::string::npos) return std::nullopt;
  return Hit{"", "shell", kOpRead, clip(agents::RedactLine(firstLine(cmd))), "", false};
}

std::string Target(std::string_view input) {
  static constexpr std::string_view keys[] = {
      "title",    "query",     "q",         "search",  "search_query", "searchQuery", "text_query",
      "identifier", "permalink", "url",     "ids",     "observation_ids", "memory_ids", "id",
      "memory_id", "memoryId", "anchor",    "topic",   "topic_key",    "name",        "list_name",
      "list",     "project",   "folder",    "question", "prompt",      "fact",        "memory",
      "text",     "content",   "message",   "observation", "notes"};
  if (!input.starts_with("{")) return {};
  std::optional<std::vector<json::Member>> ms = classifyObject(input);
  if (!ms) return {};
  // Decoded as a map: keys match exactly and the last duplicate wins.
  std::map<std::string, std::string_view> values;
  for (const json::Member& m : *ms) {
    if (Result<std::string> k = json::Unquote(m.key.text)) values[*k] = m.value.text;
  }
  for (std::string_view k : keys) {
    auto it = values.find(std::string(k));
    if (it == values.end()) continue;
    std::string t = valueText(it->second);
    if (!t.empty()) return clip(agents::RedactLine(t));
  }
  return {};
}

std::string valueText(std::string_view raw) {
  if (raw.empty()) return {};
  char c = raw.front();
  if (c == '"') {
    if (!json::Valid(raw)) return {};
    Result<std::string> s = json::Unquote(TrimSpace(raw));
    return s ? firstLine(*s) : std::string();
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::string_view num = TrimSpace(raw);
    if (!json::Valid(num)) return {};
    double v = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec != std::errc() || end != num.data() + num.size()) return {};
    char buf[512];
    auto [out, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec2 != std::errc()) return {};
    return std::string(buf, out);
  }
  if (c == '[') {
    if (!json::Valid(raw)) return {};
    Result<std::vector<json::Span>> els = json::Elements(raw);
    if (!els) return {};
    std::vector<std::string> texts;
    for (const json::Span& e : *els) {
      std::string t = valueText(e.text);
      if (!t.empty()) texts.push_back(std::move(t));
      if (texts.size() == 8) {
        texts.push_back("…");
        break;
      }
    }
    std::string out;
    for (size_t i = 0; i < texts.size(); i++) {
      if (i) out += ", ";
      out += texts[i];
    }
    return out;
  }
  return {};
}

std::string firstLine(std::string_view s) {
  s = TrimSpace(s);
  size_t cut = s.find_first_of("\r\n");
  if (cut == std::string_view::npos) return std::string(s);
  return std::string(TrimSpace(s.substr(0, cut))) + " …";
}

std::string clip(std::string_view s) { return ClipRunes(TrimSpace(s), 120); }

std::string hookWord(std::string_view name) {
  size_t colon = name.find(':');
  if (colon != std::string_view::npos && colon > 0) return std::string(name.substr(0, colon));
  if (!name.empty()) return std::string(name);
  return "hook";
}

std::string contextTitle(std::string_view name) {
  size_t colon = name.find(':');
  std::string_view event = name.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : name.substr(colon + 1);
  if (event == "citation") return "Cited a memory";
  if (event == "PreToolUse") return rest.empty() ? "Context before a tool call" : "Context before " + std::string(rest);
  if (event == "PostToolUse") return rest.empty() ? "Context after a tool call" : "Context after " + std::string(rest);
  if (event == "SessionStart") return "Context at session start";
  if (event == "UserPromptSubmit") return "Context with your prompt";
  return "Context added by a hook";
}

}  // namespace keplo::memory
