// The `devserver` sub-command: the whole back end served to a browser.
//
//   keplo devserver [--static DIR] [--addr 127.0.0.1:0] [--inherit-env]
//
// Builds one hub Core as the window application does, without a window
// (no notifier, window control, menu-bar item, opener, file dialogs or
// updater), listens on loopback only, and
// prints "LISTENING http://127.0.0.1:<port>/?t=<token>" once it serves: the
// built page (the folder --static names, else the page embedded in the
// executable) and the JSON-RPC WebSocket "/rpc" (server.h). The data folder
// is KEPLO_HOME, whose instance locks it takes as the window application
// does, else a new temporary folder removed at the end. It runs until ctx
// ends, then shuts the server down (5 s for requests under way), stops the
// hub, closes the log and removes the temporary folder.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "core/options.h"

namespace keplo::devserver {

struct RunOptions {
  // The process environment as read here (KEPLO_HOME, KEPLO_PPROF). Empty:
  // the process's.
  GetenvFunc Getenv;
  // The environment handed to the hub with --inherit-env. Empty: the
  // process's.
  std::vector<std::string> Environ;
};

// What the hub of a development server is assembled from.
struct HubSetup {
  std::string root;  // the data folder
  LogFunc log;
  GetenvFunc getenv;  // the process environment as read here
  bool inheritEnv = false;  // --inherit-env: environ is the agents' environment
  std::vector<std::string> environ;
};

// The hub's options exactly as `keplo devserver` builds its hub: the real
// session service, process scanner and tile reaper, the Secret Service vault
// for secrets (run-only when no Secret Service answers on the session bus
// that getenv names), persisted caches and the debug log KEPLO_DEBUG asks
// for. The integration tests assemble their hub through this too.
core::Options HubOptions(const HubSetup& s);

// Runs the server until ctx ends; out gets the LISTENING line, err the
// warnings and, with the log, the log lines. Errors of the start are
// returned as the flag reader or the start words them ("devserver: ...").
Error Run(const Context& ctx, const std::vector<std::string>& args, int out, int err, RunOptions opts = {});

}  // namespace keplo::devserver
