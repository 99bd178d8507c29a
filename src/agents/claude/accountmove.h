// Copies of a session's files where a relaunch will look for them: into
// another account's data root (CopyToAccount: transcript, session folder,
// task folder, file history) and into the project folder of another working
// folder for a fork (ForkInto: the transcript). Both only copy: nothing is
// moved, removed from the source or overwritten when it differs.
//
// Thread-safety: plain functions over the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace keplo::agents::claude {

// The project folder name of a working folder: its path with links resolved
// (as given when that fails), every byte but ASCII letters and digits "-".
std::string projectFolderName(std::string_view cwd);

// Whether the cleaned path is the cleaned root or lies inside it.
bool underRoot(std::string_view p, std::string_view root);

// Copies source to a new target (its folders made 0700, the file created
// exclusively 0600). A missing source is "the transcript <name> is gone"; a
// target left by a failed copy (or close) is removed.
Error copyFile(std::string_view source, std::string_view target);

// The two operations; the adapter's methods call these with its data root.
Error copyToAccount(std::string_view id, std::string_view transcript_path, std::string_view cwd,
                    std::string_view old_root, std::string_view new_root);
Result<std::string> forkInto(std::string_view root, std::string_view id, std::string_view transcript_path,
                             std::string_view cwd);

}  // namespace keplo::agents::claude
