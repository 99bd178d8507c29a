// The window's saved geometry: size, position and whether it was maximised
// or in full screen, kept as the setting "window.state" and used to open the
// window the next time. A state smaller than 640 × 400 does not count.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace keplo::store {
class Settings;
}

namespace keplo::core::windowwatch {

inline constexpr int kMinSavedWidth = 640;
inline constexpr int kMinSavedHeight = 400;
inline constexpr std::string_view kWindowStateKey = "window.state";

struct WindowState {
  int width = 0, height = 0, x = 0, y = 0;
  bool placed = false;  // x and y come from a normal (not maximised, not full-screen) window
  bool maximised = false;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;

  // The state to save after the window reported obs at quit.
  struct Observation {
    int width = 0, height = 0, x = 0, y = 0;
    bool maximised = false, minimised = false, fullscreen = false;
  };
  WindowState Observed(const Observation& obs) const;
  // "maximised" when the state counts and says maximised or full screen,
  // else "normal".
  std::string Start(bool counts) const;
  // At least 640 wide and 400 high.
  bool Counts() const { return width >= kMinSavedWidth && height >= kMinSavedHeight; }
};

std::string EncodeWindowState(const WindowState& s);
// False when the text is not a state record.
bool DecodeWindowState(std::string_view json, WindowState& out);

// The saved state and whether it counts; a missing or unreadable setting, or
// one smaller than 640 × 400, gives a zero state and false.
std::pair<WindowState, bool> LoadWindowState(const Context& ctx, const store::Settings& settings);
// Saves the state; a state smaller than 640 × 400 is not saved and is no
// error.
Error SaveWindowState(const Context& ctx, store::Settings& settings, const WindowState& s);

}  // namespace keplo::core::windowwatch
