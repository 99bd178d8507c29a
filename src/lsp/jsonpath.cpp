#include "lsp/jsonpath.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "json/scan.h"
#include "lsp/methods.h"

namespace keplo::lsp {

namespace {

std::vector<std::string_view> JsonpathParts(std::string_view dotted) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = dotted.find('.');
    parts.push_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::optional<std::string> lookupPath(std::string_view raw, std::string_view dotted) {
  std::string_view cur = raw;
  for (std::string_view part : JsonpathParts(dotted)) {
    auto members = json::Members(cur);
    if (!members) return std::nullopt;
    std::optional<std::string_view> found;
    for (const auto& m : *members) {
      auto key = json::Unquote(m.key.text);
      if (key && *key == part) found = m.value.text;
    }
    if (!found) return std::nullopt;
    cur = *found;
  }
  return std::string(cur);
}

std::string setPath(std::string_view raw, std::string_view dotted, const nlohmann::json& value) {
  nlohmann::json root = nlohmann::json::parse(raw, nullptr, false);
  if (root.is_discarded() || !root.is_object()) root = nlohmann::json::object();
  auto parts = JsonpathParts(dotted);
  nlohmann::json* cur = &root;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    nlohmann::json& next = (*cur)[std::string(parts[i])];
    if (!next.is_object()) next = nlohmann::json::object();
    cur = &next;
  }
  (*cur)[std::string(parts.back())] = value;
  return mustJSON(root);
}

}  // namespace keplo::lsp
