// The shared values of the ports' stand-ins and the small pure
// helpers of neighbouring packages that the hub needs now.
#include "core/ports/sessions.h"

namespace keplo::core::ports {

static constinit const Error::Fixed kMissingText{"sessions: the session state service is not built"};
constinit const Error UnbuiltSessionService::kMissing{kMissingText};

bool IsProvisional(std::string_view session_id) {
  size_t colon = session_id.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = session_id.substr(colon + 1);
  return rest.starts_with("tile-") || rest.starts_with("proc-");
}

}  // namespace keplo::core::ports
