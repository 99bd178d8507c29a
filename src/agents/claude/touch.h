// The Claude Code line parser of the touched-files reader (agents/audit's
// TouchCache): the folders a session worked in (a line's own working folder,
// cd/pushd targets and git -C folders of shell commands), the files it
// edited, and the folders it made git commits in.
//
// Thread-safety: a parser holds only the two folders it was made with and may
// run on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agents/toolcall.h"

namespace keplo::agents::claude {

using TouchReport = std::function<void(const Touch&)>;

// The parser of one session: relative paths resolve against the line's
// folder (cwd, or the line's own absolute "cwd"), "~/" against home.
std::function<void(std::string_view line, const TouchReport& report)> touchParser(std::string cwd, std::string home);

}  // namespace keplo::agents::claude
