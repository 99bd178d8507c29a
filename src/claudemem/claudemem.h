// The claude-mem memory plugin of Claude Code, as far as the program needs to
// know it: where the plugin keeps its data, and whether a Claude Code session
// is one of the plugin's own observer sessions (whose hook events are
// dropped).
//
// Thread-safety: every function may be called from any thread. DataDir reads
// the plugin's settings file and keeps what it found per file (by
// modification time and size) in a process-wide cache behind one mutex;
// Observer resolves one path on disk.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace keplo::claudemem {

// The variable and settings key that move the plugin's data folder, as the
// plugin's configuration page documents it (default ~/.claude-mem, its
// settings file ~/.claude-mem/settings.json).
inline constexpr std::string_view kDataDirKey = "CLAUDE_MEM_DATA_DIR";

// The first words of the prompt with which the plugin starts each of its
// observer sessions (the system identity of its observer prompts).
inline constexpr std::string_view kObserverPreamble = "You are a Claude-Mem, a specialized observer tool";

// The plugin's data folder: CLAUDE_MEM_DATA_DIR from lookup (trimmed, a
// leading "~" expanded against home) when set; else the same key in the
// plugin's own settings file, "settings.json" in ".claude-mem" of home (read
// from its "env" object when that object holds a key starting with
// "CLAUDE_MEM_", else from the top level; a leading byte-order mark skipped),
// expanded the same way; else ".claude-mem" in home; "" when there is neither
// a home folder nor the variable. A settings file that is missing, not a
// regular file, over 1 MiB or not a JSON object names no folder.
std::string DataDir(std::string_view home, const GetenvFunc& lookup);

// Whether a Claude Code session is one of the plugin's observer sessions:
// never with an empty data folder; with a working folder, when it lies in
// "observer-sessions" of the data folder (or of its real path); without one,
// when the transcript's project folder is that folder encoded as Claude Code
// encodes working folders (every character other than a letter or digit
// turned into "-"), or starts with it followed by "-", or else when the
// trimmed first prompt is longer than 48 bytes and starts with
// kObserverPreamble.
bool Observer(std::string_view data_dir, std::string_view cwd, std::string_view transcript_path,
              std::string_view first_prompt);

// The folder name Claude Code gives a working folder's transcripts.
std::string EncodeProjectDir(std::string_view dir);

}  // namespace keplo::claudemem
