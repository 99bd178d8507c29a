// The rule files Claude Code loads for a folder (managed, the user's, the
// project's from the file-system root down, its local ones and rules
// folders, with AGENTS.md as the fallback when no CLAUDE.md is found), and the
// launch arguments that add an instructions file to the system prompt. Only
// file metadata and folder listings are read, never contents.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/rules.h"

namespace keplo::agents::claude {

// The managed rule file of an operating system ("linux" when goos is empty);
// "" for a system without one.
std::string managedRuleFile(std::string_view goos);

// The rule files for env, in discovery order, each file once.
std::vector<RuleFile> ruleFiles(const RuleEnv& env);

// {"--append-system-prompt-file", path} for an absolute path to a file that
// exists; refusals wrap ErrUnsupported.
Result<std::vector<std::string>> instructionArgs(std::string_view path);

}  // namespace keplo::agents::claude
