// Commands that come from files: custom commands written as Markdown files in
// a commands folder, and skills (a folder holding "SKILL.md"), with the
// description and argument hint of their front matter.
//
// Reads only the first 16 KiB of each file, at most 300 files per commands
// tree and 300 skills per folder; unreadable files and folders contribute
// nothing. Pure apart from reading files; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/keys.h"

namespace keplo::agents {

// The most files of one commands tree and the most skills of one folder.
inline constexpr size_t kMaxCommandFiles = 300;

struct CommandFileMeta {
  std::string Description;
  std::string ArgumentHint;
};
// The description and argument hint of a command file (front matter, or the
// first text line of the body), each one line of at most 160 characters;
// empty when the file cannot be read.
CommandFileMeta CommandMeta(const std::string& path);
// The key's value in the file's front matter, trimmed and without enclosing
// quotes; empty when none.
std::string FrontMatterValue(const std::string& path, std::string_view key);
// The files under root whose extension equals ext ignoring case (regular
// files or links), keyed by their path relative to root without the
// extension; sub-folders only when nested, never hidden ones; at most 300.
std::map<std::string, std::string> CommandFiles(const std::string& root, std::string_view ext, bool nested);
// One command per Markdown file under dir: "/" + prefix + its key with "/"
// as ":", with the given source.
std::vector<SlashCommand> MarkdownCommands(const std::string& dir, std::string_view prefix, std::string_view source,
                                           bool nested);
// One command per skill folder of dir (in name order, at most 300): "/" +
// prefix + the front matter's "name" (when it holds no blank, "/" or "\") or
// the folder's name; skills whose "user-invocable" is "false" are left out,
// and with invocable_only every skill not marked "true".
std::vector<SlashCommand> SkillCommands(const std::string& dir, std::string_view prefix, std::string_view source,
                                        bool invocable_only);

}  // namespace keplo::agents
