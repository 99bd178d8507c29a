#include "agents/claude/rules.h"

#include "agents/claude/adapter.h"
#include "agents/hookinstall/installer.h"
#include "base/files.h"
#include "base/paths.h"

namespace keplo::agents::claude {

namespace {

// The endings of the files a rules folder contributes.
const std::vector<std::string> kMarkdown = {".md"};

}  // namespace

std::string managedRuleFile(std::string_view goos) {
  if (goos.empty()) goos = hookinstall::kDefaultGOOS;
  if (goos == "darwin") return "/Library/Application Support/ClaudeCode/CLAUDE.md";
  if (goos == "linux") return "/etc/claude-code/CLAUDE.md";
  return "";
}

std::vector<RuleFile> ruleFiles(const RuleEnv& env) {
  RuleSet set;
  if (const std::string managed = managedRuleFile(env.GOOS); !managed.empty()) set.File(managed, "global");
  if (!env.Home.empty()) {
    const std::string dot = path::Join(env.Home, ".claude");
    set.File(path::Join(dot, "CLAUDE.md"), "global");
    set.Tree(path::Join(dot, "rules"), "global", true, kMarkdown);
  }
  if (!env.Cwd.empty()) {
    const std::vector<std::string> dirs = DirsFromFSRoot(env.Cwd);
    bool found = false;
    for (const std::string& dir : dirs) {
      found = set.File(path::Join(dir, "CLAUDE.md"), "project") || found;
      found = set.File(path::Join(dir, ".claude", "CLAUDE.md"), "project") || found;
      set.File(path::Join(dir, "CLAUDE.local.md"), "local");
    }
    set.Tree(path::Join(env.Root(), ".claude", "rules"), "project", true, kMarkdown);
    if (!found) {
      for (const std::string& dir : dirs) set.File(path::Join(dir, "AGENTS.md"), "project");
    }
  }
  return set.Files();
}

Result<std::vector<std::string>> instructionArgs(std::string_view p) {
  if (p.empty() || p[0] != '/') return Fail(Errorf("%w: instructions need an absolute file", ErrUnsupported));
  if (Result<FileInfo> fi = Stat(p); !fi) return Fail(Errorf("%w: instructions file: %w", ErrUnsupported, fi.error()));
  return std::vector<std::string>{"--append-system-prompt-file", std::string(p)};
}

std::vector<RuleFile> Adapter::RuleFiles(const RuleEnv& env) const { return ruleFiles(env); }

Result<std::vector<std::string>> Adapter::InstructionArgs(const Command&, std::string_view p, std::string_view) const {
  return instructionArgs(p);
}

}  // namespace keplo::agents::claude
