// MIME types by file extension, for attachments whose tracker names no
// type: a built-in table first (the same answer on every machine), then the
// system's /etc/mime.types (read once). Text types without a charset get
// "; charset=utf-8".
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace keplo::connectors {

// ext with its leading dot (".png"); empty when no type is known.
std::string TypeByExtension(std::string_view ext);

// The built-in table's answer alone (for tests).
std::string BuiltinTypeByExtension(std::string_view ext);

}  // namespace keplo::connectors
