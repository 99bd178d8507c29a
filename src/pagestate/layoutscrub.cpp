#include "pagestate/layoutscrub.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "json/codec.h"
#include "json/record_codec.h"
#include "store/fenrowlayouts.h"

namespace keplo::pagestate {

KEPLO_RECORD_CODEC(Layout)

namespace {

using Json = nlohmann::json;

bool isID(const Json& v, std::span<const std::string> ids) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(ids.begin(), ids.end(), s) != ids.end();
}

bool hasType(const Json& node, std::string_view type) {
  if (!node.is_object()) return false;
  auto it = node.find("type");
  return it != node.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The list under `key` of obj, or null when missing or not a list.
const Json* listAt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

bool isEmptyChild(const Json& child) {
  if (hasType(child, "leaf")) {
    auto data = child.find("data");
    const Json* views = data != child.end() ? listAt(*data, "views") : nullptr;
    return views == nullptr || views->empty();
  }
  if (hasType(child, "branch")) {
    const Json* data = listAt(child, "data");
    return data == nullptr || data->empty();
  }
  return false;
}

// Adds `by` to the numeric size of node; nothing when it has none.
void growSize(Json& node, const Json& by) {
  if (!node.is_object()) return;
  auto it = node.find("size");
  if (it == node.end() || !it->is_number()) return;
  if (it->is_number_integer() && by.is_number_integer()) {
    *it = it->get<int64_t>() + by.get<int64_t>();
  } else {
    *it = it->get<double>() + by.get<double>();
  }
}

const Json* sizeOf(const Json& node) {
  auto it = node.find("size");
  return it != node.end() && it->is_number() ? &*it : nullptr;
}

// The id of the maximised leaf, following maximizedNode.location from root.
std::optional<std::string> maximisedID(const Json& grid) {
  auto max = grid.find("maximizedNode");
  if (max == grid.end() || !max->is_object()) return std::nullopt;
  auto loc = max->find("location");
  if (loc == max->end() || !loc->is_array()) return std::nullopt;
  const Json* node = &grid.at("root");
  for (const Json& step : *loc) {
    if (!step.is_number() || !hasType(*node, "branch")) return std::nullopt;
    const Json* data = listAt(*node, "data");
    if (data == nullptr) return std::nullopt;
    double idx = std::trunc(step.get<double>());
    if (idx < 0 || idx >= static_cast<double>(data->size())) return std::nullopt;
    node = &(*data)[static_cast<size_t>(idx)];
    if (!node->is_object()) return std::nullopt;
  }
  if (!hasType(*node, "leaf")) return std::nullopt;
  auto data = node->find("data");
  if (data == node->end() || !data->is_object()) return std::nullopt;
  auto id = data->find("id");
  if (id == data->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

bool scrubNode(Json& node, std::span<const std::string> ids) {
  if (hasType(node, "leaf")) {
    auto data = node.find("data");
    if (data == node.end() || !data->is_object()) return false;
    auto views = data->find("views");
    if (views == data->end() || !views->is_array()) return false;
    Json kept = Json::array();
    for (const Json& v : *views) {
      if (!isID(v, ids)) kept.push_back(v);
    }
    if (kept.size() == views->size()) return false;
    *views = kept;
    auto active = data->find("activeView");
    if (active != data->end() && isID(*active, ids)) {
      if (kept.empty()) {
        data->erase(active);
      } else {
        *active = kept.front();
      }
    }
    return true;
  }
  if (hasType(node, "branch")) {
    auto data = node.find("data");
    if (data == node.end() || !data->is_array()) return false;
    bool changed = false;
    for (Json& child : *data) {
      if (child.is_object()) changed = scrubNode(child, ids) || changed;
    }
    if (!changed) return false;
    Json kept = Json::array();
    std::optional<Json> held;  // sizes of dropped children before the first kept one
    for (Json& child : *data) {
      if (isEmptyChild(child)) {
        const Json* size = sizeOf(child);
        if (size == nullptr) continue;
        if (!kept.empty()) {
          growSize(kept.back(), *size);
        } else if (held) {
          Json sum = *held;
          growSize(sum, *size);
          held = sum;
        } else {
          held = Json{{"size", *size}};
        }
        continue;
      }
      if (held) {
        growSize(child, held->at("size"));
        held.reset();
      }
      kept.push_back(std::move(child));
    }
    *data = std::move(kept);
    return true;
  }
  return false;
}

std::optional<std::vector<int64_t>> pathOf(const Json& node, std::string_view leaf_id, std::vector<int64_t> path) {
  if (hasType(node, "leaf")) {
    auto data = node.find("data");
    if (data != node.end() && data->is_object()) {
      auto id = data->find("id");
      if (id != data->end() && id->is_string() && id->get_ref<const std::string&>() == leaf_id) return path;
    }
    return std::nullopt;
  }
  if (hasType(node, "branch")) {
    const Json* data = listAt(node, "data");
    if (data == nullptr) return std::nullopt;
    for (size_t i = 0; i < data->size(); ++i) {
      if (!(*data)[i].is_object()) continue;
      std::vector<int64_t> next = path;
      next.push_back(static_cast<int64_t>(i));
      if (auto found = pathOf((*data)[i], leaf_id, std::move(next))) return found;
    }
  }
  return std::nullopt;
}

bool scrubDock(Json& dock, std::span<const std::string> ids) {
  bool changed = false;
  if (auto panels = dock.find("panels"); panels != dock.end() && panels->is_object()) {
    for (const std::string& id : ids) changed = panels->erase(id) > 0 || changed;
  }
  if (auto closed = dock.find("closedWindows"); closed != dock.end() && closed->is_array()) {
    Json kept = Json::array();
    for (const Json& v : *closed) {
      if (!isID(v, ids)) kept.push_back(v);
    }
    if (kept.size() != closed->size()) {
      if (kept.empty()) {
        dock.erase(closed);
      } else {
        *closed = std::move(kept);
      }
      changed = true;
    }
  }
  if (auto places = dock.find("places"); places != dock.end() && places->is_object()) {
    for (const std::string& id : ids) changed = places->erase(id) > 0 || changed;
    if (places->empty()) dock.erase(places);
  }
  auto grid = dock.find("grid");
  if (grid != dock.end() && grid->is_object()) {
    auto root = grid->find("root");
    if (root != grid->end() && root->is_object()) {
      std::optional<std::string> max_id = maximisedID(*grid);
      if (scrubNode(*root, ids)) {
        if (grid->contains("maximizedNode")) {
          std::optional<std::vector<int64_t>> path;
          if (max_id) path = pathOf(*root, *max_id);
          if (path && !path->empty()) {
            (*grid)["maximizedNode"] = Json{{"location", *path}};
          } else {
            grid->erase("maximizedNode");
          }
        }
        const Json* data = listAt(*root, "data");
        if (data == nullptr || data->empty()) {
          grid->erase("maximizedNode");
          dock.erase("activeGroup");
        }
        return true;
      }
    }
  }
  return changed;
}

std::optional<std::string> scrubDockText(std::string_view dock, std::span<const std::string> ids) {
  if (dock.empty() || dock == "null") return std::nullopt;
  Json doc = Json::parse(dock, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !scrubDock(doc, ids)) return std::nullopt;
  try {
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(dock);
  }
}

Scrubbed scrubLayout(const Layout& layout, std::span<const std::string> ids) {
  Scrubbed out;
  out.layout.version = layout.version;
  out.layout.overflow = layout.overflow;
  out.layout.dock = layout.dock;
  auto dropped = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };

  out.layout.minimized = keplo::json::List<std::string>::Empty();
  for (const std::string& id : layout.minimized) {
    if (dropped(id)) {
      out.changed = true;
    } else {
      out.layout.minimized.push_back(id);
    }
  }
  out.layout.windowOverflow = layout.windowOverflow;
  if (!layout.windowOverflow.empty()) {
    for (const std::string& id : ids) out.changed = out.layout.windowOverflow.erase(id) > 0 || out.changed;
  }
  if (auto dock = scrubDockText(layout.dock.text(), ids)) {
    if (auto raw = keplo::json::RawJson::Make(*dock)) out.layout.dock = *raw;
    out.changed = true;
  }
  return out;
}

void DropWindowsFromLayout(const Context& ctx, const LayoutScrubDeps& deps, std::string_view fenrow_id,
                           std::span<const std::string> ids) {
  std::unique_lock<std::mutex> hold;
  if (deps.lock != nullptr) hold = std::unique_lock(*deps.lock);
  auto text = deps.layouts->GetLayout(ctx, fenrow_id);
  if (!text) return;
  auto layout = keplo::json::FromJson<Layout>(*text);
  if (!layout) return;
  if (!layout->minimized.filled()) layout->minimized = keplo::json::List<std::string>::Empty();
  if (!layout->windowOverflow.filled()) layout->windowOverflow = keplo::json::Map<std::string, bool>::Empty();
  if (layout->dock.empty()) layout->dock = *keplo::json::RawJson::Make("null");
  Scrubbed s = scrubLayout(*layout, ids);
  if (!s.changed) return;
  std::string doc = keplo::json::ToJson(s.layout);
  if (deps.observer) deps.observer();
  if (Error err = deps.layouts->SaveLayout(ctx, fenrow_id, doc)) {
    Logf(deps.log, "core: drop windows from layout of %s: %v", fenrow_id, err);
  }
}

}  // namespace keplo::pagestate
