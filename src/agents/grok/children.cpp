#include "agents/grok/children.h"

#include <set>

#include "agents/filelookup.h"
#include "agents/times.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace keplo::agents::grok {

namespace {

constexpr size_t kMetaCap = 64 << 10;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID member of the table: see sessionIDIn.
std::string uuidMember(const json::Value& table, std::string_view parent_id) {
  for (const auto& [name, value] : table.items()) {
    const std::string lower = ToLower(name);
    if (lower.find("session") == std::string::npos || lower.find("parent") != std::string::npos) continue;
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    if (isUUID(text) && text != parent_id) return text;
  }
  return "";
}

}  // namespace

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!isHex(text[i])) {
      return false;
    }
  }
  return true;
}

std::optional<json::Value> readJSON(const std::string& path) {
  Result<std::string> data = ReadFileBounded(path, kMetaCap);
  if (!data) return std::nullopt;
  Result<json::Value> v = json::Parse(*data);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::string firstString(const json::Value& table, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = table.find(std::string(name));
    if (it == table.end() || !it->is_string()) continue;
    std::string_view text = TrimSpace(it->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return "";
}

std::string sessionIDIn(const json::Value& table, std::string_view parent_id) {
  if (std::string id = uuidMember(table, parent_id); !id.empty()) return id;
  json::Value nested = json::Value::object();
  for (const auto& [name, value] : table.items()) {
    if (!value.is_object()) continue;
    for (const auto& [inner, v] : value.items()) nested[inner] = v;
  }
  return uuidMember(nested, parent_id);
}

std::vector<child> children(const std::string& parent_dir, std::string_view parent_id) {
  std::vector<child> out;
  for (const std::string& meta : Glob(GlobEscape(parent_dir) + "/subagents/*/meta.json")) {
    child c{.meta = meta};
    const std::string entry = path::Base(path::Dir(meta));
    if (isUUID(entry) && entry != parent_id) c.id = entry;
    if (std::optional<json::Value> table = readJSON(meta)) {
      if (c.id.empty()) c.id = sessionIDIn(*table, parent_id);
      c.typ = firstString(*table, {"subagentType", "subagent_type", "agentType", "agent_type", "type"});
      c.description = firstString(*table, {"description", "task", "title"});
      c.status = ToLower(firstString(*table, {"status", "state", "outcome"}));
      c.completedAt = ParseTime(firstString(*table, {"completedAt", "completed_at"}));
    }
    if (!c.id.empty()) out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::string> childSessions(const std::string& root) {
  std::map<std::string, std::string> out;
  if (root.empty()) return out;
  std::set<std::string> seen;
  for (const std::string& meta : Glob(GlobEscape(root) + "/sessions/*/*/subagents/*/meta.json")) {
    const std::string parent = path::Dir(path::Dir(path::Dir(meta)));
    if (!seen.insert(parent).second) continue;
    const std::string parent_id = path::Base(parent);
    for (child& c : children(parent, parent_id)) out[c.id] = parent_id;
  }
  return out;
}

}  // namespace keplo::agents::grok
