// The shared error values of neighbouring subsystems the page-error mapping
// compares by identity.
#include "core/pageerr/shared.h"

namespace keplo::core::ports {

KEPLO_SENTINEL(ErrHistoryInvalid, "invalid_argument");
KEPLO_SENTINEL(ErrUsageInvalid, "invalid_argument");

Error HealthError(std::string code, std::string detail, Error cause) {
  std::string text = code + ": " + detail;
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::WithPayload(std::move(text), HealthErrorInfo{std::move(code), std::move(detail)}, std::move(causes));
}

}  // namespace keplo::core::ports
