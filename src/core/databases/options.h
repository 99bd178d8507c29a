// Overrides of the database features given when the hub is built. A field at
// zero (or below, or empty) means that the value derived from the settings
// applies; the desktop application leaves every field at zero. Tests and the
// development server use them to shorten times and to bring their own
// engines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "dbx/dbx.h"

namespace keplo::core {

struct DatabaseOptions {
  Duration TxWarnAfter{0};      // replaces txWarnMin of the settings
  Duration TxRollbackAfter{0};  // replaces txRollbackMin
  Duration IdleAfter{0};        // replaces every connection's idle time
  Duration HandleIdle{0};       // replaces the 10-minute idle close of results
  Duration WatchEvery{0};       // replaces the 30-second period of the watch
  int64_t CapRows = 0;          // in-memory caps handed to console runs
  int64_t CapBytes = 0;
  int64_t ResultsMemBudget = 0;  // replaces the 64 MiB budget of results
  std::vector<std::string> SSHKnownHosts;
  std::string SSHConfigFile;
  std::string SSHAgentSocket;
  // Engines that take precedence over the program's registry, by kind.
  std::map<std::string, std::shared_ptr<dbx::Engine>, std::less<>> Engines;
};

}  // namespace keplo::core
