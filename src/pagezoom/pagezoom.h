// pagezoom: the web view's page zoom, which scales the whole page by the
// user's interface scale. Stateless; Set may be called from any thread (the
// change happens later on the window's main loop).
#pragma once

#include <cstdint>

namespace keplo::windowshell {
class Window;
}

namespace keplo::pagezoom {

inline constexpr double kMin = 0.5;
inline constexpr double kMax = 3;

// The zoom factor of an interface scale in percent: scale/100 above 0, else 1.
double Factor(int64_t ui_scale);

// Sets the page zoom of the window ctx; false (nothing changes) when the
// window is not up yet (ctx null) or the factor lies outside 0.5 to 3.
bool Set(windowshell::Window* ctx, double factor);

}  // namespace keplo::pagezoom
