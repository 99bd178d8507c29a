// Shell-style name patterns ("*", "?", "[a-z]", "\\" escapes), matched as
// Go's path.Match does: a star never crosses "/".
#pragma once

#include <optional>
#include <string_view>

namespace keplo {

// Whether name matches pattern; nullopt for a malformed pattern.
std::optional<bool> PathMatch(std::string_view pattern, std::string_view name);

}  // namespace keplo
