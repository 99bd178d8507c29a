// The resident memory of a process tree, read from /proc: the language-server
// manager's default measure of a server's memory.
//
// Thread-safe; reads only the system's process information.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace keplo::lsp {

// Resident bytes of the process and its descendants down to 9 levels below
// it. A child whose memory cannot be read adds nothing; only a failure to read
// the first process (one that has already ended) is an error.
Result<uint64_t> treeRSS(int pid);

}  // namespace keplo::lsp
