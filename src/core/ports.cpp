// The shared values of the ports' stand-ins and the small pure
// helpers of neighbouring packages that the hub needs now.
#include "core/ports/sessions.h"

namespace keplo::core::ports {

const Error UnbuiltSessionService::kMissing = Error::New("sessions: the session state service is not built");

bool IsProvisional(std::string_view session_id) {
  size_t colon = session_id.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = session_id.substr(colon + 1);
  return rest.starts_with("tile-") || rest.starts_with("proc-");
}

}  // namespace keplo::core::ports

#include "core/ports/errors.h"

namespace keplo::core::ports {

const Error ErrFileChanged = Error::New("files: file changed on disk");
const Error ErrOutsideRoot = Error::New("files: path is outside the project root");
const Error ErrNotRegular = Error::New("files: not a regular file");
const Error ErrNotDir = Error::New("files: not a directory");
const Error ErrContentTooLarge = Error::New("files: content exceeds the size limit");
const Error ErrHistoryInvalid = Error::New("invalid_argument");
const Error ErrUsageInvalid = Error::New("invalid_argument");

Error HealthError(std::string code, std::string detail, Error cause) {
  std::string text = code + ": " + detail;
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::WithPayload(std::move(text), HealthErrorInfo{std::move(code), std::move(detail)}, std::move(causes));
}

}  // namespace keplo::core::ports
