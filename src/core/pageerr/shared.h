// The shared error values of neighbouring subsystems that are not built yet
// and that the hub's error mapping compares by identity: the file service's,
// the history and usage services' bare "invalid_argument", and the health
// service's coded error. Those subsystems report through these values.
#pragma once

#include <string>

#include "base/error.h"

namespace keplo::core::ports {

// The file service (files).
extern const Error ErrFileChanged;      // "files: file changed on disk"
extern const Error ErrOutsideRoot;      // "files: path is outside the project root"
extern const Error ErrNotRegular;       // "files: not a regular file"
extern const Error ErrNotDir;           // "files: not a directory"
extern const Error ErrContentTooLarge;  // "files: content exceeds the size limit"

// The history service's and the usage service's invalid argument.
extern const Error ErrHistoryInvalid;  // "invalid_argument"
extern const Error ErrUsageInvalid;    // "invalid_argument"

// The health service's coded error (Error of health): text "Code: Detail",
// its cause Err. Made with HealthError and found with As<HealthErrorInfo>.
struct HealthErrorInfo {
  std::string Code;
  std::string Detail;
};
Error HealthError(std::string code, std::string detail, Error cause = {});

}  // namespace keplo::core::ports
