// The window application: runApp turns the process into it (data folder,
// log, single instance, the hub, the one window) and returns when the
// application ends; Main is the entry's road to it.
//
// Threads: runApp must run on the process's main thread (the window's main
// loop runs there). The window callbacks it supplies run on that thread and
// hand anything slow to tasks of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace keplo::windowapp {

// The relaunch state, shared with the page-ready callback for the life of
// the process.
struct frontAfterUpdate {
  bool relaunched = false;            // started by an update relaunch (no updater on Linux: false)
  std::atomic<bool> pending{true};    // the front-window step after the first page load has not run yet
  std::function<void()> show;         // brings the window to the front
  std::function<void()> enterFullscreen;
  std::function<void()> leaveFullscreen;
};

struct RunOptions {
  std::vector<std::string> args;  // the program's arguments after its name
  GetenvFunc getenv;              // empty: the process environment
  std::string modulePath;         // the window module; empty: beside the executable
};

// The background colour of the window for the dark theme.
struct Rgb {
  uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
Rgb windowBackground(std::string_view dark_theme);

// Whether KEPLO_INHERIT_ENV asks for the process environment: exactly "1".
bool inheritEnv(std::string_view value);

Error runApp(frontAfterUpdate& st, const RunOptions& opts);

// The window application's entry: 0, or "Error: <text>" on standard error and 1.
int Main(const std::vector<std::string>& args);

}  // namespace keplo::windowapp
