// The log function services take: one call per finished line (no line end).
//
// An empty LogFunc logs nothing, so "no log" is the default of every options
// record. Logf formats with Go's verbs (base/format.h) and skips the
// formatting entirely when there is no log.
//
// Thread-safety: whatever the function given; services may call it from any
// thread, so a LogFunc must be safe to call concurrently.
#pragma once

#include <functional>
#include <string_view>

#include "base/format.h"

namespace keplo {

using LogFunc = std::function<void(std::string_view line)>;

template <class... A>
void Logf(const LogFunc& log, std::string_view format, const A&... args) {
  if (log) log(Sprintf(format, args...));
}

}  // namespace keplo
