#include "core/windowwatch/windowstate.h"

#include <nlohmann/json.hpp>

#include "store/settings.h"

namespace keplo::core::windowwatch {

WindowState WindowState::Observed(const Observation& obs) const {
  WindowState next = *this;
  if (obs.fullscreen) {
    // The geometry of the window under the full screen is the saved one.
    next.fullscreen = true;
    return next;
  }
  if (obs.minimised) return next;
  if (obs.maximised) {
    next.maximised = true;
    next.fullscreen = false;
    return next;
  }
  return WindowState{.width = obs.width,
                     .height = obs.height,
                     .x = obs.x,
                     .y = obs.y,
                     .placed = true,
                     .maximised = false,
                     .fullscreen = false};
}

std::string WindowState::Start(bool counts) const {
  return counts && (maximised || fullscreen) ? "maximised" : "normal";
}

std::string EncodeWindowState(const WindowState& s) {
  nlohmann::ordered_json j;
  j["width"] = s.width;
  j["height"] = s.height;
  j["x"] = s.x;
  j["y"] = s.y;
  j["placed"] = s.placed;
  j["maximised"] = s.maximised;
  j["fullscreen"] = s.fullscreen;
  return j.dump();
}

bool DecodeWindowState(std::string_view text, WindowState& out) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  WindowState s;
  auto integer = [&](const char* key, int& dest) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    const int64_t v = it->get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    dest = static_cast<int>(v);
    return true;
  };
  auto flag = [&](const char* key, bool& dest) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    dest = it->get<bool>();
    return true;
  };
  if (!integer("width", s.width) || !integer("height", s.height) || !integer("x", s.x) || !integer("y", s.y) ||
      !flag("placed", s.placed) || !flag("maximised", s.maximised) || !flag("fullscreen", s.fullscreen)) {
    return false;
  }
  out = s;
  return true;
}

std::pair<WindowState, bool> LoadWindowState(const Context& ctx, const store::Settings& settings) {
  Result<std::optional<std::string>> raw = settings.GetRaw(ctx, kWindowStateKey);
  WindowState s;
  if (!raw || !*raw || !DecodeWindowState(**raw, s) || !s.Counts()) return {WindowState{}, false};
  return {s, true};
}

Error SaveWindowState(const Context& ctx, store::Settings& settings, const WindowState& s) {
  if (!s.Counts()) return {};
  return settings.PutRaw(ctx, kWindowStateKey, EncodeWindowState(s));
}

}  // namespace keplo::core::windowwatch
