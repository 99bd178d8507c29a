// The shared error values of neighbouring subsystems that the hub's error
// mapping compares by identity: the file service's, the history and usage
// services' bare "invalid_argument", and the health service's coded error.
#pragma once

#include <string>

#include "base/error.h"
#include "projectfiles/files.h"

namespace keplo::core::ports {

// The file service's (projectfiles), one identity with its own.
inline const Error& ErrFileChanged = projectfiles::ErrChanged;              // "files: file changed on disk"
inline const Error& ErrOutsideRoot = projectfiles::ErrOutsideRoot;          // "files: path is outside the project root"
inline const Error& ErrNotRegular = projectfiles::ErrNotRegular;            // "files: not a regular file"
inline const Error& ErrNotDir = projectfiles::ErrNotDir;                    // "files: not a directory"
inline const Error& ErrContentTooLarge = projectfiles::ErrContentTooLarge;  // "files: content exceeds the size limit"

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
