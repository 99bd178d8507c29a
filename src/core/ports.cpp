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

#include "core/ports/errors.h"

namespace keplo::core::ports {

KEPLO_SENTINEL(ErrFileChanged, "files: file changed on disk");
KEPLO_SENTINEL(ErrOutsideRoot, "files: path is outside the project root");
KEPLO_SENTINEL(ErrNotRegular, "files: not a regular file");
KEPLO_SENTINEL(ErrNotDir, "files: not a directory");
KEPLO_SENTINEL(ErrContentTooLarge, "files: content exceeds the size limit");
KEPLO_SENTINEL(ErrHistoryInvalid, "invalid_argument");
KEPLO_SENTINEL(ErrUsageInvalid, "invalid_argument");

Error HealthError(std::string code, std::string detail, Error cause) {
  std::string text = code + ": " + detail;
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::WithPayload(std::move(text), HealthErrorInfo{std::move(code), std::move(detail)}, std::move(causes));
}

}  // namespace keplo::core::ports
