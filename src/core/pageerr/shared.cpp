// The shared error values of neighbouring subsystems the page-error mapping
// compares by identity.
#include "core/pageerr/shared.h"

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
