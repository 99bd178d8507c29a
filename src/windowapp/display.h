// Whether the window can have a display, checked before anything of the
// application starts: a Wayland compositor's socket or an X server's local
// socket that accepts a connection. An X display on another host (a forwarded
// one) is taken as usable; the window toolkit has the last word there.
#pragma once

#include <string>

#include "base/env.h"

namespace keplo::windowapp {

// Empty when a display looks usable, else one sentence saying why not.
std::string displayProblem(const GetenvFunc& getenv);

}  // namespace keplo::windowapp
