// Ids in log lines.
#pragma once

#include <string>
#include <string_view>

namespace keplo {

// An id fit for a log line: the text unchanged when it is 1 to 64 of
// A-Z a-z 0-9 . _ : [ ] -, else "<invalid>".
std::string logToken(std::string_view s);

}  // namespace keplo
