// Ids in log lines.
#include "base/logtoken.h"

namespace keplo {

std::string logToken(std::string_view s) {
  if (s.empty() || s.size() > 64) return "<invalid>";
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '[' || c == ']' || c == '-';
    if (!ok) return "<invalid>";
  }
  return std::string(s);
}

}  // namespace keplo
